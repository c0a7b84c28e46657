import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { installAnalysisBook } from './test-support/analysis-book';
import { catalogueFolder, catalogueUpToDate, closeCatalogue, ensureCatalogue, useCatalogueStore } from '../project/catalogue';
import { writeFileAtomic } from '../project/fs';
import { catalogueRowFacts } from '../project/test-support/fake-files';
import { bookChapterFileText } from '../project/book-analysis/library';
import type { EvidenceSnippet } from '../project/book-analysis/evidence';
import { USER_MEMORY_KEY, addManualRule, defaultUserMemory, saveUserMemory, type LlmConfig } from '../llm';
import type { AdapterContext, AnalysisAdapter } from './analysis-adapter';
import { createChunkResultCache, createStageCache, resultCachePath } from './analysis-cache';
import { updateManifestModule, type AnalysisChunk, type AnalysisModule, type AnalysisSkill, type AnalysisTask } from './analysis-records';
import { CANCELLED_BY_USER, createAnalysisScheduler, type AnalysisScheduler } from './scheduler';

const P = '/书/长夜';
const B = `${P}/book-analysis/book-t1`;
const MODEL: LlmConfig = { provider: 'openai', apiKey: 'sk-very-secret', model: 'gpt-a' };
let bridge: FakeBridge;
const storage = new Map<string, string>();

beforeEach(() => {
  bridge = installAnalysisBook(B, 10, storage);
});

const now = 1_700_000_000_000;
const TARGETS = [{ id: 'aaaaaaaaaaaa', name: '张三', aliases: [], appearances: 3, chapterIndices: [0], importanceScore: 80, category: '主角' as const, sourceBook: '长夜' }];

function mod(skill: AnalysisSkill, selected: boolean, chunkIds: string[]): AnalysisModule {
  return { skill, status: selected ? 'pending' : 'skipped', range: { startOrder: 1, endOrder: 10 }, chunkIds, completedChunkIds: [], failedChunkId: null, resultPath: null, analysisVersion: 2, updatedAt: now };
}

/** A queued task over chapters 1…n·size in chunks of `size` chapters, with its chunk records. */
function queued(id: string, skills: AnalysisSkill[], n: number, more: Partial<AnalysisTask> = {}): { task: AnalysisTask; chunks: AnalysisChunk[] } {
  const ids: string[] = [];
  const chunks: AnalysisChunk[] = [];
  for (let i = 0; i < n; i++) {
    const order = i + 1;
    const cid = `chunk-${String(order).padStart(4, '0')}-${String(order).padStart(4, '0')}`;
    ids.push(cid);
    for (const skill of skills) {
      chunks.push({ version: 1, id: cid, taskId: id, skill, chapterIds: [`ch-${String(order).padStart(4, '0')}`], startOrder: order, endOrder: order, wordCount: 10, status: 'pending', attempts: 0, resultPath: null, error: null, startedAt: null, completedAt: null, updatedAt: now });
    }
  }
  const modules = Object.fromEntries((['characters', 'story', 'style'] as const).map((s) => [s, mod(s, skills.includes(s), skills.includes(s) ? ids : [])])) as AnalysisTask['modules'];
  const task: AnalysisTask = {
    version: 1, id, batchId: null, projectPath: P, bookPath: B, bookId: 'book-t1', selectedSkills: skills, forceRefresh: false,
    range: { startOrder: 1, endOrder: n }, status: 'queued', currentSkill: null, modules, error: null, createdAt: now, updatedAt: now,
    startedAt: null, completedAt: null, targetCharacters: TARGETS, ...more,
  };
  return { task, chunks };
}

interface Gate {
  key: string;
  open: () => void;
  fail: (e: Error) => void;
}

/** An adapter whose chunks wait until the test opens them (or answer at once), and which counts
 * what is in flight. */
function fakeAdapter(skill: AnalysisSkill, options: { hold?: boolean; failing?: string[] } = {}) {
  const state = { inFlight: 0, max: 0, calls: [] as string[], aggregates: 0, publishes: 0, gates: [] as Gate[] };
  const adapter: AnalysisAdapter = {
    skill,
    async runChunk(ctx) {
      state.calls.push(`${ctx.task.id}/${ctx.chunk.id}`);
      state.inFlight++;
      state.max = Math.max(state.max, state.inFlight);
      try {
        if (options.hold) {
          await new Promise<void>((resolve, reject) => {
            state.gates.push({ key: `${ctx.task.id}/${ctx.chunk.id}`, open: resolve, fail: reject });
            ctx.signal.addEventListener('abort', () => reject(new Error('aborted')));
          });
        }
        if (options.failing?.includes(ctx.chunk.id)) throw new Error(`区块 ${ctx.chunk.id} 读取失败`);
        return outputFor(ctx);
      } finally {
        state.inFlight--;
      }
    },
    async aggregate(ctx) {
      state.aggregates++;
      return { characters: ctx.chunks.flatMap((o) => o.result.characters as unknown[]), from: ctx.chunks.map((o) => o.chunk.id), evidenceIds: ctx.chunks.flatMap((o) => o.evidence.map((e) => e.id)) };
    },
    async publish(ctx) {
      state.publishes++;
      await updateManifestModule(ctx.bookPath, skill, { ...ctx.task.modules[skill], status: 'completed', resultPath: `${ctx.bookPath}/${skill}`, summary: `${ctx.task.id} 发布` });
      return `${ctx.bookPath}/${skill}`;
    },
  };
  return { adapter, state };
}

function outputFor(ctx: AdapterContext & { chunk: AnalysisChunk }) {
  const e: EvidenceSnippet = {
    version: 1, id: `evidence-${ctx.task.id}-${ctx.skill}-${ctx.chunk.id}-1`, bookId: 'book-t1', skill: ctx.skill, taskId: ctx.task.id,
    chapterId: ctx.chunk.chapterIds[0], chapterOrder: ctx.chunk.startOrder, text: `第${ctx.chunk.startOrder}章的原文`, tags: ['张三', '角色塑造'],
    reason: '体现张三的语言', purpose: '角色塑造与对话参考', enabled: true, userPinned: false, createdAt: now, updatedAt: now,
  };
  return { result: { characters: [{ name: '张三', aliases: [], taskId: ctx.task.id, evidenceIds: [e.id] }] }, evidence: [e] };
}

const tick = () => new Promise((r) => setTimeout(r, 0));
async function until(test: () => boolean, what: string): Promise<void> {
  for (let i = 0; i < 400; i++) {
    if (test()) return;
    await tick();
  }
  throw new Error(`timed out waiting for ${what}`);
}

function scheduler(adapters: AnalysisAdapter[], model: LlmConfig | (() => LlmConfig) = MODEL): AnalysisScheduler {
  return createAnalysisScheduler({ adapters: Object.fromEntries(adapters.map((a) => [a.skill, a])), llmConfig: typeof model === 'function' ? model : () => model, now: () => now });
}

