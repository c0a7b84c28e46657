// Background tasks (chapter and outline memory extraction) with progress and a stop button. The
// store answers whole new lists so that readers never see a half-applied update.
import { create } from 'zustand';
import { normalizePath } from '../lib/path-utils';

export type TaskStatus = 'running' | 'done' | 'error' | 'cancelled';

export interface BackgroundTask {
  id: string;
  projectPath: string;
  kind: string;
  status: TaskStatus;
  completed: number;
  total: number;
  currentTitle: string;
  message?: string;
  activeTitles: string[];
  concurrency?: number;
  cancelling: boolean;
  createdAt: number;
  updatedAt: number;
  abortController?: AbortController;
}

export interface StartTaskInput {
  projectPath: string;
  kind: string;
  total: number;
  currentTitle?: string;
  message?: string;
  activeTitles?: string[];
  concurrency?: number;
  abortController?: AbortController;
}

export const SETTLED_TASKS_KEPT = 3;
const OUTLINE_KINDS = new Set(['outline', 'outline_generation', 'outline_refinement']);

type OutlineReconciler = (projectPath: string) => void;
let outlineReconciler: OutlineReconciler | null = null;

/** The outline-ingest task store registers here to drop its stale tasks when an outline task settles. */
export function setOutlineTaskReconciler(fn: OutlineReconciler | null): void {
  outlineReconciler = fn;
}

function reconcile(task: BackgroundTask | undefined): void {
  if (!task || !OUTLINE_KINDS.has(task.kind) || !outlineReconciler) return;
  try {
    outlineReconciler(task.projectPath);
  } catch (err) {
    console.error('[import-progress] outline reconcile failed', err);
  }
}

export function pruneTasks(tasks: BackgroundTask[]): BackgroundTask[] {
  const running = tasks.filter((t) => t.status === 'running');
  const settled = tasks
    .filter((t) => t.status !== 'running')
    .sort((a, b) => b.updatedAt - a.updatedAt)
    .slice(0, SETTLED_TASKS_KEPT);
  return [...running, ...settled];
}

interface ImportProgressState {
  tasks: BackgroundTask[];
  startTask: (input: StartTaskInput) => string;
  updateTask: (id: string, fields: Partial<BackgroundTask>) => void;
  finishTask: (id: string, status: Exclude<TaskStatus, 'running'>, fields?: Partial<BackgroundTask>) => void;
  markCancelling: (id: string) => void;
  cancelTask: (id: string) => void;
  clearTask: (id: string) => void;
  pruneSettledTasks: () => void;
  getLatestTask: (projectPath: string, kind?: string) => BackgroundTask | undefined;
}

let counter = 0;

export const useImportProgressStore = create<ImportProgressState>((set, get) => ({
  tasks: [],
  startTask: (input) => {
    const now = Date.now();
    const id = `import-progress-${++counter}`;
    const task: BackgroundTask = {
      id,
      projectPath: normalizePath(input.projectPath),
      kind: input.kind,
      status: 'running',
      completed: 0,
      total: input.total,
      currentTitle: input.currentTitle ?? '',
      message: input.message,
      activeTitles: input.activeTitles ?? [],
      concurrency: input.concurrency,
      cancelling: false,
      createdAt: now,
      updatedAt: now,
      abortController: input.abortController,
    };
    set((s) => ({ tasks: pruneTasks([task, ...s.tasks]) }));
    return id;
  },
  updateTask: (id, fields) =>
    set((s) => ({ tasks: s.tasks.map((t) => (t.id === id ? { ...t, ...fields, updatedAt: Date.now() } : t)) })),
  finishTask: (id, status, fields = {}) => {
    const task = get().tasks.find((t) => t.id === id);
    set((s) => ({
      tasks: s.tasks.map((t) => (t.id === id ? { ...t, ...fields, status, cancelling: false, updatedAt: Date.now() } : t)),
    }));
    reconcile(task);
    set((s) => ({ tasks: pruneTasks(s.tasks) }));
  },
  markCancelling: (id) => set((s) => ({ tasks: s.tasks.map((t) => (t.id === id ? { ...t, cancelling: true } : t)) })),
  cancelTask: (id) => {
    const task = get().tasks.find((t) => t.id === id);
    if (!task) return;
    try {
      task.abortController?.abort();
    } catch (err) {
      console.error('[import-progress] abort failed', err);
    }
    set((s) => ({
      tasks: s.tasks.map((t) =>
        t.id === id ? { ...t, status: 'cancelled' as const, cancelling: false, activeTitles: [], updatedAt: Date.now() } : t,
      ),
    }));
    reconcile(task);
    set((s) => ({ tasks: pruneTasks(s.tasks) }));
  },
  clearTask: (id) => set((s) => ({ tasks: s.tasks.filter((t) => t.id !== id) })),
  pruneSettledTasks: () => set((s) => ({ tasks: pruneTasks(s.tasks) })),
  getLatestTask: (projectPath, kind) => {
    const path = normalizePath(projectPath);
    let best: BackgroundTask | undefined;
    for (const t of get().tasks) {
      if (t.projectPath !== path || (kind && t.kind !== kind)) continue;
      if (!best || t.updatedAt > best.updatedAt) best = t;
    }
    return best;
  },
}));
