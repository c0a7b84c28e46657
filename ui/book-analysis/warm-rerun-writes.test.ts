// A run served wholly from the caches writes its files in a few batched calls, ordered so that a
// call failing part-way never leaves a manifest ahead of the files it names: the chunk results
// with each chunk's record after its result (a record whose result is missing is done again on
// the next load), the published characters and evidence, then the manifest with the context index
// after it, and last the task record that says the run is over.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { installAnalysisBook } from './test-support/analysis-book';
import type { EvidenceSnippet } from '../project/book-analysis/evidence';
import type { LlmConfig } from '../llm';
import type { AdapterContext, AnalysisAdapter } from './analysis-adapter';
import { manifestPath, taskFilePath, type AnalysisChunk, type AnalysisTask } from './analysis-records';
import { createCharactersAdapter } from './characters-adapter';
import { createAnalysisScheduler } from './scheduler';
import { loadAnalysisState } from './analysis-state';
import { sha256HexSync } from '../llm/sha256';
import { CACHE_ALGORITHM_VERSION } from './analysis-cache';

// Every text the cache hashes on the page, to count how often a chunk's key is made.
vi.mock('../llm/sha256', async (load) => {
  const real = await load<typeof import('../llm/sha256')>();
  return { ...real, sha256HexSync: vi.fn(real.sha256HexSync) };
});

const P = '/书/长夜';
const B = `${P}/book-analysis/book-t1`;
const MODEL: LlmConfig = { provider: 'openai', apiKey: 'sk-test', model: 'gpt-a' };
const now = 1_700_000_000_000;
const CHUNKS = 4;
const TARGETS = [{ id: 'aaaaaaaaaaaa', name: '张三', aliases: [], appearances: 3, chapterIndices: [0], importanceScore: 80, category: '主角' as const, sourceBook: '长夜' }];
let bridge: FakeBridge;
const storage = new Map<string, string>();

beforeEach(() => {
  bridge = installAnalysisBook(B, CHUNKS, storage);
});

function queued(id: string): { task: AnalysisTask; chunks: AnalysisChunk[] } {
  const chunks: AnalysisChunk[] = [];
  for (let order = 1; order <= CHUNKS; order++) {
    const n = String(order).padStart(4, '0');
    chunks.push({ version: 1, id: `chunk-${n}-${n}`, taskId: id, skill: 'characters', chapterIds: [`ch-${n}`], startOrder: order, endOrder: order, wordCount: 10, status: 'pending', attempts: 0, resultPath: null, error: null, startedAt: null, completedAt: null, updatedAt: now });
  }
  const mod = (skill: 'characters' | 'story' | 'style', on: boolean) => ({ skill, status: on ? ('pending' as const) : ('skipped' as const), range: { startOrder: 1, endOrder: CHUNKS }, chunkIds: on ? chunks.map((c) => c.id) : [], completedChunkIds: [], failedChunkId: null, resultPath: null, analysisVersion: 1, updatedAt: now });
  const task: AnalysisTask = {
    version: 1, id, batchId: null, projectPath: P, bookPath: B, bookId: 'book-t1', selectedSkills: ['characters'], forceRefresh: false,
    range: { startOrder: 1, endOrder: CHUNKS }, status: 'queued', currentSkill: null, modules: { characters: mod('characters', true), story: mod('story', false), style: mod('style', false) },
    error: null, createdAt: now, updatedAt: now, startedAt: null, completedAt: null, targetCharacters: TARGETS,
  };
  return { task, chunks };
}

/** The characters skill as the program has it, but for the model's answer to a chunk. */
function adapter(): { adapter: AnalysisAdapter; asked: string[] } {
  const asked: string[] = [];
  const real = createCharactersAdapter({ verifyInBackground: () => undefined });
  return {
    asked,
    adapter: {
      ...real,
      async runChunk(ctx: AdapterContext & { chunk: AnalysisChunk }) {
        asked.push(ctx.chunk.id);
        const e: EvidenceSnippet = {
          version: 1, id: `evidence-${ctx.task.id}-characters-${ctx.chunk.id}-1`, bookId: 'book-t1', skill: 'characters', taskId: ctx.task.id, chapterId: ctx.chunk.chapterIds[0],
          chapterOrder: ctx.chunk.startOrder, text: `第${ctx.chunk.startOrder}章：张三说话。`, tags: ['张三'], reason: '张三的语言', purpose: '对话参考', enabled: true, userPinned: false, createdAt: now, updatedAt: now,
        };
        const character = { name: '张三', aliases: [], importance: 80, category: 'protagonist', description: `第${ctx.chunk.startOrder}章的张三`, representativeQuotes: [{ chapterId: ctx.chunk.chapterIds[0], text: '张三说话。' }] };
        return { result: { characters: [character] }, evidence: [e] };
      },
    },
  };
}

