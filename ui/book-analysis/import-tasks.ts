// The import tasks and batches of a project ("book-analysis/import-tasks/"): one folder per task
// with its record, the cached copy of the chosen file, a checkpoint and the chapter files being
// written, and "batches.json" listing the tasks of each dialog submission. Records read from disk
// are validated before use; every change of one task runs under its own key lock, batch changes
// and removals under the project's.
import { withKeyLock } from '../lib/key-lock';
import { getFileName, normalizePath } from '../lib/path-utils';
import { copyFile, createDirectory, deleteFile, fileDigests, fileExists, getFileSize, listDirectory, readFile, writeFileAtomic } from '../project/fs';
import { BOOK_ID_PATTERN, bookAnalysisFolder, projectKey, sha256OfNormalisedText } from '../project/book-analysis/library';
import { checkNovelSize } from './novel-text';
import { examineNovel, keepPreparedSource, warmNovelSourceWorkers } from './novel-source';

export type ImportTaskStatus = 'queued' | 'copying' | 'splitting' | 'interrupted' | 'failed' | 'cancelled' | 'skipped' | 'completed';
export const IMPORT_TASK_STATUSES: readonly ImportTaskStatus[] = ['queued', 'copying', 'splitting', 'interrupted', 'failed', 'cancelled', 'skipped', 'completed'];
export type AnalysisSkill = 'characters' | 'story' | 'style';
export const ANALYSIS_SKILLS: readonly AnalysisSkill[] = ['characters', 'story', 'style'];

export interface ImportTask {
  version: 1;
  id: string;
  batchId: string;
  projectPath: string;
  originalPath: string;
  originalFileName: string;
  cachedSourcePath: string;
  sourceSha256: string | null;
  requestedTitle: string;
  finalTitle: string | null;
  bookId: string;
  status: ImportTaskStatus;
  completed: number;
  total: number;
  error: string | null;
  skipReason: string | null;
  createdAt: number;
  startedAt: number | null;
  completedAt: number | null;
  updatedAt: number;
  /** What the writer should hear about how the file was read (an encoding that was guessed);
   * absent in records written before it existed. */
  notice?: string | null;
}

export interface ImportBatch {
  version: 1;
  id: string;
  projectPath: string;
  taskIds: string[];
  analysisSkills?: AnalysisSkill[];
  panelDismissedAt?: number | null;
  createdAt: number;
  updatedAt: number;
}

/** The checkpoint as earlier versions wrote it: every written index, the whole list each time. */
export interface ImportCheckpointV1 {
  version: 1;
  sourceSha256: string;
  totalChapters: number;
  completedChapterIndexes: number[];
  totalWords: number;
  updatedAt: number;
}

/** Chapters are written in order, so what is done is a count: the first `completedChapters`
 * chapter files are written. The record stays the same size however long the novel is. */
export interface ImportCheckpointV2 {
  version: 2;
  sourceSha256: string;
  totalChapters: number;
  completedChapters: number;
  totalWords: number;
  updatedAt: number;
}

export type ImportCheckpoint = ImportCheckpointV1 | ImportCheckpointV2;

export const TASK_ID_PATTERN = /^[A-Za-z0-9_-]+$/;
export const INTERRUPTED_AT_START = '软件上次关闭时任务尚未完成';

// --- ids --------------------------------------------------------------------------------------

let counter = 0;

function randomPart(): string {
  const uuid = typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function' ? crypto.randomUUID() : null;
  if (uuid) return uuid.replace(/[^A-Za-z0-9_-]/g, '');
  let out = '';
  for (let i = 0; i < 16; i++) out += Math.floor(Math.random() * 36).toString(36);
  return out;
}

export function newImportId(prefix: 'task' | 'batch'): string {
  counter += 1;
  return `${prefix}-${Date.now().toString(36)}-${counter.toString(36)}-${randomPart()}`;
}

/** The requested title of a chosen file: its name without ".txt", or "未命名作品". */
export function requestedTitleOf(fileName: string): string {
  return fileName.replace(/\.txt$/i, '').trim() || '未命名作品';
}

// --- places -----------------------------------------------------------------------------------

