// A project's background task queue: tasks the writer confirmed run one at a time, survive a restart
// in a file under ".kavi", are tried a limited number of times, and belong to the open project —
// switching projects pauses one queue and restores the other. After every await the run checks it
// is still the current one, so the result of a paused project's or a cancelled task is dropped.
// A queue may name a stage (its writes) that is never cut off: cancel and pause wait for it.
import { pageState } from '../lib/scope';
import { createDirectory } from './fs';
import { loadStoreFile, salvageJsonRecords, saveStoreFile } from './keep-aside';
import { useWikiStore } from './wiki-store';

export type QueuedTaskStatus = 'pending' | 'processing' | 'failed';

export interface QueuedTask {
  id: string;
  projectId: string;
  status: QueuedTaskStatus;
  addedAt: number;
  error: string | null;
  retryCount: number;
}

export interface TaskProgress<S extends string> {
  taskId: string;
  stage: S;
}

export interface TaskRunContext<S extends string> {
  signal: AbortSignal;
  log: (message: string) => void;
  progress: (stage: S) => void;
}

/** What a queue writes to the console, after its "[name]" prefix; a line without a text is not written. */
export interface QueueTexts<T extends QueuedTask> {
  restored: (counts: { pending: number; failed: number; resumed: number }) => string;
  dropped?: (count: number) => string;
  notActive: (caller: string, projectId: string, currentId: string) => string;
  activateFailed: (caller: string, projectId: string) => string;
  processing?: (task: T) => string;
  done?: (task: T) => string;
  failed?: (task: T, retries: number, message: string) => string;
  retrying?: (task: T, retries: number, message: string) => string;
  listenerFailed: string;
}

export interface ProjectTaskQueueOptions<T extends QueuedTask, S extends string> {
  /** The console prefix, e.g. "Dedup Queue". */
  name: string;
  texts: QueueTexts<T>;
  /** The queue file's name under the project's ".kavi" folder. */
  fileName: string;
  idPrefix: string;
  retryLimit: number;
  /** Errors saying the task's subject no longer exists: the task is dropped, not retried. */
  gone: RegExp;
  /** The log line for a dropped task. */
  goneLog: string;
  firstStage: S;
  /** A run in this stage finishes before a cancel or a pause takes effect. */
  holdStage?: S;
  normalizePath: (path: string) => string;
  /** A task read back from the queue file, given its raw record and the fields every task has; null when it is unusable. */
  readTask: (raw: Record<string, unknown>, common: QueuedTask) => T | null;
  /** Two tasks with the same key are one task. */
  taskKey: (task: T) => string;
  /** The copy handed to completion listeners. */
  clone: (task: T) => T;
  projectPathById: (projectId: string) => Promise<string | null>;
  /** The work for a task, or a text when it cannot run: it fails at once and the queue waits for the next nudge. */
  prepare: (task: T, projectPath: string) => ((context: TaskRunContext<S>) => Promise<void>) | string;
  /** Tidies up after a task that finished or whose subject is gone (not after a cancel). */
  settle?: (task: T, projectPath: string) => Promise<void>;
}

interface Run<S extends string> {
  taskId: string | null;
  controller: AbortController;
  stage: S | null;
  /** The writer cancelled it while it was in the hold stage: it is dropped once that is done. */
  cancelled: boolean;
  done: Promise<void>;
}

export interface ProjectTaskQueue<T extends QueuedTask, S extends string> {
  restore(projectId: string, projectPath: string): Promise<void>;
  ensureActive(projectId: string, projectPath: string): Promise<void>;
  pause(): Promise<void>;
  /** Adds the task `make` builds unless the same one is queued; answers the queued task's id. */
  enqueue(caller: string, projectId: string, make: (id: string) => T): Promise<string>;
  retry(taskId: string): Promise<void>;
  cancel(taskId: string): Promise<void>;
  tasks(): readonly T[];
  progress(): TaskProgress<S> | null;
  logs(): readonly string[];
  onComplete(listener: (task: T) => void): () => void;
  isRunning(): boolean;
  /** Forgets everything; runs when the page scope the queue was first used in ends. */
  reset(): void;
}

