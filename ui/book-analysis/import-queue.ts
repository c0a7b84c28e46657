// The queue that publishes a project's import tasks, at most two at a time: each run is saved as
// splitting, published, and on failure saved as failed (or cancelled when the queue was disposed or
// the task aborted). Listeners see copies of every task after each change, and a running task's
// chapter count as it grows (kept in memory only: the checkpoint is what a restart reads).
import { saveImportTask, type ImportTask } from './import-tasks';
import { runImportTask } from './run-import';

export type ImportQueueListener = (tasks: ImportTask[]) => void;

export interface ImportQueue {
  enqueue: (tasks: ImportTask[]) => void;
  removeTask: (taskId: string) => boolean;
  subscribe: (listener: ImportQueueListener) => () => void;
  dispose: () => Promise<void>;
}

export interface ImportQueueOptions {
  projectPath: string;
  concurrency?: number;
  /** The run of one task; the real one publishes the book. */
  run?: typeof runImportTask;
  save?: (task: ImportTask) => Promise<void>;
}

// A long import reports every chapter; listeners hear of it at most this often, and at the end.
export const PROGRESS_EVERY_MS = 200;

export function createImportQueue(options: ImportQueueOptions): ImportQueue {
  const limit = Math.min(2, Math.max(1, Math.floor(options.concurrency ?? 2) || 1));
  const run = options.run ?? runImportTask;
  const save = options.save ?? saveImportTask;
  const known = new Map<string, ImportTask>();
  const waiting: string[] = [];
  const running = new Map<string, { controller: AbortController; done: Promise<void> }>();
  const listeners = new Set<ImportQueueListener>();
  let disposed = false;

  const notify = () => {
    const copies = [...known.values()].map((t) => ({ ...t }));
    for (const l of [...listeners]) {
      try {
        l(copies);
      } catch (err) {
        console.error('批量导入：任务状态订阅回调执行失败', err);
      }
    }
  };

  const set = (task: ImportTask) => {
    known.set(task.id, task);
    notify();
  };

  async function runOne(id: string, controller: AbortController): Promise<void> {
    const current = known.get(id)!;
    const now = Date.now();
    const splitting: ImportTask = { ...current, status: 'splitting', startedAt: current.startedAt ?? now, error: null, completedAt: null, updatedAt: now };
    try {
      await save(splitting);
      set(splitting);
      let told = 0;
      const onProgress = (done: number, total: number) => {
        const at = Date.now();
        if (done < total && at - told < PROGRESS_EVERY_MS) return;
        told = at;
        const shown = known.get(id);
        if (shown && shown.status === 'splitting' && running.has(id)) set({ ...shown, completed: done, total });
      };
      const result = await run(splitting, { signal: controller.signal, onProgress });
      set(result.task);
    } catch (err) {
      const cancelled = controller.signal.aborted || disposed;
      const message = err instanceof Error && err.message ? err.message : '批量导入任务失败';
      const ended: ImportTask = { ...splitting, status: cancelled ? 'cancelled' : 'failed', error: cancelled ? null : message, completedAt: Date.now(), updatedAt: Date.now() };
      try {
        await save(ended);
        set(ended);
      } catch {
        set({ ...ended, status: 'interrupted', error: '任务失败状态保存失败，请重新打开项目后继续', completedAt: null });
      }
    }
  }

  const pump = () => {
    if (disposed) return;
    while (running.size < limit && waiting.length) {
      const id = waiting.shift()!;
      const task = known.get(id);
      if (!task || task.status !== 'queued' || running.has(id)) continue;
      const controller = new AbortController();
      const done = runOne(id, controller)
        .catch((err) => console.error('批量导入：任务终态持久化失败', err))
        .finally(() => {
          running.delete(id);
          pump();
        });
      running.set(id, { controller, done });
    }
  };

  return {
    enqueue(tasks) {
      if (disposed) return;
      for (const t of tasks) {
        // A known task comes again when the writer continues it (继续导入): queued once more.
        const was = known.get(t.id);
        if (was && (was.status === 'queued' || running.has(t.id) || t.status !== 'queued')) continue;
        known.set(t.id, { ...t });
        if (t.status === 'queued') waiting.push(t.id);
      }
      notify();
      pump();
    },
    removeTask(taskId) {
      if (running.has(taskId)) return false;
      known.delete(taskId);
      const at = waiting.indexOf(taskId);
      if (at >= 0) waiting.splice(at, 1);
      notify();
      return true;
    },
    subscribe(listener) {
      listeners.add(listener);
      try {
        listener([...known.values()].map((t) => ({ ...t })));
      } catch (err) {
        console.error('批量导入：任务状态订阅回调执行失败', err);
      }
      return () => {
        listeners.delete(listener);
      };
    },
    async dispose() {
      disposed = true;
      waiting.length = 0;
      listeners.clear();
      const settling = [...running.values()];
      for (const r of settling) r.controller.abort();
      await Promise.all(settling.map((r) => r.done));
    },
  };
}
