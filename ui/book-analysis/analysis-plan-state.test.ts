import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import {
  chunkFilePath,
  chunkResultPath,
  removeAnalysisChunks,
  saveAnalysisChunk,
  saveAnalysisTask,
  taskFilePath,
  updateManifestModule,
  type AnalysisChunk,
  type AnalysisModule,
  type AnalysisTask,
} from './analysis-records';
import { INTERRUPTED_BY_CLOSE, loadAnalysisState } from './analysis-state';
import { chunkCharLimitForContext, planAnalysisChunks, validateAnalysisRange } from './chunk-plan';

const P = '/书/长夜';
const B = `${P}/book-analysis/book-t1`;
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  bridge.mkdirs(P);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

const chapters = (...words: number[]) => words.map((w, i) => ({ id: `ch-${String(i + 1).padStart(4, '0')}`, order: i + 1, wordCount: w }));

describe('the range check', () => {
  const ten = chapters(...Array(150).fill(100));
  it.each([
    [{ startOrder: 5, endOrder: 120 }, '单次最多分析 100 章，请分批处理'],
    [{ startOrder: 3, endOrder: 2 }, '结束章节不能小于起始章节'],
    [{ startOrder: 0, endOrder: 2 }, '起始章节必须大于 0'],
    [{ startOrder: 1.5, endOrder: 2 }, '起始章节必须大于 0'],
    [{ startOrder: 1, endOrder: 2.5 }, '结束章节不能小于起始章节'],
  ])('%j is refused with %s', (range, message) => {
    expect(() => validateAnalysisRange(ten, range)).toThrow(message);
  });

  it('names the first chapter the book does not have', () => {
    const gap = chapters(10, 10, 10, 10).filter((c) => c.order !== 3);
    expect(() => validateAnalysisRange(gap, { startOrder: 1, endOrder: 4 })).toThrow('未找到第 3 章，无法开始分析');
  });

  it('accepts exactly one hundred chapters', () => {
    expect(() => validateAnalysisRange(ten, { startOrder: 11, endOrder: 110 })).not.toThrow();
  });
});

describe('the chunk plan', () => {
  it.each([
    [32_000, 14_400],
    [200_000, 40_000],
    [10_000, 8_000],
    [Number.NaN, 8_000],
  ])('a context of %d gives a budget of %d characters', (context, budget) => {
    expect(chunkCharLimitForContext(context)).toBe(budget);
  });

  it('twelve chapters of 1,000 characters make ten and two', () => {
    const plans = planAnalysisChunks(chapters(...Array(12).fill(1000)), { startOrder: 1, endOrder: 12 }, { maxChunkChars: 40_000 });
    expect(plans.map((p) => p.id)).toEqual(['chunk-0001-0010', 'chunk-0011-0012']);
    expect(plans[1]).toMatchObject({ chapterIds: ['ch-0011', 'ch-0012'], startOrder: 11, endOrder: 12, wordCount: 2000 });
  });

  it('a long chapter counts 12,000 against the budget but its whole length in the chunk', () => {
    const plans = planAnalysisChunks(chapters(9000, 9000, 30_000), { startOrder: 1, endOrder: 3 }, { maxChunkChars: 14_400 });
    expect(plans.map((p) => [p.id, p.wordCount])).toEqual([
      ['chunk-0001-0001', 9000],
      ['chunk-0002-0002', 9000],
      ['chunk-0003-0003', 30_000],
    ]);
  });

  it('a chapter larger than the budget stands alone and the next one starts a new chunk', () => {
    const plans = planAnalysisChunks(chapters(100, 20_000, 100, 100), { startOrder: 1, endOrder: 4 }, { maxChunkChars: 10_000 });
    expect(plans.map((p) => p.id)).toEqual(['chunk-0001-0001', 'chunk-0002-0002', 'chunk-0003-0004']);
  });

  it('plans only the range, and honours a smaller chapter count', () => {
    const plans = planAnalysisChunks(chapters(...Array(9).fill(10)), { startOrder: 3, endOrder: 8 }, { maxChunkChars: 40_000, targetChapterCount: 4 });
    expect(plans.map((p) => p.id)).toEqual(['chunk-0003-0006', 'chunk-0007-0008']);
  });
});

// --- restore ---

const now = 1_700_000_000_000;

function module(skill: 'characters' | 'story' | 'style', status: AnalysisModule['status']): AnalysisModule {
  return { skill, status, range: { startOrder: 1, endOrder: 4 }, chunkIds: [], completedChunkIds: [], failedChunkId: null, resultPath: null, analysisVersion: 1, updatedAt: now };
}