/**
 * The fields every task has, read back from a queue file: a task without an id is unusable (null),
 * one without a project belongs to `projectId`, and an unknown status is pending.
 */
function readQueuedTask(r: Record<string, unknown>, projectId: string): QueuedTask | null {
  if (typeof r.id !== 'string') return null;
  return {
    id: r.id,
    projectId: typeof r.projectId === 'string' && r.projectId ? r.projectId : projectId,
    status: r.status === 'failed' ? 'failed' : r.status === 'processing' ? 'processing' : 'pending',
    addedAt: typeof r.addedAt === 'number' ? r.addedAt : 0,
    error: typeof r.error === 'string' ? r.error : null,
    retryCount: typeof r.retryCount === 'number' ? r.retryCount : 0,
  };
}

/** The tasks of a queue file that still read as tasks; a broken file is kept aside and what parses is kept. */
async function readQueueFile<T extends QueuedTask>(path: string, projectId: string, readTask: (r: Record<string, unknown>, common: QueuedTask) => T | null): Promise<T[]> {
  const raw: unknown = (
    await loadStoreFile<unknown[]>(path, {
      empty: () => [],
      parse: (data) => (Array.isArray(data) ? data : null),
      salvage: (text) => salvageJsonRecords(text),
      count: (list) => list.length,
    })
  ).value;
  return (Array.isArray(raw) ? raw : [])
    .map((r: unknown) => {
      if (!r || typeof r !== 'object') return null;
      const common = readQueuedTask(r as Record<string, unknown>, projectId);
      return common && readTask(r as Record<string, unknown>, common);
    })
    .filter((t): t is T => t !== null);
}

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

