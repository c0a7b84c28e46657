import { describe, expect, it } from 'vitest';
import { buildPlanExecutionSummary } from './plan-summary';

const field = (summary: string, label: string) => summary.split('\n').find((l) => l.startsWith(label)) ?? '';

describe('plan execution summary groups', () => {
  it.each([
    ['lines that clean to the same text are quoted once', ['- 必须推进密信线索', '必须推进密信线索', '## 必须推进密信线索', '- 必须完成夜探'], '必须执行：', '必须执行：必须推进密信线索；必须完成夜探'],
    ['a heading cleaned to nothing leaves the goal to the next line', ['维度一：', '本章目标：林远夺回密信'], '本章目标：', '本章目标：林远夺回密信'],
    ['the first hook is kept, not the last', ['结尾钩子：印章是林家旧印', '- 结尾：苏晴失踪'], '结尾钩子：', '结尾钩子：印章是林家旧印'],
    ['a line read by two groups is cleaned of its label in both', ['- 伏笔动作：不得提前埋设暗门'], '伏笔动作：', '伏笔动作：不得提前埋设暗门'],
  ])('%s', (_name, lines, label, expected) => {
    expect(field(buildPlanExecutionSummary(lines.join('\n')), label)).toBe(expected);
  });

  it('numbers the scenes from the scene heading to the next dimension, cleaned', () => {
    const plan = ['维度四：场景序列：S1 城门脱身；S2 客栈对峙', '- S3 夜探府衙', '维度五：必须推进同盟'].join('\n');
    const lines = buildPlanExecutionSummary(plan).split('\n');
    const at = lines.indexOf('场景序列：');
    expect(lines.slice(at + 1, at + 4)).toEqual(['S1 城门脱身', 'S2 客栈对峙', 'S3 夜探府衙']);
    expect(lines[at + 4]).not.toMatch(/^S4/);
  });
});