const taskOf = (s: AnalysisScheduler, id: string) => s.getSnapshot().tasks.find((t) => t.id === id)!;
const chunksOf = (s: AnalysisScheduler, id: string) => s.getSnapshot().chunks.filter((c) => c.taskId === id);

describe('the scheduler', () => {
  it('five tasks started at once never have more than four chunks in flight, and all complete', async () => {
    const fake = fakeAdapter('characters', { hold: true });
    const s = scheduler([fake.adapter]);
    for (let i = 0; i < 5; i++) {
      // Forced refreshes, so the later tasks do not take the earlier ones' chunks from the cache.
      const { task, chunks } = queued(`t${i}`, ['characters'], 3, { forceRefresh: true });
      s.enqueue(task, chunks);
    }
    await until(() => fake.state.gates.length === 4, 'four chunks in flight');
    for (let round = 0; round < 200 && (fake.state.calls.length < 15 || fake.state.gates.length); round++) {
      await tick();

      const g = fake.state.gates.shift();
      g?.open();
      expect(fake.state.inFlight).toBeLessThanOrEqual(4);
    }
    await s.whenIdle();
    expect(fake.state.max).toBe(4);
    expect(s.getSnapshot().tasks.map((t) => t.status)).toEqual(Array(5).fill('completed'));
    expect(fake.state.calls).toHaveLength(15);
  });

  it('two of five chunks failing: the module completes from the other three and says so', async () => {
    const fake = fakeAdapter('characters', { failing: ['chunk-0002-0002', 'chunk-0004-0004'] });
    const s = scheduler([fake.adapter]);
    const { task, chunks } = queued('t', ['characters'], 5);
    s.enqueue(task, chunks);
    await s.whenIdle();
    const t = taskOf(s, 't');
    expect(t.status).toBe('completed');
    expect(t.modules.characters).toMatchObject({
      status: 'completed',
      summary: '已用 3/5 个成功区块完成汇总；2 个区块失败已跳过',
      failedChunkId: 'chunk-0002-0002',
      completedChunkIds: ['chunk-0001-0001', 'chunk-0003-0003', 'chunk-0005-0005'],
    });
    expect(chunksOf(s, 't').find((c) => c.id === 'chunk-0004-0004')).toMatchObject({ status: 'failed', error: '区块 chunk-0004-0004 读取失败', attempts: 1 });
  });

  it('a module without any successful chunk fails the task with the first chunk’s error', async () => {
    const fake = fakeAdapter('characters', { failing: ['chunk-0001-0001', 'chunk-0002-0002'] });
    const s = scheduler([fake.adapter]);
    const { task, chunks } = queued('t', ['characters'], 2);
    s.enqueue(task, chunks);
    await s.whenIdle();
    expect(taskOf(s, 't')).toMatchObject({ status: 'failed', error: '区块 chunk-0001-0001 读取失败' });
    expect(taskOf(s, 't').modules.characters).toMatchObject({ status: 'failed', failedChunkId: 'chunk-0001-0001' });
    expect(fake.state.aggregates).toBe(0);
  });

  it('pause lets the chunks in flight finish; continue runs only the pending ones', async () => {
    const fake = fakeAdapter('characters', { hold: true });
    const s = createAnalysisScheduler({ adapters: { characters: fake.adapter }, llmConfig: MODEL, concurrency: 3, now: () => now });
    const { task, chunks } = queued('t', ['characters'], 5);
    s.enqueue(task, chunks);
    await until(() => fake.state.gates.length === 3, 'first batch');
    s.pauseTask('t');
    for (const g of fake.state.gates.splice(0)) g.open();
    await s.whenIdle();
    expect(taskOf(s, 't').status).toBe('paused');
    expect(chunksOf(s, 't').map((c) => c.status)).toEqual(['completed', 'completed', 'completed', 'pending', 'pending']);
    fake.state.calls.length = 0;
    s.continueTask('t');
    await until(() => fake.state.gates.length === 2, 'the rest');
    for (const g of fake.state.gates.splice(0)) g.open();
    await s.whenIdle();
    expect([...fake.state.calls].sort()).toEqual(['t/chunk-0004-0004', 't/chunk-0005-0005']);
    expect(taskOf(s, 't').status).toBe('completed');
  });

  it('cancelling during a request aborts it: chunk and task end cancelled with the user’s reason', async () => {
    const fake = fakeAdapter('characters', { hold: true });
    const s = scheduler([fake.adapter]);
    const { task, chunks } = queued('t', ['characters'], 2);
    s.enqueue(task, chunks);
    await until(() => fake.state.gates.length === 2, 'requests in flight');
    s.cancelTask('t');
    await s.whenIdle();
    expect(taskOf(s, 't')).toMatchObject({ status: 'cancelled', error: CANCELLED_BY_USER, currentSkill: null, completedAt: now });
    expect(chunksOf(s, 't').map((c) => [c.status, c.error])).toEqual([
      ['cancelled', CANCELLED_BY_USER],
      ['cancelled', CANCELLED_BY_USER],
    ]);
    expect(fake.state.publishes).toBe(0);
    // What the writer sees after a restart is what was saved.
    await until(() => JSON.parse(bridge.text(`${B}/analysis/tasks/t.json`) ?? '{}').status === 'cancelled', 'the saved task');
  });

  it('retrying a failed chunk of a failed task runs only that chunk, then completes the module', async () => {
    const failing = ['chunk-0001-0001', 'chunk-0002-0002'];
    const fake = fakeAdapter('characters', { failing });
    const s = scheduler([fake.adapter]);
    const { task, chunks } = queued('t', ['characters'], 2);
    s.enqueue(task, chunks);
    await s.whenIdle();
    expect(taskOf(s, 't').status).toBe('failed');
    expect(() => s.retryFailedChunk('nope', 'characters', 'chunk-0001-0001')).toThrow('未找到分析任务');
    failing.splice(0, 1);
    fake.state.calls.length = 0;
    s.retryFailedChunk('t', 'characters', 'chunk-0001-0001');
    await s.whenIdle();
    expect(fake.state.calls).toEqual(['t/chunk-0001-0001']);
    expect(taskOf(s, 't')).toMatchObject({ status: 'completed', error: null });
    expect(taskOf(s, 't').modules.characters).toMatchObject({ summary: '已用 1/2 个成功区块完成汇总；1 个区块失败已跳过', failedChunkId: 'chunk-0002-0002' });
    expect(() => s.retryFailedChunk('t', 'characters', 'chunk-0001-0001')).toThrow('未找到可重试的失败区块');
  });

  it('a chunk run again starts its progress afresh: it never shows running with the last attempt\'s figure', async () => {
    const fake = fakeAdapter('characters');
    let attempt = 0;
    let openSecond!: () => void;
    const secondHeld = new Promise<void>((r) => (openSecond = r));
    const runChunk = fake.adapter.runChunk;
    fake.adapter.runChunk = async (ctx) => {
      if (ctx.chunk.id === 'chunk-0002-0002') {
        await secondHeld;
        return runChunk(ctx);
      }
      attempt++;
      ctx.onProgress({ stageLabel: '深度分析角色', percentage: 70 });
      if (attempt === 1) throw new Error('HTTP 500');
      return runChunk(ctx);
    };
    const s = scheduler([fake.adapter]);
    const { task, chunks } = queued('t', ['characters'], 2, { forceRefresh: true });
    s.enqueue(task, chunks);
    // The first chunk fails at 70 % while the second still runs; the task is paused meanwhile.
    await until(() => chunksOf(s, 't').some((c) => c.id === 'chunk-0001-0001' && c.status === 'failed'), 'the first chunk to fail');
    s.pauseTask('t');
    openSecond();
    await s.whenIdle();
    expect(taskOf(s, 't').status).toBe('paused');
    const seen: number[] = [];
    s.subscribe((snap) => {
      const c = snap.chunks.find((x) => x.taskId === 't' && x.id === 'chunk-0001-0001');
      const p = snap.progresses['t:characters:chunk-0001-0001'];
      if (c?.status === 'running' && p) seen.push(p.percentage);
    });
    s.continueTask('t');
    await s.whenIdle();
    expect(taskOf(s, 't').status).toBe('completed');
    expect(seen[0]).toBe(1);
    expect(seen).toEqual([...seen].sort((x, y) => x - y));
  });

  it('retrying a chunk that a finished module skipped runs it and publishes again from every success', async () => {
    const failing = ['chunk-0002-0002', 'chunk-0003-0003'];
    const fake = fakeAdapter('characters', { failing });
    const s = scheduler([fake.adapter]);
    const { task, chunks } = queued('t', ['characters'], 3);
    s.enqueue(task, chunks);
    await s.whenIdle();
    expect(taskOf(s, 't')).toMatchObject({ status: 'completed' });
    expect(fake.state.publishes).toBe(1);
    failing.splice(0, 1);
    fake.state.calls.length = 0;
    s.retryFailedChunk('t', 'characters', 'chunk-0002-0002');
    await s.whenIdle();
    expect(fake.state.calls).toEqual(['t/chunk-0002-0002']);
    expect(chunksOf(s, 't').map((c) => c.status)).toEqual(['completed', 'completed', 'failed']);
    expect(fake.state.publishes).toBe(2);
    expect(taskOf(s, 't')).toMatchObject({ status: 'completed', error: null });
    expect(taskOf(s, 't').modules.characters).toMatchObject({
      summary: '已用 2/3 个成功区块完成汇总；1 个区块失败已跳过',
      completedChunkIds: ['chunk-0001-0001', 'chunk-0002-0002'],
      failedChunkId: 'chunk-0003-0003',
    });
  });

  it('continuing a failed task runs its failed chunks again and completes from all of them', async () => {
    const failing = ['chunk-0002-0002', 'chunk-0003-0003'];
    const fake = fakeAdapter('characters', { failing });
    const s = scheduler([fake.adapter]);
    const { task, chunks } = queued('t', ['characters'], 3);
    s.enqueue(task, chunks);
    await s.whenIdle();
    // One of three chunks succeeded: the module completes, saying what it skipped.
    expect(taskOf(s, 't').modules.characters.summary).toBe('已用 1/3 个成功区块完成汇总；2 个区块失败已跳过');
    // Forced, so the first task's cached chunk does not serve it.
    const failed = queued('f', ['characters'], 3, { forceRefresh: true });
    failing.push('chunk-0001-0001');
    s.enqueue(failed.task, failed.chunks);
    await s.whenIdle();
    expect(taskOf(s, 'f')).toMatchObject({ status: 'failed', currentSkill: 'characters' });
    failing.length = 0;
    fake.state.calls.length = 0;
    s.continueTask('f');
    await s.whenIdle();
    expect([...fake.state.calls].sort()).toEqual(['f/chunk-0001-0001', 'f/chunk-0002-0002', 'f/chunk-0003-0003']);
    expect(taskOf(s, 'f')).toMatchObject({ status: 'completed', error: null });
    expect(taskOf(s, 'f').modules.characters).toMatchObject({ status: 'completed', failedChunkId: null, completedChunkIds: ['chunk-0001-0001', 'chunk-0002-0002', 'chunk-0003-0003'] });
    expect(chunksOf(s, 'f').map((c) => c.attempts)).toEqual([2, 2, 2]);
  });

  it('two tasks of one book publishing at once keep both manifest entries', async () => {
    const chars = fakeAdapter('characters');
    const story = fakeAdapter('story');
    const s = scheduler([chars.adapter, story.adapter]);
    const a = queued('ta', ['characters'], 2);
    const b = queued('tb', ['story'], 2);
    s.enqueue(a.task, a.chunks);
    s.enqueue(b.task, b.chunks);
    await s.whenIdle();
    const manifest = JSON.parse(bridge.text(`${B}/analysis/manifest.json`)!);
    expect(Object.keys(manifest.modules).sort()).toEqual(['characters', 'story']);
  });

  it('a publish writing file after file reaches the open novel\'s catalogue as one pull and one merge', async () => {
    bridge.catalogueFacts = catalogueRowFacts;
    bridge.mkdirs(P);
    closeCatalogue();
    await ensureCatalogue(P);
    const fake = fakeAdapter('characters');
    const seen = { pullsBefore: -1, merges: 0, stop: () => undefined as void };
    const written: string[] = [];
    const publishOne = fake.adapter.publish;
    fake.adapter.publish = async (ctx) => {
      // What the chunks wrote is in before the publish's own writes are counted.
      await catalogueUpToDate(P);
      seen.pullsBefore = bridge.count('catalogue_changes');
      seen.stop = useCatalogueStore.subscribe((st, was) => void (st.data !== was.data && (seen.merges += 1)));
      for (let i = 1; i <= 24; i++) {
        const path = `${ctx.bookPath}/characters/角色${i}.md`;
        await writeFileAtomic(path, `# 角色${i}\n简介`);
        written.push(path);
      }
      return publishOne(ctx);
    };
    const s = scheduler([fake.adapter]);
    const { task, chunks } = queued('tp', ['characters'], 2);
    try {
      s.enqueue(task, chunks);
      await s.whenIdle();
      expect(taskOf(s, 'tp').status).toBe('completed');
      await expect.poll(() => catalogueFolder(useCatalogueStore.getState().data!, 'book-analysis/book-t1/characters').length).toBe(24);
      await tick();
      expect(bridge.count('catalogue_changes') - seen.pullsBefore).toBe(1);
      expect(seen.merges).toBe(1);
      // The files themselves land as before, in the order they were written.
      expect(bridge.commands('write_file_atomic').map((c) => c.args.path).filter((p) => written.includes(p as string))).toEqual(written);
    } finally {
      seen.stop();
      closeCatalogue();
    }
  });

  it('changes made in one turn reach the listeners as one snapshot of the latest state, before an awaiting caller goes on', async () => {
    const s = scheduler([fakeAdapter('characters').adapter]);
    const ids = ['t1', 't2', 't3'];
    s.initialize(ids.map((id) => queued(id, ['characters'], 2).task), []);
    const heard: string[][] = [];
    s.subscribe((snap) => heard.push(snap.tasks.map((t) => t.status)));
    heard.length = 0;
    for (const id of ids) s.cancelTask(id);
    expect(heard).toEqual([]);
    await Promise.resolve();
    expect(heard).toEqual([['cancelled', 'cancelled', 'cancelled']]);
  });

  it('records each request’s usage on its task, with the stage of the step', async () => {
    const fake = fakeAdapter('characters');
    const inner = fake.adapter.runChunk;
    fake.adapter.runChunk = async (ctx) => {
      ctx.onRequestTrace({ requestId: `r-${ctx.chunk.id}`, provider: 'openai', model: 'gpt-a', apiMode: 'chat_completions', startedAt: 1, finishedAt: 2, durationMs: 1, status: 'success', inputTokens: 10 });
      return inner(ctx);
    };
    const s = scheduler([fake.adapter]);
    const { task, chunks } = queued('t', ['characters'], 2);
    s.enqueue(task, chunks);
    await s.whenIdle();
    const t = taskOf(s, 't');
    expect(t.requestUsageTotals).toMatchObject({ requestCount: 2, inputTokens: 20 });
    expect(t.requestTraces!.map((r) => [r.surface, r.stage])).toEqual([
      ['book-analysis', 'characters:chunk'],
      ['book-analysis', 'characters:chunk'],
    ]);
    expect(JSON.parse(bridge.text(`${B}/analysis/tasks/t.json`)!).requestTraceIds.sort()).toEqual(['r-chunk-0001-0001', 'r-chunk-0002-0002']);
  });
});