export function makeTask(id: string, more: Partial<AnalysisTask> = {}): AnalysisTask {
  return {
    version: 1,
    id,
    batchId: null,
    projectPath: P,
    bookPath: B,
    bookId: 'book-t1',
    selectedSkills: ['characters'],
    forceRefresh: false,
    range: { startOrder: 1, endOrder: 4 },
    status: 'running',
    currentSkill: 'characters',
    modules: { characters: module('characters', 'running'), story: module('story', 'skipped'), style: module('style', 'skipped') },
    error: null,
    createdAt: now,
    updatedAt: now,
    startedAt: now,
    completedAt: null,
    ...more,
  };
}

function chunk(taskId: string, id: string, start: number, status: AnalysisChunk['status'], more: Partial<AnalysisChunk> = {}): AnalysisChunk {
  return { version: 1, id, taskId, skill: 'characters', chapterIds: [`ch-000${start}`], startOrder: start, endOrder: start, wordCount: 10, status, attempts: 1, resultPath: null, error: null, startedAt: now, completedAt: null, updatedAt: now, ...more };
}

describe('restoring a run the program did not finish', () => {
  it('a task written before plans were kept: its chunks from their records, running ones pending, a completed one without its result pending', async () => {
    const t = makeTask('analysis-manual-book-t1');
    await saveAnalysisTask(t);
    const done = chunk(t.id, 'chunk-0001-0001', 1, 'completed');
    const kept = { ...done, resultPath: chunkResultPath(B, done), completedAt: now };
    bridge.put(kept.resultPath!, '{"result":{},"evidence":[]}');
    await saveAnalysisChunk(B, kept);
    await saveAnalysisChunk(B, chunk(t.id, 'chunk-0002-0002', 2, 'running'));
    const lost = chunk(t.id, 'chunk-0003-0003', 3, 'completed', { resultPath: `${B}/analysis/chunks/${t.id}/characters/chunk-0003-0003.result.json`, completedAt: now });
    await saveAnalysisChunk(B, lost);
    await saveAnalysisChunk(B, chunk(t.id, 'chunk-0004-0004', 4, 'failed', { error: '网络错误' }));

    const state = await loadAnalysisState(P, () => now + 5);
    expect(state.tasks).toHaveLength(1);
    expect(state.tasks[0]).toMatchObject({ status: 'paused', error: INTERRUPTED_BY_CLOSE });
    expect(state.chunks.map((c) => [c.id, c.status, c.resultPath === null])).toEqual([
      ['chunk-0001-0001', 'completed', false],
      ['chunk-0002-0002', 'pending', true],
      ['chunk-0003-0003', 'pending', true],
      ['chunk-0004-0004', 'failed', true],
    ]);
    expect(state.chunks[1]).toMatchObject({ error: null, startedAt: null, completedAt: null });
    // What was mended is on disk, so a second start finds the same.
    expect(JSON.parse(bridge.text(taskFilePath(B, t.id))!)).toMatchObject({ status: 'paused', error: INTERRUPTED_BY_CLOSE });
    expect(JSON.parse(bridge.text(chunkFilePath(B, lost))!)).toMatchObject({ status: 'pending', resultPath: null });
  });

  it('a planned task: each planned chunk from its record of this plan, else pending; records of an earlier plan or outside it are not read', async () => {
    const ids = ['chunk-0001-0001', 'chunk-0002-0002', 'chunk-0003-0003', 'chunk-0004-0004', 'chunk-0005-0005'];
    const plan = { id: 'p2', chunks: ids.map((id, i) => ({ id, chapterIds: [`ch-000${i + 1}`], startOrder: i + 1, endOrder: i + 1, wordCount: 10 })) };
    const t = makeTask('planned', { status: 'running', chunkPlan: plan, modules: { characters: { ...module('characters', 'running'), chunkIds: ids }, story: module('story', 'skipped'), style: module('style', 'skipped') } });
    await saveAnalysisTask(t);
    const done = { ...chunk(t.id, ids[0], 1, 'completed'), planId: 'p2', completedAt: now };
    const kept = { ...done, resultPath: chunkResultPath(B, done) };
    bridge.put(kept.resultPath, '{"result":{},"evidence":[]}');
    await saveAnalysisChunk(B, kept);
    await saveAnalysisChunk(B, { ...chunk(t.id, ids[1], 2, 'running'), planId: 'p2' });
    // The earlier range's records: one of the same name saying completed, one old-style, one off the plan.
    const stale = { ...chunk(t.id, ids[2], 3, 'completed'), planId: 'p1' };
    await saveAnalysisChunk(B, { ...stale, resultPath: chunkResultPath(B, stale) });
    bridge.put(chunkResultPath(B, stale), '{"result":{},"evidence":[]}');
    await saveAnalysisChunk(B, chunk(t.id, ids[3], 4, 'failed', { error: '旧错误' }));
    await saveAnalysisChunk(B, { ...chunk(t.id, 'chunk-0009-0009', 9, 'completed'), planId: 'p2' });

    const state = await loadAnalysisState(P, () => now + 5);
    expect(state.tasks[0]).toMatchObject({ id: 'planned', status: 'paused' });
    expect(state.chunks.map((c) => [c.id, c.status, c.planId, c.chapterIds])).toEqual([
      [ids[0], 'completed', 'p2', ['ch-0001']],
      [ids[1], 'pending', 'p2', ['ch-0002']],
      [ids[2], 'pending', 'p2', ['ch-0003']],
      [ids[3], 'pending', 'p2', ['ch-0004']],
      [ids[4], 'pending', 'p2', ['ch-0005']],
    ]);
    expect(state.chunks[2]).toMatchObject({ attempts: 0, resultPath: null, error: null });
    expect(state.chunks[3].error).toBeNull();
  });

  it('a damaged plan counts as none: the task has its chunks from their records alone', async () => {
    const t = makeTask('torn', { status: 'queued', chunkPlan: { id: 'p', chunks: [{ id: '../x', chapterIds: [], startOrder: 1, endOrder: 1, wordCount: 1 }] } });
    await saveAnalysisTask(t);
    await saveAnalysisChunk(B, chunk(t.id, 'chunk-0001-0001', 1, 'pending'));
    const state = await loadAnalysisState(P);
    expect(state.chunks.map((c) => c.id)).toEqual(['chunk-0001-0001']);
  });

  it('skips damaged, foreign and misplaced records and sorts the tasks by creation', async () => {
    await saveAnalysisTask(makeTask('late', { status: 'completed', createdAt: now + 10 }));
    await saveAnalysisTask(makeTask('early', { status: 'queued', createdAt: now }));
    bridge.put(`${B}/analysis/tasks/broken.json`, '{"version":1,');
    bridge.put(`${B}/analysis/tasks/elsewhere.json`, JSON.stringify(makeTask('elsewhere', { bookPath: `${P}/book-analysis/book-other` })));
    bridge.put(`${B}/analysis/tasks/old.json`, JSON.stringify({ ...makeTask('old'), version: 2 }));
    bridge.put(`${P}/book-analysis/notes/analysis/tasks/x.json`, JSON.stringify(makeTask('x')));
    bridge.put(`${B}/analysis/chunks/early/characters/stray.json`, JSON.stringify(chunk('late', 'stray', 1, 'pending')));
    const state = await loadAnalysisState(P);
    expect(state.tasks.map((t) => t.id)).toEqual(['early', 'late']);
    expect(state.chunks).toEqual([]);
  });

  it('a project without book analyses has no tasks', async () => {
    expect(await loadAnalysisState(P)).toEqual({ tasks: [], chunks: [] });
  });
});

