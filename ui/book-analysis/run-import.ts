// Publishing one import task: the cached source is checked against its digest (its text usually
// kept from the caching step, so a long novel is read once) and cut into chapters, the chapter
// files are written into the book's folder a batch at a time (resuming after a checkpoint whose
// files still match), the source copied beside them, and last the metadata, the library entry
// and the completed task are written together: if one of those fails, the entry and the metadata
// are taken back, so a book is either whole in the library or not there at all. A book folder
// without metadata is no book; the import store removes such folders when it starts unless a task
// that can be continued is writing them, and the work area (checkpoint, cached source) once the
// book is published.
import { withKeyLock } from '../lib/key-lock';
import { catalogueBatch } from '../project/catalogue';
import { copyFile, createDirectory, deleteFile, fileExists, readFile, readFiles, writeFileAtomic, writeFilesAtomic, type FileWriteResult } from '../project/fs';
import {
  bookAnalysisFolder,
  bookChapterFileText,
  bookFolder,
  chapterIdOf,
  normalizeNovelText,
  removeLibraryEntry,
  sha256OfNormalisedText,
  upsertLibraryEntry,
  type BookMetadata,
} from '../project/book-analysis/library';
import { cachedDigest, cleanImportWorkspace, saveImportTaskLocked, taskFolder, taskLockKey, type ImportCheckpoint, type ImportCheckpointV2, type ImportTask } from './import-tasks';
import { examineNovel, takePreparedSource, type NovelSourceFacts } from './novel-source';
import type { SplitChapter } from './split-chapters';

export const CANCELLED_IMPORT = '用户取消导入';
// The chapter files go to the back end a batch at a time (it syncs a batch's files side by side),
// and the checkpoint, a fixed-size count, is written after each pair of batches: a novel of
// 200,000 short chapters costs a few thousand small writes, not a list of every index each time.
// A batch is cut by its text, so short chapters go many to a call and long ones a few.
export const CHAPTERS_PER_WRITE = 256;
export const CHARS_PER_WRITE = 48 * 1024;
// Two batches are in the back end at once: while one is being synced the next is on its way.
export const WRITES_IN_FLIGHT = 2;

export interface PublishedChapter {
  id: string;
  title: string;
  order: number;
  wordCount: number;
  path: string;
}

export interface ImportRunResult {
  task: ImportTask;
  metadata: BookMetadata;
  chapters: PublishedChapter[];
}

function checkCancelled(signal?: AbortSignal): void {
  if (signal?.aborted) throw new Error(CANCELLED_IMPORT);
}

async function readCheckpoint(path: string): Promise<ImportCheckpoint | null> {
  if (!(await fileExists(path))) return null;
  const text = await readFile(path);
  try {
    return JSON.parse(text) as ImportCheckpoint;
  } catch {
    console.warn('批量导入：checkpoint 数据损坏，将从第一章重新开始');
    return null;
  }
}

/** How many chapters from the first the checkpoint claims, in either of its versions: a count, or
 * (as earlier versions wrote it) the list of written indexes, of which the leading run counts. */
export function claimedChapters(checkpoint: ImportCheckpoint | null, sha: string, total: number): number {
  if (!checkpoint || typeof checkpoint !== 'object' || checkpoint.sourceSha256 !== sha || checkpoint.totalChapters !== total) return 0;
  if (checkpoint.version === 2) {
    const n = checkpoint.completedChapters;
    return Number.isInteger(n) && n > 0 ? Math.min(n, total) : 0;
  }
  if (checkpoint.version !== 1 || !Array.isArray(checkpoint.completedChapterIndexes)) return 0;
  const listed = new Set(checkpoint.completedChapterIndexes);
  let i = 0;
  while (i < total && listed.has(i)) i++;
  return i;
}

/** The first chapter to write: past the claimed ones whose files still hold what would be written
 * now (read a few hundred per call). */
async function resumePoint(projectPath: string, claimed: number, chapters: SplitChapter[], chapterDir: string): Promise<number> {
  const step = 400;
  for (let from = 0; from < claimed; from += step) {
    const to = Math.min(claimed, from + step);
    const paths = Array.from({ length: to - from }, (_v, k) => `${chapterDir}/${chapterIdOf(from + k + 1)}.md`);
    const read = await readFiles(projectPath, paths);
    for (let k = 0; k < read.length; k++) {
      const got = read[k];
      if (!('text' in got) || normalizeNovelText(got.text) !== normalizeNovelText(bookChapterFileText(chapters[from + k]))) return from + k;
    }
  }
  return claimed;
}

/** Chapters [from, …) cut into the batches they are written in. */
function writeBatches(chapters: SplitChapter[], from: number): Array<[number, number]> {
  const batches: Array<[number, number]> = [];
  for (let start = from; start < chapters.length; ) {
    let end = start;
    let chars = 0;
    while (end < chapters.length && end - start < CHAPTERS_PER_WRITE && (end === start || chars + chapters[end].content.length <= CHARS_PER_WRITE)) {
      chars += chapters[end].content.length;
      end++;
    }
    batches.push([start, end]);
    start = end;
  }
  return batches;
}

