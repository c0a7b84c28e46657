import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { catalogueFolder, ensureCatalogue, closeCatalogue, useCatalogueStore } from '../project/catalogue';
import { resetFileServiceForTests } from '../project/fs';
import { catalogueRowFacts } from '../project/test-support/fake-files';
import { bookChapterFileText, chapterIdOf, sha256OfNormalisedText } from '../project/book-analysis/library';
import { listImportTasks, newImportTask, saveImportTask, taskFolder, type ImportTask } from './import-tasks';
import { examineNovel, forgetPreparedSources, keepPreparedSource } from './novel-source';
import { CHAPTERS_PER_WRITE, CHARS_PER_WRITE, runImportTask, WRITES_IN_FLIGHT } from './run-import';
import { splitNovelIntoChapters } from './split-chapters';

const P = '/书/长夜';
const L = `${P}/book-analysis/library.json`;
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

const NOVEL = Array.from({ length: 8 }, (_v, i) => `第${i + 1}章 标题${i + 1}\n正文${i + 1}。`).join('\n');

async function splittingTask(text = NOVEL): Promise<ImportTask> {
  const t = newImportTask(P, 'batch-1', { sourcePath: '/in/长夜.txt', fileName: '长夜.txt' }, 1000);
  const cached = `${taskFolder(P, t.id)}/source.txt`;
  bridge.put(cached, text);
  const task: ImportTask = { ...t, cachedSourcePath: cached, sourceSha256: await sha256OfNormalisedText(text), finalTitle: '长夜', status: 'splitting', startedAt: 1000 };
  await saveImportTask(task);
  return task;
}

const chapterWrites = (task: ImportTask) =>
  bridge
    .commands('write_files_atomic')
    .flatMap((c) => c.args.paths as string[])
    .filter((p) => p.startsWith(`${P}/book-analysis/${task.bookId}/chapters/`))
    .map((p) => p.slice(p.lastIndexOf('/') + 1));
const checkpointWrites = (task: ImportTask) => bridge.commands('write_file_atomic').filter((c) => c.args.path === `${taskFolder(P, task.id)}/checkpoint.json`);

