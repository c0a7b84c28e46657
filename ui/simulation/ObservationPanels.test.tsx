import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MAP_CARD_LIMIT } from './ClueMap';
import { EventLine } from './LiveScreen';
import { ClueBoard } from './ObservationPanels';
import { nextPosition, previousPosition, runAtPosition } from './playback';
import type { HistoryEntry, SimulationAgent, TimelineEvent } from './records';
import { initialSimulationData, useSimulationStore } from './simulation-store';
import type { WorkerFactory } from './simulation-worker';
import { agentsOf, storyFramework, storyNode } from './test-kit';
import { handleWorkerRequest } from './worker-calc';
import { showResult } from './view-actions';

const ev = (id: string, nodeIndex: number, round: number, content: string, observableBy: string[], extra: Partial<TimelineEvent> = {}): TimelineEvent => ({
  id,
  round,
  nodeIndex,
  actorId: '甲',
  actorName: '甲',
  actionType: 'speak',
  content,
  observableBy,
  impacts: [],
  timestamp: new Date(Date.UTC(2030, 0, 1) + nodeIndex * 100 + round * 10).toISOString(),
  ...extra,
});
const entry = (nodeIndex: number, round: number, names: string[], eventCount = 0): HistoryEntry => ({
  round,
  nodeIndex,
  nodeTitle: `节点${nodeIndex}`,
  agentStates: Object.fromEntries(names.map((n) => [n, { name: n, sentiments: [], knownSecrets: [], observedEvents: [] }])),
  eventCount,
  rumorCount: 0,
});
const agentMap = (names: string[]): Map<string, SimulationAgent> => new Map(agentsOf(names, storyFramework([storyNode(0, names)])).map((a) => [a.characterId, a]));

const events = [ev('e1', 0, 0, '甲在城门下拦住乙', ['甲', '乙']), ev('e2', 0, 1, '乙独自潜入粮仓', ['乙']), ev('e3', 1, 0, '丙在城楼上看见火光', ['甲', '丙'])];
// Rounds begin at node 0 round 0, node 0 round 1, node 1 round 0; node 1 has 甲 and 丙 on stage.
const history = [entry(0, 0, ['甲', '乙']), entry(0, 1, ['甲', '乙'], 1), entry(1, 0, ['甲', '丙'], 2)];

const board = () => screen.queryAllByTestId('sim-clue').map((c) => within(c).getByText(/./, { selector: 'p' }).textContent);
const at = () => screen.getByTestId('sim-playback-at').textContent;