export const importTasksFolder = (projectPath: string) => `${bookAnalysisFolder(projectPath)}/import-tasks`;
export const batchesPath = (projectPath: string) => `${importTasksFolder(projectPath)}/batches.json`;
export const taskFolder = (projectPath: string, taskId: string) => `${importTasksFolder(projectPath)}/${taskId}`;
export const taskLockKey = (projectPath: string, taskId: string) => `${projectKey(projectPath)}#${taskId}`;

// --- validation -------------------------------------------------------------------------------

const isText = (v: unknown): v is string => typeof v === 'string';
const isFilled = (v: unknown): v is string => typeof v === 'string' && v !== '';
const isCount = (v: unknown) => typeof v === 'number' && Number.isFinite(v) && v >= 0;
const isCountOrNull = (v: unknown) => v === null || isCount(v);
const isTextOrNull = (v: unknown) => v === null || typeof v === 'string';

/** The record as a task of this project, or the reason it is not one. */
export function validateImportTask(value: unknown, expectedId: string, projectPath: string): ImportTask {
  const invalid = () => new Error(`批量导入任务数据无效：${expectedId}`);
  if (!value || typeof value !== 'object' || Array.isArray(value)) throw invalid();
  const t = value as Record<string, unknown>;
  if (t.id !== expectedId) throw new Error(`任务身份不匹配：${expectedId}`);
  if (!isFilled(t.projectPath)) throw invalid();
  if (projectKey(t.projectPath) !== projectKey(projectPath)) throw new Error(`任务身份不匹配：${expectedId}`);
  const ok =
    t.version === 1 &&
    isFilled(t.batchId) &&
    isFilled(t.originalPath) &&
    isFilled(t.originalFileName) &&
    isText(t.cachedSourcePath) &&
    isTextOrNull(t.sourceSha256) &&
    isFilled(t.requestedTitle) &&
    isTextOrNull(t.finalTitle) &&
    isFilled(t.bookId) &&
    IMPORT_TASK_STATUSES.includes(t.status as ImportTaskStatus) &&
    isCount(t.completed) &&
    isCount(t.total) &&
    isTextOrNull(t.error) &&
    isTextOrNull(t.skipReason) &&
    isCount(t.createdAt) &&
    isCountOrNull(t.startedAt) &&
    isCountOrNull(t.completedAt) &&
    isCount(t.updatedAt) &&
    (t.notice === undefined || isTextOrNull(t.notice));
  if (!ok) throw invalid();
  return t as unknown as ImportTask;
}

export function isValidBatch(value: unknown, projectPath: string): value is ImportBatch {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return false;
  const b = value as Record<string, unknown>;
  return (
    b.version === 1 &&
    isFilled(b.id) &&
    TASK_ID_PATTERN.test(b.id) &&
    isFilled(b.projectPath) &&
    projectKey(b.projectPath) === projectKey(projectPath) &&
    Array.isArray(b.taskIds) &&
    b.taskIds.every((id) => typeof id === 'string' && TASK_ID_PATTERN.test(id)) &&
    typeof b.createdAt === 'number' &&
    typeof b.updatedAt === 'number' &&
    (b.analysisSkills === undefined || (Array.isArray(b.analysisSkills) && b.analysisSkills.every((s) => ANALYSIS_SKILLS.includes(s as AnalysisSkill)))) &&
    (b.panelDismissedAt === undefined || b.panelDismissedAt === null || typeof b.panelDismissedAt === 'number')
  );
}

// --- tasks ------------------------------------------------------------------------------------

// The atomic write makes the folders it writes into: a record is one round trip, not four, and an
// import saves its task five times before its first chapter.
async function writeTaskRecord(task: ImportTask): Promise<void> {
  await writeFileAtomic(`${taskFolder(task.projectPath, task.id)}/task.json`, JSON.stringify(task, null, 2));
}

function checkTaskForSave(task: ImportTask): void {
  if (!task.id || !TASK_ID_PATTERN.test(task.id)) throw new Error(`任务 ID 不合法：${task.id || '空值'}`);
  if (!task.projectPath) throw new Error('项目路径不能为空');
  validateImportTask(task, task.id, task.projectPath);
}

export async function saveImportTask(task: ImportTask): Promise<void> {
  checkTaskForSave(task);
  return withKeyLock(taskLockKey(task.projectPath, task.id), () => writeTaskRecord(task));
}

/** For code that already holds the task's lock. */
export async function saveImportTaskLocked(task: ImportTask): Promise<void> {
  checkTaskForSave(task);
  await writeTaskRecord(task);
}

