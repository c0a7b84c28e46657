import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ModelDoesNotSupportToolsError } from '../agent/run-state';
import type { AgentRunner } from '../agent/agent-executor';
import { resetHttpFetch } from '../llm/test-support/http-fetch';
import { fetchEmbedding } from '../memory/embedding-http';
import { pageScope } from '../lib/scope';
import { installFakeFiles } from '../project/test-support/fake-files';
import { saveSimulationResult, serializeAgentSnapshot } from '../context/story-framework';
import { emptyPool, isNodeComplete, planRound, RandomEventPicker, roundsPerNode, runSimulation, type RunCallbacks, type RunOptions } from './engine';
import { generateEventPool } from './event-pool';
import type { DebugTrace, SimEvent, TimelineEvent } from './records';
import { act, agentsOf, scriptedContext, scriptedModel, seededContext, storyFramework, storyNode, type ScriptCall } from './test-kit';
import type { SimDeps } from './model-calls';

const llmConfig = { provider: 'custom', model: 'chat-model', apiKey: 'sk-chat-secret', baseUrl: 'http://chat.example/v1' } as never;
const quiet: SimDeps = { log: () => undefined };
const FIVE = ['甲', '乙', '丙', '丁', '戊'];

function options(nodes = [storyNode(0, FIVE)], extra: Partial<RunOptions> = {}): RunOptions {
  const framework = storyFramework(nodes, extra.framework ? extra.framework : {});
  return { agents: agentsOf(FIVE, framework), framework, llmConfig, wordBudget: 10000, ...extra };
}

const actors = (events: SimEvent[]) => events.filter((e) => e.type === 'agent-action').map((e) => e.timelineEvent!.actorName);

describe('rounds and round plans', () => {
  it.each([
    [10000, undefined, 'hybrid', 2],
    [10000, undefined, 'free-emergence', 3],
    [10000, 8, 'free-emergence', 12],
    [undefined, undefined, 'event-driven', 2],
    [50000, 0, 'decision-tree', 5],
  ] as const)('budget %s, chosen %s, %s → %s rounds', (budget, chosen, mode, g) => {
    expect(roundsPerNode(budget, chosen, mode)).toBe(g);
  });

  it('lets 3 of 5 act under decision-tree in a shuffled order, and all 5 in order under event-driven', () => {
    const opts = options();
    const active = new Map(opts.agents.map((a) => [a.characterId, a]));
    const tree = planRound(opts.agents, active, 'decision-tree', 0, 0, scriptedContext([0, 0, 0, 0]));
    expect(tree.strategy).toBe('subset');
    expect(tree.turns.map((t) => t.agentName)).toEqual(['乙', '丙', '丁']);
    const all = planRound(opts.agents, active, 'event-driven', 0, 0, scriptedContext([]));
    expect(all.turns.map((t) => [t.agentName, t.reason])).toEqual(FIVE.map((n) => [n, '模式要求全部角色参与']));
    expect(planRound(opts.agents, new Map(), 'hybrid', 0, 0, scriptedContext([])).strategy).toBe('none');
  });
});

