import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { sha256OfNormalisedText } from '../project/book-analysis/library';
import { setAnalysisTasks } from './analysis-seams';
import { createImportQueue } from './import-queue';
import { newImportTask, type ImportTask } from './import-tasks';
import { resetNovelImportStoreForTests, useNovelImportStore } from './novel-import-store';

const P = '/书/长夜';
const L = `${P}/book-analysis/library.json`;
let bridge: FakeBridge;

beforeEach(async () => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  await resetNovelImportStoreForTests();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(async () => {
  await resetNovelImportStoreForTests();
  vi.restoreAllMocks();
});

const file = (path: string, text: string) => {
  bridge.put(path, text);
  return { sourcePath: path, fileName: path.slice(path.lastIndexOf('/') + 1), fileSize: text.length };
};
const store = () => useNovelImportStore.getState();
const settledTasks = () => store().tasks.every((t) => !['queued', 'copying', 'splitting'].includes(t.status));

describe('the novel import store', () => {
  it('publishes each distinct text once, skips a repeat in the batch and gives same-named books distinct titles', async () => {
    await store().initializeProject(P);
    await store().createBatch([file('/a/三体.txt', '第一章 甲\n一'), file('/b/三体.txt', '第一章 乙\n二'), file('/c/再来.txt', '第一章 甲\r\n一')]);
    await vi.waitFor(() => expect(settledTasks()).toBe(true));
    expect(store().tasks.map((t) => [t.finalTitle, t.status, t.skipReason])).toEqual([
      ['三体', 'completed', null],
      ['三体（2）', 'completed', null],
      [null, 'skipped', '与本批次已选择作品内容相同，已跳过'],
    ]);
    // The two books are published side by side, so the index lists them in the order they finished.
    expect(JSON.parse(bridge.text(L)!).entries.map((e: { title: string }) => e.title).sort()).toEqual(['三体', '三体（2）']);
    expect(store().revision).toBe(2);
  });

  it('skips a text already in the library, filling in the digest the entry lacked', async () => {
    const book = `${P}/book-analysis/book-old`;
    bridge.put(`${book}/metadata.json`, '{}');
    bridge.put(`${book}/source.txt`, '旧文\n');
    bridge.put(L, JSON.stringify({ version: 1, entries: [{ bookId: 'book-old', sourcePath: `${book}/source.txt`, title: '旧书', contentHash: '', totalChapters: 1, totalWords: 2, charactersCount: 0, skillsCount: 0, status: 'completed', createdAt: 1, updatedAt: 1 }] }));
    await store().initializeProject(P);
    await store().createBatch([file('/in/新.txt', '\uFEFF旧文\r\n')]);
    expect(store().tasks.map((t) => [t.status, t.skipReason])).toEqual([['skipped', '与作品库“旧书”存在相同内容，已跳过']]);
    expect(JSON.parse(bridge.text(L)!).entries[0].contentSha256).toBe(await sha256OfNormalisedText('旧文\n'));
  });

  it('leaves the rest of a batch interrupted when the project is switched while it is created', async () => {
    await store().initializeProject(P);
    bridge.holdCommands.add('read_file');
    const creating = store().createBatch([file('/in/一.txt', '第一章\n一'), file('/in/二.txt', '第一章\n二')]);
    await vi.waitFor(() => expect(bridge.count('read_file')).toBe(1));
    const switching = store().initializeProject('/书/别的');
    bridge.holdCommands.clear();
    bridge.release();
    await creating;
    await switching;
    const tasks = Object.keys(bridge.snapshot(`${P}/book-analysis/import-tasks`))
      .filter((p) => p.endsWith('task.json'))
      .map((p) => JSON.parse(bridge.text(`${P}/book-analysis/import-tasks/${p}`)!) as ImportTask)
      .sort((a, b) => a.originalFileName.localeCompare(b.originalFileName));
    expect(tasks.map((t) => [t.status, t.error])).toEqual([
      ['interrupted', '项目已切换，导入任务已中断'],
      ['interrupted', '项目已切换，导入任务已中断'],
    ]);
    expect(bridge.exists(L)).toBe(false);
  });

  it('refuses to delete a book that is being split or analysed, and deletes it otherwise', async () => {
    await store().initializeProject(P);
    await store().createBatch([file('/in/书.txt', '第一章\n一')]);
    await vi.waitFor(() => expect(settledTasks()).toBe(true));
    const bookId = store().tasks[0].bookId;
    useNovelImportStore.setState({ tasks: store().tasks.map((t) => ({ ...t, status: 'splitting' as const })) });
    await expect(store().deletePublishedBook(bookId)).rejects.toThrow('作品正在导入或重新生成，请先取消任务后再删除。');
    useNovelImportStore.setState({ tasks: store().tasks.map((t) => ({ ...t, status: 'completed' as const })) });
    setAnalysisTasks(P, [{ bookId, status: 'paused' }]);
    await expect(store().deletePublishedBook(bookId)).rejects.toThrow('作品正在进行章节分析，请先暂停或取消分析后再删除。');
    setAnalysisTasks(P, []);
    await store().deletePublishedBook(bookId);
    expect(bridge.exists(`${P}/book-analysis/${bookId}`)).toBe(false);
    expect(JSON.parse(bridge.text(L)!).entries).toEqual([]);
    expect(store().tasks).toEqual([]);
    expect(store().batches).toEqual([]);
  });

  it('asks for a project before a batch', async () => {
    await expect(store().createBatch([{ sourcePath: '/x.txt', fileName: 'x.txt', fileSize: 1 }])).rejects.toThrow('请先初始化拆书项目');
  });
});

describe('the import queue', () => {
  it('runs at most two tasks at once and saves a failure with its message', async () => {
    let active = 0;
    let most = 0;
    const gates: Array<() => void> = [];
    const run = vi.fn(async (task: ImportTask) => {
      active += 1;
      most = Math.max(most, active);
      await new Promise<void>((r) => gates.push(r));
      active -= 1;
      if (task.originalFileName === 'bad.txt') throw new Error('坏了');
      return { task: { ...task, status: 'completed' as const }, metadata: {} as never, chapters: [] };
    });
    const saved: ImportTask[] = [];
    const queue = createImportQueue({ projectPath: P, concurrency: 5, run, save: async (t) => void saved.push(t) });
    const seen: ImportTask[][] = [];
    queue.subscribe((tasks) => seen.push(tasks));
    const tasks = ['a.txt', 'b.txt', 'bad.txt', 'd.txt'].map((name) => newImportTask(P, 'batch-1', { sourcePath: `/in/${name}`, fileName: name }, 1));
    queue.enqueue(tasks);
    while (run.mock.calls.length < 4 || gates.length) {
      await vi.waitFor(() => expect(gates.length).toBeGreaterThan(0));
      expect(queue.removeTask(run.mock.calls.at(-1)![0].id)).toBe(false);
      gates.shift()!();
    }
    await vi.waitFor(() => expect(seen.at(-1)!.every((t) => t.status === 'completed' || t.status === 'failed')).toBe(true));
    expect(most).toBe(2);
    expect(seen.at(-1)!.map((t) => [t.originalFileName, t.status, t.error])).toEqual([
      ['a.txt', 'completed', null],
      ['b.txt', 'completed', null],
      ['bad.txt', 'failed', '坏了'],
      ['d.txt', 'completed', null],
    ]);
    await queue.dispose();
  });

  it('a disposed queue cancels its running task', async () => {
    const run = vi.fn((_t: ImportTask, o?: { signal?: AbortSignal }) => new Promise<never>((_r, reject) => o?.signal?.addEventListener('abort', () => reject(new Error('用户取消导入')))));
    const saved: ImportTask[] = [];
    const queue = createImportQueue({ projectPath: P, run, save: async (t) => void saved.push(t) });
    queue.enqueue([newImportTask(P, 'batch-1', { sourcePath: '/in/a.txt', fileName: 'a.txt' }, 1)]);
    await vi.waitFor(() => expect(run).toHaveBeenCalled());
    await queue.dispose();
    expect(saved.at(-1)).toMatchObject({ status: 'cancelled', error: null });
  });
});
