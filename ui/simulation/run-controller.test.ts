import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DebugTrace, Rumor, TimelineEvent } from './records';
import type { RunOptions, RunResult } from './engine';
import { NO_AGENTS_MESSAGE, SimulationController, type ControllerDeps } from './run-controller';
import { initialSimulationData, useSimulationStore } from './simulation-store';
import { disposeProjectScope } from '../project/project-scope';
import { agentsOf, storyFramework, storyNode } from './test-kit';
import type { FullReport } from './report';

const fw = storyFramework([storyNode(0, ['林砚', '阿九']), storyNode(1, ['林砚'])]);
const agents = agentsOf(['林砚', '阿九'], fw);

const event = (id: string, nodeIndex: number, round: number): TimelineEvent => ({
  id,
  round,
  nodeIndex,
  actorId: '林砚',
  actorName: '林砚',
  actionType: 'speak',
  content: `内容${id}`,
  observableBy: ['林砚'],
  impacts: [],
  timestamp: '2030-01-01T00:00:00.000Z',
});
const rumor: Rumor = { id: 'r1', content: '传闻', distortion: 0.2, generation: 1, round: 0, nodeIndex: 0, sourceId: '林砚', observableBy: [], believedBy: [], verifiedBy: [], timestamp: '' };
const trace = (round: number): DebugTrace => ({
  id: `t${round}`,
  type: 'round-plan',
  nodeIndex: 0,
  nodeTitle: '节点0',
  round,
  candidateAgents: [],
  selectedAgents: [],
  blackboard: { allAgentCount: 2, activeAgentCount: 2, totalEventCount: 1, publicEventCount: 0, rumorCount: 1 },
  visibilityByAgent: [],
  rumors: [rumor],
  activeAgents: new Map(agents.map((a) => [a.characterId, a])),
  timestamp: '',
});

interface Saved {
  project: string;
  report: FullReport;
  timeline: unknown[];
  traces: unknown[];
  rumors: unknown[];
  outcome: { status?: string; partialReason?: string | null; resume?: unknown };
}

function setup(run: ControllerDeps['run'], overrides: Partial<ControllerDeps> = {}) {
  const saved: Saved[] = [];
  const deps: ControllerDeps = {
    extract: vi.fn(async () => ({ characters: [], chapterContents: [], memoryData: {} as never, worldRules: '', powerSystem: '', foreshadowing: null, timeline: [], outlineContent: '', soulDoc: '' })),
    eventPool: vi.fn(async () => ({ byStage: { setup: [], rising: [], climax: [], resolution: [] }, all: [] })),
    generateFramework: vi.fn(async () => fw),
    run,
    report: vi.fn(async () => ({ frameworkId: fw.id, mode: 'hybrid', createdAt: '', characterAnalyses: [], branches: [], recommendation: '走A' })),
    draft: vi.fn(),
    saveFramework: vi.fn(async () => undefined),
    saveResult: vi.fn(async (project: string, _id: string, report: never, _draft: unknown, timeline: unknown[] | undefined, _snap: unknown, rumors: unknown[] | undefined, traces: unknown[] | undefined, outcome: Saved['outcome'] = {}) => {
      saved.push({ project, report, timeline: timeline ?? [], traces: traces ?? [], rumors: rumors ?? [], outcome });
      return 'result-1';
    }) as never,
    listResults: vi.fn(async () => []),
    buildAgents: vi.fn(() => agents),
    ctx: { random: () => 0.5, now: () => Date.UTC(2030, 0, 1) },
    log: () => undefined,
    later: () => undefined,
    ...overrides,
  };
  return { controller: new SimulationController(deps), saved, deps };
}

/** A fake engine that reports two events of node 0, round 1, then waits for the test's go-ahead. */
function pausingEngine(outcomeAfter: (signal: AbortSignal) => RunResult['outcome'], message?: string) {
  let release: () => void = () => undefined;
  const paused = new Promise<void>((r) => (release = r));
  let started: () => void = () => undefined;
  const running = new Promise<void>((r) => (started = r));
  const calls: RunOptions[] = [];
  const run: ControllerDeps['run'] = async (options, _x, cb, signal) => {
    calls.push(options);
    cb.onDebugTrace?.(trace(0));
    cb.onTimelineEvent?.(event('e1', 0, 0));
    cb.onTimelineEvent?.(event('e2', 0, 1));
    started();
    await paused;
    return { events: [], outcome: outcomeAfter(signal!), message, state: { currentRound: 1, timelineEvents: [], activeAgents: new Map(), worldState: {}, directorEnabled: false, nextNodeInjectionMap: new Map() }, rumors: [] };
  };
  return { run, release: () => release(), running, calls };
}

