import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { sha256OfNormalisedText } from '../project/book-analysis/library';
import { setAnalysisTasks } from './analysis-seams';
import { toGbk } from '../../bench/import/make-novel.mjs';
import { bookChapterFileText, chapterIdOf } from '../project/book-analysis/library';
import { createImportQueue } from './import-queue';
import { newImportTask, saveImportTask, taskFolder, type ImportTask } from './import-tasks';
import { readFileAnswer } from './test-support/import-files';
import { canResumeImport, useNovelImportStore } from './novel-import-store';
import { freshNovelImports } from './test-support/fresh-imports';
import { splitNovelIntoChapters } from './split-chapters';

const P = '/书/长夜';
const L = `${P}/book-analysis/library.json`;
let bridge: FakeBridge;

beforeEach(async () => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  await freshNovelImports();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(async () => {
  await freshNovelImports();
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

// Chosen files as bytes, read back as the back end's `read_file` decodes them.
function hostile(bridge: FakeBridge, files: Record<string, Uint8Array>, sizes: Record<string, number> = {}) {
  for (const [path, bytes] of Object.entries(files)) bridge.put(path, bytes);
  bridge.on('read_file', ({ path }) => {
    const bytes = files[String(path)];
    if (bytes) return readFileAnswer(bytes);
    const text = bridge.text(String(path));
    if (text === undefined) throw `File does not exist: '${String(path)}'`;
    return text;
  });
  bridge.on('get_file_size', ({ path }) => sizes[String(path)] ?? files[String(path)]?.length ?? new TextEncoder().encode(bridge.text(String(path)) ?? '').length);
  return Object.keys(files).map((path) => ({ sourcePath: path, fileName: path.slice(path.lastIndexOf('/') + 1), fileSize: files[path].length }));
}

function utf16(text: string, littleEndian: boolean): Uint8Array {
  const out = new Uint8Array(text.length * 2);
  for (let i = 0; i < text.length; i++) new DataView(out.buffer).setUint16(i * 2, text.charCodeAt(i), littleEndian);
  return out;
}

const STORY = Array.from({ length: 12 }, (_v, i) => `第${i + 1}章 雪夜\r\n　　林风推开城门，回头看了 ${i + 1} 眼。\r\n`).join('');

describe('importing files that are not plain novels', () => {
  it('each file ends as it should, with the reason in the task', async () => {
    const zeros = new Uint8Array(1 << 20);
    for (let i = 0; i < zeros.length; i += 4) zeros[i] = (i * 31) & 0xff;
    let seed = 7;
    const noise = new Uint8Array(1 << 20).map(() => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) >>> 16) & 0xff);
    const files = hostile(
      bridge,
      {
        '/in/零.txt': zeros,
        '/in/乱码.txt': noise,
        '/in/小端.txt': utf16(STORY, true),
        '/in/大端.txt': utf16(STORY, false),
        '/in/国标.txt': new Uint8Array(toGbk(STORY)),
        '/in/巨著.txt': new TextEncoder().encode(STORY),
      },
      { '/in/巨著.txt': 80 * 1048576 },
    );
    await store().initializeProject(P);
    await store().createBatch(files);
    await vi.waitFor(() => expect(settledTasks()).toBe(true));
    const byName = Object.fromEntries(store().tasks.map((t) => [t.originalFileName, t]));
    const failedWith = (name: string) => expect(byName[name]).toMatchObject({ status: 'failed', error: expect.stringContaining(`缓存源文件失败：“${name}”未能创建导入任务。`) });
    for (const name of ['零.txt', '乱码.txt', '小端.txt', '大端.txt', '巨著.txt']) failedWith(name);
    expect(byName['零.txt'].error).toMatch(/% 的内容是空字符（NUL），这不是文本文件/);
    expect(byName['乱码.txt'].error).toMatch(/无法识别的字节.*这不像文本文件/);
    expect(byName['小端.txt'].error).toMatch(/没有字节顺序标记（BOM）的 UTF-16 文本.*另存为 UTF-8/);
    expect(byName['大端.txt'].error).toMatch(/没有字节顺序标记（BOM）的 UTF-16 文本/);
    expect(byName['巨著.txt'].error).toMatch(/小说文件过大（80\.0 MB），超过 64 MB 的导入上限/);
    // Nothing of a refused file was cached.
    for (const name of ['零.txt', '乱码.txt', '小端.txt', '大端.txt', '巨著.txt']) expect(bridge.exists(`${taskFolder(P, byName[name].id)}/source.txt`)).toBe(false);
    // GBK is read, published, and the writer is told it was guessed.
    expect(byName['国标.txt']).toMatchObject({ status: 'completed', total: 12, notice: expect.stringContaining('已按 GBK（简体中文）编码读出') });
    const chapter = bridge.text(`${P}/book-analysis/${byName['国标.txt'].bookId}/chapters/ch-0003.md`)!;
    expect(chapter).toContain('title: 第3章 雪夜');
    expect(chapter).toContain('林风推开城门');
  });
});

describe('an import that stopped before publishing', () => {
  const NOVEL = Array.from({ length: 100 }, (_v, i) => `第${i + 1}章 章${i + 1}\n正文${i + 1}`).join('\n');

  /** A task left as a killed run leaves it: splitting, source cached, `written` chapter files and a checkpoint. */
  async function leftSplitting(written: number, title = '长夜'): Promise<ImportTask> {
    const t = newImportTask(P, 'batch-1', { sourcePath: '/in/长夜.txt', fileName: '长夜.txt' }, 1000);
    const folder = taskFolder(P, t.id);
    bridge.put(`${folder}/source.txt`, NOVEL);
    const chapters = splitNovelIntoChapters(NOVEL);
    for (let i = 0; i < written; i++) bridge.put(`${P}/book-analysis/${t.bookId}/chapters/${chapterIdOf(i + 1)}.md`, bookChapterFileText(chapters[i]));
    const sha = await sha256OfNormalisedText(NOVEL);
    bridge.put(`${folder}/checkpoint.json`, JSON.stringify({ version: 2, sourceSha256: sha, totalChapters: 100, completedChapters: written, totalWords: 0, updatedAt: 1 }));
    const task: ImportTask = { ...t, cachedSourcePath: `${folder}/source.txt`, sourceSha256: sha, finalTitle: title, status: 'splitting', startedAt: 1000 };
    await saveImportTask(task);
    return task;
  }

  it('is offered 继续导入 after a restart and resumes at its checkpoint', async () => {
    const task = await leftSplitting(64);
    // The killed run had written a chapter past its checkpoint, and only half of it.
    bridge.put(`${P}/book-analysis/${task.bookId}/chapters/ch-0065.md`, '第65章');
    await store().initializeProject(P);
    const [listed] = store().tasks;
    expect(listed).toMatchObject({ status: 'interrupted', error: '软件上次关闭时任务尚未完成' });
    expect(canResumeImport(listed)).toBe(true);
    // No metadata, so no book; but its chapters are the task's to continue from.
    expect(bridge.exists(`${P}/book-analysis/${task.bookId}/metadata.json`)).toBe(false);
    expect(bridge.exists(`${P}/book-analysis/${task.bookId}/chapters/${chapterIdOf(64)}.md`)).toBe(true);
    expect(bridge.exists(`${taskFolder(P, task.id)}/checkpoint.json`)).toBe(true);

    await store().resumeImportTask(task.id);
    await vi.waitFor(() => expect(store().tasks[0].status).toBe('completed'));
    const written = bridge
      .commands('write_files_atomic')
      .flatMap((c) => c.args.paths as string[])
      .filter((p) => p.endsWith('.md'));
    expect(written[0].endsWith(`/${chapterIdOf(65)}.md`)).toBe(true);
    expect(written).toHaveLength(36);
    expect(JSON.parse(bridge.text(L)!).entries).toMatchObject([{ bookId: task.bookId, title: '长夜', totalChapters: 100 }]);
    expect(bridge.text(`${P}/book-analysis/${task.bookId}/chapters/ch-0065.md`)).toBe(bookChapterFileText(splitNovelIntoChapters(NOVEL)[64]));
    expect(Object.keys(bridge.snapshot(taskFolder(P, task.id)))).toEqual(['task.json']);
    expect(canResumeImport(store().tasks[0])).toBe(false);
  });

  it('is skipped on 继续导入 when the same text was published meanwhile', async () => {
    const task = await leftSplitting(10);
    await store().initializeProject(P);
    await store().createBatch([file('/in/又一本.txt', NOVEL)]);
    await vi.waitFor(() => expect(store().tasks.find((t) => t.originalFileName === '又一本.txt')?.status).toBe('completed'));
    await store().resumeImportTask(task.id);
    expect(store().tasks.find((t) => t.id === task.id)).toMatchObject({ status: 'skipped', skipReason: '与作品库“又一本”存在相同内容，已跳过' });
    await expect(store().resumeImportTask(task.id)).rejects.toThrow('这个导入任务无法继续，请重新导入该文件。');
  });

  it('start-up clears what no task can use and keeps what one can', async () => {
    const kept = await leftSplitting(3);
    const root = `${P}/book-analysis/import-tasks`;
    // A folder whose record was never written, and finished tasks that still hold their work.
    bridge.put(`${root}/task-norecord/source.txt`, NOVEL);
    const done: ImportTask = { ...newImportTask(P, 'batch-1', { sourcePath: '/in/a.txt', fileName: 'a.txt' }, 1), status: 'failed', error: '坏了' };
    await saveImportTask(done);
    bridge.put(`${taskFolder(P, done.id)}/source.txt`, NOVEL);
    bridge.put(`${taskFolder(P, done.id)}/checkpoint.json`, '{}');
    // A checkpoint write killed before its rename, and one of the library index.
    bridge.put(`${taskFolder(P, done.id)}/.checkpoint.json.1798376882229709484.tmp`, '{');
    bridge.put(`${P}/book-analysis/.library.json.1798376882229709485.tmp`, '{');
    const copying: ImportTask = { ...newImportTask(P, 'batch-1', { sourcePath: '/in/b.txt', fileName: 'b.txt' }, 2), status: 'copying' };
    await saveImportTask(copying);
    bridge.put(`${taskFolder(P, copying.id)}/source.txt`, '半截');
    // A damaged record is left for the writer to look at; a published book is never touched.
    bridge.put(`${root}/task-damaged/task.json`, '{');
    bridge.put(`${root}/task-damaged/source.txt`, NOVEL);
    bridge.put(`${P}/book-analysis/book-published/metadata.json`, '{}');
    bridge.put(`${P}/book-analysis/book-published/chapters/ch-0001.md`, '一');
    bridge.put(`${P}/book-analysis/book-unpublished/chapters/ch-0001.md`, '');
    bridge.mkdirs(`${P}/book-analysis/book-unpublished/characters`);
    bridge.put(`${P}/book-analysis/book-unpublished/.source.txt.1798376882229709486.tmp`, '半');
    // A folder of the writer's own that only looks like a book by its name.
    bridge.put(`${P}/book-analysis/book-notes/chapters/ch-0001.md`, '');
    bridge.put(`${P}/book-analysis/book-notes/想法.md`, '留着');

    await store().initializeProject(P);
    expect(bridge.exists(`${root}/task-norecord`)).toBe(false);
    expect(Object.keys(bridge.snapshot(taskFolder(P, done.id)))).toEqual(['task.json']);
    expect(Object.keys(bridge.snapshot(taskFolder(P, copying.id)))).toEqual(['task.json']);
    expect(store().tasks.find((t) => t.id === copying.id)).toMatchObject({ status: 'interrupted' });
    expect(canResumeImport(store().tasks.find((t) => t.id === copying.id)!)).toBe(false);
    expect(Object.keys(bridge.snapshot(taskFolder(P, kept.id))).sort()).toEqual(['checkpoint.json', 'source.txt', 'task.json']);
    expect(Object.keys(bridge.snapshot(`${P}/book-analysis/${kept.bookId}`)).sort()).toEqual(['chapters/ch-0001.md', 'chapters/ch-0002.md', 'chapters/ch-0003.md']);
    expect(bridge.exists(`${root}/task-damaged/source.txt`)).toBe(true);
    expect(bridge.exists(`${P}/book-analysis/book-published/chapters/ch-0001.md`)).toBe(true);
    expect(bridge.exists(`${P}/book-analysis/book-unpublished`)).toBe(false);
    expect(bridge.text(`${P}/book-analysis/book-notes/想法.md`)).toBe('留着');
    expect(bridge.exists(`${P}/book-analysis/.library.json.1798376882229709485.tmp`)).toBe(false);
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
