import { describe, expect, it } from 'vitest';
import { buildAgentTools } from './agent-tools';
import { createBlackboard, heardRumors } from './blackboard';
import type { Rumor, SimulationState, TimelineEvent } from './records';
import { applyInvestigation, beliefChance, findRumorByDescription, investigationVerdict, maybeCreateRumor, spreadRumor } from './rumors';
import { agentsOf, scriptedContext, seededContext, storyFramework, storyNode } from './test-kit';

function board(names: string[]) {
  const agents = agentsOf(names, storyFramework([storyNode(0, names)]));
  const b = createBlackboard(new Map(agents.map((a) => [a.characterId, a])));
  b.activeAgents = new Map(b.allAgents);
  return b;
}

const event = (observers: string[], extra: Partial<TimelineEvent> = {}): TimelineEvent => ({ id: 'e1', round: 2, nodeIndex: 1, actorId: '甲', actorName: '甲', actionType: 'conceal', content: '甲藏起了信', observableBy: observers, impacts: [], timestamp: '', ...extra });

const rumor = (id: string, content: string, distortion: number, hearers: string[]): Rumor => ({ id, content, distortion, generation: 0, round: 0, nodeIndex: 0, sourceId: '甲', observableBy: hearers, believedBy: [], verifiedBy: [], timestamp: '' });

describe('birth of a rumour', () => {
  it('never starts from an act every active agent saw, and not on a draw of 0.2 or more', () => {
    const b = board(['甲', '乙', '丙']);
    const ctx = scriptedContext([0]);
    expect(maybeCreateRumor(event(['甲', '乙', '丙']), b, ['甲', '乙', '丙'], ctx)).toBeNull();
    expect(ctx.taken()).toBe(0);
    expect(maybeCreateRumor(event(['甲']), b, ['甲', '乙', '丙'], scriptedContext([0.2]))).toBeNull();
  });

  it.each([
    ['one candidate reaches exactly that one', ['甲', '乙'], [0.1, 0.99, 0], ['乙']],
    ['three candidates, low draw: two of them', ['甲', '乙', '丙', '丁'], [0.1, 0, 0, 0, 0.5], 2],
    ['three candidates, high draw: all three', ['甲', '乙', '丙', '丁'], [0.1, 0.99, 0, 0, 0.5], 3],
  ])('%s', (_n, names, draws, expected) => {
    const b = board(names);
    const r = maybeCreateRumor(event(['甲']), b, names, scriptedContext(draws))!;
    if (Array.isArray(expected)) expect(r.observableBy).toEqual(expected);
    else expect(r.observableBy).toHaveLength(expected);
    expect(r).toMatchObject({ content: '据说甲藏起了信', generation: 0, round: 2, nodeIndex: 1, sourceId: '甲' });
    expect(r.distortion).toBeGreaterThanOrEqual(0.3);
    expect(r.distortion).toBeLessThan(0.7);
    for (const h of r.observableBy) expect(heardRumors(b, h)).toEqual([r]);
  });
});

describe('spreading', () => {
  it.each([
    [0.5, 0.5, 0, 0.3],
    [1, 0.5, 0, 0.1],
    [0, 1, 200, 0.9],
  ])('distortion %s, credibility %s, sentiment %s gives a belief chance of %s', (d, c, s, p) => {
    expect(beliefChance(d, c, s)).toBeCloseTo(p, 10);
  });

  it('retells three times to generation 3 with distortion never above 1, and only what was heard', () => {
    const b = board(['甲', '乙', '丙', '丁']);
    b.rumors.push(rumor('r0', '据说城门夜开', 0.9, ['甲']));
    b.visibleRumorsByAgent.set('甲', [b.rumors[0]]);
    const ctx = seededContext(7);
    expect(spreadRumor(b, 'r0', '乙', '丙', '', ctx).newRumor).toBeNull();
    let id = 'r0';
    let from = '甲';
    for (const to of ['乙', '丙', '丁']) {
      const out = spreadRumor(b, id, from, to, '', ctx);
      id = out.newRumor!.id;
      from = to;
    }
    const last = b.rumors[b.rumors.length - 1];
    expect(last).toMatchObject({ generation: 3, parentId: b.rumors[2].id, spreadBy: '丙', observableBy: ['丁'], content: '据说城门夜开', round: 3 });
    expect(last.distortion).toBeLessThanOrEqual(1);
    expect(last.id).toMatch(/^rumor-\d+-[0-9a-z]{6}$/);
  });

  it('answers the tool with the belief and the new distortion', async () => {
    const b = board(['甲', '乙']);
    b.rumors.push(rumor('r0', '据说城门夜开', 0.2, ['甲']));
    b.visibleRumorsByAgent.set('甲', [b.rumors[0]]);
    const state = { currentRound: 0, timelineEvents: [], activeAgents: b.activeAgents, worldState: {}, directorEnabled: false, nextNodeInjectionMap: new Map() } as SimulationState;
    const tools = buildAgentTools(b.allAgents.get('甲')!, b, { state, nodeIndex: 0, ctx: scriptedContext([0, 0, 0, 0, 0, 0, 0.5, 0]) });
    expect(await tools.get('spread_rumor')!.execute({ rumorId: 'r0', targetAgentId: '乙', message: '城门昨夜开过' }, undefined, {} as never)).toBe(
      '传播成功！新传闻 ID：rumor-1893456000000-000000，目标角色相信了这条传闻。新失真度：0.40',
    );
    expect(await tools.get('spread_rumor')!.execute({ rumorId: 'r0' }, undefined, {} as never)).toBe('错误：必须指定 rumorId 和 targetAgentId 参数');
    expect(await tools.get('spread_rumor')!.execute({ rumorId: 'nope', targetAgentId: '乙' }, undefined, {} as never)).toBe('传播失败，找不到传闻或目标角色');
  });
});