export async function listImportTasks(projectPath: string, markInterrupted: boolean): Promise<ImportTask[]> {
  const root = importTasksFolder(projectPath);
  if (!(await fileExists(root))) return [];
  const tasks: ImportTask[] = [];
  for (const entry of await listDirectory(root, { maxDepth: 1 })) {
    if (!entry.is_dir) continue;
    if (!TASK_ID_PATTERN.test(entry.name)) {
      console.warn(`批量导入：已跳过非法任务目录“${entry.name}”`);
      continue;
    }
    const path = `${root}/${entry.name}/task.json`;
    if (!(await fileExists(path))) continue;
    try {
      tasks.push(validateImportTask(JSON.parse(await readFile(path)), entry.name, projectPath));
    } catch (err) {
      console.warn(`批量导入：已跳过损坏任务“${entry.name}”`, err);
    }
  }
  if (markInterrupted) {
    for (let i = 0; i < tasks.length; i++) {
      // A task left queued before its file was cached would wait for ever: no run takes it up.
      const stuck = tasks[i].status === 'queued' && !tasks[i].sourceSha256;
      if (tasks[i].status !== 'copying' && tasks[i].status !== 'splitting' && !stuck) continue;
      tasks[i] = { ...tasks[i], status: 'interrupted', error: INTERRUPTED_AT_START, updatedAt: Date.now() };
      await saveImportTask(tasks[i]);
    }
  }
  return tasks.sort((a, b) => a.createdAt - b.createdAt);
}

// --- batches ----------------------------------------------------------------------------------

async function readBatches(projectPath: string, onDamaged: string): Promise<{ batches: ImportBatch[]; existed: boolean }> {
  const path = batchesPath(projectPath);
  if (!(await fileExists(path))) return { batches: [], existed: false };
  let parsed: unknown;
  try {
    parsed = JSON.parse(await readFile(path));
  } catch (err) {
    console.warn(onDamaged, err);
    return { batches: [], existed: true };
  }
  if (!Array.isArray(parsed)) {
    if (onDamaged.includes('恢复')) console.warn(onDamaged);
    return { batches: [], existed: true };
  }
  const seen = new Set<string>();
  const batches: ImportBatch[] = [];
  for (const b of parsed) {
    if (!isValidBatch(b, projectPath) || seen.has(b.id)) continue;
    seen.add(b.id);
    batches.push(b);
  }
  return { batches, existed: true };
}

export async function loadImportBatches(projectPath: string): Promise<ImportBatch[]> {
  return (await readBatches(projectPath, '批量导入：批次记录损坏，已忽略')).batches;
}

async function writeBatches(projectPath: string, batches: ImportBatch[]): Promise<void> {
  await createDirectory(importTasksFolder(projectPath));
  await writeFileAtomic(batchesPath(projectPath), JSON.stringify(batches, null, 2));
}

export async function saveImportBatch(batch: ImportBatch): Promise<void> {
  const id = batch.id;
  if (!isValidBatch(batch, batch.projectPath || '')) throw new Error(`批量导入批次数据无效：${id || '未知批次'}`);
  return withKeyLock(projectKey(batch.projectPath), async () => {
    const { batches } = await readBatches(batch.projectPath, '批量导入：批次记录损坏，保存时已从空列表恢复');
    const at = batches.findIndex((b) => b.id === batch.id);
    if (at >= 0) batches[at] = batch;
    else batches.push(batch);
    await writeBatches(batch.projectPath, batches);
  });
}

export interface RemovedImportTasks {
  removedTaskIds: string[];
  tasks: ImportTask[];
  batches: ImportBatch[];
}

export function removeImportTasks(projectPath: string, predicate: (task: ImportTask) => boolean): Promise<RemovedImportTasks> {
  return withKeyLock(projectKey(projectPath), async () => {
    const tasks = await listImportTasks(projectPath, false);
    const { batches, existed } = await readBatches(projectPath, '批量导入：批次记录损坏，已忽略');
    const removed = tasks.filter(predicate);
    if (!removed.length) return { removedTaskIds: [], tasks, batches };
    const gone = new Set(removed.map((t) => t.id));
    let changed = false;
    const kept: ImportBatch[] = [];
    for (const b of batches) {
      const ids = b.taskIds.filter((id) => !gone.has(id));
      if (ids.length !== b.taskIds.length) changed = true;
      if (ids.length) kept.push(ids.length === b.taskIds.length ? b : { ...b, taskIds: ids, updatedAt: Date.now() });
    }
    if (existed && changed) await writeBatches(projectPath, kept);
    for (const t of removed) {
      const folder = taskFolder(projectPath, t.id);
      if (await fileExists(folder)) await deleteFile(folder);
    }
    return { removedTaskIds: [...gone], tasks: tasks.filter((t) => !gone.has(t.id)), batches: kept };
  });
}

