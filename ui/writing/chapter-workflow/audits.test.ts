import { describe, expect, it } from 'vitest';
import { buildDeviationRepairPrompt, comparable, normalizeForComparison, readPlanComplianceAnswer, repairRejection, shortenForChecks } from './audits';
import { countChars } from './prompts';
import { isMeaningfulContract, parseContractLocally, readContractAnswer, readExecutionReport, renderExecutionChecklist, reportRepairItems } from './contract';

describe('plan compliance reader', () => {
  it.each([
    ['总评：基本符合，但部分偏离了计划。', 'partial_deviation'],
    ['{"status":"mostly_compliant","summary":"基本完成"}', 'mostly_compliant'],
    ['```json\n{"status":"clear_deviation","summary":"漏了 S2","deviations":[]}\n```', 'clear_deviation'],
    ['{"履约度":"部分偏离","总评":"少了钩子"}', 'partial_deviation'],
    ['{"status":"compliant"}', 'compliant'],
    ['履约度：符合', 'compliant'],
    ['结论\n符合\n', 'compliant'],
    ['我看不太出来', 'unknown'],
  ])('%s → %s', (answer, status) => {
    expect(readPlanComplianceAnswer(answer).status).toBe(status);
  });

  it('reads deviations from JSON (at most five, empty ones dropped) and from labelled lines', () => {
    const six = Array.from({ length: 6 }, (_, i) => ({ point: `点${i}`, evidence: '', suggestion: '' }));
    const json = readPlanComplianceAnswer(JSON.stringify({ status: 'partial_deviation', summary: '总体偏离', deviations: [{ point: '', evidence: '', suggestion: '' }, ...six] }));
    expect(json.summary).toBe('总体偏离');
    expect(json.deviations.map((d) => d.point)).toEqual(['点0', '点1', '点2', '点3', '点4']);
    const chinese = readPlanComplianceAnswer('{"履约度":"部分偏离","偏离点":[{"偏离点":"S2 缺失","正文证据":"无客栈","建议修正":"补客栈"}]}');
    expect(chinese.deviations).toEqual([{ point: 'S2 缺失', evidence: '无客栈', suggestion: '补客栈' }]);
    const lines = readPlanComplianceAnswer('履约度：部分偏离\n偏离点：S2 缺失\n正文证据：没有客栈\n建议修正：补一段客栈对峙\n- 偏离点：钩子弱\n建议修正：强化掉包');
    expect(lines.summary).toBe('履约度：部分偏离');
    expect(lines.deviations).toEqual([
      { point: 'S2 缺失', evidence: '没有客栈', suggestion: '补一段客栈对峙' },
      { point: '钩子弱', evidence: '', suggestion: '强化掉包' },
    ]);
  });

  it('the repair prompt lists deviations or falls back to the raw check text', () => {
    const check = readPlanComplianceAnswer('履约度：部分偏离\n偏离点：S2 缺失');
    const p = buildDeviationRepairPrompt({ planSummary: '摘要', check, finalText: '正文' });
    expect(p).toContain('履约状态：部分偏离\n总评：履约度：部分偏离\n1. 偏离点：S2 缺失\n   正文证据：未说明\n   建议修正：未说明\n最终正文：\n正文');
    const raw = buildDeviationRepairPrompt({ planSummary: '清单', check: 'S1 未完成\nS2 未完成', finalText: '正文' });
    expect(raw).toContain('计划履约检查结果：\nS1 未完成\nS2 未完成\n最终正文：');
  });
});

describe('shortening for checks', () => {
  it('keeps short texts and cuts long ones around the marker to the limit', () => {
    expect(shortenForChecks('短')).toBe('短');
    const long = `头${'中'.repeat(20000)}尾`;
    const s = shortenForChecks(long);
    expect(s.length).toBe(12000);
    expect(s.startsWith('头')).toBe(true);
    expect(s.endsWith('尾')).toBe(true);
    expect(s).toContain('\n\n（正文中段已截断，保留开头与结尾用于检查承接和章末钩子。）\n\n');
  });
});

describe('acceptance rule for repaired text', () => {
  const body = (n: number, seed = 0) => Array.from({ length: n }, (_, i) => String.fromCharCode(0x4e00 + ((i * 31 + seed) % 5000))).join('');
  const a2000 = body(2000);

  it.each<[string, string, string, string | null]>([
    ['empty answer', a2000, '  ', '返修未返回有效正文'],
    ['2,000 → 1,300', a2000, a2000.slice(0, 1300), '返修后正文明显变短'],
    ['2,000 → 3,100', a2000, a2000 + a2000.slice(0, 1100), '返修后正文明显变长'],
    ['only punctuation and spacing changed', '林远，推门。\n苏晴说：“走！”', '林远推门 苏晴说走', '返修正文没有发生有效变化'],
    ['under 1,000 is never rejected for length', body(900), body(900).slice(0, 200), null],
    ['a rewrite that keeps nothing', a2000, body(2000, 2500), '返修后未保留原正文主要内容'],
    ['a light repair', a2000, a2000.slice(0, 1000) + '林远停下脚步。' + a2000.slice(1000), null],
  ])('%s', (_, before, after, reason) => {
    expect(repairRejection(before, after)).toBe(reason);
  });

  it('the content windows need at least two of twenty to survive', () => {
    // Two windows of the original (at 0 and at 100) survive in an otherwise new text.
    const kept = a2000.slice(0, 14) + body(900, 3000) + a2000.slice(100, 114) + body(1000, 4000);
    expect(repairRejection(a2000, kept)).toBe('返修后未保留原正文主要内容');
    const three = a2000.slice(0, 14) + a2000.slice(100, 114) + a2000.slice(200, 214) + body(1900, 3000);
    expect(repairRejection(a2000, three)).toBeNull();
  });
});

