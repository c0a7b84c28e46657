import { describe, expect, it } from 'vitest';
import { defaultEvaluation, directorUserPrompt, parseDirectorReply } from './director';
import { storyNode } from './test-kit';

describe('reading the director’s answer', () => {
  it('keeps scores within 1…5 rounded, the given total unrounded, and injects only on exactly true', () => {
    const e = parseDirectorReply('评估如下：{"scores":{"tension":9,"pace":0.2,"characterArc":"高","infoDensity":2.6},"totalScore":2.4,"highlights":[" 亮点 ",""],"issues":["问题"],"suggestion":" 加快 ","shouldInjectEvent":"true","injectEvent":" 城门失火 "}');
    expect(e.scores).toEqual({ tension: 5, pace: 1, characterUtilization: 3, characterArc: 3, infoDensity: 3, emotionalResonance: 3, logicConsistency: 3 });
    expect(e).toMatchObject({ totalScore: 2.4, highlights: ['亮点'], issues: ['问题'], suggestion: '加快', shouldInjectEvent: false, injectEvent: '城门失火' });
  });

  it('takes the mean of the scores without a total, and the default evaluation without JSON', () => {
    expect(parseDirectorReply('```json\n{"scores":{"tension":1,"pace":1,"characterUtilization":1,"characterArc":1,"infoDensity":1,"emotionalResonance":1,"logicConsistency":5}}\n```').totalScore).toBeCloseTo(11 / 7, 10);
    expect(parseDirectorReply('节点不错')).toEqual(defaultEvaluation());
  });

  it('lists the node’s events by 0-based round, or （无事件）', () => {
    const node = storyNode(1, ['甲', '乙'], { expectedOutcome: '' });
    expect(directorUserPrompt(node, [], '规则')).toContain('预期结果：无\n\n【节点内发生的事件】\n（无事件）');
    const ev = { id: 'e', round: 0, nodeIndex: 1, actorId: '甲', actorName: '甲', actionType: 'speak', content: '开门', observableBy: [], impacts: [], timestamp: '' };
    expect(directorUserPrompt(node, [ev], '规则')).toContain('[0] 甲(speak): 开门');
  });
});
