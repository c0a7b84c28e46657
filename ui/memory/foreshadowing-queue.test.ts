import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests, upsertProjectRegistry } from '../project/fs';
import { useWikiStore } from '../project/wiki-store';
import type { ForeshadowingIssue } from './foreshadowing-cleanup-files';

const apply = vi.hoisted(() => ({ fn: null as null | ((issue: unknown, opts: { signal?: AbortSignal }) => Promise<void>), calls: 0 }));
vi.mock('./foreshadowing-cleanup', async (orig) => ({
  ...((await orig()) as object),
  applyForeshadowingIssue: async (_p: string, issue: unknown, opts: { signal?: AbortSignal }) => {
    apply.calls++;
    if (apply.fn) await apply.fn(issue, opts);
  },
}));

import {
  enqueueForeshadowingCleanup,
  getForeshadowingCleanupLogs,
  getForeshadowingCleanupQueue,
  isForeshadowingCleanupRunning,
  onForeshadowingCleanupComplete,
  pauseForeshadowingCleanupQueue,
  restoreForeshadowingCleanupQueue,
} from './foreshadowing-queue';

const A = { id: 'proj-a', name: '长夜', path: '/books/长夜' };
const B = { id: 'proj-b', name: '晨光', path: '/books/晨光' };
const merge: ForeshadowingIssue = { kind: 'duplicate', ids: ['F001', 'F002'], canonicalId: 'F001', reason: '同一线索', confidence: 'high' };
let bridge: FakeBridge;

const idle = () => vi.waitFor(() => expect(isForeshadowingCleanupRunning()).toBe(false), { timeout: 2000, interval: 5 });
const queueFile = (p: string) => JSON.parse(bridge.text(`${p}/.kavi/foreshadowing-cleanup-queue.json`) ?? '[]');

beforeEach(async () => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  bridge.mkdirs(A.path);
  bridge.mkdirs(B.path);
  await upsertProjectRegistry(A.id, A.path, A.name);
  await upsertProjectRegistry(B.id, B.path, B.name);
  apply.fn = null;
  apply.calls = 0;
  useWikiStore.setState({ project: A } as never);
  await restoreForeshadowingCleanupQueue(A.id, A.path);
});

afterEach(async () => {
  await pauseForeshadowingCleanupQueue();
});

describe('the cleanup queue', () => {
  it('the same merge asked twice is one task', async () => {
    let release!: () => void;
    apply.fn = () => new Promise<void>((r) => (release = r));
    const first = await enqueueForeshadowingCleanup(A.id, merge);
    const second = await enqueueForeshadowingCleanup(A.id, { ...merge, ids: ['F002', 'F001'] });
    expect(first).toMatch(/^fsclean-\d+-[a-z0-9]{6}$/);
    expect(second).toBe(first);
    expect(getForeshadowingCleanupQueue()).toHaveLength(1);
    await vi.waitFor(() => expect(release).toBeTypeOf('function'));
    release();
    await idle();
    expect(getForeshadowingCleanupQueue()).toEqual([]);
  });

  it.each([
    ['two failures then success leaves the queue', 2, []],
    ['three failures stay failed with the last error', 5, [['failed', 3, '模型超时 #3']]],
  ])('%s', async (_l, failures, expected) => {
    let n = 0;
    apply.fn = async () => {
      n++;
      if (n <= failures) throw new Error(`模型超时 #${n}`);
    };
    const done = vi.fn();
    const stop = onForeshadowingCleanupComplete(done);
    await enqueueForeshadowingCleanup(A.id, merge);
    await idle();
    stop();
    expect(getForeshadowingCleanupQueue().map((t) => [t.status, t.retryCount, t.error])).toEqual(expected);
    expect(done).toHaveBeenCalledTimes(expected.length ? 0 : 1);
    expect(queueFile(A.path)).toHaveLength(expected.length);
  });

  it('an item already gone drops the task with its log line', async () => {
    apply.fn = async () => {
      throw new Error('伏笔已不存在：F001, F002 — 可能已被先前任务处理或重建覆盖');
    };
    await enqueueForeshadowingCleanup(A.id, merge);
    await idle();
    expect(getForeshadowingCleanupQueue()).toEqual([]);
    expect(apply.calls).toBe(1);
    expect(getForeshadowingCleanupLogs().at(-1)).toMatch(/ {2}候选伏笔已不存在，已从列表移除$/);
  });

  it('a task left processing by a closed program is pending at restore and runs', async () => {
    await pauseForeshadowingCleanupQueue();
    bridge.put(`${A.path}/.kavi/foreshadowing-cleanup-queue.json`, JSON.stringify([{ id: 'fsclean-1-abcdef', issue: merge, action: 'merge', status: 'processing', addedAt: 1, error: null, retryCount: 0 }]));
    let seen: string[] = [];
    apply.fn = async () => {
      seen = getForeshadowingCleanupQueue().map((t) => t.status);
    };
    await restoreForeshadowingCleanupQueue(A.id, A.path);
    await idle();
    expect(seen).toEqual(['processing']);
    expect(apply.calls).toBe(1);
    expect(queueFile(A.path)).toEqual([]);
  });

  it('speaks its own console lines: a restore with work, the log lines, and no per-task lines of the merge queue', async () => {
    const lines: string[] = [];
    vi.spyOn(console, 'log').mockImplementation((...args: unknown[]) => void lines.push(args.join(' ')));
    bridge.put(`${A.path}/.kavi/foreshadowing-cleanup-queue.json`, JSON.stringify([{ id: 'fsclean-1-abcdef', issue: merge, action: 'merge', status: 'processing', addedAt: 1, error: null, retryCount: 0 }]));
    apply.fn = async () => undefined;
    await restoreForeshadowingCleanupQueue(A.id, A.path);
    await idle();
    expect(lines).toEqual(['[ForeshadowingCleanup Queue] Restored: 0 pending, 1 resumed']);
    await expect(enqueueForeshadowingCleanup(B.id, merge)).rejects.toMatchObject({ message: 'enqueueForeshadowingCleanup: project proj-b is not the active project' });
  });

  it("a paused project's result is dropped, and its task resumes with the project", async () => {
    let release!: () => void;
    apply.fn = () => new Promise<void>((r) => (release = r));
    await enqueueForeshadowingCleanup(A.id, merge);
    await vi.waitFor(() => expect(release).toBeTypeOf('function'));
    await pauseForeshadowingCleanupQueue();
    useWikiStore.setState({ project: B } as never);
    await restoreForeshadowingCleanupQueue(B.id, B.path);
    release();
    await new Promise((r) => setTimeout(r, 20));
    expect(getForeshadowingCleanupQueue()).toEqual([]);
    expect(queueFile(A.path).map((t: { status: string }) => t.status)).toEqual(['pending']);
    apply.fn = null;
    await expect(enqueueForeshadowingCleanup(A.id, merge)).rejects.toThrow('enqueueForeshadowingCleanup: project proj-a is not the active project');
  });
});