// --- the cached source ------------------------------------------------------------------------

/** Copies the chosen file into the task's folder and records the digest of the copy as read back.
 * A file over the size ceiling, a binary file and UTF-16 without a byte-order mark are refused
 * with the reason (`NovelTextRefused`) before anything is written. */
export function cacheImportSource(task: ImportTask): Promise<ImportTask> {
  return withKeyLock(taskLockKey(task.projectPath, task.id), async () => {
    const folder = taskFolder(task.projectPath, task.id);
    warmNovelSourceWorkers();
    const size = await getFileSize(task.originalPath);
    checkNovelSize(size);
    const text = await readFile(task.originalPath);
    const cached = `${folder}/source.txt`;
    // The back end copies the file while its text is examined; the copy is the cache when the back
    // end reads it as that very text (its digest as read), whatever its encoding, so a long novel's
    // text is not sent back through the bridge. Otherwise the cache is the text as read.
    const copying = (async () => {
      try {
        await copyFile(task.originalPath, cached);
        return await cachedDigest(task.projectPath, cached);
      } catch {
        return null;
      }
    })();
    const [facts, copyDigest] = await Promise.all([examineNovel(text, size), copying]).catch(async (err) => {
      // A refused file leaves no copy behind.
      await copying;
      await deleteFile(cached).catch(() => undefined);
      throw err;
    });
    if (facts.notice) console.info(`批量导入：“${task.originalFileName}”${facts.notice}`);
    let sha = facts.sha256;
    if (copyDigest === facts.textSha256) keepPreparedSource(cached, text, facts);
    else {
      await writeFileAtomic(cached, text);
      // What was written is read back only when the copy's digest is not that of the text.
      if ((await cachedDigest(task.projectPath, cached)) === facts.textSha256) keepPreparedSource(cached, text, facts);
      else sha = await sha256OfNormalisedText(await readFile(cached));
    }
    const next: ImportTask = { ...task, cachedSourcePath: cached, sourceSha256: sha, notice: facts.notice, updatedAt: Date.now() };
    await saveImportTaskLocked(next);
    return next;
  });
}

/** The back end's digest of the text of a file of the project, or null when it cannot be read. */
export async function cachedDigest(projectPath: string, path: string): Promise<string | null> {
  const [d] = await fileDigests(projectPath, [path]);
  return d && 'sha256' in d ? d.sha256 : null;
}

/** Deletes a finished task's chapter files, checkpoint and cached source (its book holds its own
 * copy of the text): only the record stays. */
export async function cleanImportWorkspace(task: ImportTask): Promise<void> {
  if (task.status !== 'completed') throw new Error('只能清理已完成的批量导入任务工作区');
  await removeWorkArea(task, (path) => deleteFile(path));
}

// What an atomic write leaves when the program is killed before its rename: ".<name>.<19 digits>.tmp".
const KILLED_WRITE = /^\..+\.\d{19}\.tmp$/;

/** Everything in the task's folder but its record: chapter files, checkpoint, cached source, and
 * the temporary files of writes a kill cut short. */
async function removeWorkArea(task: ImportTask, remove: (path: string) => Promise<void>): Promise<void> {
  const folder = taskFolder(task.projectPath, task.id);
  if (!(await fileExists(folder))) return;
  // Removed side by side: the published book waits for its work area to go.
  const entries = (await listDirectory(folder, { includeHidden: true, maxDepth: 1 })).filter((entry) => entry.name !== 'task.json');
  const failed = (await Promise.allSettled(entries.map((entry) => remove(`${folder}/${entry.name}`)))).find((r) => r.status === 'rejected');
  if (failed) throw failed.reason;
}

/** Whether 继续导入 can take the task up again: it stopped before publishing (a restart, a switch
 * of project, or it was left queued by an earlier run) with its source cached in its folder. */
