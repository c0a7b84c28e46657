// One module of a task run: its pending chunks a batch at a time (as many as the slots), then the
// module judged by the chunks that completed, their outputs gathered, the aggregate and the
// publish, and the module marked completed with a summary of the chunks it had to skip.
import { catalogueBatch } from '../project/catalogue';
import type { AnalysisAdapter, ChunkOutcome } from './analysis-adapter';
import { loadChunkResults, type AnalysisChunk, type AnalysisSkill } from './analysis-records';
import type { AggregateStage } from './scheduler-aggregate';
import type { ChunkRun } from './scheduler-chunk';
import type { LookAhead } from './scheduler-look-ahead';
import type { SchedulerState } from './scheduler-state';

export function createModuleRun(state: SchedulerState, limit: number, ahead: LookAhead, chunkRun: ChunkRun, stage: AggregateStage) {
  const { tasks, chunkList, checkStop } = state;
  const byStart = (a: AnalysisChunk, b: AnalysisChunk) => a.startOrder - b.startOrder;

  /** Analyses the module's pending chunks; every chunk's writes are over when it returns. */
  async function runChunks(taskId: string, skill: AnalysisSkill): Promise<ReturnType<LookAhead['stageAhead']>> {
    await ahead.lookAhead(taskId, skill);
    const writing: Array<Promise<void>> = [];
    try {
      for (;;) {
        checkStop(taskId);
        const batch = chunkList(taskId).filter((c) => c.skill === skill && c.status === 'pending').sort(byStart).slice(0, limit);
        if (!batch.length) break;
        const runs = batch.map((c) => chunkRun.analyseChunk(taskId, skill, c.id));
        writing.push(...runs.map((r) => r.settled));
        await Promise.allSettled(runs.map((r) => r.analysed));
      }
      return ahead.stageAhead(taskId, skill);
    } finally {
      await Promise.allSettled(writing);
    }
  }

  /** The completed chunks' outputs: those this run saved are at hand, the others read together. */
  async function gather(taskId: string, skill: AnalysisSkill, done: AnalysisChunk[]): Promise<ChunkOutcome[]> {
    const held = done.map((c) => state.savedOutputs.get(`${taskId}:${skill}:${c.id}`) ?? null);
    const missing = done.filter((_, i) => !held[i]);
    const loaded = await loadChunkResults(tasks.get(taskId)!.bookPath, missing);
    const outcomes: ChunkOutcome[] = [];
    for (let i = 0, m = 0; i < done.length; i++) {
      const c = done[i];
      const output = held[i] ?? loaded[m++];
      if (!output) throw new Error(`第 ${c.startOrder}～${c.endOrder} 章结果缺失，无法汇总`);
      outcomes.push({ chunk: c, ...output });
    }
    return outcomes;
  }

  async function publish(taskId: string, skill: AnalysisSkill, adapter: AnalysisAdapter, result: Record<string, unknown>, evidence: ChunkOutcome['evidence']): Promise<string> {
    const publishKey = `${taskId}:${skill}:publish`;
    state.setProgress(publishKey, { stageLabel: '正在发布结果…', percentage: 96 });
    const controller = state.controllerFor(publishKey);
    try {
      const current = tasks.get(taskId)!;
      const llmConfig = await state.modelOf(current);
      // A publish writes a module's files, its evidence and the book's indexes in a run: the open
      // novel's catalogue takes them as one change rather than a pull for every few files.
      return await catalogueBatch(() => adapter.publish({ ...state.contextFor(current, skill, controller.signal, publishKey, `${skill}:publish`, llmConfig), result, evidence }));
    } finally {
      state.controllers.delete(publishKey);
    }
  }

  async function run(taskId: string, skill: AnalysisSkill, adapter: AnalysisAdapter): Promise<void> {
    const stageAhead = await runChunks(taskId, skill);
    checkStop(taskId);
    const mine = chunkList(taskId).filter((c) => c.skill === skill).sort(byStart);
    const done = mine.filter((c) => c.status === 'completed');
    const failed = mine.filter((c) => c.status === 'failed' || c.status === 'cancelled');
    if (!done.length) throw new Error(failed[0]?.error || '章节区块尚未全部完成，无法汇总');
    const outcomes = await gather(taskId, skill, done);
    const evidence = outcomes.flatMap((o) => o.evidence);
    checkStop(taskId);
    const sameAsAhead = stageAhead && stageAhead.outputs.length === outcomes.length && outcomes.every((o, i) => o.result === stageAhead.outputs[i].result && o.evidence === stageAhead.outputs[i].evidence);
    const result = await stage.aggregate(tasks.get(taskId)!, skill, adapter, outcomes, evidence, sameAsAhead ? stageAhead.look : undefined);
    checkStop(taskId);
    const resultPath = await publish(taskId, skill, adapter, result, evidence);
    const all = mine.length;
    state.updateTask(taskId, (t) => {
      const module = { ...t.modules[skill], status: 'completed' as const, completedChunkIds: done.map((c) => c.id), failedChunkId: failed[0]?.id ?? null, resultPath, updatedAt: state.now() };
      if (failed.length) module.summary = `已用 ${done.length}/${all} 个成功区块完成汇总；${failed.length} 个区块失败已跳过`;
      return { ...t, modules: { ...t.modules, [skill]: module } };
    });
  }

  return { run };
}
