// One chunk's analysis: wait for a slot of the project's pool, take the answer from the cache when
// it still holds for the task's latest state (a hit found ahead, else a read), otherwise ask the
// adapter; write the output before the record that says completed, and the cache after.
import type { SlotPool } from '../lib/slot-pool';
import type { ChunkCacheContext } from './analysis-cache';
import { saveChunkResult, type AnalysisSkill, type AnalysisTask, type ChunkOutput } from './analysis-records';
import type { LookAhead } from './scheduler-look-ahead';
import { ABORTED, CANCELLED_BY_USER, errorText, type SchedulerState } from './scheduler-state';

export type ChunkRun = ReturnType<typeof createChunkRun>;

export function createChunkRun(state: SchedulerState, slots: SlotPool, ahead: LookAhead) {
  const chunkRuns = new Map<string, Promise<void>>();
  /** The book's title and author as read for the first chunk of a task's run, by task. */
  const runReads = new Map<string, { title: string; author: string | null }>();

  /** Settles when the chunk's analysis is over and its files are written; `analysed` settles as
   * soon as its output is there (or it ended without one), while the writes may still run. */
  function analyseChunk(taskId: string, skill: AnalysisSkill, chunkId: string): { analysed: Promise<void>; settled: Promise<void> } {
    const key = `${taskId}:${skill}:${chunkId}`;
    const running = chunkRuns.get(key);
    if (running) return { analysed: running, settled: running };
    let analysed = () => undefined as void;
    const ready = new Promise<void>((resolve) => (analysed = resolve));
    const run = doChunk(taskId, skill, chunkId, key, analysed).finally(() => {
      chunkRuns.delete(key);
      analysed();
    });
    chunkRuns.set(key, run);
    return { analysed: Promise.race([ready, run.catch(() => undefined)]), settled: run };
  }

  /** The chunk's cache key and, unless the task refreshes, its cached output when that still holds
   * for the task's latest state. The chapters read for the first key serve the check of a hit
   * moments later; a computed answer is checked against the chapters read again. The book's title
   * is read once per run of the task. A hit found ahead for the module brings its chapters'
   * digests along; it stands only while fresh and while its key still holds. */
  async function lookUp(taskId: string, key: string, task: AnalysisTask, cacheCtx: (t: AnalysisTask, reads?: ChunkCacheContext['reads']) => ChunkCacheContext, signal: AbortSignal) {
    const { chunkCache } = state;
    const found = ahead.take(key, task);
    let reads: NonNullable<ChunkCacheContext['reads']> = found ? found.reads : { ...runReads.get(taskId) };
    let cacheKey = await chunkCache.createKey(cacheCtx(task, reads));
    if (found && cacheKey !== found.key) {
      reads = { ...runReads.get(taskId) };
      cacheKey = await chunkCache.createKey(cacheCtx(task, reads));
    }
    if (reads.title !== undefined) runReads.set(taskId, { title: reads.title, author: reads.author ?? null });
    state.chunkKeys.set(key, cacheKey);
    let cached: ChunkOutput | null = null;
    if (cacheKey && !task.forceRefresh && !signal.aborted) {
      const read = found && found.key === cacheKey ? found.output : await chunkCache.read(cacheCtx(task), cacheKey);
      if (read && (await chunkCache.createKey(cacheCtx(state.tasks.get(taskId)!, reads))) === cacheKey) cached = read;
    }
    return { found, cacheKey, cached };
  }

  async function doChunk(taskId: string, skill: AnalysisSkill, chunkId: string, key: string, analysed: () => void): Promise<void> {
    if (!(await slots.acquire())) return;
    let held = true;
    // The slot bounds analyses, not bookkeeping: it goes back once the output is there, and the
    // run may take its next chunks while this one's files are written.
    const giveBack = () => {
      if (held) {
        held = false;
        slots.release();
        analysed();
      }
    };
    let controller: AbortController | null = null;
    try {
      if (state.life.disposed || state.stopRequested(taskId)) return;
      const adapter = state.options.adapters[skill];
      if (!adapter) throw new Error(`未找到「${skill}」分析器`);
      const before = state.chunkList(taskId).find((c) => c.id === chunkId && c.skill === skill)!;
      // The progress starts afresh before the chunk shows running, so no view ever sees it running
      // with the figure its last attempt reached. The running record is written once the chunk
      // goes to the model: a chunk taken from the cache is running for moments, and its file goes
      // from pending to completed in one write.
      state.setProgress(key, { stageLabel: '准备分析区块…', percentage: 1 });
      let chunk = state.updateChunk(taskId, chunkId, skill, { status: 'running', attempts: (before.attempts ?? 0) + 1, error: null, startedAt: state.now() }, false);
      controller = state.controllerFor(key);
      const signal = controller.signal;
      const task = state.tasks.get(taskId)!;
      const llmConfig = await state.modelOf(task);
      const { chunkCache, now } = state;
      const cacheCtx = (t: AnalysisTask, reads?: ChunkCacheContext['reads']): ChunkCacheContext => ({ task: t, skill, chunk, bookPath: t.bookPath, projectPath: t.projectPath, llmConfig, now, reads });
      const { found, cacheKey, cached } = await lookUp(taskId, key, task, cacheCtx, signal);
      let output: ChunkOutput | null = cached;
      const hit = output !== null;
      if (cacheKey) state.countReuse(taskId, ...(hit ? (['chunkChecks', 'chunkHits'] as const) : (['chunkChecks'] as const)));
      if (hit) state.setProgress(key, { stageLabel: '复用已完成的区块分析', percentage: 95 });
      else {
        void state.saveChunk(chunk);
        output = await adapter.runChunk({ ...state.contextFor(task, skill, signal, key, `${skill}:chunk`, llmConfig), chunk });
      }
      if (signal.aborted) throw new Error(ABORTED);
      const finished = output!;
      if (hit) ahead.hitOutputs.set(key, finished);
      giveBack();
      // A hit found ahead had its result file and, after it in the same call, its completed
      // record sent; the chunk shows completed once the result landed. Should that write fail,
      // it is made again here and the record written again after it.
      // A chunk analysed now writes its output first and its record once that has landed.
      const early = found && hit && finished === found.output ? found : null;
      const written = early ? await early.written.catch(() => null) : null;
      if (early && written) {
        const { attempts, startedAt, completedAt } = early.record;
        chunk = state.updateChunk(taskId, chunkId, skill, { status: 'completed', attempts, startedAt, resultPath: written, error: null, completedAt }, false);
      } else {
        const done = await saveChunkResult(task.bookPath, chunk, finished, now());
        chunk = state.updateChunk(taskId, chunkId, skill, { status: 'completed', resultPath: done.resultPath, error: null, completedAt: done.completedAt });
      }
      ahead.hitOutputs.delete(key);
      // What the aggregate would read back from the file: the same JSON, not the adapter's objects
      // (a hit is already that, read from the cache's JSON).
      state.savedOutputs.set(key, hit ? finished : (JSON.parse(JSON.stringify(finished)) as ChunkOutput));
      if (!hit && cacheKey && !signal.aborted) {
        const latest = cacheCtx(state.tasks.get(taskId)!);
        if ((await chunkCache.createKey(latest)) === cacheKey) await chunkCache.write(latest, cacheKey, finished, signal);
      }
    } catch (err) {
      ahead.hitOutputs.delete(key);
      const cancelled = controller?.signal.aborted || state.req(taskId).cancel;
      if (state.tasks.has(taskId) && state.chunkList(taskId).some((c) => c.id === chunkId && c.skill === skill)) {
        // A project switch stops the run like a closed program: the chunk is simply to be done again.
        if (state.life.disposed) state.updateChunk(taskId, chunkId, skill, { status: 'pending', error: null, startedAt: null, completedAt: null });
        else state.updateChunk(taskId, chunkId, skill, cancelled ? { status: 'cancelled', error: CANCELLED_BY_USER, completedAt: null } : { status: 'failed', error: errorText(err, '章节区块分析失败'), completedAt: null });
      }
      throw err;
    } finally {
      state.controllers.delete(key);
      giveBack();
    }
  }

  return { analyseChunk, forgetRun: (taskId: string) => runReads.delete(taskId) };
}
