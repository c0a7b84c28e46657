// Publishing one import task: the cached source is checked against its digest, cut into chapters,
// the chapter files are written into the task's folder (resuming after a checkpoint whose files
// still match), then copied into the book folder with the source, and last the metadata, the
// library entry and the completed task are written together: if one of those fails, the entry and
// the metadata are taken back, so a book is either whole in the library or not there at all.
import { withKeyLock } from '../lib/key-lock';
import { contentFingerprint } from '../lib/content-fingerprint';
import { copyDirectory, createDirectory, deleteFile, fileExists, readFile, writeFileAtomic } from '../project/fs';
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
import { cleanImportWorkspace, saveImportTaskLocked, taskFolder, taskLockKey, type ImportCheckpoint, type ImportTask } from './import-tasks';
import { splitNovelIntoChapters, type SplitChapter } from './split-chapters';

export const CANCELLED_IMPORT = '用户取消导入';
// A checkpoint after every chapter would double the writes of a 2,000-chapter novel; every this
// many chapters (and after the last) is enough, since resuming re-checks each listed file anyway.
export const CHECKPOINT_EVERY = 32;
// The chapter files of one import are written a few at a time: each write waits mostly on the
// disk's flush, and the back end runs file commands side by side.
export const WRITES_IN_FLIGHT = 4;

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

async function resumePoint(checkpoint: ImportCheckpoint | null, sha: string, chapters: SplitChapter[], chapterDir: string): Promise<number> {
  if (!checkpoint || checkpoint.version !== 1 || checkpoint.sourceSha256 !== sha || checkpoint.totalChapters !== chapters.length || !Array.isArray(checkpoint.completedChapterIndexes)) return 0;
  const listed = new Set(checkpoint.completedChapterIndexes);
  for (let i = 0; i < chapters.length; i++) {
    if (!listed.has(i)) return i;
    let text: string;
    try {
      text = await readFile(`${chapterDir}/${chapterIdOf(i + 1)}.md`);
    } catch {
      return i;
    }
    if (normalizeNovelText(text) !== normalizeNovelText(bookChapterFileText(chapters[i]))) return i;
  }
  return chapters.length;
}

export function runImportTask(task: ImportTask, options: { signal?: AbortSignal; onProgress?: (done: number, total: number, title: string) => void } = {}): Promise<ImportRunResult> {
  const { signal, onProgress } = options;
  return withKeyLock(taskLockKey(task.projectPath, task.id), async () => {
    const title = task.finalTitle || task.requestedTitle;
    if (task.version !== 1 || !task.id || !task.projectPath || !task.cachedSourcePath || !task.sourceSha256 || !task.bookId || !title) throw new Error('批量导入任务数据无效');
    if (task.status !== 'splitting') throw new Error('批量导入任务状态不允许执行');
    checkCancelled(signal);
    const source = await readFile(task.cachedSourcePath);
    checkCancelled(signal);
    if ((await sha256OfNormalisedText(source)) !== task.sourceSha256) throw new Error('缓存源文件校验失败：文件内容与任务记录不一致');
    const chapters = splitNovelIntoChapters(source);
    const work = taskFolder(task.projectPath, task.id);
    const chapterDir = `${work}/chapters`;
    const checkpointPath = `${work}/checkpoint.json`;
    const start = await resumePoint(await readCheckpoint(checkpointPath), task.sourceSha256, chapters, chapterDir);
    let words = 0;
    for (let i = 0; i < start; i++) words += chapters[i].content.length;
    await createDirectory(chapterDir);
    for (let from = start; from < chapters.length; from += WRITES_IN_FLIGHT) {
      checkCancelled(signal);
      const to = Math.min(chapters.length, from + WRITES_IN_FLIGHT);
      const batch = chapters.slice(from, to);
      await Promise.all(batch.map((c, k) => writeFileAtomic(`${chapterDir}/${chapterIdOf(from + k + 1)}.md`, bookChapterFileText(c))));
      checkCancelled(signal);
      for (const c of batch) words += c.content.length;
      const last = to - 1;
      if (Math.floor(last / CHECKPOINT_EVERY) !== Math.floor((from - 1) / CHECKPOINT_EVERY) || last === chapters.length - 1) {
        const checkpoint: ImportCheckpoint = { version: 1, sourceSha256: task.sourceSha256, totalChapters: chapters.length, completedChapterIndexes: Array.from({ length: to }, (_v, k) => k), totalWords: words, updatedAt: Date.now() };
        await writeFileAtomic(checkpointPath, JSON.stringify(checkpoint, null, 2));
      }
      for (let i = from; i < to; i++) onProgress?.(i + 1, chapters.length, chapters[i].title);
    }

    checkCancelled(signal);
    const book = bookFolder(task.projectPath, task.bookId);
    for (const dir of [bookAnalysisFolder(task.projectPath), book, `${book}/chapters`, `${book}/characters`, `${book}/skills`]) await createDirectory(dir);
    checkCancelled(signal);
    await copyDirectory(chapterDir, `${book}/chapters`);
    checkCancelled(signal);
    await writeFileAtomic(`${book}/source.txt`, source);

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
        contentHash: contentFingerprint(source),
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
