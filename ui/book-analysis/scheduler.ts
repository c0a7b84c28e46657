// Runs the analysis tasks of one project: for every selected skill the pending chunks a few at a
// time (the slots are shared by all tasks, so five tasks still keep at most four requests in
// flight), then one aggregate and one publish. Every record of a task is saved through one chain
// so the files follow the order of the changes; the run holds the writing wake lock so a long
// analysis is not cut off by the computer going to sleep.
import { RequestTraceRecorder, resolveCliDefaultModel, withWritingWakeLock, type LlmConfig, type LlmRequestTrace } from '../llm';
import type { EvidenceSnippet } from '../project/book-analysis/evidence';
import type { AnalysisAdapter, AnalysisProgress, ChunkOutcome } from './analysis-adapter';
import { createChunkResultCache, createStageCache, replaceStrings, type ChunkCacheContext, type ChunkResultCache, type StageCache } from './analysis-cache';
import {
  loadChunkResults,
  normalizeSkills,
  saveAnalysisChunk,
  saveAnalysisTask,
  saveChunkResult,
  type AnalysisChunk,
  type AnalysisSkill,
  type AnalysisTask,
  type ChunkOutput,
  type ResultReuse,
} from './analysis-records';
import { flushBookRecords } from './record-writes';

export const CANCELLED_BY_USER = '用户取消分析';
export const ABORTED = '分析任务已取消';
export const UNKNOWN_TASK = '未找到分析任务';
const SAVE_COALESCE_MS = 40;
// How long the chapter digests and cache records read ahead for a module's chunks are trusted:
// long enough for a run served from the cache, far too short for a writer's edit to slip between
// the read and its use. A chunk whose look-up is older (it waited for a slot) reads again.
const LOOK_AHEAD_FRESH_MS = 2000;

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

/** Thrown to leave a run at a pause or cancel request; the run's end decides what it means. */
class StopRequest extends Error {}

const errorText = (e: unknown, fallback: string) => (e instanceof Error && e.message ? e.message : typeof e === 'string' && e ? e : fallback);