describe('a run with a scripted model', () => {
  beforeEach(() => {
    installFakeFiles();
  });

  it('plays every node, each agent in order under event-driven, with node marks, traces and progress', async () => {
    const model = scriptedModel((c) => act('speak', `${c.agent}第${c.turn}次`, { visibility: 'all' }));
    const timeline: TimelineEvent[] = [];
    const traces: DebugTrace[] = [];
    const progress: string[] = [];
    const done = vi.fn();
    const result = await runSimulation(
      options([storyNode(0, FIVE), storyNode(1, ['乙', '无名氏'])], { mode: 'event-driven' }),
      { worldRules: '' },
      { onTimelineEvent: (e) => timeline.push(e), onDebugTrace: (t) => traces.push(t), onProgress: (p, l) => progress.push(`${p}:${l}`), onComplete: done },
      undefined,
      scriptedContext([0.99]),
      { ...quiet, streamChat: model },
    );
    expect(result.outcome).toBe('complete');
    expect(done).toHaveBeenCalledWith(result.events);
    expect(actors(result.events)).toEqual([...FIVE, ...FIVE, '乙', '乙']);
    expect(result.events.filter((e) => e.type !== 'agent-action').map((e) => e.type)).toEqual(['node-start', 'node-complete', 'node-start', 'node-complete']);
    expect(timeline).toHaveLength(12);
    expect(traces.filter((t) => t.type === 'round-plan')).toHaveLength(4);
    expect(progress).toEqual([
      '0:开始节点 1/2：节点0',
      '25:节点 1/2 第1/2轮结束：节点0',
      '50:完成节点 1/2：节点0',
      '50:开始节点 2/2：节点1',
      '75:节点 2/2 第1/2轮结束：节点1',
      '100:完成节点 2/2：节点1',
    ]);
  });

  it('resumes a node whose saved round reached the round count at the next node, with its node-start', async () => {
    const model = scriptedModel((c) => act('observe', `${c.agent}看`));
    const saved: TimelineEvent = { id: 'evt_1_1', round: 1, nodeIndex: 0, actorId: '甲', actorName: '甲', actionType: 'speak', content: '旧事', observableBy: ['甲'], impacts: [], timestamp: 't0' };
    const emitted: SimEvent[] = [];
    const timeline: string[] = [];
    const opts = options([storyNode(0, ['甲']), storyNode(1, ['乙'])], { mode: 'event-driven', resume: { nextNodeIndex: 0, nextRound: 2, timelineEvents: [saved] } });
    const result = await runSimulation(opts, { worldRules: '' }, { onEvent: (e) => emitted.push(e), onTimelineEvent: (e) => timeline.push(e.id) }, undefined, scriptedContext([0.99]), { ...quiet, streamChat: model });
    expect(result.events[0]).toMatchObject({ type: 'info', message: '[已保存] 节点1 第2轮 甲：旧事', timestamp: 't0' });
    expect(emitted[0]).toMatchObject({ type: 'node-start', node: { index: 1 } });
    expect(actors(result.events)).toEqual(['乙', '乙']);
    expect(timeline[0]).toBe('evt_1_1');
    expect(result.state.timelineEvents[0]).toBe(saved);
  });

  it('enters a resumed node mid-way without node-start, its saved acts in the node log', async () => {
    const model = scriptedModel(() => act('observe', '看'));
    const saved: TimelineEvent = { id: 'evt_1_1', round: 0, nodeIndex: 0, actorId: '甲', actorName: '甲', actionType: 'speak', content: '旧事', observableBy: ['甲'], impacts: [], timestamp: 't0' };
    const opts = options([storyNode(0, ['甲'])], { mode: 'event-driven', resume: { nextNodeIndex: 0, nextRound: 1, timelineEvents: [saved] } });
    const result = await runSimulation(opts, { worldRules: '' }, {}, undefined, scriptedContext([0.99]), { ...quiet, streamChat: model });
    expect(result.events.some((e) => e.type === 'node-start')).toBe(false);
    expect(model.calls).toHaveLength(1);
    expect(String(model.calls[0].messages.at(-1)!.content)).toContain('【近期事件】\n- [已保存] 甲：旧事');
  });

  it.each([
    ['two pushPlot acts', () => act('pushPlot', '推进', { visibility: 'self' }), 2],
    ['six events', () => act('observe', '看'), 6],
  ])('ends a node without expected outcome at %s', async (_n, reply, count) => {
    const model = scriptedModel(reply);
    const result = await runSimulation(options([storyNode(0, ['甲'])], { mode: 'event-driven', maxRoundsPerNode: 10 }), { worldRules: '' }, {}, undefined, scriptedContext([0.99]), { ...quiet, streamChat: model });
    expect(actors(result.events)).toHaveLength(count);
  });

  it('falls back to the plain path when the model cannot call tools', async () => {
    const model = scriptedModel(() => act('speak', '我说', { visibility: 'all' }));
    const runner: AgentRunner = {
      run: async (_c, _r, _m, callbacks) => {
        callbacks.onError?.(new ModelDoesNotSupportToolsError(), {} as never);
        return { toolCalls: [], roundsUsed: 1, finalText: '' };
      },
    };
    const logs: string[] = [];
    const result = await runSimulation(options([storyNode(0, ['甲'])], { mode: 'event-driven' }), { worldRules: '' }, {}, undefined, scriptedContext([0.99]), { streamChat: model, runner, log: (m) => logs.push(String(m)) });
    expect(actors(result.events)).toEqual(['甲', '甲']);
    expect(model.calls.every((c) => !c.tools)).toBe(true);
    expect(logs[0]).toBe('[simulation] Agent 甲 ReAct 路径不支持工具调用，降级为普通路径');
  });

  it('takes the plain path at once for a model on the no-tools list', async () => {
    const model = scriptedModel(() => act('observe', '看'));
    const runner: AgentRunner = { run: vi.fn() };
    const opts = { ...options([storyNode(0, ['甲'])], { mode: 'event-driven' as const, maxRoundsPerNode: 1 }), llmConfig: { provider: 'deepseek', model: 'deepseek-reasoner', apiKey: 'k' } as never };
    const result = await runSimulation(opts, { worldRules: '' }, {}, undefined, scriptedContext([0.99]), { ...quiet, streamChat: model, runner });
    expect(actors(result.events)).toEqual(['甲']);
    expect(runner.run).not.toHaveBeenCalled();
  });

  it('skips an agent whose decision fails with an info event and goes on', async () => {
    const model = scriptedModel((c) => (c.agent === '甲' ? new Error('HTTP 500') : act('observe', '看')));
    const result = await runSimulation(options([storyNode(0, ['甲', '乙'])], { mode: 'event-driven', maxRoundsPerNode: 1 }), { worldRules: '' }, {}, undefined, scriptedContext([0.99]), { ...quiet, streamChat: model });
    expect(result.events.map((e) => e.message ?? e.timelineEvent?.actorName ?? e.type)).toEqual(['node-start', '甲 本轮无行动（API错误），继续推演', '乙', 'node-complete']);
    expect(result.outcome).toBe('complete');
  });

  it('returns the events so far when aborted mid-round, without onComplete', async () => {
    const controller = new AbortController();
    const model = scriptedModel((c) => {
      if (c.agent === '乙') controller.abort();
      return act('observe', '看');
    });
    const done = vi.fn();
    const result = await runSimulation(options([storyNode(0, ['甲', '乙', '丙'])], { mode: 'event-driven' }), { worldRules: '' }, { onComplete: done }, controller.signal, scriptedContext([0.99]), { ...quiet, streamChat: model });
    expect(result.outcome).toBe('cancelled');
    expect(actors(result.events)).toEqual(['甲']);
    expect(done).not.toHaveBeenCalled();
  });

  it('has the target react at once to an act aimed at it, and the reaction never triggers another', async () => {
    const model = scriptedModel((c: ScriptCall) => (c.kind === 'react' ? act('speak', '滚', { target: '甲' }) : c.agent === '甲' ? act('confront', '你是内应', { target: '乙' }) : act('observe', '看')));
    const result = await runSimulation(options([storyNode(0, ['甲', '乙'])], { mode: 'event-driven', maxRoundsPerNode: 1 }), { worldRules: '' }, {}, undefined, scriptedContext([0.99]), { ...quiet, streamChat: model });
    const acts = result.events.filter((e) => e.type === 'agent-action').map((e) => [e.timelineEvent!.actorName, e.timelineEvent!.actionType, e.timelineEvent!.targetName]);
    expect(acts).toEqual([
      ['甲', 'confront', '乙'],
      ['乙', 'react', '甲'],
      ['乙', 'observe', undefined],
    ]);
  });

  it('plants the director’s event in the next node only and never rates the last node', async () => {
    const model = scriptedModel((c) =>
      c.kind === 'director' ? JSON.stringify({ scores: { tension: 2 }, totalScore: 2, shouldInjectEvent: true, injectEvent: '城门失火' }) : act('observe', '看'),
    );
    await runSimulation(options([storyNode(0, ['甲']), storyNode(1, ['甲']), storyNode(2, ['甲'])], { mode: 'event-driven', maxRoundsPerNode: 2, directorEnabled: true }), { worldRules: '' }, {}, undefined, scriptedContext([0.99]), { ...quiet, streamChat: model });
    expect(model.calls.filter((c) => c.kind === 'director')).toHaveLength(2);
    const scenes = model.calls.filter((c) => c.kind === 'decide').map((c) => String(c.messages.at(-1)!.content));
    expect(scenes.map((s) => s.includes('【突发事件】\n城门失火'))).toEqual([false, false, true, false, true, false]);
  });

  it('answers a fatal error as a failed outcome with the events so far, never through onComplete', async () => {
    const model = scriptedModel(() => act('observe', '看'));
    const done = vi.fn();
    const failed = vi.fn();
    let n = 0;
    const callbacks: RunCallbacks = {
      onComplete: done,
      onError: failed,
      onTimelineEvent: () => {
        if (++n === 2) throw new Error('磁盘已满 sk-chat-secret');
      },
    };
    const logged: unknown[] = [];
    const result = await runSimulation(options([storyNode(0, ['甲', '乙'])], { mode: 'event-driven' }), { worldRules: '' }, callbacks, undefined, scriptedContext([0.99]), { log: (...p) => logged.push(...p), streamChat: model });
    expect(JSON.stringify(logged)).not.toContain('sk-chat-secret');
    expect(logged[0]).toBe('[simulation] 仿真引擎致命错误：');
    expect(result.outcome).toBe('failed');
    expect(result.message).toMatch(/^磁盘已满 /);
    expect(result.message).not.toContain('sk-chat-secret');
    expect(result.events.at(-1)!.message).toBe(`推演过程中遇到错误：${result.message}，已返回已推演内容`);
    expect(failed).toHaveBeenCalledTimes(1);
    expect(done).not.toHaveBeenCalled();
  });
});

