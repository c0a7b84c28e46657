// The imports of the open project: batches created from the files the writer picked, duplicates
// weeded out against the batch and the library, a unique title per book, a queue that publishes
// them two at a time, and the deletion of published books. Every awaited step checks that the
// project is still the one it started for; work for a project switched away is marked interrupted.
import { create } from 'zustand';
import { withKeyLock } from '../lib/key-lock';
import { pageState } from '../lib/scope';
import { deleteFile, fileExists } from '../project/fs';
import { BOOK_ID_PATTERN, bookFolder, findLibraryEntryBySha256, projectKey, pruneLibraryIndex, removeLibraryEntry } from '../project/book-analysis/library';
import { bookAnalysisSeams, isBookBeingAnalysed } from './analysis-seams';
import { createImportQueue, type ImportQueue } from './import-queue';
import { warmNovelSourceWorkers } from './novel-source';
import { writerReason } from './novel-text';
import {
  cacheImportSource,
  isResumableImport,
  listImportTasks,
  loadImportBatches,
  newImportId,
  newImportTask,
  removeImportLeftovers,
  removeImportTasks,
  saveImportBatch,
  saveImportTask,
  type AnalysisSkill,
  type ImportBatch,
  type ImportTask,
  type RemovedImportTasks,
} from './import-tasks';

export interface ImportFile {
  sourcePath: string;
  fileName: string;
  fileSize: number;
}

export const NO_PROJECT = '请先初始化拆书项目';
export const SWITCHED = '项目已切换，导入任务已中断';

interface NovelImportState {
  projectPath: string | null;
  batches: ImportBatch[];
  tasks: ImportTask[];
  revision: number;
  initializeProject: (projectPath: string) => Promise<void>;
  createBatch: (files: ImportFile[], analysisSkills?: AnalysisSkill[]) => Promise<void>;
  /** 继续导入: a task that stopped before publishing is queued again and resumes at its checkpoint. */
  resumeImportTask: (taskId: string) => Promise<void>;
  deletePublishedBook: (bookId: string) => Promise<void>;
}

export const CANNOT_RESUME = '这个导入任务无法继续，请重新导入该文件。';
export const SOURCE_GONE = '这个导入任务缓存的源文件已不存在，无法继续，请重新导入该文件。';

// Internal state of the one store of the program.
let generation = 0;
/** The page's imports: the queue of the open library, what it has handed out and finished, the
 * last start's settling and the view's listener. Ended with the page: the queue is disposed and a
 * start on the next page waits for that. */
interface PageImports {
  queue: ImportQueue | null;
  unsubscribe: (() => void) | null;
  settled: Promise<void>;
  completedIds: Set<string>;
  handed: Set<string>;
  onRevision: (() => void) | null;
}

let lastEnded: Promise<void> = Promise.resolve();

/** Batch creations and re-queues run one after another, so a title is never given twice. */
const CREATIONS = 'novel-import-creations';

const imports = pageState(
  'novel imports',
  (): PageImports => ({ queue: null, unsubscribe: null, settled: lastEnded, completedIds: new Set(), handed: new Set(), onRevision: null }),
  (st) => {
    generation += 1;
    st.unsubscribe?.();
    st.unsubscribe = null;
    const old = st.queue;
    st.queue = null;
    st.onRevision = null;
    lastEnded = Promise.resolve(old?.dispose()).catch(() => undefined);
    useNovelImportStore.setState({ projectPath: null, batches: [], tasks: [], revision: 0 });
  },
);

/** Settles once the last start of the library on this page is done (and the queue of the page
 * before it disposed). */
export function novelImportsSettled(): Promise<void> {
  return imports().settled;
}

/** Called after `revision` was raised (the view moves the sidebar's refresh counter). */
export function setImportRevisionListener(listener: (() => void) | null): void {
  imports().onRevision = listener;
}