/** The book's copy of the source, made in the back end from the cached source (an atomic copy),
 * so the text of a long novel is not sent back through the bridge once more; sent as text when
 * the cache cannot be copied. */
async function keepSource(cached: string, target: string, source: string): Promise<void> {
  try {
    await copyFile(cached, target);
    return;
  } catch {
    // Written as text below.
  }
  await writeFileAtomic(target, source);
}

/** The cached source and its facts: those the caching step kept, when the copy still holds that
 * text, else the copy read and examined again; either way checked against the task's digest. A
 * kept text's check by the back end's digest of the copy is `verified`, awaited before the first
 * write, so it runs beside the run's first steps; when it fails the copy is read after all. */
async function cachedSource(task: ImportTask, signal?: AbortSignal): Promise<{ source: string; facts: NovelSourceFacts; verified: Promise<boolean> }> {
  const kept = takePreparedSource(task.cachedSourcePath);
  if (kept && kept.facts.sha256 === task.sourceSha256) {
    const verified = cachedDigest(task.projectPath, task.cachedSourcePath).then((d) => d === kept.facts.textSha256, () => false);
    return { source: kept.text, facts: kept.facts, verified };
  }
  return { ...(await readCachedSource(task, signal)), verified: Promise.resolve(true) };
}

async function readCachedSource(task: ImportTask, signal?: AbortSignal): Promise<{ source: string; facts: NovelSourceFacts }> {
  const source = await readFile(task.cachedSourcePath);
  checkCancelled(signal);
  const mismatch = () => new Error('缓存源文件校验失败：文件内容与任务记录不一致');
  let facts: NovelSourceFacts;
  try {
    facts = await examineNovel(source, null);
  } catch (err) {
    // A copy that cannot be cut (emptied, say) is first of all not the text the task recorded.
    if ((await sha256OfNormalisedText(source)) !== task.sourceSha256) throw mismatch();
    throw err;
  }
  if (facts.sha256 !== task.sourceSha256) throw mismatch();
  return { source, facts };
}

interface ChapterRun {
  task: ImportTask & { sourceSha256: string };
  chapterDir: string;
  checkpointPath: string;
  signal?: AbortSignal;
  onProgress?: (done: number, total: number, title: string) => void;
}

/** Writes chapters [start, …) a pair of batches at a time, each pair's checkpoint beside the next
 * pair; answers the characters of all the chapters. */
async function writeChapters(run: ChapterRun, chapters: SplitChapter[], start: number): Promise<number> {
  const { task, chapterDir, checkpointPath, signal, onProgress } = run;
  let words = 0;
  for (let i = 0; i < start; i++) words += chapters[i].content.length;
  const batches = writeBatches(chapters, start);
  // A group's checkpoint is written beside the next group's chapters: it claims only chapters
  // already written, and the next checkpoint waits for it, so they land in order.
  let checkpointWritten: Promise<void> = Promise.resolve();
  try {
    for (let b = 0; b < batches.length; b += WRITES_IN_FLIGHT) {
      checkCancelled(signal);
      const group = batches.slice(b, b + WRITES_IN_FLIGHT);
      // The catalogue follows the book's folder: the group's files come to it as one change.
      const answers = await catalogueBatch(() => Promise.all(
        group.map(async ([from, to]): Promise<FileWriteResult[]> => {
          const files: Array<{ path: string; contents: string }> = [];
          for (let i = from; i < to; i++) files.push({ path: `${chapterDir}/${chapterIdOf(i + 1)}.md`, contents: bookChapterFileText(chapters[i]) });
          // A chapter longer than a batch may carry (a whole novel without headings) goes alone
          // through the single write, whose body may be far larger than a batched call's.
          if (files.length === 1 && chapters[from].content.length > CHARS_PER_WRITE) {
            await writeFileAtomic(files[0].path, files[0].contents);
            return [{ path: files[0].path }];
          }
          return writeFilesAtomic(task.projectPath, files);
        }),
      ));
      const failed = answers.flat().find((r) => 'error' in r);
      if (failed && 'error' in failed) throw new Error(failed.error);
      checkCancelled(signal);
      const from = group[0][0];
      const to = group[group.length - 1][1];
      for (let i = from; i < to; i++) words += chapters[i].content.length;
      // Every chapter before `to` is written now, so the count is exact.
      const checkpoint: ImportCheckpointV2 = { version: 2, sourceSha256: task.sourceSha256, totalChapters: chapters.length, completedChapters: to, totalWords: words, updatedAt: Date.now() };
      const previous = checkpointWritten;
      checkpointWritten = previous.then(() => writeFileAtomic(checkpointPath, JSON.stringify(checkpoint, null, 2)));
      // A failed checkpoint write ends the run at the next group, as it did when awaited in turn.
      checkpointWritten.catch(() => undefined);
      await previous;
      for (let i = from; i < to; i++) onProgress?.(i + 1, chapters.length, chapters[i].title);
    }
  } catch (err) {
    await checkpointWritten.catch(() => undefined);
    throw err;
  }
  await checkpointWritten;
  return words;
}