describe('random events and their pool', () => {
  it('draws each setup event of a staged pool once before the others', () => {
    const ctx = seededContext(3);
    const pool = emptyPool();
    for (const stage of ['setup', 'rising', 'climax', 'resolution'] as const) {
      for (let i = 0; i < 6; i++) {
        const e = { id: `${stage}-${i}`, text: `${stage}-${i}`, stage };
        pool.byStage[stage].push(e);
        pool.all.push(e);
      }
    }
    const picker = new RandomEventPicker(pool, ctx, () => 'x');
    const drawn = Array.from({ length: 8 }, () => picker.pick(0, 4));
    expect(new Set(drawn.slice(0, 6))).toEqual(new Set(pool.byStage.setup.map((e) => e.text)));
    expect(drawn.slice(6).every((t) => !t.startsWith('setup'))).toBe(true);
    expect(new Set(drawn).size).toBe(8);
  });

  it('strikes after a round with the mode’s chance and records a system event', async () => {
    installFakeFiles();
    const model = scriptedModel(() => act('observe', '看'));
    const result = await runSimulation(options([storyNode(0, ['甲'])], { mode: 'event-driven', maxRoundsPerNode: 1, dynamicEventPool: ['城门失火'] }), { worldRules: '' }, {}, undefined, scriptedContext([0, 0]), { ...quiet, streamChat: model });
    const random = result.state.timelineEvents.find((e) => e.actorId === 'system')!;
    expect(random).toMatchObject({ actorName: '系统事件', actionType: 'pushPlot', content: '【随机事件】城门失火', observableBy: ['甲'], impacts: [] });
    expect(random.id).toMatch(/^tl-rand-\d+-[0-9a-z]{4}$/);
    expect(result.events.some((e) => e.message === '【随机事件】城门失火')).toBe(true);
  });

  it.each([
    ['a fenced answer stays unparsed', '```json\n{"setup":["a"],"rising":["b"],"climax":["c"],"resolution":["d"]}\n```', 0],
    ['four stages', JSON.stringify({ setup: ['a'], rising: ['b'], climax: ['c'], resolution: ['d'] }), 4],
    ['a list of texts by position', JSON.stringify(['a', 'b', 'c']), 3],
    ['an empty stage refilled from all texts', JSON.stringify({ setup: ['a', 'b'], rising: [], climax: ['c'], resolution: ['d'] }), 4],
  ])('event pool: %s', async (_n, answer, size) => {
    const model = scriptedModel(() => answer);
    const pool = await generateEventPool({ llmConfig, worldRules: '', characters: ['甲'] }, scriptedContext([0]), { ...quiet, streamChat: model });
    expect(pool.all).toHaveLength(size);
    if (size === 4) expect(pool.byStage.setup.length).toBeGreaterThan(0);
  });
});