export function isResumableImport(task: ImportTask): boolean {
  return (
    (task.status === 'interrupted' || task.status === 'cancelled' || task.status === 'queued') &&
    !!task.sourceSha256 &&
    task.cachedSourcePath === `${taskFolder(task.projectPath, task.id)}/source.txt`
  );
}

async function removeLeftover(path: string, removed: string[]): Promise<void> {
  try {
    await deleteFile(path);
    removed.push(path);
  } catch (err) {
    console.warn(`批量导入：清理遗留文件“${path}”失败`, err);
  }
}

const CHAPTER_FILE = /^ch-\d{4,}\.md$/;

/** Whether a book folder without metadata holds only what an import puts there before it
 * publishes (chapter files, the source, the empty character and skill folders, killed writes):
 * any other file in it is somebody's own, and the folder is left alone. */
async function isUnpublishedImport(folder: string): Promise<boolean> {
  for (const entry of await listDirectory(folder, { includeHidden: true, maxDepth: 1 })) {
    if (KILLED_WRITE.test(entry.name) || (!entry.is_dir && entry.name === 'source.txt')) continue;
    if (!entry.is_dir) return false;
    const inside = await listDirectory(`${folder}/${entry.name}`, { includeHidden: true, maxDepth: 1 });
    if (entry.name === 'chapters' && inside.every((e) => !e.is_dir && (CHAPTER_FILE.test(e.name) || KILLED_WRITE.test(e.name)))) continue;
    if ((entry.name === 'characters' || entry.name === 'skills') && inside.length === 0) continue;
    return false;
  }
  return true;
}

/** Removes, when the store starts for a project (no import of it runs then), what no task can use
 * any more: task folders without a record, the work areas of tasks that cannot be continued, book
 * folders that were never published and no task can continue (no metadata and only an import's
 * files: an import that stopped while writing its chapters), and the temporary files of index and batch writes a kill
 * cut short. A damaged
 * record's folder is left for the writer to look at. Answers the paths removed. */
export async function removeImportLeftovers(projectPath: string, tasks: readonly ImportTask[]): Promise<string[]> {
  const removed: string[] = [];
  const remove = (path: string) => removeLeftover(path, removed);
  const books = bookAnalysisFolder(projectPath);
  const root = importTasksFolder(projectPath);
  if (await fileExists(root)) {
    for (const entry of await listDirectory(root, { includeHidden: true, maxDepth: 1 })) {
      if (entry.is_dir ? TASK_ID_PATTERN.test(entry.name) && !(await fileExists(`${root}/${entry.name}/task.json`)) : KILLED_WRITE.test(entry.name)) await remove(`${root}/${entry.name}`);
    }
  }
  for (const task of tasks) if (!isResumableImport(task)) await removeWorkArea(task, remove);
  // The chapters a task that can be continued has written so far are in its book's folder.
  const resuming = new Set(tasks.filter(isResumableImport).map((t) => t.bookId));
  if (await fileExists(books)) {
    for (const entry of await listDirectory(books, { includeHidden: true, maxDepth: 1 })) {
      const folder = `${books}/${entry.name}`;
      if (entry.is_dir ? BOOK_ID_PATTERN.test(entry.name) && !resuming.has(entry.name) && !(await fileExists(`${folder}/metadata.json`)) && (await isUnpublishedImport(folder)) : KILLED_WRITE.test(entry.name)) await remove(folder);
    }
  }
  return removed;
}

/** A new task for a chosen file, as the store creates it. */
export function newImportTask(projectPath: string, batchId: string, file: { sourcePath: string; fileName: string }, now: number): ImportTask {
  const id = newImportId('task');
  return {
    version: 1,
    id,
    batchId,
    projectPath: projectKey(projectPath),
    originalPath: normalizePath(file.sourcePath),
    originalFileName: file.fileName || getFileName(file.sourcePath),
    cachedSourcePath: '',
    sourceSha256: null,
    requestedTitle: requestedTitleOf(file.fileName || getFileName(file.sourcePath)),
    finalTitle: null,
    bookId: `book-${id}`,
    status: 'queued',
    completed: 0,
    total: 0,
    error: null,
    skipReason: null,
    createdAt: now,
    startedAt: null,
    completedAt: null,
    updatedAt: now,
  };
}