describe('investigation', () => {
  it('finds by containment, then by shared tokens at a threshold of 0.2', () => {
    const b = board(['甲']);
    const heard = [rumor('r1', '据说 城门 夜开', 0.2, ['甲']), rumor('r2', '听说 粮仓 失火 了 今夜 无人', 0.2, ['甲'])];
    b.visibleRumorsByAgent.set('甲', heard);
    expect(findRumorByDescription(b, '甲', '城门')?.id).toBe('r1');
    expect(findRumorByDescription(b, '甲', '粮仓，失火')?.id).toBe('r2');
    expect(findRumorByDescription(b, '甲', '粮仓 大火')).toBeNull();
    expect(findRumorByDescription(b, '甲', '月亮')).toBeNull();
  });

  it.each([
    [0.29, 0.89, 'confirmed'],
    [0.29, 0.9, 'partial'],
    [0.3, 0.39, 'confirmed'],
    [0.6, 0.69, 'partial'],
    [0.6, 0.7, 'debunked'],
    [0.61, 0.19, 'confirmed'],
    [0.61, 0.49, 'partial'],
    [0.61, 0.5, 'debunked'],
  ])('distortion %s with draw %s is %s', (d, r, verdict) => {
    expect(investigationVerdict(d, scriptedContext([r]))).toBe(verdict);
  });

  it('a debunked rumour leaves the heard list, so it cannot be investigated again', async () => {
    const b = board(['甲']);
    b.rumors.push(rumor('r1', '据传城门夜开', 0.9, ['甲']));
    b.visibleRumorsByAgent.set('甲', [b.rumors[0]]);
    const state = { currentRound: 0, timelineEvents: [], activeAgents: b.activeAgents, worldState: {}, directorEnabled: false, nextNodeInjectionMap: new Map() } as SimulationState;
    const tool = buildAgentTools(b.allAgents.get('甲')!, b, { state, nodeIndex: 0, ctx: scriptedContext([0.99]) }).get('investigate')!;
    expect(await tool.execute({ rumorDescription: '城门' }, undefined, {} as never)).toBe('经过调查，证实为假：城门夜开');
    expect(b.allAgents.get('甲')!.memory.observedEvents).toEqual(['r1']);
    expect(await tool.execute({ rumorDescription: '城门' }, undefined, {} as never)).toBe('未找到匹配的传闻，请确认你描述的传闻内容是否准确。');
    expect(b.rumors[0].verifiedBy).toEqual(['甲']);
  });

  it('a confirmed rumour becomes a secret and a belief; a partial one a marked secret', () => {
    const b = board(['甲']);
    b.rumors.push(rumor('r1', '听说乙是内应', 0.1, ['甲']));
    expect(applyInvestigation(b, '甲', 'r1', 'confirmed')).toBe('经过调查，确认属实：乙是内应');
    expect(applyInvestigation(b, '甲', 'r1', 'partial')).toBe('经过调查，部分属实：乙是内应');
    expect([...b.allAgents.get('甲')!.memory.knownSecrets]).toEqual(['乙是内应', '（部分属实）乙是内应']);
    expect(b.rumors[0]).toMatchObject({ believedBy: ['甲'], verifiedBy: ['甲'] });
    expect(applyInvestigation(b, '戊', 'r1', 'partial')).toBe('错误：找不到指定的角色');
    expect(applyInvestigation(b, '甲', 'rx', 'partial')).toBe('错误：找不到指定的传闻');
  });
});