describe('runImportTask', () => {
  it('publishes the book: chapter files, source, metadata, the library entry and the completed task', async () => {
    const task = await splittingTask();
    const progress: number[] = [];
    const result = await runImportTask(task, { onProgress: (done) => progress.push(done) });
    const book = `${P}/book-analysis/${task.bookId}`;
    expect(progress).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
    expect(result.metadata).toMatchObject({ title: '长夜', totalChapters: 8, sourceType: 'file', createdAt: 1000 });
    expect(bridge.text(`${book}/chapters/ch-0008.md`)).toBe(bookChapterFileText({ order: 8, title: '第8章 标题8', content: '第8章 标题8\n正文8。' }));
    expect(bridge.text(`${book}/source.txt`)).toBe(NOVEL);
    // The book's copy of the source is made in the back end: its text is not sent again. The
    // chapters were written in the book's folder once, not written elsewhere and copied there.
    expect(bridge.commands('copy_file').map((c) => c.args.destination)).toEqual([`${book}/source.txt`]);
    expect(bridge.commands('write_file_atomic').some((c) => c.args.path === `${book}/source.txt`)).toBe(false);
    expect(chapterWrites(task)).toHaveLength(8);
    expect(bridge.count('copy_directory')).toBe(0);
    const entries = JSON.parse(bridge.text(L)!).entries;
    expect(entries).toMatchObject([{ bookId: task.bookId, title: '长夜', totalChapters: 8, status: 'completed', contentSha256: task.sourceSha256 }]);
    const [saved] = await listImportTasks(P, false);
    expect(saved).toMatchObject({ status: 'completed', completed: 8, total: 8, cachedSourcePath: `${book}/source.txt` });
    // The work area is cleaned once the book is published: no second copy of the source stays.
    for (const left of ['checkpoint.json', 'source.txt', 'chapters']) expect(bridge.exists(`${taskFolder(P, task.id)}/${left}`)).toBe(false);
  });

  it('writes a long novel in batches with a checkpoint of fixed size, not a list of every chapter', async () => {
    const long = Array.from({ length: 2000 }, (_v, i) => `第${i + 1}章`).join('\n');
    const task = await splittingTask(long);
    await runImportTask(task);
    expect(chapterWrites(task)).toHaveLength(2000);
    const calls = bridge.commands('write_files_atomic').filter((c) => (c.args.paths as string[]).some((p) => p.includes('/chapters/'))).length;
    const checkpoints = checkpointWrites(task).map((c) => String(c.args.contents));
    expect(calls).toBeLessThanOrEqual(Math.ceil(2000 / CHAPTERS_PER_WRITE));
    expect(checkpoints).toHaveLength(Math.ceil(calls / WRITES_IN_FLIGHT));
    // Each write costs the same few bytes at chapter 32 as at chapter 2,000.
    expect(Math.max(...checkpoints.map((c) => c.length))).toBeLessThan(300);
    expect(JSON.parse(checkpoints[checkpoints.length - 1])).toMatchObject({ version: 2, totalChapters: 2000, completedChapters: 2000 });
  });

  it('the open novel\'s catalogue takes each pair of batches as one change, not a pull per few files', async () => {
    bridge.catalogueFacts = catalogueRowFacts;
    bridge.mkdirs(P);
    closeCatalogue();
    await ensureCatalogue(P);
    const merges: number[] = [];
    const stop = useCatalogueStore.subscribe((s, was) => s.data !== was.data && s.data && merges.push(s.data.entries.size));
    try {
      const long = Array.from({ length: 2000 }, (_v, i) => `第${i + 1}章`).join('\n');
      const task = await splittingTask(long);
      await runImportTask(task);
      const groups = Math.ceil(bridge.commands('write_files_atomic').length / WRITES_IN_FLIGHT);
      await expect.poll(() => catalogueFolder(useCatalogueStore.getState().data!, `book-analysis/${task.bookId}/chapters`).length).toBe(2000);
      expect(groups).toBeGreaterThan(1);
      expect(bridge.count('catalogue_changes')).toBeLessThanOrEqual(groups);
      expect(merges.length).toBeLessThanOrEqual(groups);
    } finally {
      stop();
    }
  });

  it('sends the source as text when the cached copy can no longer be copied', async () => {
    const task = await splittingTask();
    bridge.failWhen('copy_file', () => '复制失败');
    await runImportTask(task);
    const book = `${P}/book-analysis/${task.bookId}`;
    expect(bridge.text(`${book}/source.txt`)).toBe(NOVEL);
    expect(bridge.commands('write_file_atomic').some((c) => c.args.path === `${book}/source.txt`)).toBe(true);
  });

  it('a run stopped half way resumes at its checkpoint and writes only the rest', async () => {
    // Chapters long enough that a call takes only some of them.
    const long = Array.from({ length: 200 }, (_v, i) => `第${i + 1}章 章${i + 1}\n${'正文'.repeat(2500)}`).join('\n');
    const task = await splittingTask(long);
    // The disk fills up at chapter 101: the writes holding it fail, the ones before them stand.
    bridge.failWhen('write_file_atomic', (a) => (/\/chapters\/ch-(\d+)\.md$/.exec(String(a.path))?.[1] === '0101' ? '磁盘已满' : null));
    await expect(runImportTask(task)).rejects.toThrow('磁盘已满');
    const saved = JSON.parse(bridge.text(`${taskFolder(P, task.id)}/checkpoint.json`)!);
    expect(saved.completedChapters).toBeGreaterThan(0);
    expect(saved.completedChapters).toBeLessThanOrEqual(100);
    bridge.clearFailures();
    const before = chapterWrites(task).length;
    const result = await runImportTask(task);
    expect(chapterWrites(task).slice(before)[0]).toBe(`${chapterIdOf(saved.completedChapters + 1)}.md`);
    expect(chapterWrites(task).length - before).toBe(200 - saved.completedChapters);
    expect(result.metadata.totalWords).toBe(splitNovelIntoChapters(long).reduce((n, c) => n + c.content.length, 0));
  });

  it('a chapter longer than a batch may carry goes through the single write', async () => {
    const task = await splittingTask(`第1章 长\n${'字'.repeat(CHARS_PER_WRITE + 1)}\n第2章 短\n一`);
    await runImportTask(task);
    expect(chapterWrites(task)).toEqual(['ch-0002.md']);
    expect(bridge.commands('write_file_atomic').some((c) => String(c.args.path).endsWith('/chapters/ch-0001.md'))).toBe(true);
  });

  it('a count checkpoint resumes at the first counted chapter whose file was changed', async () => {
    const task = await splittingTask();
    const dir = `${P}/book-analysis/${task.bookId}/chapters`;
    const chapters = splitNovelIntoChapters(NOVEL);
    for (let i = 0; i < 6; i++) bridge.put(`${dir}/${chapterIdOf(i + 1)}.md`, bookChapterFileText(i === 2 ? { ...chapters[i], content: '被改过' } : chapters[i]));
    bridge.put(`${taskFolder(P, task.id)}/checkpoint.json`, JSON.stringify({ version: 2, sourceSha256: task.sourceSha256, totalChapters: 8, completedChapters: 6, totalWords: 0, updatedAt: 1 }));
    await runImportTask(task);
    expect(chapterWrites(task)).toEqual(['ch-0003.md', 'ch-0004.md', 'ch-0005.md', 'ch-0006.md', 'ch-0007.md', 'ch-0008.md']);
  });

  it('resumes at the first listed chapter whose file no longer matches', async () => {
    const task = await splittingTask();
    const dir = `${P}/book-analysis/${task.bookId}/chapters`;
    const chapters = splitNovelIntoChapters(NOVEL);
    for (let i = 0; i < 5; i++) bridge.put(`${dir}/ch-000${i + 1}.md`, bookChapterFileText(chapters[i]));
    bridge.put(`${dir}/ch-0004.md`, bookChapterFileText({ ...chapters[3], content: '被改过' }));
    bridge.put(`${taskFolder(P, task.id)}/checkpoint.json`, JSON.stringify({ version: 1, sourceSha256: task.sourceSha256, totalChapters: 8, completedChapterIndexes: [0, 1, 2, 3, 4], totalWords: 0, updatedAt: 1 }));
    const result = await runImportTask(task);
    expect(chapterWrites(task)).toEqual(['ch-0004.md', 'ch-0005.md', 'ch-0006.md', 'ch-0007.md', 'ch-0008.md']);
    expect(result.metadata.totalWords).toBe(chapters.reduce((n, c) => n + c.content.length, 0));
  });

  it('refuses a cached source edited after caching', async () => {
    const task = await splittingTask();
    bridge.put(task.cachedSourcePath, `${NOVEL}\n多了一句`);
    await expect(runImportTask(task)).rejects.toThrow('缓存源文件校验失败：文件内容与任务记录不一致');
    expect(bridge.exists(L)).toBe(false);
  });

  it('a cancel between steps leaves no library entry and no metadata', async () => {
    const task = await splittingTask();
    const controller = new AbortController();
    await expect(runImportTask(task, { signal: controller.signal, onProgress: (done) => done === 8 && controller.abort() })).rejects.toThrow('用户取消导入');
    expect(bridge.exists(L)).toBe(false);
    expect(bridge.exists(`${P}/book-analysis/${task.bookId}/metadata.json`)).toBe(false);
  });

  it('takes back the library entry and the metadata when the completed task cannot be saved', async () => {
    bridge.put(L, JSON.stringify({ version: 1, entries: [] }));
    const task = await splittingTask();
    bridge.failWhen('write_file_atomic', (a) => (String(a.path).endsWith(`${task.id}/task.json`) ? 'disk full' : null));
    await expect(runImportTask(task)).rejects.toThrow('disk full');
    expect(JSON.parse(bridge.text(L)!).entries).toEqual([]);
    expect(bridge.exists(`${P}/book-analysis/${task.bookId}/metadata.json`)).toBe(false);
  });

  describe('a text kept from the caching step is written while the back end checks the cached copy', () => {
    const CRLF = NOVEL.replace(/\n/g, '\r\n');
    it.each([
      // The copy as cached: its digest answers late, and the chapters did not wait for it.
      ['the copy as cached', null, 'published'],
      // The same text with other line ends: read again, the chapters written match it, none again.
      ['the same text with Windows line ends', CRLF, 'published'],
      ['another text', `${NOVEL}\n多了一句`, 'refused'],
    ] as const)('%s', async (_name, changed, outcome) => {
      forgetPreparedSources();
      const task = await splittingTask();
      keepPreparedSource(task.cachedSourcePath, NOVEL, await examineNovel(NOVEL, null));
      bridge.holdCommands.add('file_digests');
      const run = runImportTask(task);
      const settled = run.then(() => 'published', () => 'refused');
      await expect.poll(() => chapterWrites(task).length).toBe(8);
      expect(bridge.count('file_digests')).toBe(1);
      // Nothing of the book's source is copied before the copy is known to hold the kept text.
      expect(bridge.count('copy_file')).toBe(0);
      if (changed !== null) bridge.put(task.cachedSourcePath, changed);
      bridge.holdCommands.clear();
      bridge.release();
      expect(await settled).toBe(outcome);
      const book = `${P}/book-analysis/${task.bookId}`;
      if (outcome === 'refused') {
        await expect(run).rejects.toThrow('缓存源文件校验失败：文件内容与任务记录不一致');
        expect(bridge.exists(L)).toBe(false);
        expect(bridge.exists(`${book}/metadata.json`)).toBe(false);
        expect(bridge.exists(`${book}/source.txt`)).toBe(false);
        return;
      }
      expect(chapterWrites(task)).toHaveLength(8);
      expect(bridge.text(`${book}/source.txt`)).toBe(changed ?? NOVEL);
      expect(bridge.commands('copy_file').map((c) => c.args.destination)).toEqual([`${book}/source.txt`]);
      for (const folder of ['characters', 'skills']) expect(bridge.exists(`${book}/${folder}`)).toBe(true);
      expect(JSON.parse(bridge.text(L)!).entries).toMatchObject([{ bookId: task.bookId, totalChapters: 8 }]);
    });
  });

  it('a failed copy of the source into the book ends the run without publishing it', async () => {
    const task = await splittingTask();
    bridge.failWhen('copy_file', () => '复制失败');
    bridge.failWhen('write_file_atomic', (a) => (String(a.path).endsWith('/source.txt') ? '磁盘已满' : null));
    await expect(runImportTask(task)).rejects.toThrow('磁盘已满');
    expect(bridge.exists(L)).toBe(false);
    expect(bridge.exists(`${P}/book-analysis/${task.bookId}/metadata.json`)).toBe(false);
  });

  it('refuses a task that is not being split', async () => {
    const task = await splittingTask();
    await expect(runImportTask({ ...task, status: 'queued' })).rejects.toThrow('批量导入任务状态不允许执行');
  });
});