beforeEach(() => {
  useSimulationStore.setState({ ...initialSimulationData(), timelineEvents: events, currentAgents: agentMap(['甲', '乙', '丙']), history });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('playback positions', () => {
  it.each([
    // index, length, next, previous
    [-1, 3, 0, 2],
    [0, 3, 1, 0],
    [1, 3, 2, 0],
    [2, 3, -1, 1],
    [-1, 0, -1, -1],
  ])('at %i of %i the next step is %i and the previous %i', (index, length, next, previous) => {
    expect(nextPosition(index, length)).toBe(next);
    expect(previousPosition(index, length)).toBe(previous);
  });

  it('keeps what happened before the round began, in earlier nodes too; live and out of range keep all', () => {
    const rumors = [{ nodeIndex: 0, round: 1 }, { nodeIndex: 1, round: 0 }];
    expect(runAtPosition(history, 2, events, rumors).events.map((e) => e.id)).toEqual(['e1', 'e2']);
    expect(runAtPosition(history, 2, events, rumors).rumors).toEqual([{ nodeIndex: 0, round: 1 }]);
    expect(runAtPosition(history, 1, events, rumors).events.map((e) => e.id)).toEqual(['e1']);
    expect(runAtPosition(history, 0, events, rumors).events).toEqual([]);
    expect(runAtPosition(history, -1, events, rumors).events).toHaveLength(3);
    expect(runAtPosition(history, 7, events, rumors)).toMatchObject({ entry: null, events });
  });
});

describe('the clue board played back', () => {
  it('steps back to a round and shows its clues with the agents on stage then', () => {
    render(<ClueBoard />);
    expect(board()).toEqual(['甲在城门下拦住乙', '乙独自潜入粮仓', '丙在城楼上看见火光']);
    expect(at()).toContain('实时');

    fireEvent.click(screen.getByRole('button', { name: '上一轮' }));
    expect(at()).toContain('节点 2：节点1 · 第 1 轮开始时（3/3）');
    expect(board()).toEqual(['甲在城门下拦住乙', '乙独自潜入粮仓']);
    // 乙 is off stage in node 2: the clues are told against 甲 and 丙 only.
    const options = within(screen.getByLabelText('线索角色')).getAllByRole('option').map((o) => o.textContent);
    expect(options).toEqual(['全部角色', '甲', '丙']);
    expect(screen.getByText('甲 · 不知道：丙')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: '上一轮' }));
    fireEvent.click(screen.getByRole('button', { name: '上一轮' }));
    expect(useSimulationStore.getState().historyIndex).toBe(0);
    expect(screen.getByText('这一轮开始时还没有线索')).toBeTruthy();
    expect((screen.getByRole('button', { name: '上一轮' }) as HTMLButtonElement).disabled).toBe(true);

    fireEvent.click(screen.getByRole('button', { name: '回到实时' }));
    expect(useSimulationStore.getState().historyIndex).toBe(-1);
    expect(board()).toHaveLength(3);
  });

  it('plays at the chosen speed and returns to the live run after the last round', () => {
    vi.useFakeTimers();
    render(<ClueBoard />);
    fireEvent.change(screen.getByLabelText('回放速度'), { target: { value: '2' } });
    fireEvent.click(screen.getByRole('button', { name: '▶ 播放' }));
    expect(useSimulationStore.getState()).toMatchObject({ historyIndex: 0, isPlaying: true, playbackSpeed: 2 });
    act(() => void vi.advanceTimersByTime(749));
    expect(useSimulationStore.getState().historyIndex).toBe(0);
    act(() => void vi.advanceTimersByTime(1));
    expect(useSimulationStore.getState().historyIndex).toBe(1);
    expect(board()).toEqual(['甲在城门下拦住乙']);

    fireEvent.click(screen.getByRole('button', { name: '⏸ 暂停' }));
    act(() => void vi.advanceTimersByTime(5000));
    expect(useSimulationStore.getState()).toMatchObject({ historyIndex: 1, isPlaying: false });

    fireEvent.click(screen.getByRole('button', { name: '▶ 播放' }));
    act(() => void vi.advanceTimersByTime(750));
    expect(useSimulationStore.getState().historyIndex).toBe(2);
    act(() => void vi.advanceTimersByTime(750));
    expect(useSimulationStore.getState()).toMatchObject({ historyIndex: -1, isPlaying: false });
    expect(board()).toHaveLength(3);
  });

  it('stops a playback when the board is left', () => {
    vi.useFakeTimers();
    const { unmount } = render(<ClueBoard />);
    fireEvent.click(screen.getByRole('button', { name: '▶ 播放' }));
    unmount();
    act(() => void vi.advanceTimersByTime(5000));
    expect(useSimulationStore.getState()).toMatchObject({ historyIndex: 0, isPlaying: false });
  });

  it('shows no playback for a run without history', () => {
    useSimulationStore.setState({ history: [] });
    render(<ClueBoard />);
    expect(screen.queryByRole('group', { name: '回放' })).toBeNull();
    expect(board()).toHaveLength(3);
  });

  it('forgets the playback of one run when another saved result is shown, not when the same one is', () => {
    const result = (id: string) => ({ id, frameworkId: 'fw-1', status: 'complete', report: { createdAt: '' }, draft: null, timelineEvents: events, rumors: [], debugTraces: [], agentSnapshot: null }) as never;
    useSimulationStore.setState({ selectedResultId: 'r-run' });
    showResult(result('r-run'));
    expect(useSimulationStore.getState().history).toHaveLength(3);
    showResult(result('r-older'));
    expect(useSimulationStore.getState()).toMatchObject({ history: [], historyIndex: -1 });
  });
});

/** Answers through the real request handler, holding the answers until released when asked to. */
function fakeWorkers(hold = false) {
  const posted: Array<{ type: string; payload: unknown }> = [];
  const held: Array<() => void> = [];
  const factory: WorkerFactory = () => {
    const w = {
      onmessage: null as ((ev: MessageEvent) => void) | null,
      onerror: null as ((ev: Event) => void) | null,
      postMessage(data: unknown) {
        const message = data as { id: string; type: string; payload: unknown };
        posted.push(message);
        const answer = () => w.onmessage?.({ data: handleWorkerRequest(message) } as MessageEvent);
        if (hold) held.push(answer);
        else queueMicrotask(answer);
      },
      terminate() {},
    };
    return w;
  };
  const flush = () => new Promise<void>((r) => setTimeout(r, 0));
  return {
    factory,
    posted,
    /** Answers the newest held request first, then the older ones, each after the page's reaction. */
    releaseNewestFirst: async () => {
      while (held.length > 0) {
        held.pop()!();
        await flush();
      }
    },
  };
}

