// Runs the analysis tasks of one project: for every selected skill the pending chunks a few at a
// time (the slots are shared by all tasks, so five tasks still keep at most four requests in
// flight), then one aggregate and one publish. Every record of a task is saved through its own
// "latest wins" queue so the files follow the order of the changes; the run holds the writing wake
// lock so a long analysis is not cut off by the computer going to sleep. The state and the stages
// of a run live beside this file; here are the task's lifecycle and the scheduler's face.
import { withWritingWakeLock, type LlmRequestTrace } from '../llm';
import { createSlotPool } from '../lib/slot-pool';
import { normalizeSkills, type AnalysisChunk, type AnalysisSkill, type AnalysisTask } from './analysis-records';
import { createAggregateStage } from './scheduler-aggregate';
import { createChunkRun } from './scheduler-chunk';
import { createLookAhead } from './scheduler-look-ahead';
import { createModuleRun } from './scheduler-module';
import { CANCELLED_BY_USER, createSchedulerState, errorText, UNKNOWN_TASK, type SchedulerOptions, type SchedulerSnapshot } from './scheduler-state';

export { ABORTED, CANCELLED_BY_USER, UNKNOWN_TASK, type SchedulerOptions, type SchedulerSnapshot } from './scheduler-state';

export interface AnalysisScheduler {
  initialize(tasks: AnalysisTask[], chunks: AnalysisChunk[]): void;
  registerTask(task: AnalysisTask, chunks?: AnalysisChunk[]): void;
  enqueue(task: AnalysisTask, chunks: AnalysisChunk[]): void;
  pauseTask(taskId: string): void;
  continueTask(taskId: string): void;
  retryFailedChunk(taskId: string, skill: AnalysisSkill, chunkId: string): void;
  cancelTask(taskId: string): void;
  recordRequestTrace(task: Pick<AnalysisTask, 'id'>, trace: LlmRequestTrace): void;
  getSnapshot(): SchedulerSnapshot;
  subscribe(listener: (snapshot: SchedulerSnapshot) => void): () => void;
  whenIdle(): Promise<void>;
  dispose(): Promise<void>;
}