describe('listing import tasks', () => {
  it('a record is saved in one round trip into a folder not made yet, and lists back as saved', async () => {
    const task = newImportTask(P, 'batch-1', { sourcePath: '/in/长夜.txt', fileName: '长夜.txt' }, 1000);
    await saveImportTask(task);
    // An import saves its task five times before its first chapter: each save is one write.
    expect(bridge.commands().map((c) => c.command)).toEqual(['write_file_atomic']);
    expect(await listImportTasks(P, false)).toEqual([task]);
  });

  it('marks tasks left copying, splitting or queued without a source as interrupted, and skips foreign or damaged records', async () => {
    const task = await splittingTask();
    const other = newImportTask(P, 'batch-1', { sourcePath: '/in/b.txt', fileName: 'b.txt' }, 2000);
    await saveImportTask(other);
    // Queued with its source cached, it can still be continued as it is.
    const ready = { ...newImportTask(P, 'batch-1', { sourcePath: '/in/c.txt', fileName: 'c.txt' }, 3000), cachedSourcePath: '/x/source.txt', sourceSha256: 'ab' };
    await saveImportTask(ready);
    // A record copied into another task's folder keeps its own id.
    bridge.put(`${P}/book-analysis/import-tasks/task-copy/task.json`, JSON.stringify(other));
    bridge.put(`${P}/book-analysis/import-tasks/task-bad/task.json`, '{');
    bridge.mkdirs(`${P}/book-analysis/import-tasks/bad name!`);
    const tasks = await listImportTasks(P, true);
    expect(tasks.map((t) => [t.id, t.status, t.error])).toEqual([
      [task.id, 'interrupted', '软件上次关闭时任务尚未完成'],
      [other.id, 'interrupted', '软件上次关闭时任务尚未完成'],
      [ready.id, 'queued', null],
    ]);
    expect(JSON.parse(bridge.text(`${taskFolder(P, task.id)}/task.json`)!).status).toBe('interrupted');
    expect(vi.mocked(console.warn).mock.calls.map((c) => String(c[0]))).toEqual(
      expect.arrayContaining(['批量导入：已跳过非法任务目录“bad name!”', '批量导入：已跳过损坏任务“task-copy”', '批量导入：已跳过损坏任务“task-bad”']),
    );
  });
});
