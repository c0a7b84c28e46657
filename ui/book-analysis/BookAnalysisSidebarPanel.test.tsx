import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { STORE_FILE } from '../project/auras/store';
import { createDataSources, sharedReaders } from '../context/data-sources';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import { registerWorkspaceServices, resetWorkspaceServices } from '../project/workspace-services';
import { bookAnalysisSeams } from './analysis-seams';
import { BookAnalysisSidebarPanel } from './BookAnalysisSidebarPanel';
import { bookAnalysisArea } from './index';
import { useNovelImportStore } from './novel-import-store';
import { freshNovelImports } from './test-support/fresh-imports';

vi.mock('../platform/dialog', async (importOriginal) => ({
  ...(await importOriginal<Record<string, unknown>>()),
  confirm: vi.fn(async () => true),
}));

const P = '/书/长夜';
let bridge: FakeBridge;
let stop: (() => void) | void;

const soul = (id: string, title: string, name = '赵灵儿') => ({ id, builtIn: false, name, category: '拆书角色', sourceNote: `来自拆书作品《${title}》的角色分析。`, corpus: '', notes: '' });

beforeEach(async () => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  await freshNovelImports();
  useWikiStore.setState({ ...initialWikiState(), project: { id: 'p', name: '长夜', path: P }, activeView: 'bookAnalysis' });
  stop = bookAnalysisArea.whileMounted?.();
  await waitFor(() => expect(bookAnalysisSeams.countBookSouls).toBeTypeOf('function'));
});
afterEach(async () => {
  cleanup();
  stop?.();
  resetWorkspaceServices();
  await freshNovelImports();
});

describe('the library sidebar with the souls of its books', () => {
  it('shows each book\'s soul line, and deleting a book cleans its unbound souls and rebuilds the context index', async () => {
    const notices: string[] = [];
    registerWorkspaceServices({ notify: (_kind, text) => void notices.push(text) });
    for (const [id, title] of [
      ['book-1', '仙剑'],
      ['book-2', '天龙八部'],
      ['book-3', '无灵魂'],
    ]) {
      bridge.put(`${P}/book-analysis/${id}/metadata.json`, JSON.stringify({ title, totalChapters: 3, totalWords: 30, sourceType: 'file', createdAt: 1, updatedAt: 2 }));
    }
    bridge.put(`${P}/book-analysis/book-1/analysis/manifest.json`, JSON.stringify({ version: 1, bookId: 'book-1', modules: { characters: { skill: 'characters', summary: '识别 2 个候选角色', range: { startOrder: 1, endOrder: 3 } } } }));
    bridge.put(
      `${P}/${STORE_FILE}`,
      JSON.stringify({
        customAuras: [soul('s-bound', '仙剑'), soul('s-free', '仙剑', '林月如'), soul('s-tl', '天龙八部', '段誉')],
        bindings: [{ characterName: '女主', auraId: 's-bound' }],
      }),
    );
    await useNovelImportStore.getState().initializeProject(P);
    render(<BookAnalysisSidebarPanel />);
    await screen.findByText('仙剑');
    await waitFor(() => expect(screen.getAllByText(/^已添加 \d 个灵魂$/).map((n) => n.textContent)).toEqual(['已添加 2 个灵魂', '已添加 1 个灵魂']));

    fireEvent.click(screen.getByRole('button', { name: '删除作品仙剑' }));
    await waitFor(() => expect(notices.at(-1)).toBe('已删除作品「仙剑」，并清理了 1 个孤儿灵魂'));
    const store = JSON.parse(bridge.text(`${P}/${STORE_FILE}`) ?? '{}') as { customAuras: Array<{ id: string }> };
    expect(store.customAuras.map((a) => a.id)).toEqual(['s-bound', 's-tl']);
    const index = JSON.parse(bridge.text(`${P}/.kavi/book-analysis-context.json`) ?? '{}') as { books: Array<{ title: string }> };
    expect(index.books.map((b) => b.title).sort()).toEqual(['天龙八部', '无灵魂']);
    // The bound soul still names the deleted book, so the count follows the souls, not the books.
    await waitFor(() => expect(screen.getAllByText(/^已添加 \d 个灵魂$/).map((n) => n.textContent)).toEqual(['已添加 1 个灵魂']));
  });

  it('the context engine asks the reference books while the page is up, and nothing once it goes', async () => {
    const source = createDataSources(sharedReaders(P)).find((s) => s.name === 'bookAnalysisReferences');
    const ctx = { projectPath: P, task: '照仙剑的人物写', config: {} as never };
    bridge.put(`${P}/.kavi/book-analysis-context.json`, JSON.stringify({ version: 1, books: [{ bookId: 'book-1', title: '仙剑', modules: [{ skill: 'characters', summary: '两位女主', range: { startOrder: 1, endOrder: 9 } }], evidence: [] }], updatedAt: 1 }));
    expect(await source?.load(ctx)).toBe('拆书作品：《仙剑》\ncharacters 分析（第 1～9 章）：两位女主');
    (stop as () => void)();
    stop = undefined;
    expect(await source?.load(ctx)).toBe('');
    expect(bookAnalysisSeams.countBookSouls).toBeUndefined();
    expect(bookAnalysisSeams.deleteOrphanBookSouls).toBeUndefined();
    expect(bookAnalysisSeams.rebuildContextIndex).toBeUndefined();
  });
});