beforeEach(() => {
  useSimulationStore.setState({ ...initialSimulationData(), currentFramework: fw, frameworks: [fw], extractionResult: { characters: [] } as never });
});

describe('a run and its endings', () => {
  it('saves a complete run with its rumours and traces, traces without their in-memory agents', async () => {
    const engine = pausingEngine(() => 'complete');
    const { controller, saved } = setup(engine.run);
    const done = controller.run('/books/甲', {} as never);
    engine.release();
    await done;
    const s = useSimulationStore.getState();
    expect(s.phase).toBe('report-viewing');
    expect(s.currentReport?.recommendation).toBe('走A');
    expect(saved).toHaveLength(1);
    expect(saved[0].outcome.status).toBe('complete');
    expect(s.selectedResultId).toBe('result-1');
    expect(saved[0].rumors).toEqual([rumor]);
    expect((saved[0].traces[0] as DebugTrace).activeAgents).toBeUndefined();
    expect(s.history).toHaveLength(1);
  });

  it('keeps every agent of the run when the last node holds only some, so each can be interviewed', async () => {
    const snaps: unknown[] = [];
    const only = (names: string[]) => new Map(agents.filter((a) => names.includes(a.name)).map((a) => [a.characterId, a]));
    const run: ControllerDeps['run'] = async (_o, _x, cb) => {
      cb.onDebugTrace?.({ ...trace(0), activeAgents: only(['林砚', '阿九']) });
      cb.onDebugTrace?.({ ...trace(1), nodeIndex: 1, activeAgents: only(['林砚']) });
      return { events: [], outcome: 'complete', state: { currentRound: 1, timelineEvents: [], activeAgents: only(['林砚']), worldState: {}, directorEnabled: false, nextNodeInjectionMap: new Map() }, rumors: [] };
    };
    const { controller, deps } = setup(run);
    (deps.saveResult as ReturnType<typeof vi.fn>).mockImplementation(async (...args: unknown[]) => (snaps.push(args[5]), 'result-1'));
    await controller.run('/books/甲', {} as never);
    expect([...useSimulationStore.getState().currentAgents.values()].map((a) => a.name).sort()).toEqual(['林砚', '阿九']);
    const snapshot = snaps[0] as { agents: Array<{ name: string }> };
    expect(snapshot.agents.map((a) => a.name).sort()).toEqual(['林砚', '阿九']);
    // The history keeps what the node itself held.
    expect(Object.values(useSimulationStore.getState().history.at(-1)!.agentStates).map((a) => a.name)).toEqual(['林砚']);
  });

  it.each([
    ['complete', () => 'complete' as const],
    ['cancelled', (signal: AbortSignal) => (signal.aborted ? ('cancelled' as const) : ('complete' as const))],
  ])('keeps a %s run on disk while it runs and lets go of it only after its own save', async (name, outcome) => {
    const order: string[] = [];
    const engine = pausingEngine(outcome);
    const { controller, deps } = setup(engine.run, {
      checkpoint: (source) => {
        order.push(`open ${source.frameworkId}`);
        return { changed: () => void order.push(`changed ${source.timeline.length}`), close: async () => void order.push('close') };
      },
    });
    (deps.saveResult as ReturnType<typeof vi.fn>).mockImplementation(async () => (order.push('save'), 'result-1'));
    const done = controller.run('/books/甲', {} as never);
    await engine.running;
    if (name === 'cancelled') controller.cancel();
    engine.release();
    await done;
    expect(order).toEqual([`open ${fw.id}`, 'changed 0', 'changed 1', 'changed 2', 'save', 'close']);
  });

  it('saves a cancelled run with its reason, resuming at the round after the last event', async () => {
    const engine = pausingEngine((signal) => (signal.aborted ? 'cancelled' : 'complete'));
    const { controller, saved } = setup(engine.run);
    const done = controller.run('/books/甲', {} as never);
    await engine.running;
    controller.cancel();
    engine.release();
    await done;
    expect(saved).toHaveLength(1);
    expect(saved[0].outcome).toMatchObject({ status: 'cancelled', partialReason: '用户取消推演', resume: { nextNodeIndex: 0, nextRound: 2 } });
    expect(saved[0].report.recommendation).toBe('推演未完成：用户取消推演。可在历史推演结果中查看已生成内容，并继续推演。');
    expect(useSimulationStore.getState()).toMatchObject({ phase: 'framework-confirming', error: '推演已取消' });
  });

  it('saves the run as interrupted when the report is cancelled', async () => {
    const engine = pausingEngine(() => 'complete');
    const report = vi.fn(async (input: { signal?: AbortSignal }) => {
      controller.cancel();
      expect(input.signal?.aborted).toBe(true);
      throw new DOMException('aborted', 'AbortError');
    });
    const { controller, saved } = setup(engine.run, { report: report as never });
    engine.release();
    await controller.run('/books/甲', {} as never);
    expect(saved.map((r) => r.outcome.status)).toEqual(['cancelled']);
    expect(useSimulationStore.getState()).toMatchObject({ phase: 'framework-confirming', error: '已取消', currentReport: null });
  });

  it('saves a failed run as partial with the error, never as a complete report', async () => {
    const engine = pausingEngine(() => 'failed', '模型连接中断');
    const { controller, saved, deps } = setup(engine.run);
    engine.release();
    await controller.run('/books/甲', {} as never);
    expect(deps.report).not.toHaveBeenCalled();
    expect(saved).toHaveLength(1);
    expect(saved[0].outcome).toMatchObject({ status: 'partial', partialReason: '推演过程中遇到错误：模型连接中断', resume: { nextRound: 2 } });
    expect(useSimulationStore.getState()).toMatchObject({ phase: 'framework-confirming', error: '推演过程中遇到错误：模型连接中断', currentReport: null });
  });

  it('a novel switch mid-run aborts it, saves it to the novel it ran for and leaves the new store alone', async () => {
    const engine = pausingEngine((signal) => (signal.aborted ? 'cancelled' : 'complete'));
    const { controller, saved } = setup(engine.run);
    const done = controller.run('/books/甲', {} as never);
    await engine.running;
    // What the shell's reset does first when the writer leaves the novel.
    disposeProjectScope();
    useSimulationStore.setState({ ...initialSimulationData() });
    engine.release();
    await done;
    expect(saved.map((r) => [r.project, r.outcome.status, r.timeline.length])).toEqual([['/books/甲', 'cancelled', 2]]);
    const s = useSimulationStore.getState();
    expect(s.phase).toBe('idle');
    expect(s.error).toBeNull();
    expect(s.timelineEvents).toEqual([]);
  });

  it('stops with the long message when no agent can be built', async () => {
    const engine = pausingEngine(() => 'complete');
    const { controller, deps } = setup(engine.run, { buildAgents: vi.fn(() => []) });
    await controller.run('/books/甲', {} as never);
    expect(engine.calls).toHaveLength(0);
    expect(deps.saveResult).not.toHaveBeenCalled();
    expect(useSimulationStore.getState().error).toBe(NO_AGENTS_MESSAGE);
  });

  it.each([
    [0, undefined],
    [3, 3],
  ])('rounds setting %s passes rounds per node %s', async (setting, passed) => {
    useSimulationStore.setState({ simulationRounds: setting, directorEnabled: true });
    const engine = pausingEngine(() => 'complete');
    const { controller } = setup(engine.run);
    engine.release();
    await controller.run('/books/甲', {} as never);
    expect(engine.calls[0].maxRoundsPerNode).toBe(passed);
    expect(engine.calls[0].directorEnabled).toBe(true);
  });

  it('without a project or framework says so and runs nothing', async () => {
    const engine = pausingEngine(() => 'complete');
    const { controller } = setup(engine.run);
    await controller.run(null, {} as never);
    expect(useSimulationStore.getState().error).toBe('缺少项目路径或故事框架');
    expect(engine.calls).toHaveLength(0);
  });
});