export function createAnalysisScheduler(options: SchedulerOptions): AnalysisScheduler {
  const limit = Math.min(6, Math.max(1, Math.floor(options.concurrency ?? 4) || 4));
  const state = createSchedulerState(options);
  const { tasks, chunks, listeners, requests, controllers, now, updateTask, updateChunk, chunkList, req, checkStop, dropProgress, life } = state;
  const slots = createSlotPool(limit);
  const stage = createAggregateStage(state);
  const ahead = createLookAhead(state, stage.lookUpStage);
  const chunkRun = createChunkRun(state, slots, ahead);
  const moduleRun = createModuleRun(state, limit, ahead, chunkRun, stage);
  const runs = new Map<string, Promise<void>>();

  // --- one task ---
  function runTask(taskId: string): Promise<void> {
    const running = runs.get(taskId);
    if (running) return running;
    const run = withWritingWakeLock(true, async () => {
      try {
        await doRun(taskId);
      } finally {
        // A run that stopped early still ends after the result files it started.
        await ahead.settleWrites(taskId);
      }
    }).finally(() => {
      runs.delete(taskId);
      chunkRun.forgetRun(taskId);
      ahead.forget(taskId);
      for (const k of [...state.savedOutputs.keys()]) if (k.startsWith(`${taskId}:`)) state.savedOutputs.delete(k);
    });
    runs.set(taskId, run);
    return run;
  }

  async function doRun(taskId: string): Promise<void> {
    let task = updateTask(taskId, (t) => ({ ...t, status: 'running', selectedSkills: normalizeSkills(t.selectedSkills), error: null, completedAt: null, startedAt: t.startedAt ?? now() }));
    let currentSkill: AnalysisSkill | null = null;
    try {
      for (const skill of task.selectedSkills) {
        checkStop(taskId);
        task = tasks.get(taskId)!;
        // A finished module runs again only for chunks put back to pending (a skipped chunk retried).
        if (task.modules[skill]?.status === 'completed' && !chunkList(taskId).some((c) => c.skill === skill && c.status === 'pending')) continue;
        const adapter = options.adapters[skill];
        if (!adapter) throw new Error(`未找到「${skill}」分析器`);
        currentSkill = skill;
        task = updateTask(taskId, (t) => ({ ...t, currentSkill: skill, modules: { ...t.modules, [skill]: { ...t.modules[skill], status: 'running', failedChunkId: null, updatedAt: now() } } }));
        await moduleRun.run(taskId, skill, adapter);
      }
      updateTask(taskId, { status: 'completed', currentSkill: null, error: null, completedAt: now() });
      dropProgress(taskId);
    } catch (err) {
      if (!tasks.has(taskId)) return;
      const r = req(taskId);
      if (r.cancel) endCancelled(taskId);
      else if (r.pause || life.disposed) updateTask(taskId, { status: 'paused', error: null });
      else {
        const skill = currentSkill;
        updateTask(taskId, (t) => {
          const next: AnalysisTask = { ...t, status: 'failed', error: errorText(err, '分析任务失败') };
          if (skill) {
            const firstFailed = chunkList(taskId).filter((c) => c.skill === skill && (c.status === 'failed' || c.status === 'cancelled')).sort((a, b) => a.startOrder - b.startOrder)[0];
            next.modules = { ...t.modules, [skill]: { ...t.modules[skill], status: 'failed', failedChunkId: firstFailed?.id ?? null, updatedAt: now() } };
          }
          return next;
        });
        dropProgress(taskId);
      }
    }
  }

  function endCancelled(taskId: string): void {
    updateTask(taskId, { status: 'cancelled', error: CANCELLED_BY_USER, currentSkill: null, completedAt: now() });
    dropProgress(taskId);
  }

  function registerTask(task: AnalysisTask, list?: AnalysisChunk[]): void {
    tasks.set(task.id, structuredClone(task));
    if (list) chunks.set(task.id, list.map((c) => ({ ...c })));
    state.emit();
  }

  function mustHave(taskId: string): AnalysisTask {
    const t = tasks.get(taskId);
    if (!t) throw new Error(UNKNOWN_TASK);
    return t;
  }

  function start(taskId: string): void {
    void runTask(taskId).catch((err) => console.error('[book-analysis] 分析任务异常结束:', err));
  }

  return {
    initialize(list, all) {
      tasks.clear();
      chunks.clear();
      for (const t of list) tasks.set(t.id, structuredClone(t));
      for (const c of all) chunks.set(c.taskId, [...(chunks.get(c.taskId) ?? []), { ...c }]);
      state.emit();
    },
    registerTask,
    enqueue(task, list) {
      if (life.disposed) return;
      registerTask(task, list);
      requests.set(task.id, { pause: false, cancel: false });
      start(task.id);
    },
    pauseTask(taskId) {
      const t = mustHave(taskId);
      if (t.status === 'completed' || t.status === 'cancelled') return;
      req(taskId).pause = true;
      if (!runs.has(taskId)) updateTask(taskId, { status: 'paused', error: null });
    },
    continueTask(taskId) {
      const t = tasks.get(taskId);
      if (!t || t.status === 'completed' || life.disposed) return;
      requests.set(taskId, { pause: false, cancel: false });
      for (const c of chunkList(taskId)) {
        if (c.status === 'failed' || c.status === 'cancelled') updateChunk(taskId, c.id, c.skill, { status: 'pending', error: null, startedAt: null, completedAt: null });
      }
      if (t.status === 'failed') {
        const skill = t.currentSkill ?? normalizeSkills(t.selectedSkills).find((s) => t.modules[s]?.status === 'failed') ?? null;
        updateTask(taskId, (x) => ({ ...x, status: 'queued', modules: skill ? { ...x.modules, [skill]: { ...x.modules[skill], status: 'pending' } } : x.modules }));
      }
      start(taskId);
    },
    retryFailedChunk(taskId, skill, chunkId) {
      mustHave(taskId);
      const c = chunkList(taskId).find((x) => x.id === chunkId && x.skill === skill);
      if (!c || (c.status !== 'failed' && c.status !== 'cancelled')) throw new Error('未找到可重试的失败区块');
      requests.set(taskId, { pause: false, cancel: false });
      updateChunk(taskId, chunkId, skill, { status: 'pending', error: null, startedAt: null, completedAt: null });
      start(taskId);
    },
    cancelTask(taskId) {
      const t = mustHave(taskId);
      if (t.status === 'completed' || t.status === 'cancelled') return;
      req(taskId).cancel = true;
      for (const [k, c] of controllers) if (k.startsWith(`${taskId}:`)) c.abort();
      if (!runs.has(taskId)) endCancelled(taskId);
    },
    recordRequestTrace: state.recordRequestTrace,
    getSnapshot: state.snapshot,
    subscribe(listener) {
      listeners.add(listener);
      listener(state.snapshot());
      return () => listeners.delete(listener);
    },
    async whenIdle() {
      while (runs.size) await Promise.allSettled([...runs.values()]);
      await state.saver.idle();
    },
    async dispose() {
      life.disposed = true;
      ahead.clear();
      for (const c of controllers.values()) c.abort();
      slots.close();
      await Promise.allSettled([...runs.values()]);
      await state.saver.idle();
      state.progresses.clear();
      listeners.clear();
    },
  };
}