describe('the result caches', () => {
  async function runOnce(id: string, model: LlmConfig = MODEL, more: Partial<AnalysisTask> = {}) {
    const fake = fakeAdapter('characters');
    const s = scheduler([fake.adapter], model);
    const { task, chunks } = queued(id, ['characters'], 3, more);
    s.enqueue(task, chunks);
    await s.whenIdle();
    return { fake, task: taskOf(s, id), chunks: chunksOf(s, id) };
  }

  it('a second task over the same range and model takes every chunk and the aggregate from the cache', async () => {
    const first = await runOnce('t1');
    expect(first.task.resultReuse).toEqual({ chunkChecks: 3, chunkHits: 0, aggregateChecks: 1, aggregateHits: 0 });
    const second = await runOnce('t2');
    expect(second.fake.state.calls).toEqual([]);
    expect(second.fake.state.aggregates).toBe(0);
    expect(second.task.resultReuse).toEqual({ chunkChecks: 3, chunkHits: 3, aggregateChecks: 1, aggregateHits: 1 });
    expect(second.task.status).toBe('completed');
  });

  it('a run served from the cache reads its chapters and records once and writes each chunk’s files once', async () => {
    const first = await runOnce('t1', MODEL, {});
    expect(first.task.status).toBe('completed');
    bridge.calls.length = 0;
    const second = await runOnce('t2');
    expect(second.task.resultReuse).toEqual({ chunkChecks: 3, chunkHits: 3, aggregateChecks: 1, aggregateHits: 1 });
    const paths = (c: { args: Record<string, unknown> }) => (Array.isArray(c.args.paths) ? (c.args.paths as string[]) : [String(c.args.path)]);
    const reads = [...bridge.commands('read_files'), ...bridge.commands('read_file'), ...bridge.commands('file_digests')];
    const readsOf = (part: string) => reads.filter((c) => paths(c).some((p) => p.includes(part)));
    // One pass over the chapters (their digests: the texts are not needed) and one over the chunk
    // cache; the aggregate has the outputs at hand.
    expect(readsOf('/chapters/')).toHaveLength(1);
    expect(readsOf('/chapters/')[0].command).toBe('file_digests');
    expect(paths(readsOf('/chapters/')[0])).toHaveLength(3);
    expect(readsOf('/result-cache/')).toHaveLength(1);
    expect(readsOf('.result.json')).toHaveLength(0);
    // Each file once, whether alone or in a batch; a chunk's record goes out in its result's call,
    // after it: a crash part-way leaves at worst a completed record without its result, which the
    // next load does again.
    const calls = bridge.calls.filter((c) => c.command === 'write_file_atomic' || c.command === 'write_files_atomic');
    const writes = calls.flatMap((c, at) => paths(c).map((p) => ({ p, at })));
    for (const c of second.chunks) {
      const record = writes.filter((w) => w.p === `${B}/analysis/chunks/t2/characters/${c.id}.json`);
      const result = writes.filter((w) => w.p === c.resultPath);
      expect(record).toHaveLength(1);
      expect(result).toHaveLength(1);
      expect(record[0].at).toBe(result[0].at);
      const inCall = paths(calls[record[0].at]);
      expect(inCall.indexOf(`${B}/analysis/chunks/t2/characters/${c.id}.json`)).toBeGreaterThan(inCall.indexOf(c.resultPath!));
      expect(JSON.parse(bridge.text(`${B}/analysis/chunks/t2/characters/${c.id}.json`)!)).toMatchObject({ status: 'completed', attempts: 1, resultPath: c.resultPath });
    }
    expect(JSON.parse(bridge.text(`${B}/analysis/tasks/t2.json`)!)).toMatchObject({ status: 'completed', resultReuse: { chunkHits: 3, aggregateHits: 1 } });
  });

  describe('a hit’s result file', () => {
    const later = now + 5_000;
    async function rerun(hold = false) {
      const fake = fakeAdapter('characters');
      const s = createAnalysisScheduler({ adapters: { characters: fake.adapter }, llmConfig: () => MODEL, now: () => later });
      const { task, chunks } = queued('t2', ['characters'], 3);
      bridge.calls.length = 0;
      if (hold) bridge.holdCommands.add('write_files_atomic');
      s.enqueue(task, chunks);
      return { s, fake, idle: s.whenIdle() };
    }
    const resultCalls = () => bridge.commands('write_files_atomic').filter((c) => (c.args.paths as string[]).some((p) => p.endsWith('.result.json')));
    // What the page would have written itself: the record's output re-labelled for this task.
    function expectRelabelled(text: string, chunkId: string) {
      const parsed = JSON.parse(text) as { result: { characters: Array<{ taskId: string; evidenceIds: string[] }> }; evidence: EvidenceSnippet[] };
      expect(text).toBe(JSON.stringify(parsed, null, 2));
      const id = `evidence-t2-characters-${chunkId}-1`;
      expect(parsed.evidence).toEqual([expect.objectContaining({ id, taskId: 't2', createdAt: later, updatedAt: later, enabled: true, userPinned: false })]);
      expect(parsed.result.characters).toEqual([expect.objectContaining({ taskId: 't2', evidenceIds: [id] })]);
      expect(text).not.toMatch(/"t1"|-t1-/);
    }

    it('is copied by the back end from its cache record, with only the new labels sent', async () => {
      await runOnce('t1');
      const { s, idle } = await rerun();
      await idle;
      expect(taskOf(s, 't2').resultReuse).toMatchObject({ chunkHits: 3, aggregateHits: 1 });
      const [call] = resultCalls();
      const copies = call.args.copies as Array<{ source: string; replace: Array<[string, string]> } | null>;
      (call.args.paths as string[]).forEach((path, i) => {
        if (!path.endsWith('.result.json')) return;
        expect(copies[i]?.source).toContain('/analysis/result-cache/');
        expect((call.args.contents as string[])[i]).toBe('');
        // The old task's labels and times go, the new ones come: a few short texts, not the output.
        expect(copies[i]!.replace).toEqual(expect.arrayContaining([['"t1"', '"t2"'], [`"createdAt": ${now}`, `"createdAt": ${later}`]]));
        expect(JSON.stringify(copies[i]).length).toBeLessThan(1_000);
      });
      for (const c of chunksOf(s, 't2')) expectRelabelled(bridge.text(c.resultPath!)!, c.id);
    });

    it('is written from the page’s own text when its record changed after it was read, or is of the older compact form', async () => {
      const first = await runOnce('t1');
      const records = first.chunks.map((c) => bridge.commands('write_file_atomic').find((w) => String(w.args.path).includes('/result-cache/') && String(w.args.contents).includes(c.id))!.args.path as string);
      expect(records).toHaveLength(3);
      // The first record in the older form (the output's compact text, hashed as such); the second
      // re-spaced after the look-ahead read it, so the digest of its range no longer holds.
      const old = JSON.parse(bridge.text(records[0])!);
      const compact = JSON.stringify(old.output);
      const digest = [...new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(compact)))].map((b) => b.toString(16).padStart(2, '0')).join('');
      bridge.put(records[0], JSON.stringify({ ...old, outputHash: digest }));
      const { s, idle } = await rerun(true);
      await until(() => resultCalls().length > 0, 'the result files on their way');
      bridge.put(records[1], bridge.text(records[1])!.replace('{\n', '{\n '));
      for (let i = 0; i < 50 && !taskOf(s, 't2')?.completedAt; i++) {
        bridge.release();
        await tick();
      }
      bridge.holdCommands.clear();
      bridge.release();
      await idle;
      expect(taskOf(s, 't2')).toMatchObject({ status: 'completed', resultReuse: { chunkHits: 3, aggregateHits: 1 } });
      const first3 = resultCalls()[0];
      const copies = first3.args.copies as Array<unknown | null>;
      const at = (chunkId: string) => (first3.args.paths as string[]).findIndex((p) => p.endsWith(`${chunkId}.result.json`));
      const [a, b, c] = chunksOf(s, 't2');
      expect(copies[at(a.id)]).toBeNull();
      expect(copies[at(b.id)]).not.toBeNull();
      expect(copies[at(c.id)]).not.toBeNull();
      // The copy that found its record changed was made again from the page's text.
      expect(resultCalls().filter((w) => (w.args.paths as string[]).some((p) => p.endsWith(`${b.id}.result.json`)))).toHaveLength(2);
      for (const chunk of [a, b, c]) expectRelabelled(bridge.text(chunk.resultPath!)!, chunk.id);
    });

    it('whose copy would give other bytes than the page’s own is sent as the page’s text, in one call with its record, before it', async () => {
      // A text equal to the old task's id outside any `taskId` field: re-labelling keeps it, the
      // copy's replacement of the quoted id would not.
      const fake = fakeAdapter('characters');
      const first = scheduler([{ ...fake.adapter, runChunk: async (ctx) => {
        const out = outputFor(ctx);
        (out.result.characters[0] as Record<string, unknown>).note = ctx.task.id;
        return out;
      } }]);
      const q = queued('t1', ['characters'], 3);
      first.enqueue(q.task, q.chunks);
      await first.whenIdle();
      const { s, fake: second, idle } = await rerun();
      await idle;
      expect(taskOf(s, 't2')).toMatchObject({ status: 'completed', resultReuse: { chunkHits: 3 } });
      expect(second.state.calls).toEqual([]);
      const calls = bridge.commands('write_files_atomic');
      for (const c of chunksOf(s, 't2')) {
        const text = bridge.text(c.resultPath!)!;
        const parsed = JSON.parse(text);
        expect(text).toBe(JSON.stringify(parsed, null, 2));
        expect(parsed.result.characters[0]).toMatchObject({ note: 't1', taskId: 't2', evidenceIds: [`evidence-t2-characters-${c.id}-1`] });
        // No copy went out, only the page's text, and the record after it in the same call: the
        // record never names a result written with other bytes.
        const carrying = (path: string) => calls.flatMap((w, at) => ((w.args.paths as string[]).includes(path) ? [at] : []));
        const results = carrying(c.resultPath!);
        expect(results).toHaveLength(1);
        const textCall = calls[results[0]];
        const place = (path: string) => (textCall.args.paths as string[]).indexOf(path);
        expect(((textCall.args.copies as unknown[] | undefined) ?? [])[place(c.resultPath!)] ?? null).toBeNull();
        expect(carrying(`${B}/analysis/chunks/t2/characters/${c.id}.json`)).toEqual(results);
        expect(place(`${B}/analysis/chunks/t2/characters/${c.id}.json`)).toBeGreaterThan(place(c.resultPath!));
      }
    });

    it('is on its way while the aggregate’s stage record is read, and no chunk says completed before it lands', async () => {
      await runOnce('t1');
      const { s, idle } = await rerun(true);
      await until(() => bridge.commands('read_file').some((c) => String(c.args.path).includes('/stage-cache/')) && resultCalls().length > 0, 'the stage read');
      expect(resultCalls()).toHaveLength(1);
      expect(chunksOf(s, 't2').every((c) => c.status !== 'completed')).toBe(true);
      bridge.holdCommands.clear();
      bridge.release();
      await idle;
      expect(taskOf(s, 't2')).toMatchObject({ status: 'completed', resultReuse: { chunkHits: 3, aggregateChecks: 1, aggregateHits: 1 } });
      // The stage was read once, for the aggregate that used it.
      expect(bridge.commands('read_file').filter((c) => String(c.args.path).includes('/stage-cache/'))).toHaveLength(1);
    });
  });

  it.each([
    ['completed', () => undefined],
    ['paused', (s: AnalysisScheduler) => s.pauseTask('t2')],
    ['cancelled', (s: AnalysisScheduler) => s.cancelTask('t2')],
  ])('a run that ends %s has its task file say so at once, not after the wait that merges quick saves', async (status, stop) => {
    const fake = fakeAdapter('characters', { hold: true });
    const s = scheduler([fake.adapter]);
    const { task, chunks } = queued('t2', ['characters'], 1);
    s.enqueue(task, chunks);
    await until(() => fake.state.gates.length === 1, 'the chunk in flight');
    stop(s);
    fake.state.gates.shift()!.open();
    await until(() => taskOf(s, 't2').status === status, status);
    // A few turns of the timer queue (the batched write leaves on the next one), far less than
    // the 40 ms that merge quick saves.
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
    expect(JSON.parse(bridge.text(`${B}/analysis/tasks/t2.json`)!)).toMatchObject({ status });
    await s.whenIdle();
  });

  it('a chunk that waited long for a slot looks itself up again: a chapter edited meanwhile misses', async () => {
    await runOnce('t1');
    const fake = fakeAdapter('characters', { hold: true });
    const s = createAnalysisScheduler({ adapters: { characters: fake.adapter }, llmConfig: () => MODEL, now: () => now, concurrency: 1 });
    // Another task holds the only slot while this one finds its three chunks ahead in the cache.
    const busy = queued('t0', ['characters'], 1, { forceRefresh: true });
    s.enqueue(busy.task, busy.chunks);
    await until(() => fake.state.gates.length === 1, 'the other task in flight');
    const { task, chunks } = queued('t2', ['characters'], 3);
    bridge.calls.length = 0;
    s.enqueue(task, chunks);
    await until(() => bridge.commands('read_files').some((c) => (c.args.paths as string[]).some((p) => p.includes('/result-cache/'))), 'the look-ahead');
    bridge.put(`${B}/chapters/ch-0001.md`, bookChapterFileText({ title: '第1章', content: '等待时改过的正文', order: 1 }));
    const real = performance.now.bind(performance);
    vi.spyOn(performance, 'now').mockImplementation(() => real() + 60_000);
    fake.state.gates.shift()!.open();
    await until(() => fake.state.gates.length === 1, 'the edited chunk asked again');
    fake.state.gates.shift()!.open();
    await s.whenIdle();
    expect(fake.state.calls).toEqual(['t0/chunk-0001-0001', 't2/chunk-0001-0001']);
    expect(taskOf(s, 't2').resultReuse).toMatchObject({ chunkChecks: 3, chunkHits: 2 });
    expect(taskOf(s, 't2').status).toBe('completed');
  });

  it('a chunk result from an earlier run is read back for the aggregate, and the module completes from both', async () => {
    const fake = fakeAdapter('characters');
    const s = scheduler([fake.adapter]);
    const { task, chunks } = queued('t1', ['characters'], 3, { forceRefresh: true });
    // The first chunk was completed by a run the program did not finish: its output is on disk only.
    const earlier = { ...chunks[0], status: 'completed' as const, resultPath: `${B}/analysis/chunks/t1/characters/${chunks[0].id}.result.json` };
    const output = outputFor({ task, skill: 'characters', chunk: chunks[0] } as never);
    bridge.put(earlier.resultPath, JSON.stringify(output));
    s.enqueue(task, [earlier, ...chunks.slice(1)]);
    await s.whenIdle();
    // The two chunks are asked side by side: which reaches the model first is not fixed.
    expect([...fake.state.calls].sort()).toEqual(['t1/chunk-0002-0002', 't1/chunk-0003-0003']);
    expect(taskOf(s, 't1').status).toBe('completed');
    expect(taskOf(s, 't1').modules.characters.completedChunkIds).toEqual(['chunk-0001-0001', 'chunk-0002-0002', 'chunk-0003-0003']);
    // Only the output this run does not hold is read back, and in one pass.
    const reads = [...bridge.commands('read_files').flatMap((c) => c.args.paths as string[]), ...bridge.commands('read_file').map((c) => String(c.args.path))];
    expect(reads.filter((p) => p.endsWith('.result.json'))).toEqual([earlier.resultPath]);
  });

  it.each([
    ['missing', null],
    ['not JSON', '{"result": {"characters": ['],
    ['without a result', '{"evidence": []}'],
  ])('an earlier chunk whose result file is %s fails the task instead of summing up without it', async (_name, text) => {
    const fake = fakeAdapter('characters');
    const s = scheduler([fake.adapter]);
    const { task, chunks } = queued('t1', ['characters'], 2, { forceRefresh: true });
    const earlier = { ...chunks[1], status: 'completed' as const, resultPath: `${B}/analysis/chunks/t1/characters/${chunks[1].id}.result.json` };
    if (text !== null) bridge.put(earlier.resultPath, text);
    s.enqueue(task, [chunks[0], earlier]);
    await s.whenIdle();
    expect(taskOf(s, 't1')).toMatchObject({ status: 'failed', error: '第 2～2 章结果缺失，无法汇总' });
    expect(taskOf(s, 't1').modules.characters.status).toBe('failed');
    expect(fake.state.aggregates).toBe(0);
  });

  it('evidence taken from the cache is named for the new task, and so are the references to it', async () => {
    await runOnce('t1');
    const second = await runOnce('t2');
    const out = JSON.parse(bridge.text(second.chunks[0].resultPath!)!);
    expect(out.evidence[0]).toMatchObject({ id: 'evidence-t2-characters-chunk-0001-0001-1', taskId: 't2', enabled: true, userPinned: false });
    expect(out.result.characters[0]).toMatchObject({ taskId: 't2', evidenceIds: ['evidence-t2-characters-chunk-0001-0001-1'] });
  });

  it.each([
    ['another model', 3, () => runOnce('t2', { ...MODEL, model: 'gpt-b' })],
    ['another endpoint setting', 3, () => runOnce('t2', { ...MODEL, provider: 'custom', customEndpoint: 'https://llm.example/v1' })],
    ['an edited chapter', 1, () => {
      bridge.put(`${B}/chapters/ch-0002.md`, bookChapterFileText({ title: '第2章', content: '改过的正文', order: 2 }));
      return runOnce('t2');
    }],
    ['a new active memory rule', 3, () => {
      const memory = addManualRule({ ...defaultUserMemory(), enabled: true, autoRead: true }, { rule: '不要使用网络流行语', category: 'constraint' } as never);
      saveUserMemory(memory, { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v) });
      expect(storage.has(USER_MEMORY_KEY)).toBe(true);
      return runOnce('t2');
    }],
    ['a forced refresh', 3, () => runOnce('t2', MODEL, { forceRefresh: true })],
  ])('%s misses (%d of 3 chunks asked again)', async (_name, misses, second) => {
    await runOnce('t1');
    const run = await second();
    expect(run.fake.state.calls).toHaveLength(misses);
    expect(run.task.resultReuse?.chunkHits ?? 0).toBe(3 - misses);
    expect(run.fake.state.aggregates).toBe(1);
  });

  it.each([
    ['unchanged chapters', null, 0],
    ['an edited chapter', 2, 1],
  ] as const)('a run again over the same chunks reads the records it found last while its chapters are digested; with %s each chunk keeps only the record of its own key', async (_name, edited, misses) => {
    const fake = fakeAdapter('characters');
    const s = scheduler([fake.adapter]);
    const first = queued('t1', ['characters'], 3);
    s.enqueue(first.task, first.chunks);
    await s.whenIdle();
    expect(taskOf(s, 't1').status).toBe('completed');
    const firstRecords = [...bridge.files.keys()].filter((p) => p.includes('/result-cache/')).sort();
    expect(firstRecords).toHaveLength(3);
    if (edited) bridge.put(`${B}/chapters/ch-${String(edited).padStart(4, '0')}.md`, bookChapterFileText({ title: `第${edited}章`, content: '改过的正文', order: edited }));
    bridge.calls.length = 0;
    fake.state.calls.length = 0;
    bridge.holdCommands.add('file_digests');
    const second = queued('t2', ['characters'], 3);
    s.enqueue(second.task, second.chunks);
    await until(() => bridge.count('file_digests') === 1, 'the chapters digested');
    await until(() => bridge.commands('read_files').some((c) => (c.args.paths as string[]).some((p) => p.includes('/result-cache/'))), 'the records read');
    // Every record the first run found is asked for before the digests answer.
    const early = bridge.commands('read_files').find((c) => (c.args.paths as string[]).some((p) => p.includes('/result-cache/')))!;
    expect([...(early.args.paths as string[])].sort()).toEqual(firstRecords);
    bridge.holdCommands.delete('file_digests');
    bridge.release();
    await s.whenIdle();
    const t2 = taskOf(s, 't2');
    expect(t2.status).toBe('completed');
    expect(fake.state.calls).toEqual(edited ? [`t2/chunk-000${edited}-000${edited}`] : []);
    expect(t2.resultReuse).toMatchObject({ chunkChecks: 3, chunkHits: 3 - misses });
    // The edited chunk's own key is looked up after the digests: no record holds it yet.
    const recordReads = bridge.commands('read_files').filter((c) => (c.args.paths as string[]).some((p) => p.includes('/result-cache/')));
    expect(recordReads).toHaveLength(edited ? 2 : 1);
    if (edited) expect(firstRecords).not.toContain((recordReads[1].args.paths as string[])[0]);
    // The edited chapter's result is its own analysis, not the record found for the old text.
    const out = JSON.parse(bridge.text(chunksOf(s, 't2').find((c) => c.startOrder === (edited ?? 1))!.resultPath!)!);
    expect(out.evidence.every((e: { taskId: string }) => e.taskId === 't2')).toBe(true);
  });

  it.each([
    ['left as they were', 0, 0, null],
    ['one rewritten in the older compact form, still a record of its key', 1, 0, 'compact'],
    ['one whose output was changed, so its digest no longer holds', 1, 1, 'changed'],
    ['one removed', 0, 1, 'removed'],
  ] as const)('a third run over the same chunks takes the records the second one read and checked as checked while their bytes are the same; with the records %s, %d record is read again and %d chunk asked again', async (_name, reads, misses, change) => {
    const fake = fakeAdapter('characters');
    const s = scheduler([fake.adapter]);
    for (const id of ['t1', 't2']) {
      const { task, chunks } = queued(id, ['characters'], 3);
      s.enqueue(task, chunks);
      await s.whenIdle();
      expect(taskOf(s, id).status).toBe('completed');
    }
    const records = [...bridge.files.keys()].filter((p) => p.includes('/result-cache/')).sort();
    expect(records).toHaveLength(3);
    const target = records[1];
    if (change === 'compact') {
      const old = JSON.parse(bridge.text(target)!);
      const compact = JSON.stringify(old.output);
      const digest = [...new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(compact)))].map((b) => b.toString(16).padStart(2, '0')).join('');
      bridge.put(target, JSON.stringify({ ...old, outputHash: digest }));
    }
    if (change === 'changed') bridge.put(target, bridge.text(target)!.replace('张三', '李四'));
    if (change === 'removed') bridge.files.delete(target);
    bridge.calls.length = 0;
    fake.state.calls.length = 0;
    const third = queued('t3', ['characters'], 3);
    s.enqueue(third.task, third.chunks);
    await s.whenIdle();
    const t3 = taskOf(s, 't3');
    expect(t3.status).toBe('completed');
    expect(fake.state.calls).toHaveLength(misses);
    expect(t3.resultReuse).toMatchObject({ chunkChecks: 3, chunkHits: 3 - misses });
    // The records are digested in the chapters' call; only one whose bytes changed is read.
    const digested = bridge.commands('file_digests').flatMap((c) => c.args.paths as string[]);
    expect(records.every((r) => digested.includes(r))).toBe(true);
    const read = bridge.commands('read_files').flatMap((c) => c.args.paths as string[]).filter((p) => p.includes('/result-cache/'));
    expect(read).toEqual(reads ? [target] : []);
    // Every result is this task's own: relabelled from a record, or analysed afresh.
    for (const c of chunksOf(s, 't3')) {
      const out = JSON.parse(bridge.text(c.resultPath!)!);
      expect(out.evidence.map((e: { id: string; taskId: string }) => [e.id, e.taskId])).toEqual([[`evidence-t3-characters-${c.id}-1`, 't3']]);
      expect(out.result.characters[0]).toMatchObject({ name: '张三', taskId: 't3', evidenceIds: [`evidence-t3-characters-${c.id}-1`] });
    }
  });

  it('a cached output whose hash does not match is not used', async () => {
    const first = await runOnce('t1');
    const files = [...bridge.files.keys()].filter((p) => p.includes('/result-cache/'));
    expect(files).toHaveLength(3);
    for (const f of files) {
      const record = JSON.parse(bridge.text(f)!);
      record.output.result.characters[0].name = '李四';
      bridge.put(f, JSON.stringify(record));
    }
    void first;
    const second = await runOnce('t2');
    expect(second.fake.state.calls).toHaveLength(3);
    expect(second.task.resultReuse).toMatchObject({ chunkHits: 0 });
  });

  it('cache files and keys never carry the API key', async () => {
    await runOnce('t1', { ...MODEL, provider: 'custom', customEndpoint: 'https://user:pw@llm.example/v1?api_key=sk-very-secret&region=cn' });
    const cacheText = [...bridge.files.keys()].filter((p) => p.includes('cache/')).map((p) => bridge.text(p)).join('\n');
    expect(cacheText).not.toMatch(/sk-very-secret|user:pw/);
    const taskText = bridge.text(`${B}/analysis/tasks/t1.json`)!;
    expect(taskText).not.toContain('sk-very-secret');
  });

  it.each([
    ['a book path with ".."', `${P}/book-analysis/../book-analysis/book-t1`, P],
    ['a book path with "."', `${P}/book-analysis/./book-t1`, P],
    ['a book outside the project', '/别处/book-t1', P],
    ['a relative book path', 'book-analysis/book-t1', P],
  ])('%s gives no key', async (_name, bookPath, projectPath) => {
    const { task, chunks } = queued('t', ['characters'], 1);
    const chunkCache = createChunkResultCache();
    expect(await chunkCache.createKey({ task: { ...task, bookPath }, skill: 'characters', chunk: chunks[0], bookPath, projectPath, llmConfig: MODEL })).toBeNull();
    expect(await createStageCache().createKey({ bookPath, projectPath, stage: 'x', llmConfig: MODEL, materials: {} })).toBeNull();
  });

  it('the key of a well-placed book is a SHA-256 and finds nothing before a write', async () => {
    const { task, chunks } = queued('t', ['characters'], 1);
    const ctx = { task, skill: 'characters' as const, chunk: chunks[0], bookPath: B, projectPath: P, llmConfig: MODEL };
    const cache = createChunkResultCache();
    const key = await cache.createKey(ctx);
    expect(key).toMatch(/^[0-9a-f]{64}$/);
    expect(await cache.read(ctx, key!)).toBeNull();
    expect(bridge.exists(resultCachePath(B, key!))).toBe(false);
  });

  it('a stage key over long materials is the digest of exactly those materials, however often it is made', async () => {
    const stage = createStageCache();
    // Longer than a key text hashed in place: these keys take the remembered-digest path.
    const long = (last: string) => ({ chunks: Array.from({ length: 400 }, (_, i) => ({ i, text: '张三在灯下说话。'.repeat(20) })), last });
    const keyOf = (materials: unknown) => stage.createKey({ bookPath: B, projectPath: P, stage: 'aggregate-characters', llmConfig: MODEL, materials });
    const a = await keyOf(long('甲'));
    const b = await keyOf(long('乙'));
    expect(a).toMatch(/^[0-9a-f]{64}$/);
    expect(b).not.toBe(a);
    expect(await keyOf(long('甲'))).toBe(a);
    expect(await keyOf(long('乙'))).toBe(b);
    // Made afresh once the remembered ones have moved on, the key is the same: what is remembered
    // is only ever the digest itself.
    for (const other of ['丙', '丁', '戊', '己', '庚']) await keyOf(long(other));
    expect(await keyOf(long('甲'))).toBe(a);
    expect(await keyOf(long('甲'))).not.toBe(await stage.createKey({ bookPath: B, projectPath: P, stage: 'aggregate-characters', llmConfig: { ...MODEL, model: 'gpt-b' }, materials: long('甲') }));
    // One materials object keyed again under another model: its text is made once, the key anew.
    const same = long('辛');
    const first = await keyOf(same);
    expect(await stage.createKey({ bookPath: B, projectPath: P, stage: 'aggregate-characters', llmConfig: { ...MODEL, model: 'gpt-b' }, materials: same })).not.toBe(first);
    expect(await keyOf(same)).toBe(first);
    // Made again from the same text under another stage, the key is that stage's own.
    const other = await stage.createKey({ bookPath: B, projectPath: P, stage: 'aggregate-story', llmConfig: MODEL, materials: same });
    expect(other).not.toBe(first);
    expect(await createStageCache().createKey({ bookPath: B, projectPath: P, stage: 'aggregate-story', llmConfig: MODEL, materials: long('辛') })).toBe(other);
  });

  it('a stage key is the digest of its whole material’s JSON text, so records stored before still hit', async () => {
    const { modelIdentity } = await import('./analysis-cache');
    const { sha256Hex } = await import('../llm');
    for (const materials of [{ sourceKeys: ['a'], chunks: [{ 名: '张三' }] }, undefined, [1, 2]]) {
      const key = await createStageCache().createKey({ bookPath: B, projectPath: P, stage: 'aggregate-story', llmConfig: MODEL, materials });
      const text = JSON.stringify({ version: 'book-analysis-chunks-v2', stage: 'aggregate-story', bookPath: B, identity: { model: modelIdentity(MODEL), userMemory: [] }, materials });
      expect(key).toBe(await sha256Hex(text));
    }
  });
});

