import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SimulationBranch, TimelineEvent } from './records';
import { computeBranchScore, initialSimulationData, useSimulationStore } from './simulation-store';
import { createSimulationWorkerClient, type WorkerFactory } from './simulation-worker';
import { agentsOf, storyFramework, storyNode } from './test-kit';
import { branchDimensionScores, calcBoardLayout, calcBranchDiff, calcClueRelations, handleWorkerRequest, keywordsOf } from './worker-calc';

/** A worker stand-in: answers through the real request handler, or stays silent, or fails. */
class FakeWorker {
  static made: FakeWorker[] = [];
  onmessage: ((ev: MessageEvent) => void) | null = null;
  onerror: ((ev: Event) => void) | null = null;
  terminated = false;
  posted: unknown[] = [];
  constructor(private behaviour: 'answer' | 'silent') {
    FakeWorker.made.push(this);
  }
  postMessage(message: unknown) {
    this.posted.push(message);
    if (this.behaviour === 'answer') {
      const reply = handleWorkerRequest(message as never);
      queueMicrotask(() => this.onmessage?.({ data: reply } as MessageEvent));
    }
  }
  terminate() {
    this.terminated = true;
  }
  fail() {
    this.onerror?.(new Event('error'));
  }
}

const factory = (behaviour: 'answer' | 'silent'): WorkerFactory => () => new FakeWorker(behaviour);
const clues = [
  { id: 'a', content: '林砚潜入粮仓，烧毁军粮' },
  { id: 'b', content: '粮仓起火，林砚趁乱逃走' },
  { id: 'c', content: '阿九在城外等候' },
];

beforeEach(() => {
  FakeWorker.made = [];
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

describe('the worker client', () => {
  it('uses the worker while it answers', async () => {
    const client = createSimulationWorkerClient(factory('answer'), () => 7);
    const result = await client.calcClueRelations(clues);
    expect(result).toEqual(calcClueRelations(clues));
    expect(FakeWorker.made).toHaveLength(1);
    expect((FakeWorker.made[0].posted[0] as { id: string }).id).toBe('req-7-1');
    expect(client.usesWorker()).toBe(true);
  });

  it('computes in place after 3 silent seconds and never asks a worker again', async () => {
    const client = createSimulationWorkerClient(factory('silent'));
    const pending = client.calcClueRelations(clues);
    let settled = false;
    void pending.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(2999);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await pending).toEqual(calcClueRelations(clues));
    expect(FakeWorker.made[0].terminated).toBe(true);
    expect(await client.calcClueRelations(clues.slice(0, 2))).toEqual(calcClueRelations(clues.slice(0, 2)));
    expect(FakeWorker.made).toHaveLength(1);
    expect(client.usesWorker()).toBe(false);
  });

  it('answers every pending request in place when the worker errs', async () => {
    const client = createSimulationWorkerClient(factory('silent'));
    const first = client.calcClueRelations(clues);
    const second = client.calcBoardLayout([{ id: 'x', x: 0, y: 0, width: 100 }], []);
    FakeWorker.made[0].fail();
    expect(await first).toEqual(calcClueRelations(clues));
    expect(await second).toEqual([{ id: 'x', x: 0, y: 0 }]);
  });

  it('computes in place where no worker can be made', async () => {
    const client = createSimulationWorkerClient(() => null);
    expect(await client.calcClueRelations(clues)).toEqual(calcClueRelations(clues));
  });

  it('gives no answer to an unknown request type', () => {
    expect(handleWorkerRequest({ id: '1', type: 'nope', payload: {} })).toBeNull();
  });
});

describe('clue relations', () => {
  it('splits keywords at the separators and keeps pieces of two characters or more', () => {
    expect(keywordsOf('林砚潜入粮仓，烧毁军粮。他 走')).toEqual(['林砚潜入粮仓', '烧毁军粮']);
  });

  it('keeps pairs above 0.3, best first, at most 50', () => {
    const same = Array.from({ length: 12 }, (_, i) => ({ id: `s${i}`, content: '城门，夜袭，火光' }));
    const { pairs } = calcClueRelations([...same, { id: 'odd', content: '无关，句子' }]);
    expect(pairs).toHaveLength(50);
    expect(pairs.every(([, , s]) => s > 0.3)).toBe(true);
    expect(pairs.some(([a, b]) => a === 'odd' || b === 'odd')).toBe(false);
    expect(calcClueRelations([{ id: 'a', content: '甲乙，丙丁，戊己，庚辛' }, { id: 'b', content: '甲乙，其他，更多，再来' }]).pairs).toEqual([]);
    expect(calcClueRelations([{ id: 'a', content: '甲乙，丙丁' }, { id: 'b', content: '甲乙，其他' }]).pairs).toEqual([['a', 'b', 0.5]]);
  });

  it('pushes nearly overlapping cards apart on the board', () => {
    const out = calcBoardLayout(
      [
        { id: 'a', x: 0, y: 0, width: 100 },
        { id: 'b', x: 10, y: 0, width: 100 },
      ],
      [],
    );
    expect(Math.hypot(out[0].x - out[1].x, out[0].y - out[1].y)).toBeGreaterThan(50);
  });
});

describe('branch differences', () => {
  const ev = (id: string, round: number, content: string): TimelineEvent => ({ id, round, nodeIndex: 0, actorId: 'a', actorName: '林砚', actionType: 'speak', content, observableBy: [], impacts: [], timestamp: '' });
  const branch = (name: string, events: TimelineEvent[], score = 3): SimulationBranch => ({
    id: name,
    name,
    frameworkId: 'fw',
    mode: 'hybrid',
    createdAt: '',
    timelineEvents: events,
    rumors: [],
    finalAgentSnapshots: [],
    directorEvaluations: [],
    score: { overallScore: score, details: { avgDirectorScore: 3, eventCount: events.length, characterDiversity: 1, plotProgression: 0.6 } },
  });

  it('finds the first round that differs, and none for identical timelines', () => {
    expect(calcBranchDiff(branch('A', [ev('1', 0, '他推门而入')]), branch('B', [ev('1', 0, '她转身离去')])).divergenceRound).toBe(1);
    expect(calcBranchDiff(branch('A', [ev('1', 0, '同'), ev('2', 1, '甲')]), branch('B', [ev('1', 0, '同'), ev('2', 1, '乙')])).divergenceRound).toBe(2);
    expect(calcBranchDiff(branch('A', [ev('1', 0, '同')]), branch('B', [ev('9', 0, '同')])).divergenceRound).toBe(-1);
  });

  it('scores store-made branches 3 on every dimension with no difference, and picks the first best', () => {
    const fw = storyFramework([storyNode(0, ['林砚', '阿九'])]);
    const agents = agentsOf(['林砚', '阿九'], fw);
    useSimulationStore.setState({ ...initialSimulationData(), currentFramework: fw, currentAgents: new Map(agents.map((a) => [a.characterId, a])), timelineEvents: [ev('1', 0, '甲')] });
    useSimulationStore.getState().saveCurrentAsBranch('一');
    useSimulationStore.getState().saveCurrentAsBranch('二');
    const [a, b] = useSimulationStore.getState().branches;
    expect(Object.values(branchDimensionScores(a))).toEqual([3, 3, 3, 3, 3, 3, 3]);
    const diff = calcBranchDiff(a, b);
    expect(diff.dimensionDiffs.every((d) => d.diff === 0)).toBe(true);
    expect(diff.bestBranchIdx).toBe(0);
    expect(diff.characterCounts).toEqual([2, 2]);
    expect(a.score).toEqual(computeBranchScore([], 1, 2, 2));
  });
});
