import { describe, expect, it } from 'vitest';
import { buildAgents, cloneAgent } from './agents';
import { character, storyFramework, storyNode } from './test-kit';

describe('building agents', () => {
  it('takes only the characters the nodes name, each with the goal of its first node', () => {
    const framework = storyFramework([storyNode(0, ['乙']), storyNode(1, ['甲', '乙'], { goal: '' }), storyNode(2, ['甲'], { goal: '后来的目标' })], { premise: '城破' });
    const agents = buildAgents({ characters: [character('甲', { cognition: { knows: ['密道'], doesNotKnow: ['真凶'] } }), character('乙'), character('丙')] }, framework);
    expect(agents.map((a) => [a.name, a.currentGoal])).toEqual([
      ['甲', '城破'],
      ['乙', '目标0'],
    ]);
    const jia = agents[0];
    expect([...jia.memory.sentiments]).toEqual([
      ['甲', 0],
      ['乙', 0],
    ]);
    expect([...jia.relationships.keys()]).toEqual(['乙']);
    expect(jia.knowledgeScope).toEqual(['密道']);
    expect([...jia.knownFacts]).toEqual(['密道']);
    expect(jia.memory.rumorCredibility).toBe(0.5);
  });

  it.each([
    ['names that match no extracted character', ['林风', '苏晴']],
    ['only blank names', [' ', '']],
  ])('takes every character when the nodes hold %s', (_, involved) => {
    const agents = buildAgents({ characters: [character('甲'), character('乙')] }, storyFramework([storyNode(0, involved)], { premise: '城破' }));
    expect(agents.map((a) => [a.name, a.currentGoal])).toEqual([
      ['甲', '城破'],
      ['乙', '城破'],
    ]);
    expect([...agents[0].relationships.keys()]).toEqual(['乙']);
  });

  it('still builds nobody from a novel without characters', () => {
    expect(buildAgents({ characters: [] }, storyFramework([storyNode(0, ['林风'])]))).toEqual([]);
  });

  it('takes everyone when no node names anyone, and 待定 without goal or premise', () => {
    const agents = buildAgents({ characters: [character('甲'), character('乙')] }, storyFramework([storyNode(0, [])], { premise: '' }));
    expect(agents.map((a) => [a.name, a.currentGoal])).toEqual([
      ['甲', '待定'],
      ['乙', '待定'],
    ]);
  });

  it('reads personality keywords from the soul and the aura, at most 8, and the speaking style', () => {
    const aura = { styleDescription: '冷静克制，言简意赅，一句话说完所有事情的人', behaviorRules: '先观察；后出手', mentalModel: '谨慎', expressionDna: '短句' };
    const soul = '沉默寡言，嫉恶如仇。一个在城门下守了十年却从未等到过任何人的捕快，忠诚；倔强、多疑';
    const [agent] = buildAgents({ characters: [character('甲', { soul, aura })] }, storyFramework([storyNode(0, ['甲'])]));
    expect(agent.personality).toEqual(['沉默寡言', '嫉恶如仇', '忠诚', '倔强', '多疑', '冷静克制', '言简意赅', '先观察']);
    expect(agent.speakingStyle).toBe('短句；冷静克制，言简意赅，一句话说完所有事情的人');
    const [plain] = buildAgents({ characters: [character('乙', { soul: '长'.repeat(150) })] }, storyFramework([storyNode(0, ['乙'])]));
    expect(plain.speakingStyle).toBe('长'.repeat(100));
  });

  it('copies an agent so the run never changes the given one', () => {
    const [agent] = buildAgents({ characters: [character('甲')] }, storyFramework([storyNode(0, ['甲'])]));
    const copy = cloneAgent(agent);
    copy.memory.sentiments.set('甲', 50);
    copy.memory.observedEvents.push('e1');
    copy.knowledgeScope.push('x');
    expect(agent.memory.sentiments.get('甲')).toBe(0);
    expect(agent.memory.observedEvents).toEqual([]);
    expect(agent.knowledgeScope).toEqual([]);
  });
});