describe('the model identity in cache keys', () => {
  it.each([
    ['https://user:pw@llm.example/v1/chat?api_key=k1&b=2&a=1#frag', 'https://llm.example/v1/chat?a=1&b=2'],
    ['https://llm.example/v1?Token=t&ACCESS_TOKEN=x&Authorization=y&secret=s&password=p&apikey=z&key=q&region=cn', 'https://llm.example/v1?region=cn'],
    ['not a url', null],
  ])('%s is compared as %s', async (url, expected) => {
    const { strippedEndpoint } = await import('./analysis-cache');
    expect(strippedEndpoint(url)).toBe(expected);
  });

  it('names the request, never the key; agents have no endpoint or request body', async () => {
    const { modelIdentity } = await import('./analysis-cache');
    const custom = modelIdentity({ provider: 'custom', apiKey: 'sk-very-secret', model: 'm', customEndpoint: 'https://llm.example/v1' });
    expect(JSON.stringify(custom)).not.toContain('sk-very-secret');
    expect(JSON.stringify(modelIdentity({ provider: 'custom', apiKey: 'a', model: 'm', customEndpoint: 'https://llm.example/v1?api_key=sk-very-secret' }))).not.toContain('sk-very-secret');
    expect(custom).toMatchObject({ provider: 'custom', apiMode: 'chat_completions', endpoint: 'https://llm.example/v1/chat/completions' });
    expect(custom.parameters).toMatchObject({ model: 'm' });
    expect(modelIdentity({ provider: 'claude-code', apiKey: '', model: 'sonnet', localCliIsolation: true })).toMatchObject({ endpoint: null, parameters: null, apiMode: null, localCliIsolation: true });
    expect(modelIdentity({ provider: 'openai', apiKey: 'a', model: 'm', reasoning: { mode: 'custom', budgetTokens: 900 } }).reasoning).toEqual({ mode: 'custom', budgetTokens: 900 });
    expect(modelIdentity({ provider: 'openai', apiKey: 'a', model: 'm', reasoning: { mode: 'high', budgetTokens: 900 } }).reasoning).toEqual({ mode: 'high' });
  });
});
