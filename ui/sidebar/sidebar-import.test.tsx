import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { resetFileServiceForTests } from '../project/fs';
import { OutlineIngestButton } from './OutlineIngestButton';
import { SidebarPanel } from './SidebarPanel';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { catalogueRowFacts } from '../project/test-support/fake-files';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import { registerWorkspaceServices, resetWorkspaceServices, type WorkspaceServices } from '../project/workspace-services';

// The folder picker answers a chosen folder at once.
vi.mock('../platform/dialog', async (importOriginal) => ({
  ...(await importOriginal<Record<string, unknown>>()),
  open: vi.fn(async () => '/导入/大纲'),
}));

const P = '/书/长夜';
const O = `${P}/wiki/outlines`;
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  bridge.catalogueFacts = catalogueRowFacts;
  setTransport(bridge);
  resetFileServiceForTests();
  resetWorkspaceServices();
  useWikiStore.setState({ ...initialWikiState(), project: { id: 'p', name: '长夜', path: P }, activeView: 'sources', novelMode: true });
});
afterEach(() => {
  cleanup();
  resetWorkspaceServices();
});

function outlineImportServices() {
  const runOutlineIngestPaths = vi.fn(async (_p: string, _paths: string[], o: { onProgressTaskStarted?: (id: string) => void }) => {
    o.onProgressTaskStarted?.('task-1');
  });
  const importOutlineFolder = vi.fn(async () => {
    bridge.put(`${O}/卷一.md`, '# 卷一');
    return [`${O}/卷一.md`];
  });
  registerWorkspaceServices({
    listOutlineDocuments: async () => [{ path: '/导入/大纲/卷一.docx', name: '卷一.docx', targetFolders: [] }],
    importOutlineFolder,
    importOutlineFiles: async () => [],
    importChapterFiles: async () => [],
    runOutlineIngestPaths,
  });
  return { runOutlineIngestPaths, importOutlineFolder };
}

async function importOutlineFolder() {
  render(<SidebarPanel />);
  fireEvent.click(screen.getByRole('button', { name: '导入' }));
  fireEvent.click(screen.getByRole('menuitem', { name: '导入文件夹' }));
  return screen.findByRole('dialog', { name: '是否提取记忆' });
}

describe('the outline folder import question', () => {
  it.each([
    ['提取记忆', 1, [[P, [`${O}/卷一.md`]]]],
    ['只导入', 1, []],
    ['取消导入', 0, []],
    ['关闭', 0, []],
  ] as const)('answering %s imports %s time(s) and extracts %j', async (button, imports, extracted) => {
    const s = outlineImportServices();
    await importOutlineFolder();
    fireEvent.click(screen.getByRole('button', { name: button }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: '是否提取记忆' })).toBeNull());
    await waitFor(() => expect(s.importOutlineFolder).toHaveBeenCalledTimes(imports));
    await waitFor(() => expect(s.runOutlineIngestPaths.mock.calls.map((c) => [c[0], c[1]])).toEqual(extracted));
  });

  it('Escape closes the question and imports nothing', async () => {
    const s = outlineImportServices();
    await importOutlineFolder();
    // The dialog listens for Escape from an effect: let it attach before the key is pressed.
    await act(async () => {});
    await act(async () => {
      fireEvent.keyDown(document, { key: 'Escape' });
    });
    await waitFor(() => expect(screen.queryByRole('dialog', { name: '是否提取记忆' })).toBeNull());
    await act(async () => {});
    expect(s.importOutlineFolder).not.toHaveBeenCalled();
  });
});

describe('the outline ingest button', () => {
  it.each([
    [false, false, '提取初始记忆', false],
    [true, false, '重新提取初始记忆（将覆盖上次提取的内容）', false],
    [true, true, '重新提取初始记忆（将覆盖上次提取的内容）', true],
  ])('extracted %s, busy %s: %s, disabled %s', (extracted, busy, label, disabled) => {
    const onStart = vi.fn();
    render(<OutlineIngestButton extracted={extracted} busy={busy} onStart={onStart} />);
    const button = screen.getByRole('button', { name: label }) as HTMLButtonElement;
    expect(button.disabled).toBe(disabled);
    expect(!!button.querySelector('.kv-spinner')).toBe(busy);
    fireEvent.click(button);
    expect(onStart).toHaveBeenCalledTimes(disabled ? 0 : 1);
  });

  it('the tree asks for the snapshot and the running task of each outline', async () => {
    bridge.put(`${O}/卷一.md`, '# 卷一');
    bridge.put(`${O}/卷二.md`, '# 卷二');
    let running = false;
    let poke = () => undefined as void;
    registerWorkspaceServices({
      startOutlineIngestTask: () => 'task',
      hasOutlineSnapshot: async (_p, path) => path.endsWith('卷一.md'),
      isOutlineIngesting: (_p, path) => running && path.endsWith('卷二.md'),
      subscribeOutlineIngestTasks: (listener) => ((poke = listener), () => undefined),
    });
    const { listDirectory } = await import('../project/fs');
    useWikiStore.getState().setFileTree(await listDirectory(P));
    render(<SidebarPanel />);
    expect(await screen.findByRole('button', { name: '重新提取初始记忆（将覆盖上次提取的内容）' })).toBeTruthy();
    const fresh = screen.getByRole('button', { name: '提取初始记忆' }) as HTMLButtonElement;
    expect(fresh.disabled).toBe(false);
    running = true;
    act(() => poke());
    await waitFor(() => expect((screen.getByRole('button', { name: '提取初始记忆' }) as HTMLButtonElement).disabled).toBe(true));
  });
});