describe('continuing a saved run', () => {
  it('passes the resume point and starts from the saved traces and rumours', async () => {
    const engine = pausingEngine(() => 'complete');
    const { controller } = setup(engine.run);
    controller.pending = { resume: { nextNodeIndex: 1, nextRound: 2, timelineEvents: [event('e0', 1, 1)] }, snapshot: null, traces: [trace(5)], rumors: [rumor] };
    const done = controller.run('/books/甲', {} as never);
    await engine.running;
    expect(engine.calls[0].resume).toMatchObject({ nextNodeIndex: 1, nextRound: 2 });
    expect(useSimulationStore.getState().debugTraces.map((t) => t.id)).toEqual(['t5', 't0']);
    engine.release();
    await done;
    expect(controller.pending).toBeNull();
  });
});

describe('the progress bar of a job', () => {
  let unwatch: () => void = () => undefined;
  afterEach(() => unwatch());
  /** Every figure the bar shows, in order. */
  function watchBar(): Array<[number, string]> {
    const seen: Array<[number, string]> = [];
    unwatch = useSimulationStore.subscribe((s, prev) => {
      if (s.progress !== prev.progress || s.progressLabel !== prev.progressLabel) seen.push([s.progress, s.progressLabel]);
    });
    return seen;
  }
  const extraction = (async (_p: string, o: { onProgress?: (p: number, l: string) => void }) => {
    o.onProgress?.(5, '正在读取大纲...');
    o.onProgress?.(100, '全维度内容提取完成');
    return { characters: [], chapterContents: [], memoryData: {} as never, worldRules: '', powerSystem: '', foreshadowing: null, timeline: [], outlineContent: '', soulDoc: '' };
  }) as never;
  // Two nodes of two rounds, reported as the engine does, then the report.
  const engine: ControllerDeps['run'] = async (_o, _x, cb) => {
    for (const [p, l] of [[0, '开始节点 1/2'], [25, '第1/2轮结束'], [50, '完成节点 1/2'], [50, '开始节点 2/2'], [75, '第1/2轮结束'], [100, '完成节点 2/2']] as const) cb.onProgress?.(p, l);
    return { events: [], outcome: 'complete', state: { currentRound: 1, timelineEvents: [], activeAgents: new Map(), worldState: {}, directorEnabled: false, nextNodeInjectionMap: new Map() }, rumors: [] };
  };

  it.each([
    [
      'a run with the extraction in the store starts at 0 and fills its share node by node',
      true,
      [[0, '正在推演...'], [0, '开始节点 1/2'], [20, '第1/2轮结束'], [40, '完成节点 1/2'], [40, '开始节点 2/2'], [60, '第1/2轮结束'], [80, '完成节点 2/2'], [80, '正在生成推演报告...']],
    ],
    [
      'a run that extracts first gives the extraction its own share',
      false,
      [[0, '正在提取内容...'], [1, '正在读取大纲...'], [20, '全维度内容提取完成'], [20, '正在推演...'], [20, '开始节点 1/2'], [35, '第1/2轮结束'], [50, '完成节点 1/2'], [50, '开始节点 2/2'], [65, '第1/2轮结束'], [80, '完成节点 2/2'], [80, '正在生成推演报告...']],
    ],
  ] as const)('%s', async (_name, extracted, bar) => {
    if (!extracted) useSimulationStore.setState({ extractionResult: null });
    const seen = watchBar();
    const { controller } = setup(engine, { extract: extraction });
    await controller.run('/books/甲', {} as never);
    expect(useSimulationStore.getState().phase).toBe('report-viewing');
    expect(seen).toEqual(bar);
  });

  it('a framework generation never falls back from the extraction to 30', async () => {
    const seen = watchBar();
    const { controller } = setup(engine, { extract: extraction });
    await controller.start('/books/甲', {} as never);
    expect(seen).toEqual([
      [0, '正在提取内容...'],
      [2, '正在读取大纲...'],
      [30, '全维度内容提取完成'],
      [30, '正在生成故事框架...'],
    ]);
  });

  it('a figure below the one shown keeps the bar where it is', async () => {
    const seen = watchBar();
    const backwards: ControllerDeps['run'] = async (_o, _x, cb) => {
      cb.onProgress?.(60, '甲');
      cb.onProgress?.(30, '乙');
      return { events: [], outcome: 'complete', state: { currentRound: 0, timelineEvents: [], activeAgents: new Map(), worldState: {}, directorEnabled: false, nextNodeInjectionMap: new Map() }, rumors: [] };
    };
    const { controller } = setup(backwards);
    await controller.run('/books/甲', {} as never);
    expect(seen.map(([p]) => p)).toEqual([0, 48, 48, 80]);
    expect(seen[2][1]).toBe('乙');
  });
});
