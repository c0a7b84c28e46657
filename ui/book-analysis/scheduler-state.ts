// The state one analysis scheduler keeps for a project: the tasks, their chunks and the live
// progress, with the changes every stage makes to them (each change goes to the listeners, and a
// changed record to disk through a "latest wins" save per file), the pause and cancel requests,
// the abort controllers of the requests in flight and the task's model. The stages of a run
// (look-ahead, chunk, aggregate) and the task lifecycle are built over it.
import { RequestTraceRecorder, resolveCliDefaultModel, type LlmConfig, type LlmRequestTrace } from '../llm';
import { createLatestWinsSaver } from '../lib/key-lock';
import type { AnalysisAdapter, AnalysisProgress } from './analysis-adapter';
import { createChunkResultCache, createStageCache, type ChunkResultCache, type StageCache } from './analysis-cache';
import { saveAnalysisChunk, saveAnalysisTask, type AnalysisChunk, type AnalysisSkill, type AnalysisTask, type ChunkOutput, type ResultReuse } from './analysis-records';
import { flushBookRecords } from './record-writes';

export const CANCELLED_BY_USER = '用户取消分析';
export const ABORTED = '分析任务已取消';
export const UNKNOWN_TASK = '未找到分析任务';
const SAVE_COALESCE_MS = 40;

export interface SchedulerSnapshot {
  tasks: AnalysisTask[];
  chunks: AnalysisChunk[];
  progresses: Record<string, AnalysisProgress>;
}

export interface SchedulerOptions {
  adapters: Partial<Record<AnalysisSkill, AnalysisAdapter>>;
  /** The model of a task (its own choice or the project default). */
  llmConfig: LlmConfig | ((task: AnalysisTask) => LlmConfig);
  concurrency?: number;
  chunkCache?: ChunkResultCache;
  stageCache?: StageCache;
  now?: () => number;
}

/** Thrown to leave a run at a pause or cancel request; the run's end decides what it means. */
export class StopRequest extends Error {}

export const errorText = (e: unknown, fallback: string) => (e instanceof Error && e.message ? e.message : typeof e === 'string' && e ? e : fallback);

const FINAL: ReadonlySet<AnalysisTask['status']> = new Set(['completed', 'failed', 'paused', 'cancelled']);

// The key lock is the program's; each scheduler names its records under a prefix of its own, so
// the saves of a disposed scheduler never hold up those of the next one.
let schedulers = 0;

export type SchedulerState = ReturnType<typeof createSchedulerState>;

