import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { installFakeFiles } from '../project/test-support/fake-files';
import { listSimulationResults } from '../context/story-framework';
import type { TimelineEvent } from './records';
import { INTERRUPTED_BY_EXIT, RunCheckpoint, recoverInterruptedRuns, type CheckpointSource } from './run-checkpoint';

const P = '/books/长夜';
const RUNNING = `${P}/.kavi/simulations/running`;
let bridge: FakeBridge;

const event = (id: string, nodeIndex: number, round: number): TimelineEvent => ({
  id, round, nodeIndex, actorId: '林砚', actorName: '林砚', actionType: 'speak', content: `内容${id}`, observableBy: ['林砚'], impacts: [], timestamp: '2030-01-01T00:00:00.000Z',
});

function source(timeline: TimelineEvent[], frameworkId = 'fw-1'): CheckpointSource {
  return { projectPath: P, frameworkId, mode: 'hybrid', timeline, traces: () => [{ id: 't1' }], rumors: () => [], snapshot: () => ({ agents: [{ name: '林砚' }], state: {} }) };
}

const left = (stamp: number, timeline: TimelineEvent[], session = 'an-earlier-session', frameworkId = 'fw-1') =>
  JSON.stringify({ version: 1, session, frameworkId, mode: 'hybrid', savedAt: stamp, timelineEvents: timeline, agentSnapshot: { agents: [{ name: '林砚' }, { name: '阿九' }], state: {} }, rumors: [], debugTraces: [{ id: 't1' }] });

beforeEach(() => {
  bridge = installFakeFiles();
  bridge.mkdirs(P);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => vi.useRealTimers());

describe('a running simulation kept on disk', () => {
  it('writes the run as it stands at most once a second, and goes when the run ends', async () => {
    vi.useFakeTimers();
    const timeline = [event('e1', 0, 0)];
    const cp = new RunCheckpoint(source(timeline));
    cp.changed();
    cp.changed();
    await vi.advanceTimersByTimeAsync(0);
    const writes = () => bridge.commands('write_file_atomic').filter((c) => String(c.args.path).startsWith(RUNNING));
    expect(writes()).toHaveLength(1);
    timeline.push(event('e2', 0, 1));
    cp.changed();
    await vi.advanceTimersByTimeAsync(500);
    expect(writes()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(600);
    expect(writes()).toHaveLength(2);
    expect(JSON.parse(bridge.text(`${RUNNING}/fw-1.json`)!).timelineEvents.map((e: TimelineEvent) => e.id)).toEqual(['e1', 'e2']);
    // This page's own run is live: opening the room again does not take it for an exit.
    expect(await recoverInterruptedRuns(P)).toEqual([]);
    expect(bridge.text(`${RUNNING}/fw-1.json`)).toBeDefined();
    cp.changed();
    await cp.close();
    await vi.advanceTimersByTimeAsync(2000);
    expect(bridge.text(`${RUNNING}/fw-1.json`)).toBeUndefined();
    expect(writes()).toHaveLength(2);
  });

  it('after an exit becomes an unfinished result that resumes after its last event, with every agent', async () => {
    bridge.put(`${RUNNING}/fw-1.json`, left(Date.UTC(2030, 0, 2), [event('e1', 0, 0), event('e2', 1, 3)]));
    expect(await recoverInterruptedRuns(P)).toEqual(['fw-1']);
    expect(bridge.text(`${RUNNING}/fw-1.json`)).toBeUndefined();
    const [result] = await listSimulationResults(P, 'fw-1');
    expect(result).toMatchObject({ id: `result-${Date.UTC(2030, 0, 2)}`, status: 'partial', partialReason: INTERRUPTED_BY_EXIT, resume: { nextNodeIndex: 1, nextRound: 4 } });
    expect(result.timelineEvents).toHaveLength(2);
    expect((result.agentSnapshot as { agents: unknown[] }).agents).toHaveLength(2);
    expect(result.report.recommendation).toContain('推演未完成：程序在推演中退出');
    expect(await recoverInterruptedRuns(P)).toEqual([]);
  });

  it.each([
    ['a damaged file is kept for a later look', '{"version": 1, "sess', true, 0],
    ['a run that recorded nothing goes without a result', JSON.stringify({ ...JSON.parse(left(1, [], 'old')), debugTraces: [] }), false, 0],
    ['a file whose name is not its framework is left alone', left(1, [event('e1', 0, 0)], 'old', 'fw-2'), true, 0],
  ])('%s', async (_name, text, kept, results) => {
    bridge.put(`${RUNNING}/fw-1.json`, text);
    expect(await recoverInterruptedRuns(P)).toEqual([]);
    expect(bridge.text(`${RUNNING}/fw-1.json`) !== undefined).toBe(kept);
    expect(await listSimulationResults(P, 'fw-1')).toHaveLength(results);
  });

  it('a result that cannot be saved keeps its checkpoint for the next opening', async () => {
    bridge.put(`${RUNNING}/fw-1.json`, left(5, [event('e1', 0, 0)]));
    const save = vi.fn(async () => {
      throw new Error('磁盘已满');
    });
    expect(await recoverInterruptedRuns(P, save)).toEqual([]);
    expect(bridge.text(`${RUNNING}/fw-1.json`)).toBeDefined();
  });
});