describe('completion test', () => {
  const node = storyNode(0, ['甲'], { expectedOutcome: '城门被打开' });
  const ev = (content: string): TimelineEvent => ({ id: 'e', round: 0, nodeIndex: 0, actorId: '甲', actorName: '甲', actionType: 'speak', content, observableBy: ['甲'], impacts: [], timestamp: '' });
  const sent: Array<{ url: string; headers: Record<string, string>; body: string }> = [];

  beforeEach(() => {
    sent.length = 0;
    pageScope.renew();
    resetHttpFetch();
    vi.stubGlobal('fetch', async (url: string, init?: { headers?: Record<string, string>; body?: string }) => {
      sent.push({ url, headers: init?.headers ?? {}, body: String(init?.body ?? '') });
      const same = String(init?.body ?? '').includes('城门被打开');
      return { ok: true, status: 200, statusText: 'OK', text: async () => JSON.stringify({ data: [{ embedding: same ? [1, 0] : [0.9, 0.1] }] }) };
    });
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    resetHttpFetch();
  });

  it('asks the project’s embedding service, never with the chat key or model', async () => {
    const embeddingConfig = { enabled: true, endpoint: 'http://embed.example/v1', apiKey: 'emb-key', model: 'emb-model' };
    expect(await isNodeComplete(node, [ev('甲推开了城门')], 5, 0, { embeddingConfig, fetchEmbedding })).toBe(true);
    expect(sent).toHaveLength(2);
    for (const s of sent) {
      expect(s.url.startsWith('http://embed.example/v1')).toBe(true);
      expect(JSON.stringify(s)).not.toContain('sk-chat-secret');
      expect(JSON.stringify(s)).not.toContain('chat-model');
      expect(s.headers.Authorization).toBe('Bearer emb-key');
    }
    expect(JSON.parse(sent[1].body)).toMatchObject({ model: 'emb-model' });
  });

  it.each([
    ['no embedding settings: the heuristic', undefined, [ev('a')], 0, false],
    ['settings switched off', { enabled: false, endpoint: 'http://embed.example/v1', model: 'm' }, [ev('a'), ev('b'), ev('c'), ev('d'), ev('e'), ev('f')], 0, true],
    ['no events yet', { enabled: true, endpoint: 'http://embed.example/v1', model: 'm' }, [], 0, false],
    ['the last round', undefined, [], 4, true],
  ])('%s', async (_n, embeddingConfig, events, r, complete) => {
    expect(await isNodeComplete(node, events, 5, r, { embeddingConfig, fetchEmbedding })).toBe(complete);
    expect(sent).toHaveLength(0);
  });
});