describe('the record files', () => {
  it('refuses ids that would leave the book folder', async () => {
    await expect(saveAnalysisTask(makeTask('../x'))).rejects.toThrow('分析任务 ID不合法');
    await expect(saveAnalysisTask(makeTask('ok', { bookId: 'a/b' }))).rejects.toThrow('作品 ID不合法');
    await expect(saveAnalysisChunk(B, chunk('ok', '../c', 1, 'pending'))).rejects.toThrow('分析区块 ID不合法');
    await expect(removeAnalysisChunks(B, '../x')).rejects.toThrow('分析任务 ID不合法');
  });

  it('removing a task’s chunks takes the records and their results, and a task without a folder is left alone', async () => {
    const old = chunk('t', 'chunk-0001-0001', 1, 'completed');
    await saveAnalysisChunk(B, old);
    bridge.put(chunkResultPath(B, old), '{}');
    await removeAnalysisChunks(B, 't');
    expect(bridge.exists(chunkFilePath(B, old))).toBe(false);
    expect(bridge.exists(chunkResultPath(B, old))).toBe(false);
    await expect(removeAnalysisChunks(B, 'never')).resolves.toBeUndefined();
  });

  it('two publishes of one book at once keep both manifest entries, written atomically', async () => {
    const a = updateManifestModule(B, 'characters', { ...module('characters', 'completed'), summary: 'A' });
    const b = updateManifestModule(B, 'story', { ...module('story', 'completed'), summary: 'B' });
    await Promise.all([a, b]);
    const manifest = JSON.parse(bridge.text(`${B}/analysis/manifest.json`)!);
    expect(Object.keys(manifest.modules).sort()).toEqual(['characters', 'story']);
    expect(bridge.commands('write_file').filter((c) => String(c.args.path).endsWith('manifest.json'))).toEqual([]);
  });

  it('a damaged manifest is kept aside before a publish replaces it', async () => {
    bridge.put(`${B}/analysis/manifest.json`, '{"version":1,"modules":{"story":');
    await updateManifestModule(B, 'characters', module('characters', 'completed'));
    const aside = [...bridge.files.keys()].filter((p) => p.includes('manifest.json.corrupt-'));
    expect(aside).toHaveLength(1);
    expect(bridge.text(aside[0])).toBe('{"version":1,"modules":{"story":');
  });
});