describe('the one-pass reading of a text for the acceptance rule', () => {
  // Every BMP unit once (lone surrogates among them), then pairs whose code point is a symbol, a
  // punctuation mark or a letter, a pair cut off at the end and a low half standing alone.
  const everyUnit = Array.from({ length: 0x10000 }, (_, c) => String.fromCharCode(c)).join('');
  it.each<[string, string]>([
    ['every BMP unit', everyUnit],
    ['astral symbols, punctuation and letters', '林😀远𝄞，𐄀推𠀀门\u{1F4A9}。\u{20000}'],
    ['broken pairs', '甲\ud83d乙\ude00丙\ud83d'],
    ['white space the count and the comparison read apart', '林\u0085远\u3000\ufeff\u200b苏\u00a0晴\r\n'],
    ['nothing but what is dropped', '，。！？ \n“”……'],
    ['nothing dropped', '林远推门'],
    ['empty', ''],
  ])('%s: the same text and count as the regular expression and countChars', (_, text) => {
    expect(comparable(text)).toEqual({ normalized: normalizeForComparison(text), chars: countChars(text) });
  });
});

describe('execution contract', () => {
  const plan = [
    '本章目标：林远夺回密信',
    'S1 城门脱身',
    '目的：甩开追兵',
    '输出结果：林远出城',
    '验收标准：追兵被甩开；林远受轻伤',
    'S2 客栈对峙',
    '冲突：苏晴拦路',
    '输出结果：两人结盟',
    '风险提醒：',
    '- 不得提前揭露密信内容',
    '结尾钩子：密信被人掉包',
  ].join('\n');

  it('the local parse reads an S1/S2 plan', () => {
    const c = parseContractLocally(plan);
    expect(c.objective).toBe('林远夺回密信');
    expect(c.sceneSteps.map((s) => [s.id, s.title, s.requiredOutcome, s.acceptanceCriteria])).toEqual([
      ['S1', '城门脱身', '林远出城', ['追兵被甩开', '林远受轻伤']],
      ['S2', '客栈对峙', '两人结盟', ['两人结盟']],
    ]);
    expect(c.sceneSteps[0].purpose).toBe('甩开追兵');
    expect(c.sceneSteps[1].conflict).toBe('苏晴拦路');
    expect(c.mustAvoid).toEqual(['不得提前揭露密信内容']);
    expect(c.finalHook).toBe('密信被人掉包');
    expect(c.mustDo).toEqual(['林远出城', '两人结盟', '密信被人掉包']);
    expect(isMeaningfulContract(c)).toBe(true);
    const checklist = renderExecutionChecklist(c);
    expect(checklist).toContain('### S1：城门脱身\n目的：甩开追兵\n必须完成：追兵被甩开；林远受轻伤\n禁止违背：不得提前揭露密信内容\n完成后状态：林远出城');
    expect(checklist).toContain('## 章末钩子\n密信被人掉包');
    expect(checklist).not.toMatch(/\n{3,}/);
  });

  it('normalises a model answer: default ids, text lists, dropped empty scenes, flow as reveal', () => {
    const c = readContractAnswer(
      '```json\n{"objective":" 夺信 ","sceneSteps":[{"title":"脱身","outputResult":"出城"},{"purpose":"空"}],"mustDo":"甲；乙\\n甲","informationFlow":["释放一"],"finalHook":""}\n```',
    );
    expect(c).not.toBeNull();
    expect(c!.objective).toBe('夺信');
    expect(c!.sceneSteps).toEqual([{ id: 'S1', title: '脱身', purpose: '', conflict: '', turn: '', requiredOutcome: '出城', acceptanceCriteria: [] }]);
    expect(c!.mustDo).toEqual(['甲', '乙']);
    expect(c!.informationFlow.reveal).toEqual(['释放一']);
    expect(readContractAnswer('无法转换')).toBeNull();
    expect(isMeaningfulContract(readContractAnswer('{"objective":"只有目标"}'))).toBe(false);
  });

  it('reads execution reports strictly and derives repair items', () => {
    const r = readExecutionReport('{"status":"fail","sceneResults":[{"id":"S1","passed":true},{"id":"S2","passed":"yes","missing":["结盟"]},{"passed":false}],"finalHookPassed":"true"}');
    expect(r.status).toBe('fail');
    expect(r.sceneResults.map((s) => [s.id, s.passed])).toEqual([['S1', true], ['S2', false]]);
    expect(r.finalHookPassed).toBe(false);
    expect(reportRepairItems(r)).toEqual(['S2 未完成：结盟']);
    expect(readExecutionReport('{"status":"done"}').status).toBe('unknown');
    expect(readExecutionReport('不是 JSON')).toMatchObject({ status: 'unknown', repairItems: [] });
  });
});