export function runImportTask(task: ImportTask, options: { signal?: AbortSignal; onProgress?: (done: number, total: number, title: string) => void } = {}): Promise<ImportRunResult> {
  const { signal, onProgress } = options;
  return withKeyLock(taskLockKey(task.projectPath, task.id), async () => {
    const title = task.finalTitle || task.requestedTitle;
    if (task.version !== 1 || !task.id || !task.projectPath || !task.cachedSourcePath || !task.sourceSha256 || !task.bookId || !title) throw new Error('批量导入任务数据无效');
    if (task.status !== 'splitting') throw new Error('批量导入任务状态不允许执行');
    checkCancelled(signal);
    const got = await cachedSource(task, signal);
    checkCancelled(signal);
    let { source, facts } = got;
    let chapters = facts.chapters;
    const work = taskFolder(task.projectPath, task.id);
    // The chapter files are written where the book keeps them: until its metadata is written the
    // folder is no book, and what a stopped run wrote there is where its resumption finds it.
    const book = bookFolder(task.projectPath, task.bookId);
    const chapterDir = `${book}/chapters`;
    const checkpointPath = `${work}/checkpoint.json`;
    const saved = await readCheckpoint(checkpointPath);
    let start = await resumePoint(task.projectPath, claimedChapters(saved, task.sourceSha256, chapters.length), chapters, chapterDir);
    // The writes make the folders they write into; the book's empty ones are made beside the
    // first chapters, and its copy of the source once the cached copy is known to hold the text
    // being written, so neither waits in front of the chapters.
    const folders = Promise.all([bookAnalysisFolder(task.projectPath), book, chapterDir, `${book}/characters`, `${book}/skills`].map((dir) => createDirectory(dir)));
    const sourcePath = `${book}/source.txt`;
    let sourceKept: Promise<boolean> = got.verified.then((same) => same && keepSource(task.cachedSourcePath, sourcePath, source).then(() => true));
    // Their failures are the run's once it awaits them; nothing of the run is left writing once it
    // has ended.
    const settle = () => Promise.all([folders, sourceKept].map((p) => p.catch(() => undefined)));
    void settle();
    const run: ChapterRun = { task: { ...task, sourceSha256: task.sourceSha256 }, chapterDir, checkpointPath, signal, onProgress };
    let words = 0;
    try {
      words = await writeChapters(run, chapters, start);
      if (!(await got.verified)) {
        // The copy was changed since it was cached: it is read, and must still be the task's
        // text; the chapters written from the kept text are checked against it, as on a resume.
        ({ source, facts } = await readCachedSource(task, signal));
        chapters = facts.chapters;
        start = await resumePoint(task.projectPath, chapters.length, chapters, chapterDir);
        words = await writeChapters(run, chapters, start);
        sourceKept = keepSource(task.cachedSourcePath, sourcePath, source).then(() => true);
      }
      await folders;
      await sourceKept;
    } catch (err) {
      await settle();
      throw err;
    }

    checkCancelled(signal);
    const now = Date.now();
    const metadata: BookMetadata = { title, totalChapters: chapters.length, totalWords: words, sourceType: 'file', createdAt: task.createdAt, updatedAt: now };
    const completed: ImportTask = { ...task, cachedSourcePath: `${book}/source.txt`, status: 'completed', completed: chapters.length, total: chapters.length, error: null, skipReason: null, completedAt: now, updatedAt: now };
    checkCancelled(signal);

    const metadataPath = `${book}/metadata.json`;
    try {
      await writeFileAtomic(metadataPath, JSON.stringify(metadata, null, 2));
      await upsertLibraryEntry(task.projectPath, {
        bookId: task.bookId,
        sourcePath: `${book}/source.txt`,
        contentHash: facts.fingerprint,
        contentSha256: task.sourceSha256,
        title,
        totalChapters: chapters.length,
        totalWords: words,
        charactersCount: 0,
        skillsCount: 0,
        status: 'completed',
        createdAt: task.createdAt,
        updatedAt: now,
      });
      await saveImportTaskLocked(completed);
    } catch (err) {
      await removeLibraryEntry(task.projectPath, task.bookId).catch((e) => console.warn('批量导入：回滚作品索引失败', e));
      if (await fileExists(metadataPath).catch(() => false)) await deleteFile(metadataPath).catch((e) => console.warn('批量导入：回滚 metadata 失败', e));
      throw err;
    }
    await cleanImportWorkspace(completed).catch((e) => console.warn('批量导入：清理已完成任务工作区失败', e));
    const published = chapters.map((c) => ({ id: chapterIdOf(c.order), title: c.title, order: c.order, wordCount: c.content.length, path: `${book}/chapters/${chapterIdOf(c.order)}.md` }));
    return { task: completed, metadata, chapters: published };
  });
}