export function createAnalysisScheduler(options: SchedulerOptions): AnalysisScheduler {
  const now = options.now ?? Date.now;
  const limit = Math.min(6, Math.max(1, Math.floor(options.concurrency ?? 4) || 4));
  const chunkCache = options.chunkCache ?? createChunkResultCache();
  const stageCache = options.stageCache ?? createStageCache();
  const configOf = (task: AnalysisTask) => (typeof options.llmConfig === 'function' ? options.llmConfig(task) : options.llmConfig);

  const tasks = new Map<string, AnalysisTask>();
  const chunks = new Map<string, AnalysisChunk[]>();
  const progresses = new Map<string, AnalysisProgress>();
  const listeners = new Set<(s: SchedulerSnapshot) => void>();
  const runs = new Map<string, Promise<void>>();
  const chunkRuns = new Map<string, Promise<void>>();
  const requests = new Map<string, { pause: boolean; cancel: boolean }>();
  const controllers = new Map<string, AbortController>();
  const saveChains = new Map<string, Promise<void>>();
  const recorders = new Map<string, InstanceType<typeof RequestTraceRecorder>>();
  const chunkKeys = new Map<string, string | null>();
  const runReads = new Map<string, { title: string; author: string | null }>();
  /** Cache hits found ahead for the pending chunks of a module, by progress key. */
  const lookAheads = new Map<string, { at: number; key: string; reads: NonNullable<ChunkCacheContext['reads']>; output: ChunkOutput; written: Promise<string> }>();
  /** Result files of hits found ahead, on their way to disk, by task: a run ends only after them. */
  const earlyWrites = new Map<string, Set<Promise<unknown>>>();
  /** The outputs this scheduler saved for completed chunks: the aggregate takes them from here. */
  const savedOutputs = new Map<string, ChunkOutput>();
  /** Outputs of hits whose result files are still being written, by chunk key. */
  const hitOutputs = new Map<string, ChunkOutput>();
  let disposed = false;

  // --- slots ---
  let active = 0;
  const waiting: Array<(ok: boolean) => void> = [];
  const acquire = () =>
    new Promise<boolean>((resolve) => {
      if (disposed) return resolve(false);
      if (active < limit) {
        active++;
        resolve(true);
      } else waiting.push(resolve);
    });
  const release = () => {
    const next = waiting.shift();
    if (next) next(true);
    else active--;
  };

  // --- state ---
  const snapshot = (): SchedulerSnapshot => ({
    tasks: [...tasks.values()].sort((a, b) => a.createdAt - b.createdAt),
    chunks: [...chunks.values()].flat(),
    progresses: Object.fromEntries(progresses),
  });
  const emit = () => {
    const s = snapshot();
    for (const l of [...listeners]) l(s);
  };
  const req = (taskId: string) => {
    let r = requests.get(taskId);
    if (!r) requests.set(taskId, (r = { pause: false, cancel: false }));
    return r;
  };
  const chunkList = (taskId: string) => chunks.get(taskId) ?? [];

  // Writes of one record (the task file, one chunk's record and result) follow each other in the
  // order of the changes; different records are written side by side.
  function chain(file: string, job: () => Promise<unknown>): Promise<void> {
    const before = saveChains.get(file) ?? Promise.resolve();
    const next = before.then(() => job()).then(() => undefined);
    const kept = next.catch((err) => console.error('[book-analysis] 保存分析记录失败:', err));
    saveChains.set(file, kept);
    void kept.then(() => {
      if (saveChains.get(file) === kept) saveChains.delete(file);
    });
    return next;
  }

  // A record's save waiting in its task's chain takes the newest state instead of queueing another
  // write: a run changes its task many times a second, and only the latest state matters on disk.
  // The wait before such a save lets a quick step (a chunk taken from the cache) land as one write.
  // A run that ends writes what waits at once: its last state is the one a restart reads.
  interface WaitingSave {
    record: () => Promise<void>;
    done: Promise<void>;
    urgent: boolean;
    fire: (() => void) | null;
  }
  const waitingSaves = new Map<string, WaitingSave>();
  /** `sendNow`: called once an urgent save is asked for, to send it without waiting for the
   * batch that gathers the writes of a stretch of page work. */
  function saveLatest(file: string, write: () => Promise<void>, urgent = false, sendNow?: () => void): Promise<void> {
    const waiting = waitingSaves.get(file);
    if (waiting) {
      waiting.record = write;
      if (urgent) {
        waiting.urgent = true;
        waiting.fire?.();
      }
      return waiting.done;
    }
    const entry: WaitingSave = { record: write, done: Promise.resolve(), urgent, fire: null };
    waitingSaves.set(file, entry);
    entry.done = chain(file, async () => {
      if (!entry.urgent) {
        await new Promise<void>((resolve) => {
          const timer = setTimeout(resolve, SAVE_COALESCE_MS);
          entry.fire = () => {
            clearTimeout(timer);
            resolve();
          };
        });
      }
      waitingSaves.delete(file);
      const saved = entry.record();
      if (entry.urgent) sendNow?.();
      return saved;
    });
    return entry.done;
  }
  function flushSaves(taskId: string): void {
    for (const [file, entry] of waitingSaves) {
      if (file === `task:${taskId}` || file.startsWith(`chunk:${taskId}/`)) {
        entry.urgent = true;
        entry.fire?.();
      }
    }
  }
  // A task's last state of a run is the one thing its end waits for: it leaves at once.
  const saveTask = (task: AnalysisTask, urgent = false) => {
    const copy = structuredClone(task);
    return saveLatest(`task:${task.id}`, () => saveAnalysisTask(copy), urgent, () => flushBookRecords(task.bookPath));
  };
  const FINAL: ReadonlySet<AnalysisTask['status']> = new Set(['completed', 'failed', 'paused', 'cancelled']);

  function updateTask(taskId: string, patch: Partial<AnalysisTask> | ((t: AnalysisTask) => AnalysisTask), save = true): AnalysisTask {
    const old = tasks.get(taskId);
    if (!old) throw new Error(UNKNOWN_TASK);
    const next = typeof patch === 'function' ? patch(old) : { ...old, ...patch };
    next.updatedAt = now();
    tasks.set(taskId, next);
    emit();
    const final = FINAL.has(next.status) && next.status !== old.status;
    if (save) void saveTask(next, final).catch(() => undefined);
    if (final) flushSaves(taskId);
    return next;
  }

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
    if (save) saveChunk(next);
    return next;
  }

  // A chunk's end (completed, failed, cancelled) is its last change for this run: written at once,
  // beside the chunks still running rather than in the middle of the steps after them.
  function saveChunk(chunk: AnalysisChunk): void {
    const task = tasks.get(chunk.taskId)!;
    const record = { ...chunk };
    const final = chunk.status === 'completed' || chunk.status === 'failed' || chunk.status === 'cancelled';
    void saveLatest(`chunk:${chunk.taskId}/${chunk.skill}/${chunk.id}`, () => saveAnalysisChunk(task.bookPath, record), final).catch(() => undefined);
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
    if (stopRequested(taskId) || disposed) throw new StopRequest();
  };

  // --- cache hits found ahead ---
  function takeLookAhead(key: string, task: AnalysisTask) {
    const ahead = lookAheads.get(key);
    lookAheads.delete(key);
    if (!ahead || task.forceRefresh || performance.now() - ahead.at > LOOK_AHEAD_FRESH_MS) return null;
    return ahead;
  }

  /** Looks up every pending chunk of a module in one pass — their chapters and cache records each
   * read once — so that a run served from the cache does not read them chunk by chunk. */
  async function lookAhead(taskId: string, skill: AnalysisSkill): Promise<void> {
    const task = tasks.get(taskId);
    if (!task || task.forceRefresh || !chunkCache.lookUp) return;
    const pending = chunkList(taskId).filter((c) => c.skill === skill && c.status === 'pending');
    if (!pending.length) return;
    const llmConfig = await modelOf(task);
    const contexts: ChunkCacheContext[] = pending.map((chunk) => ({ task, skill, chunk, bookPath: task.bookPath, projectPath: task.projectPath, llmConfig, now, reads: {} }));
    const at = performance.now();
    const found = await chunkCache.lookUp(contexts);
    let writes = earlyWrites.get(taskId);
    if (!writes) earlyWrites.set(taskId, (writes = new Set()));
    found.forEach((f, i) => {
      const reads = contexts[i].reads;
      if (!f.key || !f.output || !reads) return;
      // A hit's result file goes to disk at once, while its chunk's bookkeeping and the steps
      // after it are done on the page; the chunk counts as completed only once it has landed.
      // A hit that is dropped later leaves a result file the chunk's own run writes over.
      const written = saveChunkResult(task.bookPath, pending[i], f.output, now()).then((c) => c.resultPath!);
      const settled = written.catch(() => undefined);
      writes.add(settled);
      void settled.then(() => writes.delete(settled));
      lookAheads.set(`${taskId}:${skill}:${pending[i].id}`, { at, key: f.key, reads, output: f.output, written });
    });
    flushBookRecords(task.bookPath);
  }

  function dropLookAheads(taskId: string): void {
    for (const k of [...lookAheads.keys()]) if (k.startsWith(`${taskId}:`)) lookAheads.delete(k);
  }

  // --- one chunk ---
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

  async function doChunk(taskId: string, skill: AnalysisSkill, chunkId: string, key: string, analysed: () => void): Promise<void> {
    if (!(await acquire())) return;
    let held = true;
    // The slot bounds analyses, not bookkeeping: it goes back once the output is there, and the
    // run may take its next chunks while this one's files are written.
    const giveBack = () => {
      if (held) {
        held = false;
        release();
        analysed();
      }
    };
    let controller: AbortController | null = null;
    try {
      if (disposed || stopRequested(taskId)) return;
      const adapter = options.adapters[skill];
      if (!adapter) throw new Error(`未找到「${skill}」分析器`);
      const before = chunkList(taskId).find((c) => c.id === chunkId && c.skill === skill)!;
      // The running record is written once the chunk goes to the model: a chunk taken from the
      // cache is running for moments, and its file goes from pending to completed in one write.
      let chunk = updateChunk(taskId, chunkId, skill, { status: 'running', attempts: (before.attempts ?? 0) + 1, error: null, startedAt: now() }, false);
      setProgress(key, { stageLabel: '准备分析区块…', percentage: 1 });
      controller = controllerFor(key);
      const signal = controller.signal;
      const task = tasks.get(taskId)!;
      const llmConfig = await modelOf(task);
      const cacheCtx = (t: AnalysisTask, reads?: ChunkCacheContext['reads']): ChunkCacheContext => ({ task: t, skill, chunk, bookPath: t.bookPath, projectPath: t.projectPath, llmConfig, now, reads });
      // The chapters read for the first key serve the check of a hit moments later, which is about
      // the task's latest state; a computed answer is checked against the chapters read again.
      // The book's title is read once per run of the task. A hit found ahead for the module brings
      // its chapters' digests along; it stands only while fresh and while its key still holds.
      const ahead = takeLookAhead(key, task);
      let reads: NonNullable<ChunkCacheContext['reads']> = ahead ? ahead.reads : { ...runReads.get(taskId) };
      let cacheKey = await chunkCache.createKey(cacheCtx(task, reads));
      let output: ChunkOutput | null = null;
      if (ahead && cacheKey !== ahead.key) {
        reads = { ...runReads.get(taskId) };
        cacheKey = await chunkCache.createKey(cacheCtx(task, reads));
      }
      if (reads.title !== undefined) runReads.set(taskId, { title: reads.title, author: reads.author ?? null });
      chunkKeys.set(key, cacheKey);
      if (cacheKey && !task.forceRefresh && !signal.aborted) {
        const cached = ahead && ahead.key === cacheKey ? ahead.output : await chunkCache.read(cacheCtx(task), cacheKey);
        if (cached && (await chunkCache.createKey(cacheCtx(tasks.get(taskId)!, reads))) === cacheKey) output = cached;
      }
      const hit = output !== null;
      if (cacheKey) countReuse(taskId, ...(hit ? (['chunkChecks', 'chunkHits'] as const) : (['chunkChecks'] as const)));
      if (hit) setProgress(key, { stageLabel: '复用已完成的区块分析', percentage: 95 });
      else {
        saveChunk(chunk);
        output = await adapter.runChunk({ ...contextFor(task, skill, signal, key, `${skill}:chunk`, llmConfig), chunk });
      }
      if (signal.aborted) throw new Error(ABORTED);
      const finished = output!;
      if (hit) hitOutputs.set(key, finished);
      giveBack();
      // The output is on disk before the record says completed: a record is never ahead of its
      // result. A hit found ahead is already on its way; should that write fail, it is made again.
      const early = ahead && hit && finished === ahead.output ? await ahead.written.catch(() => null) : null;
      const done = early ? { resultPath: early, completedAt: now() } : await saveChunkResult(task.bookPath, chunk, finished, now());
      hitOutputs.delete(key);
      chunk = updateChunk(taskId, chunkId, skill, { status: 'completed', resultPath: done.resultPath, error: null, completedAt: done.completedAt });
      // What the aggregate would read back from the file: the same JSON, not the adapter's objects
      // (a hit is already that, read from the cache's JSON).
      savedOutputs.set(key, hit ? finished : (JSON.parse(JSON.stringify(finished)) as ChunkOutput));
      if (!hit && cacheKey && !signal.aborted) {
        const latest = cacheCtx(tasks.get(taskId)!);
        if ((await chunkCache.createKey(latest)) === cacheKey) await chunkCache.write(latest, cacheKey, finished, signal);
      }
    } catch (err) {
      hitOutputs.delete(key);
      const cancelled = controller?.signal.aborted || req(taskId).cancel;
      if (tasks.has(taskId) && chunkList(taskId).some((c) => c.id === chunkId && c.skill === skill)) {
        // A project switch stops the run like a closed program: the chunk is simply to be done again.
        if (disposed) updateChunk(taskId, chunkId, skill, { status: 'pending', error: null, startedAt: null, completedAt: null });
        else updateChunk(taskId, chunkId, skill, cancelled ? { status: 'cancelled', error: CANCELLED_BY_USER, completedAt: null } : { status: 'failed', error: errorText(err, '章节区块分析失败'), completedAt: null });
      }
      throw err;
    } finally {
      controllers.delete(key);
      giveBack();
    }
  }

  // --- aggregate with the stage cache ---
  interface StageLookUp {
    stageKey: string | null;
    materials: () => unknown;
    hit: { result?: unknown; evidenceIds?: unknown } | null;
  }

  /** The aggregate's stage key and stored value for these chunk results, read without a model. */
  async function lookUpStage(task: AnalysisTask, skill: AnalysisSkill, outcomes: ReadonlyArray<Pick<ChunkOutcome, 'chunk' | 'result'>>, evidenceIds: string[], llmConfig: LlmConfig): Promise<StageLookUp> {
    const sourceKeys: string[] = [];
    let cacheable = outcomes.every((o) => o.result.cacheable !== false);
    for (const o of outcomes) {
      if (!cacheable) break;
      const known = chunkKeys.get(`${task.id}:${skill}:${o.chunk.id}`);
      const k = known !== undefined ? known : await chunkCache.createKey({ task, skill, chunk: o.chunk, bookPath: task.bookPath, projectPath: task.projectPath, llmConfig, now });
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
    setProgress(key, { stageLabel: '正在汇总…', percentage: 92 });
    const controller = controllerFor(key);
    try {
      const llmConfig = await modelOf(task);
      const evidenceIds = evidence.map((e) => e.id);
      const look = (ahead && (await ahead)) || (await lookUpStage(task, skill, outcomes, evidenceIds, llmConfig));
      const { stageKey } = look;
      const stageCtx = () => ({ bookPath: task.bookPath, projectPath: task.projectPath, stage: `aggregate-${skill}`, llmConfig, materials: look.materials() });
      if (stageKey && !task.forceRefresh) {
        const hit = look.hit;
        // The key made again from the model and memory rules as they stand now.
        const fresh = hit ? await stageCache.createKey(stageCtx()) : null;
        const usable = hit && fresh === stageKey && Array.isArray(hit.evidenceIds) && hit.evidenceIds.length === evidenceIds.length && hit.result !== null && hit.result !== undefined;
        countReuse(task.id, 'aggregateChecks');
        if (usable) {
          countReuse(task.id, 'aggregateHits');
          setProgress(key, { stageLabel: '复用已完成的汇总', percentage: 95 });
          return replaceStrings(hit.result, hit.evidenceIds as string[], evidenceIds) as Record<string, unknown>;
        }
      }
      const result = await adapter.aggregate({ ...contextFor(task, skill, controller.signal, key, `${skill}:aggregate`, llmConfig), chunks: outcomes });
      if (controller.signal.aborted) throw new Error(ABORTED);
      if (stageKey && result.cacheable !== false && (await stageCache.createKey(stageCtx())) === stageKey) {
        await stageCache.write(stageCtx(), stageKey, { result, evidenceIds }, controller.signal);
      }
      return result;
    } finally {
      controllers.delete(key);
    }
  }

  /** While the result files of a module served wholly from the cache are written, its aggregate's
   * stage is looked up for the same outputs; the aggregate uses it only for exactly those. */
  function lookUpStageAhead(taskId: string, skill: AnalysisSkill): { outputs: ChunkOutput[]; look: Promise<StageLookUp | null> } | null {
    const task = tasks.get(taskId);
    if (!task || task.forceRefresh) return null;
    const mine = chunkList(taskId).filter((c) => c.skill === skill).sort((a, b) => a.startOrder - b.startOrder);
    const outputs: ChunkOutput[] = [];
    for (const c of mine) {
      const k = `${taskId}:${skill}:${c.id}`;
      const output = hitOutputs.get(k) ?? (c.status === 'completed' ? savedOutputs.get(k) : undefined);
      if (!output) return null;
      outputs.push(output);
    }
    if (!outputs.length) return null;
    const evidenceIds = outputs.flatMap((o) => o.evidence.map((e) => e.id));
    const look = modelOf(task)
      .then((llmConfig) => lookUpStage(task, skill, mine.map((chunk, i) => ({ chunk, result: outputs[i].result })), evidenceIds, llmConfig))
      .catch(() => null);
    return { outputs, look };
  }

  // --- one task ---
  function runTask(taskId: string): Promise<void> {
    const running = runs.get(taskId);
    if (running) return running;
    const run = withWritingWakeLock(true, async () => {
      try {
        await doRun(taskId);
      } finally {
        // A run that stopped early still ends after the result files it started.
        await Promise.allSettled([...(earlyWrites.get(taskId) ?? [])]);
        earlyWrites.delete(taskId);
      }
    }).finally(() => {
      runs.delete(taskId);
      runReads.delete(taskId);
      dropLookAheads(taskId);
      for (const k of [...savedOutputs.keys()]) if (k.startsWith(`${taskId}:`)) savedOutputs.delete(k);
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
        await lookAhead(taskId, skill);
        // Every chunk's writes are over before the module is judged or the run ends.
        const writing: Array<Promise<void>> = [];
        let stageAhead: ReturnType<typeof lookUpStageAhead> = null;
        try {
          for (;;) {
            checkStop(taskId);
            const batch = chunkList(taskId).filter((c) => c.skill === skill && c.status === 'pending').sort((a, b) => a.startOrder - b.startOrder).slice(0, limit);
            if (!batch.length) break;
            const runs = batch.map((c) => analyseChunk(taskId, skill, c.id));
            writing.push(...runs.map((r) => r.settled));
            await Promise.allSettled(runs.map((r) => r.analysed));
          }
          stageAhead = lookUpStageAhead(taskId, skill);
        } finally {
          await Promise.allSettled(writing);
        }
        checkStop(taskId);
        const mine = chunkList(taskId).filter((c) => c.skill === skill).sort((a, b) => a.startOrder - b.startOrder);
        const done = mine.filter((c) => c.status === 'completed');
        const failed = mine.filter((c) => c.status === 'failed' || c.status === 'cancelled');
        if (!done.length) throw new Error(failed[0]?.error || '章节区块尚未全部完成，无法汇总');
        // Outputs this run saved are at hand; those of an earlier run are read together.
        const held = done.map((c) => savedOutputs.get(`${taskId}:${skill}:${c.id}`) ?? null);
        const missing = done.filter((_, i) => !held[i]);
        const loaded = await loadChunkResults(task.bookPath, missing);
        const outcomes: ChunkOutcome[] = [];
        for (let i = 0, m = 0; i < done.length; i++) {
          const c = done[i];
          const output = held[i] ?? loaded[m++];
          if (!output) throw new Error(`第 ${c.startOrder}～${c.endOrder} 章结果缺失，无法汇总`);
          outcomes.push({ chunk: c, ...output });
        }
        const evidence = outcomes.flatMap((o) => o.evidence);
        checkStop(taskId);
        const sameAsAhead = stageAhead && stageAhead.outputs.length === outcomes.length && outcomes.every((o, i) => o.result === stageAhead!.outputs[i].result && o.evidence === stageAhead!.outputs[i].evidence);
        const result = await aggregate(tasks.get(taskId)!, skill, adapter, outcomes, evidence, sameAsAhead ? stageAhead!.look : undefined);
        checkStop(taskId);
        const publishKey = `${taskId}:${skill}:publish`;
        setProgress(publishKey, { stageLabel: '正在发布结果…', percentage: 96 });
        const controller = controllerFor(publishKey);
        let resultPath: string;
        try {
          const current = tasks.get(taskId)!;
          resultPath = await adapter.publish({ ...contextFor(current, skill, controller.signal, publishKey, `${skill}:publish`, await modelOf(current)), result, evidence });
        } finally {
          controllers.delete(publishKey);
        }
        const all = mine.length;
        task = updateTask(taskId, (t) => {
          const module = { ...t.modules[skill], status: 'completed' as const, completedChunkIds: done.map((c) => c.id), failedChunkId: failed[0]?.id ?? null, resultPath, updatedAt: now() };
          if (failed.length) module.summary = `已用 ${done.length}/${all} 个成功区块完成汇总；${failed.length} 个区块失败已跳过`;
          return { ...t, modules: { ...t.modules, [skill]: module } };
        });
      }
      updateTask(taskId, { status: 'completed', currentSkill: null, error: null, completedAt: now() });
      dropProgress(taskId);
    } catch (err) {
      if (!tasks.has(taskId)) return;
      const r = req(taskId);
      if (r.cancel) endCancelled(taskId);
      else if (r.pause || disposed) updateTask(taskId, { status: 'paused', error: null });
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
    emit();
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
      emit();
    },
    registerTask,
    enqueue(task, list) {
      if (disposed) return;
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
      if (!t || t.status === 'completed' || disposed) return;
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
    recordRequestTrace,
    getSnapshot: snapshot,
    subscribe(listener) {
      listeners.add(listener);
      listener(snapshot());
      return () => listeners.delete(listener);
    },
    async whenIdle() {
      while (runs.size) await Promise.allSettled([...runs.values()]);
      await Promise.allSettled([...saveChains.values()]);
    },
    async dispose() {
      disposed = true;
      lookAheads.clear();
      for (const c of controllers.values()) c.abort();
      for (const w of waiting.splice(0)) w(false);
      await Promise.allSettled([...runs.values()]);
      await Promise.allSettled([...saveChains.values()]);
      progresses.clear();
      listeners.clear();
    },
  };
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
