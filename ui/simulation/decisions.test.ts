import { describe, expect, it } from 'vitest';
import { createBlackboard, recordEvent } from './blackboard';
import { applyAct, parseAgentReply } from './decisions';
import { buildAgentTools } from './agent-tools';
import { narrateAction, scenePrompt, systemPrompt } from './decision-prompts';
import type { SimulationState, TimelineEvent } from './records';
import { agentsOf, scriptedContext, storyFramework, storyNode } from './test-kit';

function setup(names = ['甲', '乙', '丙']) {
  const framework = storyFramework([storyNode(2, names)]);
  const agents = agentsOf(names, framework);
  const active = new Map(agents.map((a) => [a.characterId, a]));
  const state: SimulationState = { currentRound: 1, timelineEvents: [], activeAgents: active, worldState: {}, directorEnabled: false, nextNodeInjectionMap: new Map() };
  const board = createBlackboard(new Map(active));
  board.activeAgents = active;
  return { node: framework.nodes[0], agents, state, board, ctx: scriptedContext([0.5]) };
}

describe('reading an act', () => {
  it.each([
    ['prose', '我决定先看看再说，'.repeat(30), { type: 'observe', visibility: 'self' }],
    ['SPEAK with a target and no visibility', '{"type":"SPEAK","content":"开门","target":"乙"}', { type: 'speak', visibility: 'target_only', target: '乙' }],
    ['speak with an unknown visibility', '{"type":"speak","content":"开门","target":"乙","visibility":"everyone"}', { type: 'speak', visibility: 'target_only' }],
    ['lower-case pushplot without visibility', '{"type":"pushplot","content":"攻城"}', { type: 'pushPlot', visibility: 'all' }],
    ['an unknown type in a fenced block', '说明\n```json\n{"type":"dance","content":"起舞"}\n```', { type: 'observe', visibility: 'self' }],
    ['conceal with an odd visibility', '{"type":"conceal","content":"藏起信","visibility":"?"}', { type: 'conceal', visibility: 'self' }],
    ['ally with a target', '{"type":"ally","content":"联手","target":"乙"}', { type: 'ally', visibility: 'target_only' }],
  ])('%s', (_n, reply, expected) => {
    const p = parseAgentReply(reply);
    expect(p.action).toMatchObject(expected);
    expect(p.visibility).toBe(expected.visibility);
  });

  it('keeps the first 200 characters of prose, and an empty reply observes silently', () => {
    const prose = '长'.repeat(300);
    expect(parseAgentReply(prose).action.content).toBe('长'.repeat(200));
    expect(parseAgentReply('   ').action.content).toBe('沉默地观察周围');
    expect(parseAgentReply('{"type":"speak","content":"  ","motivation":" 想活 "}').action).toEqual({ type: 'speak', content: '{"type":"speak","content":"  ","motivation":" 想活 "}', visibility: 'all', motivation: '想活' });
  });
});

describe('observers, impacts and memory', () => {
  it('lets the target and actor see a private speak; an unknown target leaves the actor alone', () => {
    const { node, agents, state, ctx } = setup();
    const seen = applyAct(parseAgentReply('{"type":"speak","content":"开门","target":"乙"}'), agents[0], node, state, ctx);
    expect(seen.tlEvent).toMatchObject({ observableBy: ['甲', '乙'], targetId: '乙', round: 1, nodeIndex: 2, id: `evt_${Date.UTC(2030, 0, 1)}_1` });
    expect(seen.tlEvent.impacts).toEqual([{ characterId: '乙', type: 'knowledge', detail: '乙听到了甲说的话' }]);
    const lost = applyAct(parseAgentReply('{"type":"speak","content":"开门","target":"戊","visibility":"target_only"}'), agents[0], node, state, ctx);
    expect(lost.tlEvent.observableBy).toEqual(['甲']);
    expect(lost.tlEvent.targetId).toBeUndefined();
    expect(state.timelineEvents).toHaveLength(2);
  });

  it('raises the target’s liking by 10 per ally act up to 100 and marks the relation', () => {
    const { node, agents, state, ctx } = setup();
    for (let i = 0; i < 11; i++) applyAct(parseAgentReply('{"type":"ally","content":"联手","target":"乙"}'), agents[0], node, state, ctx);
    const yi = state.activeAgents.get('乙')!;
    expect(yi.memory.sentiments.get('甲')).toBe(100);
    expect(yi.relationships.get('甲')).toEqual({ targetId: '甲', relationType: 'ally', sentiment: 100 });
    const back = applyAct(parseAgentReply('{"type":"confront","content":"翻脸","target":"乙"}'), agents[0], node, state, ctx);
    expect(back.simEvent.stateChanges).toEqual(['甲与乙对抗，好感度下降']);
    expect(yi.relationships.get('甲')).toMatchObject({ relationType: 'hostile', sentiment: 90 });
    expect(state.activeAgents.get('甲')!.memory.recentDecisions).toHaveLength(12);
  });

  it('adds the public-act knowledge once however many such acts follow', () => {
    const { node, agents, state, ctx } = setup();
    for (let i = 0; i < 3; i++) applyAct(parseAgentReply('{"type":"speak","content":"全城戒严","visibility":"all","motivation":"保城"}'), agents[0], node, state, ctx);
    const bing = state.activeAgents.get('丙')!;
    expect(bing.knowledgeScope.filter((k) => k === '所有人都观察到了甲的公开行为')).toHaveLength(1);
    expect(bing.memory.observedEvents).toHaveLength(3);
  });

  it('keeps only the last 20 decisions and copies the actor into the progress record', () => {
    const { node, agents, state, ctx } = setup();
    let last;
    for (let i = 0; i < 25; i++) last = applyAct(parseAgentReply(`{"type":"observe","content":"第${i}次${'看'.repeat(60)}"}`), agents[0], node, state, ctx);
    const decisions = state.activeAgents.get('甲')!.memory.recentDecisions;
    expect(decisions).toHaveLength(20);
    expect(decisions[19]).toBe(`[R2] observe: 第24次${'看'.repeat(46)}`);
    expect(last!.simEvent.agent).not.toBe(state.activeAgents.get('甲'));
    expect(last!.simEvent.agent!.memory.recentDecisions).toEqual(decisions);
  });
});

