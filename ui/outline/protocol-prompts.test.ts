import { describe, expect, it } from 'vitest';
import { buildIntentAnalysisRequest, buildOutlineDiscussAnswers, buildOutlineDiscussFinalization, buildOutlinePlanAnswers, buildOutlinePlanConfirmed, buildOutlinePlanRequest, buildOutlinePlanStageRules } from './protocol-prompts';
import { parseIntentClarity, parseOutlinePlanProtocol } from './protocols';

describe('follow-up prompts', () => {
  it('carries decisions back, with the earlier ones only when complete', () => {
    expect(buildOutlineDiscussAnswers({ module: '卷纲', answers: [{ question: '主角身份', value: '守灯人' }], agreed: [{ id: 'a1', question: '基调', value: '悬疑' }, { id: 'a2', question: '空', value: ' ' }] })).toBe(
      [
        '我已对「卷纲」的分歧拍板，请继续共创讨论。',
        '',
        '## 本次拍板',
        '- 主角身份：守灯人',
        '',
        '## 之前已拍板',
        '- 基调：悬疑',
        '',
        '请把本次拍板并入 agreed，重新判断是否还有需要我拍板的创意分歧。',
        '还有分歧就继续按 outline_discuss 协议抛决策点；没有新分歧就输出 status 为 ready，说明为什么可以定稿。',
      ].join('\n'),
    );
    expect(buildOutlineDiscussFinalization({ module: '卷纲', judgment: ' ' })).toBe(
      '共创讨论已经定稿，现在进入「卷纲」的正文生成阶段。\n请严格按下面已经拍板的判断和方案生成可保存的大纲正文，不要再抛分歧，不要再次等待确认。\n禁止再输出 <!-- outline_discuss --> 协议块。生成完成后按 AI 大纲输出协议在末尾附加 outlineSaveRequest 或 outlineSaveRequests JSON 块。',
    );
  });

  it('drops the empty lines of a plan request and keeps only confirmed elements', () => {
    const request = buildOutlinePlanRequest({ module: '人物小传', originalRequest: '  ', requestHint: '' });
    expect(request.split('\n').slice(0, 3)).toEqual(['请对以下大纲请求做计划模式要素盘点：「人物小传」', '## 本模块内容要求', '先读取项目已有资料，判断要素齐备情况，再按 outline_plan 协议输出结果。']);
    expect(request).not.toMatch(/\n\n/);
    const elements = [
      { key: 'length', value: '长篇', source: 'user' as const, satisfied: true },
      { key: 'genre', value: '', source: 'inferred' as const, satisfied: false },
    ];
    expect(buildOutlinePlanAnswers({ module: '总纲', answers: [{ key: 'genre', label: '题材', value: '种田' }], collected: elements })).toContain('## 本次补充\n- 题材：种田\n\n## 之前已确认的要素\n- length：长篇（来源：user）\n\n');
    expect(buildOutlinePlanConfirmed({ module: '总纲', elements, planText: '  ## 方案概要\n概要  ' }).endsWith('## 已确认要素\n- length：长篇（来源：user）\n\n=== 已确认的生成计划 ===\n## 方案概要\n概要')).toBe(true);
  });

  it('asks for blocks the parsers read back', () => {
    const stage = buildOutlinePlanStageRules('', [{ key: 'length', label: '篇幅', hint: '长短。', required: true, fallbackOptions: [] }]);
    expect(stage).toContain('本轮目标模块：大纲。');
    expect(stage).toContain('- length（篇幅，必填）：长短。');
    // The templates in the prompts are well-formed JSON; only their status placeholder is not a status.
    expect(parseOutlinePlanProtocol(stage)).toEqual({ kind: 'invalid', error: '计划协议缺少有效的 status 字段' });
    const intent = buildIntentAnalysisRequest('卷纲', '提示');
    expect(intent.startsWith('请对以下请求进行意图分析：「生成卷纲」\n\n## 任务')).toBe(true);
    expect(parseIntentClarity(intent)).toEqual({ kind: 'invalid', error: '意图分析缺少有效的 clarity 字段' });
  });
});