export async function deleteBook(projectPath: string, bookId: string): Promise<RemovedImportTasks> {
  if (!projectPath) throw new Error('项目路径不能为空');
  if (!BOOK_ID_PATTERN.test(bookId)) throw new Error('作品 ID 不合法');
  const folder = bookFolder(projectPath, bookId);
  if (await fileExists(folder)) await deleteFile(folder);
  await removeLibraryEntry(projectPath, bookId);
  const removed = await removeImportTasks(projectPath, (t) => t.bookId === bookId);
  try {
    await bookAnalysisSeams.rebuildContextIndex?.(projectPath);
  } catch (err) {
    console.warn('删除作品后重建拆书上下文索引失败', err);
  }
  return removed;
}

/** Whether the view offers 继续导入 for the task: it can be continued and is not waiting in the
 * queue of this run already. */
export function canResumeImport(task: ImportTask): boolean {
  return isResumableImport(task) && !(task.status === 'queued' && imports().handed.has(task.id));
}

function uniqueTitle(requested: string, taken: Set<string>): string {
  let title = requested;
  for (let k = 2; taken.has(title); k++) title = `${requested}（${k}）`;
  taken.add(title);
  return title;
}

export const useNovelImportStore = create<NovelImportState>((set, get) => {
  const raiseRevision = () => {
    set((s) => ({ revision: s.revision + 1 }));
    imports().onRevision?.();
  };

  const mergeTasks = (snapshot: ImportTask[]) => {
    const byId = new Map(snapshot.map((t) => [t.id, t]));
    const current = get().tasks;
    const next = current.map((t) => byId.get(t.id) ?? t);
    for (const t of snapshot) if (!current.some((c) => c.id === t.id)) next.push(t);
    set({ tasks: next });
    let raised = false;
    for (const t of snapshot) {
      if (t.status === 'completed' && !imports().completedIds.has(t.id)) {
        imports().completedIds.add(t.id);
        raised = true;
      }
    }
    if (raised) raiseRevision();
  };

  return {
    projectPath: null,
    batches: [],
    tasks: [],
    revision: 0,

    async initializeProject(path) {
      if (!path) throw new Error('项目路径不能为空');
      const key = projectKey(path);
      const st = imports();
      if (get().projectPath === key && st.queue) return;
      const mine = ++generation;
      st.unsubscribe?.();
      st.unsubscribe = null;
      set({ projectPath: key, batches: [], tasks: [] });
      const current = () => generation === mine && get().projectPath === key;
      const previous = st.settled;
      let finish!: () => void;
      st.settled = new Promise<void>((r) => (finish = r));
      try {
        await previous;
        const old = st.queue;
        st.queue = null;
        await old?.dispose();
        if (!current()) return;
        const library = await pruneLibraryIndex(key);
        if (!current()) return;
        const books = new Set(library.entries.map((e) => e.bookId));
        await removeImportTasks(key, (t) => t.status === 'completed' && !books.has(t.bookId));
        if (!current()) return;
        const tasks = await listImportTasks(key, true);
        if (!current()) return;
        // No import of the project runs now: what the last run left and no task can use goes.
        const removed = await removeImportLeftovers(key, tasks);
        if (removed.length) console.info(`批量导入：已清理 ${removed.length} 处未完成导入的遗留文件`);
        const batches = await loadImportBatches(key);
        if (!current()) return;
        st.completedIds.clear();
        st.handed.clear();
        for (const t of tasks) if (t.status === 'completed') st.completedIds.add(t.id);
        set({ tasks, batches });
        const queue = createImportQueue({ projectPath: key, concurrency: 2 });
        st.queue = queue;
        st.unsubscribe = queue.subscribe(mergeTasks);
      } finally {
        finish();
      }
    },

    createBatch(files, analysisSkills = []) {
      const key = get().projectPath;
      const q = imports().queue;
      if (!key || !q) return Promise.reject(new Error(NO_PROJECT));
      const mine = generation;
      const isCurrent = () => generation === mine && get().projectPath === key && imports().queue === q;
      const run = async () => {
        if (!isCurrent() || !files.length) return;
        // The workers' scripts load while the batch and its tasks are saved.
        warmNovelSourceWorkers();
        const library = await pruneLibraryIndex(key);
        const taken = new Set<string>(library.entries.map((e) => e.title));
        for (const t of get().tasks) if (t.finalTitle && !['completed', 'skipped', 'cancelled'].includes(t.status)) taken.add(t.finalTitle);
        const now = Date.now();
        const batchId = newImportId('batch');
        let tasks = files.map((f) => newImportTask(key, batchId, f, now));
        const batch: ImportBatch = { version: 1, id: batchId, projectPath: key, taskIds: tasks.map((t) => t.id), ...(analysisSkills.length ? { analysisSkills: [...analysisSkills] } : {}), createdAt: now, updatedAt: now };
        await saveImportBatch(batch);
        const interrupted = (t: ImportTask): ImportTask => ({ ...t, status: 'interrupted', error: SWITCHED, completedAt: null, updatedAt: Date.now() });
        const saveBatchWith = async (list: ImportTask[]) => {
          batch.taskIds = list.map((t) => t.id);
          batch.updatedAt = Date.now();
          await saveImportBatch(batch);
        };

        const kept: ImportTask[] = [];
        for (const t of tasks) {
          let task = isCurrent() ? t : interrupted(t);
          try {
            await saveImportTask(task);
          } catch {
            task = isCurrent() ? { ...task, status: 'failed', error: `创建导入任务失败：“${t.originalFileName}”未能保存`, completedAt: Date.now() } : interrupted(task);
            try {
              await saveImportTask(task);
            } catch (err) {
              console.warn('批量导入：保存任务失败状态失败', err);
              continue;
            }
          }
          if (task.status === 'queued' && !isCurrent()) {
            task = interrupted(task);
            await saveImportTask(task).catch((err) => console.warn('批量导入：保存项目切换中断状态失败', err));
          }
          kept.push(task);
        }
        if (kept.length !== tasks.length) await saveBatchWith(kept);
        tasks = kept;
        if (!isCurrent()) return;

        const seen = new Set<string>();
        const markInterrupted = async (i: number) => {
          tasks[i] = interrupted(tasks[i]);
          await saveImportTask(tasks[i]).catch((err) => console.warn('批量导入：保存项目切换中断状态失败', err));
        };
        for (let i = 0; i < tasks.length; i++) {
          if (!isCurrent()) break;
          if (tasks[i].status === 'failed') continue;
          const name = tasks[i].originalFileName;
          try {
            tasks[i] = { ...tasks[i], status: 'copying', updatedAt: Date.now() };
            await saveImportTask(tasks[i]);
            if (!isCurrent()) {
              await markInterrupted(i);
              break;
            }
            let task = await cacheImportSource(tasks[i]);
            if (!isCurrent()) {
              tasks[i] = task;
              await markInterrupted(i);
              break;
            }
            const sha = task.sourceSha256;
            if (!sha) throw new Error('源文件哈希为空');
            const stamp = Date.now();
            if (seen.has(sha)) {
              task = { ...task, status: 'skipped', skipReason: '与本批次已选择作品内容相同，已跳过', completedAt: stamp, updatedAt: stamp };
            } else {
              const match = await findLibraryEntryBySha256(key, sha);
              if (match) task = { ...task, status: 'skipped', skipReason: `与作品库“${match.title || '已有作品'}”存在相同内容，已跳过`, completedAt: stamp, updatedAt: stamp };
              else {
                seen.add(sha);
                task = { ...task, status: 'queued', finalTitle: uniqueTitle(task.requestedTitle, taken), updatedAt: stamp };
              }
            }
            tasks[i] = task;
            if (!isCurrent()) {
              await markInterrupted(i);
              break;
            }
            await saveImportTask(task);
            if (!isCurrent()) break;
          } catch (err) {
            if (!isCurrent()) break;
            console.warn(`批量导入：处理文件“${name}”失败`, err);
            // The writer hears why when the reason is one they can read (too large, not text, an
            // encoding that cannot be read), not only that it failed.
            const reason = writerReason(err);
            const failed: ImportTask = { ...tasks[i], status: 'failed', error: `缓存源文件失败：“${name}”未能创建导入任务${reason ? `。${reason}` : ''}`, completedAt: Date.now(), updatedAt: Date.now() };
            try {
              await saveImportTask(failed);
              tasks[i] = failed;
            } catch (saveErr) {
              console.warn('批量导入：保存任务失败状态失败', saveErr);
              tasks.splice(i, 1);
              i -= 1;
              await saveBatchWith(tasks);
            }
          }
        }
        // The remaining tasks of a batch cut short by a switch of project stay interrupted on disk.
        if (!isCurrent()) {
          for (let i = 0; i < tasks.length; i++) if (tasks[i].status === 'queued' || tasks[i].status === 'copying') await markInterrupted(i);
          return;
        }
        set((s) => ({ batches: [...s.batches, { ...batch }], tasks: [...s.tasks, ...tasks.filter((t) => !s.tasks.some((c) => c.id === t.id))] }));
        const ready = tasks.filter((t) => t.status === 'queued');
        for (const t of ready) imports().handed.add(t.id);
        q.enqueue(ready);
      };
      return withKeyLock(CREATIONS, run);
    },

    resumeImportTask(taskId) {
      const key = get().projectPath;
      const q = imports().queue;
      if (!key || !q) return Promise.reject(new Error(NO_PROJECT));
      const mine = generation;
      const isCurrent = () => generation === mine && get().projectPath === key && imports().queue === q;
      const run = async () => {
        const task = get().tasks.find((t) => t.id === taskId);
        if (!task || !canResumeImport(task)) throw new Error(CANNOT_RESUME);
        if (!(await fileExists(task.cachedSourcePath))) throw new Error(SOURCE_GONE);
        const library = await pruneLibraryIndex(key);
        const sha = task.sourceSha256 as string;
        const match = await findLibraryEntryBySha256(key, sha);
        if (!isCurrent()) return;
        const stamp = Date.now();
        let next: ImportTask;
        if (match && match.bookId !== task.bookId) {
          next = { ...task, status: 'skipped', skipReason: `与作品库“${match.title || '已有作品'}”存在相同内容，已跳过`, error: null, completedAt: stamp, updatedAt: stamp };
        } else {
          // The title it was given may have gone to another book meanwhile.
          const taken = new Set<string>(library.entries.filter((e) => e.bookId !== task.bookId).map((e) => e.title));
          for (const t of get().tasks) if (t.id !== task.id && t.finalTitle && !['completed', 'skipped', 'cancelled'].includes(t.status)) taken.add(t.finalTitle);
          next = { ...task, status: 'queued', finalTitle: uniqueTitle(task.finalTitle ?? task.requestedTitle, taken), error: null, completedAt: null, updatedAt: stamp };
        }
        await saveImportTask(next);
        if (!isCurrent()) return;
        set((s) => ({ tasks: s.tasks.map((t) => (t.id === next.id ? next : t)) }));
        if (next.status !== 'queued') return;
        imports().handed.add(next.id);
        q.enqueue([next]);
      };
      // Behind batch creations, so a title is never given twice.
      return withKeyLock(CREATIONS, run);
    },

    async deletePublishedBook(bookId) {
      const key = get().projectPath;
      if (!key) throw new Error(NO_PROJECT);
      if (!imports().queue) throw new Error('拆书库正在加载，请稍后再试。');
      const mine = generation;
      if (get().tasks.some((t) => t.bookId === bookId && (t.status === 'queued' || t.status === 'copying' || t.status === 'splitting'))) {
        throw new Error('作品正在导入或重新生成，请先取消任务后再删除。');
      }
      if (isBookBeingAnalysed(key, bookId)) throw new Error('作品正在进行章节分析，请先暂停或取消分析后再删除。');
      const removed = await deleteBook(key, bookId);
      if (generation !== mine || get().projectPath !== key) return;
      const gone = new Set([...removed.removedTaskIds, ...get().tasks.filter((t) => t.bookId === bookId).map((t) => t.id)]);
      for (const id of gone) {
        imports().queue?.removeTask(id);
        imports().handed.delete(id);
      }
      set((s) => ({
        tasks: s.tasks.filter((t) => !gone.has(t.id)),
        batches: s.batches.map((b) => ({ ...b, taskIds: b.taskIds.filter((id) => !gone.has(id)) })).filter((b) => b.taskIds.length),
      }));
      raiseRevision();
    },
  };
});
