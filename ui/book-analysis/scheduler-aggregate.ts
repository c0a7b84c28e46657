// The aggregate stage of a module: the chunk results combined into one result, taken from the
// stage cache when the same chunk results (by their cache keys and contents, evidence ids made
// neutral) were combined before with the same model and memory rules.
import type { LlmConfig } from '../llm';
import type { EvidenceSnippet } from '../project/book-analysis/evidence';
import type { AnalysisAdapter, ChunkOutcome } from './analysis-adapter';
import { replaceStrings } from './analysis-cache';
import type { AnalysisSkill, AnalysisTask } from './analysis-records';
import { ABORTED, type SchedulerState } from './scheduler-state';

export interface StageLookUp {
  stageKey: string | null;
  materials: () => unknown;
  hit: { result?: unknown; evidenceIds?: unknown } | null;
}

/** A chunk result as the aggregate's cache key sees it: without the times and task of its run. */
function stripTimes(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(stripTimes);
  if (!value || typeof value !== 'object') return value;
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(value as Record<string, unknown>)) {
    if (k === 'createdAt' || k === 'updatedAt' || k === 'generatedAt' || k === 'taskId') continue;
    out[k] = stripTimes(v);
  }
  return out;
}

export type AggregateStage = ReturnType<typeof createAggregateStage>;

export function createAggregateStage(state: SchedulerState) {
  const { chunkCache, stageCache } = state;

  /** The aggregate's stage key and stored value for these chunk results, read without a model. */
  async function lookUpStage(task: AnalysisTask, skill: AnalysisSkill, outcomes: ReadonlyArray<Pick<ChunkOutcome, 'chunk' | 'result'>>, evidenceIds: string[], llmConfig: LlmConfig): Promise<StageLookUp> {
    const sourceKeys: string[] = [];
    let cacheable = outcomes.every((o) => o.result.cacheable !== false);
    for (const o of outcomes) {
      if (!cacheable) break;
      const known = state.chunkKeys.get(`${task.id}:${skill}:${o.chunk.id}`);
      const k = known !== undefined ? known : await chunkCache.createKey({ task, skill, chunk: o.chunk, bookPath: task.bookPath, projectPath: task.projectPath, llmConfig, now: state.now });
      if (!k) cacheable = false;
      else sourceKeys.push(k);
    }
    const stageLabels = evidenceIds.map((_, i) => `@evidence-${i}`);
    // The outcomes are this call's own, so their materials are built once; each key made of them
    // still takes the model and the memory rules as they stand at that moment.
    let materials: unknown;
    const materialsOf = () =>
      (materials ??= {
        sourceKeys,
        chunks: outcomes.map((o) => replaceStrings(stripTimes(o.result), evidenceIds, stageLabels)),
      });
    const stageKey = cacheable ? await stageCache.createKey({ bookPath: task.bookPath, projectPath: task.projectPath, stage: `aggregate-${skill}`, llmConfig, materials: materialsOf() }) : null;
    const hit =
      stageKey && !task.forceRefresh
        ? ((await stageCache.read({ bookPath: task.bookPath, projectPath: task.projectPath, stage: `aggregate-${skill}`, llmConfig, materials: materialsOf() }, stageKey)) as StageLookUp['hit'])
        : null;
    return { stageKey, materials: materialsOf, hit };
  }

  /** `ahead`: the stage looked up for these very outcomes while their result files were written. */
  async function aggregate(task: AnalysisTask, skill: AnalysisSkill, adapter: AnalysisAdapter, outcomes: ChunkOutcome[], evidence: EvidenceSnippet[], ahead?: Promise<StageLookUp | null>): Promise<Record<string, unknown>> {
    const key = `${task.id}:${skill}:aggregate`;
    state.setProgress(key, { stageLabel: '正在汇总…', percentage: 92 });
    const controller = state.controllerFor(key);
    try {
      const llmConfig = await state.modelOf(task);
      const evidenceIds = evidence.map((e) => e.id);
      const look = (ahead && (await ahead)) || (await lookUpStage(task, skill, outcomes, evidenceIds, llmConfig));
      const { stageKey } = look;
      const stageCtx = () => ({ bookPath: task.bookPath, projectPath: task.projectPath, stage: `aggregate-${skill}`, llmConfig, materials: look.materials() });
      if (stageKey && !task.forceRefresh) {
        const hit = look.hit;
        // The key made again from the model and memory rules as they stand now.
        const fresh = hit ? await stageCache.createKey(stageCtx()) : null;
        const usable = hit && fresh === stageKey && Array.isArray(hit.evidenceIds) && hit.evidenceIds.length === evidenceIds.length && hit.result !== null && hit.result !== undefined;
        state.countReuse(task.id, 'aggregateChecks');
        if (usable) {
          state.countReuse(task.id, 'aggregateHits');
          state.setProgress(key, { stageLabel: '复用已完成的汇总', percentage: 95 });
          return replaceStrings(hit.result, hit.evidenceIds as string[], evidenceIds) as Record<string, unknown>;
        }
      }
      const result = await adapter.aggregate({ ...state.contextFor(task, skill, controller.signal, key, `${skill}:aggregate`, llmConfig), chunks: outcomes });
      if (controller.signal.aborted) throw new Error(ABORTED);
      if (stageKey && result.cacheable !== false && (await stageCache.createKey(stageCtx())) === stageKey) {
        await stageCache.write(stageCtx(), stageKey, { result, evidenceIds }, controller.signal);
      }
      return result;
    } finally {
      state.controllers.delete(key);
    }
  }

  return { lookUpStage, aggregate };
}