describe('determinism', () => {
  async function runOnce(seed: number) {
    const bridge = installFakeFiles();
    bridge.mkdirs('/书/长夜');
    const ctx = seededContext(seed);
    const model = scriptedModel((c) => (c.kind === 'react' ? act('react', `${c.agent}回应`) : act(['speak', 'confront', 'ally', 'observe'][c.turn % 4], `${c.agent}第${c.turn}次`, { target: FIVE[(FIVE.indexOf(c.agent) + 1) % 5] })));
    const traces: DebugTrace[] = [];
    const opts = options([storyNode(0, FIVE), storyNode(1, FIVE.slice(0, 3))], { mode: 'hybrid', maxRoundsPerNode: 3, dynamicEventPool: ['甲', '乙', '丙', '丁'] });
    const result = await runSimulation(opts, { worldRules: '' }, { onDebugTrace: (t) => traces.push({ ...t, activeAgents: undefined }) }, undefined, ctx, { ...quiet, streamChat: model });
    const snapshot = serializeAgentSnapshot(result.state, opts.agents);
    await saveSimulationResult('/书/长夜', 'fw-1', { frameworkId: 'fw-1', createdAt: '2030' }, null, result.state.timelineEvents, snapshot, result.rumors, traces, {}, () => 7);
    return {
      events: JSON.stringify(result.events),
      rumors: JSON.stringify(result.rumors),
      traces: JSON.stringify(traces),
      saved: bridge.text('/书/长夜/.kavi/simulations/results/fw-1/result-7.json'),
    };
  }

  it('replays the same seed, clock and script to the byte; another seed differs', async () => {
    const a = await runOnce(11);
    const b = await runOnce(11);
    const c = await runOnce(12);
    expect(b).toEqual(a);
    expect(a.saved!.length).toBeGreaterThan(1000);
    expect(JSON.parse(a.rumors).length).toBeGreaterThan(0);
    expect(c.events).not.toBe(a.events);
  });
});