describe('prompts and narration', () => {
  it('tells the agent what it saw, tagged by how many saw it, and what it heard with its distortion', () => {
    const { node, agents, board } = setup();
    const ev = (id: string, observers: string[], target?: string): TimelineEvent => ({ id, round: 0, nodeIndex: 2, actorId: '乙', actorName: '乙', actionType: 'speak', content: id, ...(target ? { targetId: target, targetName: target } : {}), observableBy: observers, impacts: [], timestamp: '' });
    recordEvent(board, ev('公开话', ['甲', '乙', '丙']));
    recordEvent(board, ev('私话', ['甲', '乙'], '甲'));
    board.visibleRumorsByAgent.set('甲', [{ id: 'r', content: '据说乙要走', distortion: 0.456, generation: 0, round: 1, nodeIndex: 2, sourceId: '乙', observableBy: ['甲'], believedBy: [], verifiedBy: [], timestamp: '' }]);
    const text = scenePrompt({ agent: agents[0], node, nodeLog: ['一', '二'], worldRules: '灯灭城亡', board, modeHint: '推动', injectedEvent: '地震' }, false);
    expect(text).toContain('【你观察到的最近事件】\n- 第1轮 [公开] 乙 [speak]：公开话\n- 第1轮 [私聊] 乙 → 甲 [speak]：私话');
    expect(text).toContain('- 第2轮 [传闻（可信度低，可能失真）] 据说乙要走（失真度约46%）');
    expect(text).toContain('【你对其他角色的情感】\n对角色[乙]：好感度 0\n对角色[丙]：好感度 0');
    expect(text).toContain('【行为倾向】\n推动\n\n【突发事件】\n地震\n\n当前是节点「节点2」');
    expect(systemPrompt(agents[0], true)).toContain('【决策流程】');
    expect(systemPrompt(agents[0], false)).not.toContain('【可用工具】');
  });

  it.each([
    [{ type: 'speak', content: '走', target: '乙' }, '甲 对 乙 说：「走」'],
    [{ type: 'react', content: '退' }, '甲 做出反应：退'],
    [{ type: 'cooperate', content: '合', target: '乙' }, '甲 与 乙 合作：合'],
    [{ type: 'mystery', content: '？' }, '甲：？'],
  ])('narrates %o', (action, line) => {
    expect(narrateAction(action, '甲')).toBe(line);
  });
});

describe('agent tools', () => {
  it('records a question in the current node, on the board only, and refuses a question without a target', async () => {
    const { node, agents, state, board, ctx } = setup();
    const tools = buildAgentTools(agents[0], board, { state, nodeIndex: node.index, ctx });
    expect(await tools.get('inquire')!.execute({ target: '乙', question: '城门谁开的？' }, undefined, {} as never)).toBe('已向 乙 提出问题：城门谁开的？');
    expect(await tools.get('inquire')!.execute({ question: '？' }, undefined, {} as never)).toBe('错误：必须指定 target 和 question 参数');
    expect(board.events[0]).toMatchObject({ nodeIndex: 2, round: 1, actionType: 'speak', observableBy: ['甲', '乙'], id: `inquire_${Date.UTC(2030, 0, 1)}_1` });
    expect(state.timelineEvents).toHaveLength(0);
    expect(await buildAgentTools(agents[1], board, { state, nodeIndex: 2, ctx }).get('recall')!.execute({}, undefined, {} as never)).toBe('- 第2轮 [私聊] 甲 → 乙 [speak]：城门谁开的？');
    expect(tools.list().map((t) => t.name)).toEqual(['recall', 'observe', 'inquire', 'introspect', 'investigate', 'spread_rumor']);
  });

  it('looks inward at goal, feelings and decisions', async () => {
    const { agents, state, board, ctx } = setup();
    agents[0].memory.recentDecisions.push('[R1] speak: 开门');
    const text = await buildAgentTools(agents[0], board, { state, nodeIndex: 2, ctx }).get('introspect')!.execute({}, undefined, {} as never);
    expect(text).toBe('【内心审视】\n当前目标：目标2\n情绪状态：neutral\n\n【对他人的情感】\n- 角色[乙]：好感度 0\n- 角色[丙]：好感度 0\n\n【最近的决策】\n- [R1] speak: 开门');
  });
});