export function createSchedulerState(options: SchedulerOptions) {
  const now = options.now ?? Date.now;
  const configOf = (task: AnalysisTask) => (typeof options.llmConfig === 'function' ? options.llmConfig(task) : options.llmConfig);
  const tasks = new Map<string, AnalysisTask>();
  const chunks = new Map<string, AnalysisChunk[]>();
  const progresses = new Map<string, AnalysisProgress>();
  const listeners = new Set<(s: SchedulerSnapshot) => void>();
  const requests = new Map<string, { pause: boolean; cancel: boolean }>();
  const controllers = new Map<string, AbortController>();
  const recorders = new Map<string, InstanceType<typeof RequestTraceRecorder>>();
  // A run changes its task many times a second and only the latest state matters on disk; the
  // wait before a save lets a quick step (a chunk taken from the cache) land as one write.
  const saver = createLatestWinsSaver({ delayMs: SAVE_COALESCE_MS, onError: (err) => console.error('[book-analysis] 保存分析记录失败:', err) });
  const life = { disposed: false };
  const scope = `book-analysis:${++schedulers}:`;
  const taskSaveKey = (taskId: string) => `${scope}task:${taskId}`;
  const chunkSaveKey = (chunk: Pick<AnalysisChunk, 'taskId' | 'skill' | 'id'>) => `${scope}chunk:${chunk.taskId}/${chunk.skill}/${chunk.id}`;

  const snapshot = (): SchedulerSnapshot => ({
    tasks: [...tasks.values()].sort((a, b) => a.createdAt - b.createdAt),
    chunks: [...chunks.values()].flat(),
    progresses: Object.fromEntries(progresses),
  });
  // A run served from the cache changes its chunks and progress over a hundred times in moments;
  // the listeners get one snapshot of the latest state per turn of the page instead of a copy of
  // every task and chunk per change. They hear of it before any caller awaiting the change goes on.
  let emitting = false;
  const emit = () => {
    if (emitting) return;
    emitting = true;
    queueMicrotask(() => {
      emitting = false;
      const s = snapshot();
      for (const l of [...listeners]) l(s);
    });
  };
  const req = (taskId: string) => {
    let r = requests.get(taskId);
    if (!r) requests.set(taskId, (r = { pause: false, cancel: false }));
    return r;
  };
  const chunkList = (taskId: string) => chunks.get(taskId) ?? [];

  /** A record's end of a run is written at once; its last state is the one a restart reads. */
  function flushSaves(task: AnalysisTask): void {
    const own = taskSaveKey(task.id);
    const chunkPrefix = `${scope}chunk:${task.id}/`;
    saver.hurry((key) => key === own || key.startsWith(chunkPrefix));
  }
  // Tasks whose waiting save was sent on to join a batch their caller is about to send.
  const joining = new Set<string>();
  const saveTask = (task: AnalysisTask, urgent = false) => {
    const copy = structuredClone(task);
    return saver.save(taskSaveKey(task.id), () => saveAnalysisTask(copy), { urgent, onStart: () => joining.has(task.id) || flushBookRecords(task.bookPath) });
  };

  /** The task's waiting save (a run's start, say) goes out with the records the caller is about
   * to send, instead of in a call of its own moments later. `send` queues those records and sends
   * the batch; the task's record is queued before them. */
  async function withTaskSave(taskId: string, send: () => Promise<void>): Promise<void> {
    joining.add(taskId);
    try {
      saver.hurry((key) => key === taskSaveKey(taskId));
      // The hurried save's job queues its record once its wait is over, a turn of promises later.
      await Promise.resolve();
      await send();
    } finally {
      joining.delete(taskId);
    }
  }

  function updateTask(taskId: string, patch: Partial<AnalysisTask> | ((t: AnalysisTask) => AnalysisTask), save = true): AnalysisTask {
    const old = tasks.get(taskId);
    if (!old) throw new Error(UNKNOWN_TASK);
    const next = typeof patch === 'function' ? patch(old) : { ...old, ...patch };
    next.updatedAt = now();
    tasks.set(taskId, next);
    emit();
    const final = FINAL.has(next.status) && next.status !== old.status;
    if (save) void saveTask(next, final).catch(() => undefined);
    if (final) flushSaves(next);
    return next;
  }

  /** The outputs this scheduler saved for completed chunks: the aggregate takes them from here. */
  const savedOutputs = new Map<string, ChunkOutput>();

  function updateChunk(taskId: string, chunkId: string, skill: AnalysisSkill, patch: Partial<AnalysisChunk>, save = true): AnalysisChunk {
    const list = chunkList(taskId);
    const at = list.findIndex((c) => c.id === chunkId && c.skill === skill);
    if (at < 0) throw new Error('未找到分析区块');
    const next = { ...list[at], ...patch, updatedAt: now() };
    if (next.status !== 'completed') savedOutputs.delete(`${taskId}:${skill}:${chunkId}`);
    const copy = [...list];
    copy[at] = next;
    chunks.set(taskId, copy);
    emit();
    if (save) void saveChunk(next);
    return next;
  }

  // A chunk's end (completed, failed, cancelled) is its last change for this run: written at once,
  // beside the chunks still running rather than in the middle of the steps after them. Settles
  // once the record's write has been asked for (or the save is over), so that a caller may send
  // the batch it joins.
  function saveChunk(chunk: AnalysisChunk): Promise<void> {
    const task = tasks.get(chunk.taskId)!;
    const record = { ...chunk };
    const final = chunk.status === 'completed' || chunk.status === 'failed' || chunk.status === 'cancelled';
    let asked!: () => void;
    const queued = new Promise<void>((resolve) => (asked = resolve));
    const job = () => {
      const written = saveAnalysisChunk(task.bookPath, record);
      asked();
      return written;
    };
    void saver.save(chunkSaveKey(chunk), job, { urgent: final }).catch(() => undefined).finally(asked);
    return queued;
  }

  function setProgress(key: string, p: AnalysisProgress | null): void {
    if (!p) {
      if (progresses.delete(key)) emit();
      return;
    }
    const percentage = Math.min(100, Math.max(0, Math.round(p.percentage)));
    const old = progresses.get(key);
    if (old && old.stageLabel === p.stageLabel && old.currentItem === p.currentItem && Math.abs(old.percentage - percentage) < 1) return;
    progresses.set(key, { stageLabel: p.stageLabel, percentage, ...(p.currentItem !== undefined ? { currentItem: p.currentItem } : {}) });
    emit();
  }

  function dropProgress(taskId: string): void {
    let changed = false;
    for (const k of [...progresses.keys()]) if (k.startsWith(`${taskId}:`)) changed = progresses.delete(k) || changed;
    if (changed) emit();
  }

  // The counts go to disk with the task's next save (its last state at the latest), not in a save
  // of their own: a run served from the cache counts dozens of times in moments, and each save of
  // its own would be one more flush in the way of the run's records.
  function countReuse(taskId: string, ...fields: Array<keyof ResultReuse>): void {
    updateTask(
      taskId,
      (t) => {
        const reuse = { chunkChecks: 0, chunkHits: 0, aggregateChecks: 0, aggregateHits: 0, ...t.resultReuse };
        for (const field of fields) reuse[field] += 1;
        return { ...t, resultReuse: reuse };
      },
      false,
    );
  }

  function recordRequestTrace(task: Pick<AnalysisTask, 'id'>, trace: LlmRequestTrace): void {
    const current = tasks.get(task.id);
    if (!current) return;
    let recorder = recorders.get(task.id);
    if (!recorder) {
      recorder = new RequestTraceRecorder({ requests: current.requestTraces, requestIds: current.requestTraceIds, usageTotals: current.requestUsageTotals });
      recorders.set(task.id, recorder);
    }
    recorder.record({ ...trace, surface: 'book-analysis' });
    const s = recorder.snapshot();
    const next = updateTask(task.id, { requestTraces: s.requests, requestTraceIds: s.requestIds, requestUsageTotals: s.usageTotals, omittedRequestTraceCount: s.omittedRequestCount }, false);
    void saveTask(next).catch((err) => console.warn('拆书请求用量保存失败，内存中的统计仍保留', err));
  }

  function controllerFor(key: string): AbortController {
    const c = new AbortController();
    controllers.set(key, c);
    return c;
  }

  /** The task's model, completed with the agent's own default model when it names none. */
  async function modelOf(task: AnalysisTask): Promise<LlmConfig> {
    try {
      return await resolveCliDefaultModel(configOf(task));
    } catch {
      return configOf(task);
    }
  }

  function contextFor(task: AnalysisTask, skill: AnalysisSkill, signal: AbortSignal, progressKey: string, stage: string, llmConfig: LlmConfig) {
    return {
      task: structuredClone(task),
      skill,
      bookPath: task.bookPath,
      projectPath: task.projectPath,
      llmConfig,
      signal,
      onProgress: (p: AnalysisProgress) => setProgress(progressKey, p),
      onRequestTrace: (trace: LlmRequestTrace) => recordRequestTrace(task, { ...trace, stage: trace.stage ?? stage }),
    };
  }

  const stopRequested = (taskId: string) => req(taskId).cancel || req(taskId).pause;
  const checkStop = (taskId: string) => {
    if (stopRequested(taskId) || life.disposed) throw new StopRequest();
  };

  return {
    options,
    now,
    chunkCache: options.chunkCache ?? createChunkResultCache(),
    stageCache: options.stageCache ?? createStageCache(),
    tasks,
    chunks,
    progresses,
    listeners,
    requests,
    controllers,
    savedOutputs,
    /** Chunk cache keys of this scheduler's chunk runs, by progress key. */
    chunkKeys: new Map<string, string | null>(),
    life,
    saver,
    snapshot,
    emit,
    req,
    chunkList,
    saveTask,
    withTaskSave,
    updateTask,
    updateChunk,
    saveChunk,
    setProgress,
    dropProgress,
    countReuse,
    recordRequestTrace,
    controllerFor,
    modelOf,
    contextFor,
    stopRequested,
    checkStop,
  };
}