export function createProjectTaskQueue<T extends QueuedTask, S extends string>(o: ProjectTaskQueueOptions<T, S>): ProjectTaskQueue<T, S> {
  let tasks: T[] = [];
  let activeProjectId: string | null = null;
  let activeProjectPath: string | null = null;
  /** The run in progress (also set while the next task is being looked up), or null. */
  let running: Run<S> | null = null;
  let holding = false;
  let progress: TaskProgress<S> | null = null;
  let logs: string[] = [];
  const listeners = new Set<(task: T) => void>();
  const prefix = `[${o.name}]`;
  // The queue's state is the page's: a fresh page (a test's) begins with an empty queue.
  const joinPage = pageState(`${o.name} queue`, (scope) => scope.add(() => api.reset()));

  const queuePath = (projectPath: string) => `${projectPath}/.kavi/${o.fileName}`;

  function newTaskId(): string {
    let tail = '';
    while (tail.length < 6) tail += Math.floor(Math.random() * 36).toString(36);
    return `${o.idPrefix}-${Date.now()}-${tail}`;
  }

  function log(message: string): void {
    logs.push(`${new Date().toLocaleTimeString('zh-CN', { hour12: false })}  ${message}`);
    console.log(`${prefix} ${message}`);
  }

  async function saveQueue(projectPath: string | null = activeProjectPath, list: T[] = tasks): Promise<void> {
    if (!projectPath) return;
    try {
      await createDirectory(`${projectPath}/.kavi`);
      await saveStoreFile(queuePath(projectPath), JSON.stringify(list, null, 2));
    } catch {
      // The queue lives on in memory; the next change writes it again.
    }
  }

  /** Stops the running task unless it is in the hold stage; answers the run that must be waited for. */
  function stopRun(): Run<S> | null {
    const run = running;
    if (!run) return null;
    if (o.holdStage !== undefined && run.stage === o.holdStage) return run;
    run.controller.abort();
    running = null;
    progress = null;
    return null;
  }

  /** Waits for a run in the hold stage, while no further task starts. */
  async function settleHeld(): Promise<void> {
    const held = stopRun();
    if (!held) return;
    holding = true;
    try {
      await held.done;
    } finally {
      holding = false;
    }
  }

  async function restore(projectId: string, projectPath: string): Promise<void> {
    joinPage();
    await settleHeld();
    stopRun();
    running = null;
    progress = null;
    tasks = [];
    activeProjectId = projectId;
    activeProjectPath = o.normalizePath(projectPath);
    const path = activeProjectPath;
    // No queue file yet: nothing to resume. A broken one is kept aside and the tasks that still
    // parse are resumed.
    const read = await readQueueFile(queuePath(path), projectId, o.readTask);
    if (activeProjectId !== projectId || activeProjectPath !== path) return;
    const own = read.filter((t) => t.projectId === projectId);
    if (own.length < read.length && o.texts.dropped) console.log(`${prefix} ${o.texts.dropped(read.length - own.length)}`);
    let resumed = 0;
    tasks = own.map((t) => {
      if (t.status !== 'processing') return t;
      resumed++;
      return { ...t, status: 'pending' };
    });
    await saveQueue(path);
    const pending = tasks.filter((t) => t.status === 'pending').length - resumed;
    const failed = tasks.filter((t) => t.status === 'failed').length;
    if (pending > 0 || resumed > 0) {
      console.log(`${prefix} ${o.texts.restored({ pending, failed, resumed })}`);
      void processQueue();
    }
  }

  async function ensureActive(projectId: string, projectPath: string): Promise<void> {
    joinPage();
    if (activeProjectId === projectId && activeProjectPath === o.normalizePath(projectPath)) return;
    await restore(projectId, projectPath);
  }

  async function pause(): Promise<void> {
    if (!activeProjectPath) return;
    await settleHeld();
    stopRun();
    running = null;
    progress = null;
    logs = [];
    const path = activeProjectPath;
    const list = tasks.map((t) => (t.status === 'processing' ? { ...t, status: 'pending' as const } : t));
    tasks = [];
    activeProjectId = null;
    activeProjectPath = null;
    await saveQueue(path, list);
  }

  async function enqueue(caller: string, projectId: string, make: (id: string) => T): Promise<string> {
    joinPage();
    const project = useWikiStore.getState().project;
    if (!project || project.id !== projectId) throw new Error(o.texts.notActive(caller, projectId, project?.id ?? '<none>'));
    await ensureActive(projectId, project.path);
    if (activeProjectId !== projectId) throw new Error(o.texts.activateFailed(caller, projectId));
    const task = make(newTaskId());
    const key = o.taskKey(task);
    const same = tasks.find((t) => t.projectId === projectId && o.taskKey(t) === key);
    if (same) return same.id;
    tasks.push(task);
    await saveQueue();
    void processQueue();
    return task.id;
  }

  async function openTask(taskId: string): Promise<T | null> {
    const project = useWikiStore.getState().project;
    const task = tasks.find((t) => t.id === taskId);
    if (!task || !project || task.projectId !== project.id) return null;
    await ensureActive(project.id, project.path);
    return tasks.find((t) => t.id === taskId) ?? null;
  }

  async function retry(taskId: string): Promise<void> {
    const task = await openTask(taskId);
    if (!task) return;
    Object.assign(task, { status: 'pending', error: null, retryCount: 0 });
    await saveQueue();
    void processQueue();
  }

  async function cancel(taskId: string): Promise<void> {
    const task = await openTask(taskId);
    if (!task) return;
    if (running?.taskId === taskId) {
      if (o.holdStage !== undefined && running.stage === o.holdStage) {
        // Its files are half written: the task completes and leaves the queue then.
        running.cancelled = true;
        return;
      }
      stopRun();
    }
    tasks = tasks.filter((t) => t.id !== taskId);
    await saveQueue();
    void processQueue();
  }

  /** Runs the first pending task of the active project, then the next, until none is left. */
  async function processQueue(): Promise<void> {
    if (running || holding || !activeProjectId) return;
    const projectId = activeProjectId;
    let finish: () => void = () => undefined;
    const run: Run<S> = { taskId: null, controller: new AbortController(), stage: null, cancelled: false, done: new Promise<void>((r) => (finish = r)) };
    running = run;
    try {
      await processOne(run, projectId);
    } finally {
      finish();
    }
    if (running !== run) return;
    running = null;
    void processQueue();
  }

  async function processOne(run: Run<S>, projectId: string): Promise<void> {
    const current = () => running === run && activeProjectId === projectId;
    const task = tasks.find((t) => t.projectId === projectId && t.status === 'pending');
    if (!task) {
      running = null;
      return;
    }
    const projectPath = await o.projectPathById(projectId).catch(() => null);
    if (!current()) return;
    if (!projectPath) {
      Object.assign(task, { status: 'failed', error: '项目未在注册表中找到（可能已被删除？）' });
      await saveQueue();
      return;
    }
    run.taskId = task.id;
    task.status = 'processing';
    await saveQueue();
    if (!current()) return;
    const work = o.prepare(task, projectPath);
    if (typeof work === 'string') {
      Object.assign(task, { status: 'failed', error: work });
      running = null;
      progress = null;
      logs = [];
      log(work);
      await saveQueue();
      return;
    }
    if (o.texts.processing) console.log(`${prefix} ${o.texts.processing(task)}`);
    progress = { taskId: task.id, stage: o.firstStage };
    run.stage = o.firstStage;
    logs = [];
    const settle = () => o.settle?.(task, projectPath) ?? Promise.resolve();
    try {
      await work({
        signal: run.controller.signal,
        log: (m) => {
          if (running === run) log(m);
        },
        progress: (stage) => {
          run.stage = stage;
          if (current()) progress = { taskId: task.id, stage };
        },
      });
      await settle();
      if (!current()) return;
      progress = null;
      tasks = tasks.filter((t) => t.id !== task.id);
      await saveQueue();
      useWikiStore.getState().bumpDataVersion();
      if (o.texts.done) console.log(`${prefix} ${o.texts.done(task)}`);
      for (const l of [...listeners]) {
        try {
          l(o.clone(task));
        } catch (err) {
          console.error(`${prefix} ${o.texts.listenerFailed}`, err);
        }
      }
    } catch (err) {
      if (!current()) return;
      const message = errorText(err);
      progress = null;
      log(`失败：${message}`);
      if (o.gone.test(message) || run.cancelled) {
        if (!run.cancelled) await settle();
        tasks = tasks.filter((t) => t.id !== task.id);
        await saveQueue();
        if (!run.cancelled) log(o.goneLog);
        return;
      }
      task.retryCount += 1;
      task.error = message;
      if (task.retryCount >= o.retryLimit) {
        task.status = 'failed';
        if (o.texts.failed) console.log(`${prefix} ${o.texts.failed(task, task.retryCount, message)}`);
      } else {
        task.status = 'pending';
        if (o.texts.retrying) console.log(`${prefix} ${o.texts.retrying(task, task.retryCount, message)}`);
      }
      await saveQueue();
    }
  }

  const api: ProjectTaskQueue<T, S> = {
    restore,
    ensureActive,
    pause,
    enqueue,
    retry,
    cancel,
    tasks: () => tasks,
    progress: () => progress,
    logs: () => logs,
    onComplete(listener) {
      joinPage();
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    isRunning: () => running !== null,
    reset() {
      running?.controller.abort();
      running = null;
      holding = false;
      progress = null;
      tasks = [];
      logs = [];
      activeProjectId = null;
      activeProjectPath = null;
      listeners.clear();
    },
  };
  return api;
}
