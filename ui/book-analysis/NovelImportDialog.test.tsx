import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import { registerWorkspaceServices, resetWorkspaceServices } from '../project/workspace-services';
import { formatFileSize } from './import-dialog-model';
import { NovelImportDialog } from './NovelImportDialog';
import { BookAnalysisSidebarPanel } from './BookAnalysisSidebarPanel';
import { useNovelImportStore } from './novel-import-store';
import { freshNovelImports } from './test-support/fresh-imports';

const picked: { next: string[] } = { next: [] };
const messages: string[] = [];
const confirms: { answer: boolean; asked: string[] } = { answer: true, asked: [] };
vi.mock('../platform/dialog', async (importOriginal) => ({
  ...(await importOriginal<Record<string, unknown>>()),
  open: vi.fn(async () => picked.next),
  message: vi.fn(async (text: string) => void messages.push(text)),
  confirm: vi.fn(async (text: string) => (confirms.asked.push(text), confirms.answer)),
}));

const P = '/书/长夜';
let bridge: FakeBridge;

beforeEach(async () => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  messages.length = 0;
  confirms.asked.length = 0;
  confirms.answer = true;
  await freshNovelImports();
  useWikiStore.setState({ ...initialWikiState(), project: { id: 'p', name: '长夜', path: P }, activeView: 'bookAnalysis' });
});
afterEach(async () => {
  cleanup();
  resetWorkspaceServices();
  await freshNovelImports();
});

describe('the novel import dialog', () => {
  it('adds only new text files with their sizes and says what it left out', async () => {
    bridge.put('/in/三体.txt', 'x'.repeat(1536));
    bridge.put('/in/设定.docx', 'x');
    bridge.put('D:/书/旧作.TXT', 'x'.repeat(3145728));
    const onSubmit = vi.fn(async () => undefined);
    render(<NovelImportDialog open onOpenChange={() => undefined} onSubmit={onSubmit} />);
    picked.next = ['/in/三体.txt', '/in/设定.docx', 'D:/书/旧作.TXT'];
    fireEvent.click(screen.getByRole('button', { name: '选择文件' }));
    await screen.findByText('三体.txt');
    expect(messages).toEqual(['仅支持 TXT 文件，已跳过“设定.docx”']);
    expect(screen.getByText('1.5 KB')).toBeTruthy();
    expect(screen.getByText('3 MB')).toBeTruthy();
    expect(screen.getByRole('heading', { name: '批量导入小说' })).toBeTruthy();
    picked.next = ['d:\\书\\旧作.TXT', '/in/缺失.txt'];
    fireEvent.click(screen.getByRole('button', { name: '继续添加' }));
    await waitFor(() => expect(messages).toHaveLength(2));
    expect(messages[1]).toBe('重复文件“旧作.TXT”，已跳过\n读取文件“缺失.txt”失败，已跳过该文件');
    fireEvent.click(screen.getByLabelText('全部提取'));
    fireEvent.click(screen.getByRole('button', { name: '开始导入' }));
    await waitFor(() => expect(onSubmit).toHaveBeenCalled());
    expect(onSubmit).toHaveBeenCalledWith(
      [
        { sourcePath: '/in/三体.txt', fileName: '三体.txt', fileSize: 1536 },
        { sourcePath: 'D:/书/旧作.TXT', fileName: '旧作.TXT', fileSize: 3145728 },
      ],
      ['characters', 'story', 'style'],
    );
    expect(await screen.findByText('暂未选择小说文件')).toBeTruthy();
  });

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [3145728, '3 MB'],
    [1610612736, '1.5 GB'],
  ])('%s bytes show as %s', (bytes, text) => {
    expect(formatFileSize(bytes)).toBe(text);
  });

  it('keeps the files and says so when the import cannot start', async () => {
    bridge.put('/in/a.txt', 'a');
    render(<NovelImportDialog open onOpenChange={() => undefined} onSubmit={async () => Promise.reject(new Error('x'))} />);
    picked.next = ['/in/a.txt'];
    fireEvent.click(screen.getByRole('button', { name: '选择文件' }));
    await screen.findByText('a.txt');
    fireEvent.click(screen.getByRole('button', { name: '开始导入' }));
    expect((await screen.findByRole('alert')).textContent).toBe('开始导入失败，请重试');
    expect(screen.getByText('a.txt')).toBeTruthy();
  });
});

describe('the library sidebar', () => {
  function publishedBook(id: string, title: string) {
    const book = `${P}/book-analysis/${id}`;
    bridge.put(`${book}/metadata.json`, JSON.stringify({ title, totalChapters: 12, totalWords: 3400, sourceType: 'file', createdAt: 1, updatedAt: 2 }));
    bridge.put(`${book}/characters/a.json`, '{}');
    bridge.put(`${book}/skills/a-skill.md`, '');
    bridge.put(`${book}/skills/b-skill.md`, '');
  }

  it('lists published books only, with their counts, and shows a title as text', async () => {
    publishedBook('book-1', '<b>长夜</b>');
    bridge.mkdirs(`${P}/book-analysis/book-2/chapters`);
    render(<BookAnalysisSidebarPanel />);
    expect(await screen.findByText('<b>长夜</b>')).toBeTruthy();
    expect(screen.getByText('12 章 · 1 角色 · 2 Skills')).toBeTruthy();
    expect(screen.getByText('已分析 1 部作品')).toBeTruthy();
  });

  it('asks before deleting; declining keeps the book, a book being split is refused with its reason', async () => {
    const notices: string[] = [];
    registerWorkspaceServices({ notify: (_kind, text) => void notices.push(text) });
    publishedBook('book-1', '长夜');
    await useNovelImportStore.getState().initializeProject(P);
    render(<BookAnalysisSidebarPanel />);
    await screen.findByText('长夜');
    confirms.answer = false;
    fireEvent.click(screen.getByRole('button', { name: '删除作品长夜' }));
    await waitFor(() => expect(confirms.asked).toHaveLength(1));
    expect(confirms.asked[0]).toBe('确认删除作品"长夜"吗？\n\n这将删除：\n- 所有角色信息\n- 所有生成的 Skills\n- 分析元数据\n- 导入历史和内容查重记录\n\n此操作无法撤销。');
    expect(bridge.exists(`${P}/book-analysis/book-1/metadata.json`)).toBe(true);
    confirms.answer = true;
    useNovelImportStore.setState({ tasks: [{ bookId: 'book-1', status: 'splitting' } as never] });
    fireEvent.click(screen.getByRole('button', { name: '删除作品长夜' }));
    await waitFor(() => expect(notices).toEqual(['作品正在导入或重新生成，请先取消任务后再删除。']));
    useNovelImportStore.setState({ tasks: [] });
    fireEvent.click(screen.getByRole('button', { name: '删除作品长夜' }));
    await waitFor(() => expect(notices.at(-1)).toBe('已删除作品「长夜」'));
    expect(bridge.exists(`${P}/book-analysis/book-1`)).toBe(false);
    expect(await screen.findByText('还没有作品。点击上方“导入小说”按钮添加作品。')).toBeTruthy();
  });
});
