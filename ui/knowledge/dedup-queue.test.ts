import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { LlmConfig } from '../llm';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { pageScope } from '../lib/scope';
import { resetFileServiceForTests } from '../project/fs';
import { useWikiStore } from '../project/wiki-store';
import { readDedupScanCache, registerDedupScanList, writeDedupScanCache, type DuplicateGroup, type ExecuteOptions } from './dedup';
import {
  cancelTask,
  dedupTaskStatusText,
  enqueueMerge,
  getQueue,
  isDedupMergeRunning,
  loadDedupModels,
  pauseQueue,
  restoreQueue,
  retryTask,
  saveDedupModels,
  dedupQueueDeps,
  type DedupTask,
} from './dedup-queue';

const P = '/书/长夜';
const Q = '/书/别的书';
const MODEL = { provider: 'fake', model: 'm' } as unknown as LlmConfig;
const GROUP: DuplicateGroup = { slugs: ['林风', 'lin-feng'], reason: '同一人', confidence: 'high' };
let bridge: FakeBridge;
type Execute = (path: string, group: DuplicateGroup, canonical: string, model: LlmConfig, options: ExecuteOptions) => Promise<never>;
let execute: ReturnType<typeof vi.fn<Execute>>;

function deferred() {
  let resolve!: () => void;
  const promise = new Promise<void>((r) => (resolve = r));
  return { promise, resolve };
}

const queueFile = (path = P): DedupTask[] => JSON.parse(bridge.text(`${path}/.kavi/dedup-queue.json`) ?? '[]');
const idle = () => vi.waitFor(() => expect(isDedupMergeRunning()).toBe(false));
/** The queue's outside calls for this test's page; the page's end drops them. */
const setDeps = (next: Partial<ReturnType<typeof dedupQueueDeps>>) =>
  pageScope.current().set(dedupQueueDeps.slot, { ...dedupQueueDeps(), ...next });

beforeEach(async () => {
  vi.useFakeTimers();
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  pageScope.renew();
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  execute = vi.fn<Execute>();
  setDeps({
    projectPathById: async (id) => ({ p1: P, p2: Q })[id] ?? null,
    resolveModel: () => MODEL,
    execute: execute as never,
  });
  useWikiStore.setState({ project: { id: 'p1', name: '长夜', path: P } });
  await restoreQueue('p1', P);
});

afterEach(() => {
  pageScope.renew();
  registerDedupScanList(null);
  vi.useRealTimers();
});

