// Cache hits found ahead: before a module's chunks take their slots, every pending chunk is looked
// up in one pass (its chapters and cache record each read once), and each hit's result file and
// record are sent to disk at once; a module served wholly from the cache also has its aggregate's stage
// looked up while those files are written. A chunk run takes its hit from here while it is fresh.
import type { ChunkCacheContext } from './analysis-cache';
import { chunkResultPath, saveChunkResult, type AnalysisChunk, type AnalysisSkill, type AnalysisTask, type ChunkOutput } from './analysis-records';
import { flushBookRecords } from './record-writes';
import type { AggregateStage, StageLookUp } from './scheduler-aggregate';
import type { SchedulerState } from './scheduler-state';

// How long the chapter digests and cache records read ahead for a module's chunks are trusted:
// long enough for a run served from the cache, far too short for a writer's edit to slip between
// the read and its use. A chunk whose look-up is older (it waited for a slot) reads again.
const LOOK_AHEAD_FRESH_MS = 2000;

export interface FoundAhead {
  at: number;
  key: string;
  reads: NonNullable<ChunkCacheContext['reads']>;
  output: ChunkOutput;
  written: Promise<string>;
  /** The completed record sent right after the result file, in its call. */
  record: AnalysisChunk;
}

export type LookAhead = ReturnType<typeof createLookAhead>;

export function createLookAhead(state: SchedulerState, lookUpStage: AggregateStage['lookUpStage']) {
  /** Hits found ahead for the pending chunks of a module, by progress key. */
  const found = new Map<string, FoundAhead>();
  /** Result files of hits found ahead, on their way to disk, by task: a run ends only after them. */
  const earlyWrites = new Map<string, Set<Promise<unknown>>>();
  /** Outputs of hits whose result files are still being written, by chunk key. */
  const hitOutputs = new Map<string, ChunkOutput>();

  function take(key: string, task: AnalysisTask): FoundAhead | null {
    const ahead = found.get(key);
    found.delete(key);
    if (!ahead || task.forceRefresh || performance.now() - ahead.at > LOOK_AHEAD_FRESH_MS) return null;
    return ahead;
  }

  /** Looks up every pending chunk of a module in one pass — their chapters and cache records each
   * read once — so that a run served from the cache does not read them chunk by chunk. */
  async function lookAhead(taskId: string, skill: AnalysisSkill): Promise<void> {
    const task = state.tasks.get(taskId);
    const { chunkCache } = state;
    if (!task || task.forceRefresh || !chunkCache.lookUp) return;
    const pending = state.chunkList(taskId).filter((c) => c.skill === skill && c.status === 'pending');
    if (!pending.length) return;
    const llmConfig = await state.modelOf(task);
    const contexts: ChunkCacheContext[] = pending.map((chunk) => ({ task, skill, chunk, bookPath: task.bookPath, projectPath: task.projectPath, llmConfig, now: state.now, reads: {} }));
    const at = performance.now();
    const hits = await chunkCache.lookUp(contexts);
    let writes = earlyWrites.get(taskId);
    if (!writes) earlyWrites.set(taskId, (writes = new Set()));
    const asked: Array<Promise<void>> = [];
    const send = async () => {
      hits.forEach((f, i) => {
        const reads = contexts[i].reads;
        if (!f.key || !f.output || !reads) return;
        // A hit's result file and then its completed record join the call that leaves at once,
        // while the chunk's bookkeeping and the steps after it are done on the page: one call for
        // a module's chunks. A crash part-way through leaves either no record that says completed
        // or one whose result the next load finds missing and does again. The chunk shows completed
        // only once its result landed; a hit that is dropped later (it went stale, its key no
        // longer holds) has its chunk's own run write both files over.
        const t = state.now();
        const resultPath = chunkResultPath(task.bookPath, pending[i]);
        const record: AnalysisChunk = { ...pending[i], status: 'completed', attempts: (pending[i].attempts ?? 0) + 1, resultPath, error: null, startedAt: t, completedAt: t, updatedAt: t };
        const written = saveChunkResult(task.bookPath, pending[i], f.output, t, { checkFirst: true }).then((c) => c.resultPath!);
        // Through the chunk's own save queue, so no older save of its record lands after it.
        asked.push(state.saveChunk(record));
        const settled = written.catch(() => undefined);
        writes.add(settled);
        void settled.then(() => writes.delete(settled));
        found.set(`${taskId}:${skill}:${pending[i].id}`, { at, key: f.key, reads, output: f.output, written, record });
      });
      await Promise.all(asked);
      flushBookRecords(task.bookPath);
    };
    // The run's start, still waiting to be saved, leaves in the call of the hits' records: the
    // task says running no later than its chunks say completed, and costs no call of its own.
    if (hits.some((f) => f.key && f.output)) await state.withTaskSave(taskId, send);
    else await send();
  }

  /** While the result files of a module served wholly from the cache are written, its aggregate's
   * stage is looked up for the same outputs; the aggregate uses it only for exactly those. */
  function stageAhead(taskId: string, skill: AnalysisSkill): { outputs: ChunkOutput[]; look: Promise<StageLookUp | null> } | null {
    const task = state.tasks.get(taskId);
    if (!task || task.forceRefresh) return null;
    const mine = state.chunkList(taskId).filter((c) => c.skill === skill).sort((a, b) => a.startOrder - b.startOrder);
    const outputs: ChunkOutput[] = [];
    for (const c of mine) {
      const k = `${taskId}:${skill}:${c.id}`;
      const output = hitOutputs.get(k) ?? (c.status === 'completed' ? state.savedOutputs.get(k) : undefined);
      if (!output) return null;
      outputs.push(output);
    }
    if (!outputs.length) return null;
    const evidenceIds = outputs.flatMap((o) => o.evidence.map((e) => e.id));
    const look = state
      .modelOf(task)
      .then((llmConfig) => lookUpStage(task, skill, mine.map((chunk, i) => ({ chunk, result: outputs[i].result })), evidenceIds, llmConfig))
      .catch(() => null);
    return { outputs, look };
  }

  /** Waits for the result files a run of the task sent ahead. */
  async function settleWrites(taskId: string): Promise<void> {
    await Promise.allSettled([...(earlyWrites.get(taskId) ?? [])]);
    earlyWrites.delete(taskId);
  }

  function forget(taskId: string): void {
    for (const k of [...found.keys()]) if (k.startsWith(`${taskId}:`)) found.delete(k);
  }

  return { lookAhead, take, stageAhead, settleWrites, forget, hitOutputs, clear: () => found.clear() };
}