async function run(id: string, targets = TARGETS) {
  const a = adapter();
  const s = createAnalysisScheduler({ adapters: { characters: a.adapter }, llmConfig: () => MODEL, now: () => now });
  const { task, chunks } = queued(id);
  task.targetCharacters = targets;
  s.enqueue(task, chunks);
  await s.whenIdle();
  return { asked: a.asked, scheduler: s, task: s.getSnapshot().tasks.find((t) => t.id === id)! };
}

const pathsOf = (c: { args: Record<string, unknown> }) => (Array.isArray(c.args.paths) ? (c.args.paths as string[]) : [String(c.args.path)]);
const writeCalls = () => bridge.calls.filter((c) => c.command === 'write_files_atomic' || c.command === 'write_file_atomic' || c.command === 'write_file');

/** Which write call (by its place among the run's write calls) carried each path. */
function callOf(): Map<string, number[]> {
  const at = new Map<string, number[]>();
  writeCalls().forEach((c, k) => pathsOf(c).forEach((p) => at.set(p, [...(at.get(p) ?? []), k])));
  return at;
}

describe('a warm re-run’s writes', () => {
  it('make each chunk’s cache key once: its text is hashed on the first run only, and the re-run hashes none', async () => {
    const hashed = vi.mocked(sha256HexSync);
    const chunkKeyTexts = () => hashed.mock.calls.map(([text]) => text).filter((t) => t.includes(CACHE_ALGORITHM_VERSION) && t.includes('"chapters"'));
    // Characters of this test alone, so no earlier run of the file made these keys.
    const targets = [{ ...TARGETS[0], id: 'bbbbbbbbbbbb', importanceScore: 70 }];
    hashed.mockClear();
    const cold = await run('k1', targets);
    expect(cold.task.status).toBe('completed');
    const first = chunkKeyTexts();
    expect(first).toHaveLength(CHUNKS);
    expect(new Set(first).size).toBe(CHUNKS);
    hashed.mockClear();
    const warm = await run('k2', targets);
    expect(warm.task.resultReuse).toMatchObject({ chunkHits: CHUNKS, aggregateHits: 1 });
    expect(chunkKeyTexts()).toEqual([]);
  });

  it('go out in four calls, each file once but the task’s, a chunk’s result and record in one, each call after the files it depends on', async () => {
    const cold = await run('t1');
    expect(cold.task.status).toBe('completed');
    bridge.calls.length = 0;
    const warm = await run('t2');
    expect(warm.asked).toEqual([]);
    expect(warm.task.resultReuse).toMatchObject({ chunkHits: CHUNKS, aggregateHits: 1 });
    const calls = writeCalls();
    // Each chunk's result and record leave in one call; the published files, as the publish's
    // reads answer; the manifest and the index made of it together.
    expect(calls.every((c) => c.command === 'write_files_atomic')).toBe(true);
    expect(calls).toHaveLength(4);
    const at = callOf();
    // The task's record goes out twice: saying running in the chunks' call, completed in the last.
    for (const [path, calls] of at) expect(calls, path).toHaveLength(path === taskFilePath(B, 't2') ? 2 : 1);
    const one = (path: string) => at.get(path)!.at(-1)!;
    const chunkIds = warm.task.modules.characters.chunkIds;
    const resultCalls = chunkIds.map((id) => one(`${B}/analysis/chunks/t2/characters/${id}.result.json`));
    const recordCalls = chunkIds.map((id) => one(`${B}/analysis/chunks/t2/characters/${id}.json`));
    const characters = [...at.keys()].filter((p) => p.startsWith(`${B}/characters/`));
    expect(characters).toHaveLength(1);
    const published = Math.max(one(characters[0]), one(`${B}/analysis/evidence.json`));
    // A record follows its result, in its call; the manifest follows the files it names; the index is made of
    // the manifest; the task's record, which says the run is over, is the last write of all.
    expect(recordCalls).toEqual(resultCalls);
    expect(at.get(taskFilePath(B, 't2'))![0]).toBe(recordCalls[0]);
    const chunkCall = pathsOf(calls[recordCalls[0]]);
    expect(chunkCall.indexOf(taskFilePath(B, 't2'))).toBeLessThan(chunkCall.indexOf(`${B}/analysis/chunks/t2/characters/${chunkIds[0]}.json`));
    recordCalls.forEach((k, i) => {
      const inCall = pathsOf(calls[k]);
      expect(inCall.indexOf(`${B}/analysis/chunks/t2/characters/${chunkIds[i]}.json`)).toBeGreaterThan(inCall.indexOf(`${B}/analysis/chunks/t2/characters/${chunkIds[i]}.result.json`));
    });
    expect(one(manifestPath(B))).toBeGreaterThan(published);
    const indexPath = `${P}/.kavi/book-analysis-context.json`;
    expect(one(indexPath)).toBe(one(manifestPath(B)));
    const together = pathsOf(calls[one(indexPath)]);
    expect(together.indexOf(indexPath)).toBeGreaterThan(together.indexOf(manifestPath(B)));
    expect(one(taskFilePath(B, 't2'))).toBe(calls.length - 1);
    expect(JSON.parse(bridge.text(taskFilePath(B, 't2'))!)).toMatchObject({ status: 'completed' });
    expect(JSON.parse(bridge.text(manifestPath(B))!).modules.characters).toMatchObject({ status: 'completed', chunkIds });
  });

  it('make no call beyond those the run needs: by command, and the book’s metadata read only by the cache look-up and the publish’s check', async () => {
    await run('t1');
    bridge.calls.length = 0;
    await run('t2');
    const counted: Record<string, number> = {};
    for (const c of bridge.calls) counted[c.command] = (counted[c.command] ?? 0) + 1;
    // The chapters digested; the cache records read together; the aggregate's stage record, the
    // metadata (twice, see below), the evidence and the manifest read; the books listed for the
    // index and its folder for the index file's time; the four write calls.
    expect(counted).toEqual({ file_digests: 1, read_files: 1, read_file: 5, list_directory: 2, write_files_atomic: 4 });
    const metadataReads = bridge.calls.filter((c) => pathsOf(c).includes(`${B}/metadata.json`)).map((c) => c.command);
    // The publish checks the book is still there just before it writes (a cold run's chunks take
    // minutes); the index takes that very read instead of a third.
    expect(metadataReads).toEqual(['read_file', 'read_file']);
    expect(bridge.calls.filter((c) => c.command === 'read_files').flatMap(pathsOf).every((p) => p.startsWith(`${B}/analysis/result-cache/`))).toBe(true);
  });

  it('a manifest that fails to land while the index beside it did: the index is made again from the files as they are', async () => {
    await run('t1');
    const indexPath = `${P}/.kavi/book-analysis-context.json`;
    const last = JSON.parse(bridge.text(manifestPath(B))!);
    last.modules.characters.summary = '上一次发布的角色';
    bridge.put(manifestPath(B), JSON.stringify(last));
    const before = bridge.text(manifestPath(B));
    bridge.failWhen('write_file_atomic', (args) => (args.path === manifestPath(B) ? '清单写入失败' : null));
    const warm = await run('t2');
    expect(warm.task.status).toBe('failed');
    expect(bridge.text(manifestPath(B))).toBe(before);
    const summaries = () => (JSON.parse(bridge.text(indexPath) ?? '{"books":[]}') as { books: Array<{ modules: Array<{ summary: string }> }> }).books.flatMap((b) => b.modules.map((m) => m.summary));
    for (let i = 0; i < 50 && !summaries().includes('上一次发布的角色'); i++) await new Promise((r) => setTimeout(r, 1));
    expect(summaries()).toEqual(['上一次发布的角色']);
  });

  it('a failed call of the published files leaves the last manifest as it was, and the run continued completes without the model', async () => {
    await run('t1');
    const before = bridge.text(manifestPath(B));
    const index = bridge.text(`${P}/.kavi/book-analysis-context.json`);
    expect(before).toBeTruthy();
    bridge.calls.length = 0;
    // The call after the chunk results: the one that carries the published character file.
    let writes = 0;
    bridge.failWhen('write_files_atomic', (args) => (++writes >= 2 && (args.paths as string[]).some((p) => p.startsWith(`${B}/characters/`)) ? '磁盘空间不足' : null));
    const warm = await run('t2');
    bridge.clearFailures();
    // The chunk results landed; the published files did not, so neither did anything that names them.
    expect(warm.task.status).toBe('failed');
    expect(warm.task.error).toContain('磁盘空间不足');
    expect(bridge.text(manifestPath(B))).toBe(before);
    expect(bridge.text(`${P}/.kavi/book-analysis-context.json`)).toBe(index);
    expect(JSON.parse(bridge.text(taskFilePath(B, 't2'))!)).toMatchObject({ status: 'failed' });
    for (const id of warm.task.modules.characters.chunkIds) expect(bridge.exists(`${B}/analysis/chunks/t2/characters/${id}.result.json`)).toBe(true);

    warm.scheduler.continueTask('t2');
    await warm.scheduler.whenIdle();
    const done = warm.scheduler.getSnapshot().tasks.find((t) => t.id === 't2')!;
    expect(done.status).toBe('completed');
    expect(warm.asked).toEqual([]);
    const manifest = JSON.parse(bridge.text(manifestPath(B))!);
    expect(manifest.modules.characters).toMatchObject({ status: 'completed', chunkIds: done.modules.characters.chunkIds });
    expect(bridge.text(manifestPath(B))).not.toBe(before);
    expect(JSON.parse(bridge.text(taskFilePath(B, 't2'))!)).toMatchObject({ status: 'completed' });
  });

  it.each([
    ['after the call of the chunks’ results and records', false],
    ['part-way through that call, its records landed and their results not', true],
  ])('a program that dies %s: the next load resumes and the run completes without the model', async (_, resultsLost) => {
    await run('t1');
    const { task, chunks } = queued('t3');
    bridge.put(taskFilePath(B, 't3'), JSON.stringify(task));
    // Nothing after the run's first call reaches the disk (a batched call's entries answer to the
    // single write's failures too).
    let writes = 0;
    bridge.failWhen('write_files_atomic', () => (++writes > 1 ? '程序已退出' : null));
    bridge.failWhen('write_file_atomic', () => (writes > 1 ? '程序已退出' : null));
    const dying = adapter();
    const s = createAnalysisScheduler({ adapters: { characters: dying.adapter }, llmConfig: () => MODEL, now: () => now });
    s.enqueue(task, chunks);
    await s.whenIdle();
    await s.dispose();
    bridge.clearFailures();
    const recordOf = (id: string) => `${B}/analysis/chunks/t3/characters/${id}.json`;
    const resultOf = (id: string) => `${B}/analysis/chunks/t3/characters/${id}.result.json`;
    expect(chunks.every((c) => bridge.exists(recordOf(c.id)) && bridge.exists(resultOf(c.id)))).toBe(true);
    if (resultsLost) for (const c of chunks) bridge.files.delete(resultOf(c.id));

    const loaded = await loadAnalysisState(P);
    // The run's start landed with its chunks' records: the task comes back paused, to continue,
    // not queued with nothing to start it again.
    expect(loaded.tasks.find((t) => t.id === 't3')).toMatchObject({ status: 'paused' });
    // A record that says completed stands only beside its result; without it the chunk is to do.
    expect(loaded.chunks.filter((c) => c.taskId === 't3').map((c) => c.status)).toEqual(chunks.map(() => (resultsLost ? 'pending' : 'completed')));
    const again = adapter();
    const next = createAnalysisScheduler({ adapters: { characters: again.adapter }, llmConfig: () => MODEL, now: () => now });
    next.initialize(loaded.tasks, loaded.chunks);
    next.continueTask('t3');
    await next.whenIdle();
    const done = next.getSnapshot().tasks.find((t) => t.id === 't3')!;
    expect(done.status).toBe('completed');
    expect([...dying.asked, ...again.asked]).toEqual([]);
    for (const c of chunks) expect(JSON.parse(bridge.text(recordOf(c.id))!)).toMatchObject({ status: 'completed', resultPath: resultOf(c.id) });
    expect(JSON.parse(bridge.text(manifestPath(B))!).modules.characters).toMatchObject({ status: 'completed', chunkIds: chunks.map((c) => c.id) });
    expect(JSON.parse(bridge.text(taskFilePath(B, 't3'))!)).toMatchObject({ status: 'completed' });
  });

  it('a chunk put back to pending moments before its hit is found: the pending record, still waiting, never lands after the completed one', async () => {
    await run('t1');
    const { task, chunks } = queued('t4');
    const failed = { ...task, status: 'failed' as const, error: '网络中断' };
    const list = chunks.map((c, i) => (i === 0 ? { ...c, status: 'failed' as const, attempts: 1, error: '网络中断' } : c));
    const a = adapter();
    const s = createAnalysisScheduler({ adapters: { characters: a.adapter }, llmConfig: () => MODEL, now: () => now });
    s.initialize([failed], list);
    // The retry puts the chunk back to pending with a save that waits to merge quick changes.
    s.continueTask('t4');
    await s.whenIdle();
    expect(a.asked).toEqual([]);
    expect(s.getSnapshot().tasks[0].status).toBe('completed');
    for (const c of chunks) expect(JSON.parse(bridge.text(`${B}/analysis/chunks/t4/characters/${c.id}.json`)!)).toMatchObject({ status: 'completed' });
    expect(JSON.parse(bridge.text(`${B}/analysis/chunks/t4/characters/${chunks[0].id}.json`)!)).toMatchObject({ attempts: 2, error: null });
  });
});