describe('the merge queue', () => {
  it('answers the first task for the same group in another order or case', async () => {
    const held = deferred();
    execute.mockImplementation(async () => held.promise as never);
    const first = await enqueueMerge('p1', GROUP, '林风');
    const second = await enqueueMerge('p1', { ...GROUP, slugs: ['LIN-FENG', '林风'] }, 'lin-feng');
    expect(second).toBe(first);
    expect(getQueue()).toHaveLength(1);
    expect(first).toMatch(/^dedup-\d+-[0-9a-z]{6}$/);
    held.resolve();
    await idle();
  });

  it('refuses a project that is not the open one', async () => {
    await expect(enqueueMerge('p2', GROUP, '林风')).rejects.toThrow('enqueueMerge: project p2 is not the active project (current: p1)');
  });

  it('retries a failing model and finishes on the third attempt', async () => {
    execute.mockRejectedValueOnce(new Error('HTTP 502')).mockRejectedValueOnce(new Error('HTTP 502')).mockResolvedValueOnce(undefined as never);
    const done = vi.fn();
    const { onDedupMergeComplete } = await import('./dedup-queue');
    onDedupMergeComplete(done);
    await enqueueMerge('p1', GROUP, '林风', 'fake/m');
    await idle();
    expect(execute).toHaveBeenCalledTimes(3);
    expect(getQueue()).toEqual([]);
    expect(queueFile()).toEqual([]);
    expect(done).toHaveBeenCalledWith(expect.objectContaining({ canonicalSlug: '林风', modelId: 'fake/m' }));
  });

  it('marks a task failed after three attempts and retries it on request', async () => {
    execute.mockRejectedValue(new Error('HTTP 500'));
    await enqueueMerge('p1', GROUP, '林风');
    await idle();
    const [task] = getQueue();
    expect(task).toMatchObject({ status: 'failed', retryCount: 3, error: 'HTTP 500' });
    expect(dedupTaskStatusText(task, getQueue(), null)).toBe('失败（3/3）');
    expect(queueFile()[0].status).toBe('failed');
    execute.mockResolvedValue(undefined as never);
    await retryTask(task.id);
    await idle();
    expect(getQueue()).toEqual([]);
  });

  it('drops a task whose pages vanished, without retrying, and takes it off the list', async () => {
    await writeDedupScanCache(P, { version: 1, projectId: 'p1', scannedAt: 1, scannedPageCount: 2, groups: [{ group: GROUP, canonicalSlug: '林风', skipped: false }] });
    const removed = vi.fn();
    registerDedupScanList({ removeGroup: removed });
    execute.mockRejectedValue(new Error('Slug "lin-feng" not found on disk — was the page deleted between detection and merge?'));
    await enqueueMerge('p1', GROUP, '林风');
    await idle();
    expect(execute).toHaveBeenCalledTimes(1);
    expect(getQueue()).toEqual([]);
    expect(removed).toHaveBeenCalledWith(GROUP.slugs);
    expect((await readDedupScanCache(P))?.groups).toEqual([]);
  });

  it('fails a task at once when no model is usable and waits for the next nudge', async () => {
    setDeps({ projectPathById: async () => P, resolveModel: () => null, execute: execute as never });
    await enqueueMerge('p1', GROUP, '林风');
    await idle();
    expect(getQueue()[0]).toMatchObject({ status: 'failed', error: 'LLM 未配置，请在设置中配置大模型提供方' });
    expect(execute).not.toHaveBeenCalled();
  });

  it('leaves a merge cut off by a project switch pending in the old project file', async () => {
    execute.mockImplementation(
      (_p, _g, _c, _m, o) =>
        new Promise<never>((_, reject) => {
          o.onProgress?.('merging');
          o.signal?.addEventListener('abort', () => reject(new Error('aborted')));
        }),
    );
    await enqueueMerge('p1', GROUP, '林风');
    await vi.waitFor(() => expect(execute).toHaveBeenCalled());
    await pauseQueue();
    useWikiStore.setState({ project: { id: 'p2', name: '别的书', path: Q } });
    await restoreQueue('p2', Q);
    await idle();
    expect(queueFile(P)).toEqual([expect.objectContaining({ status: 'pending', retryCount: 0 })]);
    expect(queueFile(Q)).toEqual([]);
    expect(getQueue()).toEqual([]);
  });

  it('lets a merge that is writing finish before a cancel or a pause takes effect', async () => {
    const writes = deferred();
    let aborted = false;
    let finished = false;
    execute.mockImplementation(async (_p, _g, _c, _m, o) => {
      o.signal?.addEventListener('abort', () => (aborted = true));
      o.onProgress?.('writing');
      await writes.promise;
      finished = true;
      return undefined as never;
    });
    const id = await enqueueMerge('p1', GROUP, '林风');
    await vi.waitFor(() => expect(execute).toHaveBeenCalled());
    await cancelTask(id);
    expect(getQueue().map((t) => t.id)).toEqual([id]);
    let paused = false;
    const pausing = pauseQueue().then(() => (paused = true));
    await vi.advanceTimersByTimeAsync(50);
    expect(paused).toBe(false);
    writes.resolve();
    await pausing;
    expect({ aborted, finished }).toEqual({ aborted: false, finished: true });
    expect(queueFile()).toEqual([]);
  });

  it('restores interrupted tasks as pending and drops other projects’ tasks', async () => {
    const held = deferred();
    execute.mockImplementation(async () => held.promise as never);
    const task = (id: string, projectId: string | undefined, status: string) => ({ id, projectId, group: GROUP, canonicalSlug: '林风', status, addedAt: 1, error: null, retryCount: 1 });
    bridge.put(`${P}/.kavi/dedup-queue.json`, JSON.stringify([task('a', 'p1', 'processing'), task('b', 'p9', 'pending'), task('c', undefined, 'failed')]));
    const writesBefore = bridge.commands('write_file_atomic').length;
    await restoreQueue('p1', P);
    const firstWrite = JSON.parse(String(bridge.commands('write_file_atomic')[writesBefore].args.contents)) as DedupTask[];
    expect(firstWrite.map((t) => [t.id, t.projectId, t.status])).toEqual([
      ['a', 'p1', 'pending'],
      ['c', 'p1', 'failed'],
    ]);
    expect(console.log).toHaveBeenCalledWith('[Dedup Queue] Restored: 0 pending, 1 failed, 1 resumed from interrupted');
    held.resolve();
    await idle();
  });

  it('names the merge on the console as it starts, ends and fails', async () => {
    vi.mocked(console.log).mockClear();
    execute.mockImplementationOnce(async () => undefined as never);
    await enqueueMerge('p1', GROUP, '林风');
    await idle();
    execute.mockImplementation(async () => {
      throw new Error('模型超时');
    });
    await enqueueMerge('p1', { ...GROUP, slugs: ['苏晴', 'su-qing'] }, '苏晴');
    await idle();
    const lines = vi.mocked(console.log).mock.calls.map((c) => c.join(' ')).filter((l) => /Processing|Done|Error|Failed/.test(l));
    expect(lines.slice(0, 3)).toEqual([
      '[Dedup Queue] Processing: merge 林风,lin-feng → 林风',
      '[Dedup Queue] Done: 林风,lin-feng',
      '[Dedup Queue] Processing: merge 苏晴,su-qing → 苏晴',
    ]);
    expect(lines).toContain('[Dedup Queue] Error (retry 1/3): 苏晴,su-qing — 模型超时');
  });

  it('words queue positions and stages', () => {
    const t = (id: string, status: DedupTask['status']): DedupTask => ({ id, projectId: 'p1', group: GROUP, canonicalSlug: '林风', status, addedAt: 0, error: null, retryCount: 0 });
    const all = [t('a', 'processing'), t('b', 'pending'), t('c', 'pending')];
    expect(all.map((x) => dedupTaskStatusText(x, all, { taskId: 'a', stage: 'merging' }))).toEqual(['正在合并内容（LLM）…', '已排队', '已排队（前方还有 1 项）']);
    expect(dedupTaskStatusText(all[0], all, null)).toBe('合并中...');
  });
});

describe('the model choice file', () => {
  it('keeps non-blank ids and reads an older modelId as the detection model', async () => {
    await saveDedupModels(P, { detectModelId: ' a/b ', mergeModelId: '' });
    expect(JSON.parse(bridge.text(`${P}/.kavi/dedup-models.json`)!)).toEqual({ detectModelId: 'a/b' });
    bridge.put(`${P}/.kavi/dedup-models.json`, JSON.stringify({ modelId: 'old/x', mergeModelId: 'c/d' }));
    expect(await loadDedupModels(P)).toEqual({ detectModelId: 'old/x', mergeModelId: 'c/d' });
    bridge.put(`${P}/.kavi/dedup-models.json`, 'not json');
    expect(await loadDedupModels(P)).toBeNull();
  });
});