const related = [ev('r1', 0, 0, '粮仓起火，林砚趁乱潜入', ['甲']), ev('r2', 0, 1, '粮仓起火，众人连夜救火', ['甲', '乙']), ev('r3', 0, 1, '阿九在城外等候', ['甲', '乙', '丙'])];

describe('the clue map', () => {
  it('ties related clues together with relations and a layout from the worker', async () => {
    useSimulationStore.setState({ timelineEvents: related, history: [] });
    const workers = fakeWorkers();
    render(<ClueBoard workerFactory={workers.factory} />);
    fireEvent.click(screen.getByRole('button', { name: '关系图' }));
    await screen.findByText('共 1 条关联，点击卡片只看与它相关的线索。');
    expect(workers.posted.map((m) => m.type)).toEqual(['calc-clue-relations', 'calc-board-layout']);
    expect((workers.posted[1].payload as { connections: unknown }).connections).toEqual([{ fromCardId: 'ev_r1', toCardId: 'ev_r2' }]);
    expect(screen.getAllByTestId('sim-map-card')).toHaveLength(3);
    expect(screen.getAllByTestId('sim-clue-link')).toHaveLength(1);
    expect(screen.getByTestId('sim-clue-pair').textContent).toMatch(/粮仓起火，林砚趁乱潜入.*↔.*粮仓起火，众人连夜救火.*相似度 50%/);
    const cards = screen.getAllByTestId('sim-map-card');
    const left = cards.map((c) => Number.parseFloat(c.style.left));
    const top = cards.map((c) => Number.parseFloat(c.style.top));
    expect(Math.min(...left)).toBe(16);
    expect(Math.min(...top)).toBe(16);

    fireEvent.click(cards[2]);
    expect(cards[0].className).toContain('is-dim');
    expect(screen.queryAllByTestId('sim-clue-pair')).toHaveLength(0);
    fireEvent.click(cards[0]);
    expect(cards[2].className).toContain('is-dim');
    expect(cards[1].className).not.toContain('is-dim');
    expect(screen.getAllByTestId('sim-clue-pair')).toHaveLength(1);
  });

  it('shows the answer for the clues on screen, not one for clues a filter has since removed', async () => {
    useSimulationStore.setState({ timelineEvents: related, history: [] });
    const workers = fakeWorkers(true);
    render(<ClueBoard workerFactory={workers.factory} />);
    fireEvent.click(screen.getByRole('button', { name: '关系图' }));
    fireEvent.change(screen.getByLabelText('线索角色'), { target: { value: '丙' } });
    // The answer for the three cards the filter removed arrives last, after the one-card map.
    await act(async () => {
      await workers.releaseNewestFirst();
      await workers.releaseNewestFirst();
    });
    expect(workers.posted.map((m) => m.type)).toEqual(['calc-clue-relations', 'calc-clue-relations', 'calc-board-layout']);
    await screen.findByText('暂无相似的线索：关键词重合超过 30% 的线索会连在一起。');
    expect(screen.getAllByTestId('sim-map-card')).toHaveLength(1);
  });

  it(`draws at most ${MAP_CARD_LIMIT} cards and says how many there are`, async () => {
    const many = Array.from({ length: MAP_CARD_LIMIT + 20 }, (_, i) => ev(`m${i}`, 0, 0, `第${i}件事`, ['甲']));
    useSimulationStore.setState({ timelineEvents: many, history: [] });
    render(<ClueBoard workerFactory={fakeWorkers().factory} />);
    fireEvent.click(screen.getByRole('button', { name: '关系图' }));
    await screen.findByText(`关系图只显示前 ${MAP_CARD_LIMIT} 条线索（共 ${MAP_CARD_LIMIT + 20} 条），可用上方筛选缩小范围。`);
    await screen.findAllByTestId('sim-map-card');
    expect(screen.getAllByTestId('sim-map-card')).toHaveLength(MAP_CARD_LIMIT);
  });
});

describe('the live timeline names', () => {
  it('offers characters for an interview, never the narrator of a random event', () => {
    const system = ev('s1', 0, 0, '【随机事件】城中起火', ['甲'], { actorId: 'system', actorName: '系统事件', actionType: 'pushPlot' });
    const speech = ev('s2', 0, 0, '快走', ['甲', '乙'], { targetId: '乙', targetName: '乙' });
    render(
      <>
        <EventLine event={system} />
        <EventLine event={speech} />
      </>,
    );
    expect(screen.queryByRole('button', { name: '系统事件' })).toBeNull();
    expect(screen.getByText('系统事件')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '乙' }));
    expect(useSimulationStore.getState().activeChatAgent).toEqual({ id: '乙', name: '乙' });
    expect(screen.getByRole('button', { name: '甲' })).toBeTruthy();
  });
});