describe('the bulk-extraction head button', () => {
  it.each([
    ['wiki', '一键提取', 'chapter'],
    ['sources', '批量大纲提取', 'outline'],
  ])('on the %s tab %s toggles the confirm section of its kind', async (view, label, kind) => {
    const seen: Array<string | undefined> = [];
    registerWorkspaceServices({
      BulkExtractionConfirm: ({ kind: k }) => {
        seen.push(k);
        return <section aria-label="批量大纲提取确认">{k}</section>;
      },
    });
    useWikiStore.setState({ activeView: view });
    render(<SidebarPanel />);
    const button = screen.getByRole('button', { name: label });
    expect(button.getAttribute('title')).toBe(label);
    expect(screen.queryByRole('region', { name: '批量大纲提取确认' })).toBeNull();
    fireEvent.click(button);
    expect((await screen.findByRole('region', { name: '批量大纲提取确认' })).textContent).toBe(kind);
    expect(seen.at(-1)).toBe(kind);
    fireEvent.click(button);
    expect(screen.queryByRole('region', { name: '批量大纲提取确认' })).toBeNull();
  });

  it('is not offered without the extraction service', () => {
    useWikiStore.setState({ activeView: 'wiki' });
    render(<SidebarPanel />);
    expect(screen.queryByRole('button', { name: '一键提取' })).toBeNull();
  });
});

describe('importing chapters with memory extraction', () => {
  it('imports them as final chapters and extracts their memory as a background task with its closing line', async () => {
    const { useImportProgressStore } = await import('../project/import-progress-store');
    // The import area's extraction, as the services table offers it: one chapter after another.
    const extractImportedChapterMemory: NonNullable<WorkspaceServices['extractImportedChapterMemory']> = async (r) => {
      let completed = 0;
      for (const path of r.chapterPaths) {
        r.onProgress?.({ completed, total: r.chapterPaths.length, currentPath: path });
        if ((await r.ingestChapter(r.projectPath, path, undefined, r.signal)).snapshot) completed += 1;
      }
      return { completed, failed: r.chapterPaths.length - completed, cancelled: false, errors: [] };
    };
    const C = `${P}/wiki/chapters`;
    const importChapterFiles = vi.fn(async () => {
      bridge.put(`${C}/chapter-001.md`, '# 第1章');
      bridge.put(`${C}/chapter-002.md`, '# 第2章');
      return [
        { path: `${C}/chapter-001.md`, title: '第1章' },
        { path: `${C}/chapter-002.md`, title: '第2章' },
      ];
    });
    const ingestChapter = vi.fn(async (_p: string, path: string, _m?: unknown, _s?: AbortSignal, _n?: number, _o?: { allowDraft: boolean }) => (path.endsWith('001.md') ? { snapshot: {} } : { failReason: 'no_llm' }));
    registerWorkspaceServices({ importChapterFiles, ingestChapter, extractImportedChapterMemory });
    useWikiStore.setState({ activeView: 'wiki' });
    render(<SidebarPanel />);
    fireEvent.click(screen.getByRole('button', { name: '导入' }));
    fireEvent.click(screen.getByRole('menuitem', { name: '导入文件' }));
    fireEvent.click(await screen.findByRole('button', { name: '提取记忆' }));
    await waitFor(() => expect(useImportProgressStore.getState().tasks.find((t) => t.kind === 'chapter')?.status).toBe('done'));
    expect(importChapterFiles).toHaveBeenCalledWith(P, ['/导入/大纲'], { finalForMemoryExtraction: true });
    expect(ingestChapter.mock.calls.map((c) => [c[1], c[5]])).toEqual([
      [`${C}/chapter-001.md`, { allowDraft: false }],
      [`${C}/chapter-002.md`, { allowDraft: false }],
    ]);
    expect(useImportProgressStore.getState().tasks.find((t) => t.kind === 'chapter')?.message).toBe('记忆提取完成：成功 1 个，失败 1 个。');
  });
});
