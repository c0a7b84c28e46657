import { describe, expect, it } from 'vitest';
import { chapterOutlineFileName, cleanOptions, isOutlineFinalizePhrase, isStoredOutlinePlanProtocol, parseIntentClarity, parseOutlineDiscussProtocol, parseOutlinePlanProtocol, validateOutlineDiscussProtocol, validateOutlinePlanProtocol, type OutlineDiscussProtocol, type RequirementField } from './protocols';
import { detectRequestedModule, firstModuleMatch } from './modules';
import { parseNextStep, stripOutlineDiscussBlocks, stripProtocolBlocksForDisplay } from './next-step';
import { formatOutlinePlan } from './protocol-prompts';

const discuss = (json: string, close = true, after = '') => `判断如下。\n<!-- outline_discuss -->\n${json}\n${close ? '<!-- /outline_discuss -->' : ''}${after}`;
const READY = '{"status":"ready","module":"卷纲","judgment":"可以开写"}';

describe('finding a protocol block', () => {
  it.each([
    ['a closed block', discuss(READY), 'valid'],
    ['unclosed with only white space after', discuss(READY, false, '\n  \n'), 'valid'],
    ['unclosed with text after', discuss(READY, false, '\n还有一句'), '共创协议缺少闭合标记且 JSON 后仍有额外内容'],
    ['an array', discuss('[1,2]'), '共创协议必须是 JSON 对象'],
    ['broken JSON', discuss('{"status":'), '共创协议 JSON 无法解析'],
    ['an empty block', discuss(''), '共创协议 JSON 不完整或缺失'],
    ['unclosed without an object', '<!-- outline_discuss --> 没有 JSON', '共创协议 JSON 不完整或缺失'],
    ['an unknown status', discuss('{"status":"maybe"}'), '共创协议缺少有效的 status 字段'],
    ['markers spaced and in capitals', `<!--OUTLINE_DISCUSS   -->${READY}<!--  /  Outline_Discuss-->`, 'valid'],
    ['braces inside strings, unclosed', `<!-- outline_discuss -->{"status":"ready","judgment":"用 } 和 { 以及 \\" 引号"}`, 'valid'],
  ])('%s', (_name, reply, expected) => {
    const r = parseOutlineDiscussProtocol(reply);
    if (expected === 'valid') expect(r.kind).toBe('valid');
    else expect(r).toEqual({ kind: 'invalid', error: expected });
  });

  it('answers none without a marker, and reads the string braces as text', () => {
    expect(parseOutlineDiscussProtocol('普通回答 {"status":"ready"}')).toEqual({ kind: 'none' });
    const r = parseOutlineDiscussProtocol(`<!-- outline_discuss -->{"status":"ready","judgment":"用 } 和 {"}`);
    expect(r.kind === 'valid' && r.protocol.judgment).toBe('用 } 和 {');
  });

  it('uses the same texts for plans and intent analyses', () => {
    expect(parseOutlinePlanProtocol('<!-- outline_plan -->[]<!-- /outline_plan -->')).toEqual({ kind: 'invalid', error: '计划协议必须是 JSON 对象' });
    expect(parseIntentClarity('<!-- intent_clarity -->[]<!-- /intent_clarity -->')).toEqual({ kind: 'invalid', error: '意图分析结果必须是 JSON 对象' });
    expect(parseIntentClarity('<!-- intent_clarity -->{"clarity":"x"}<!-- /intent_clarity -->')).toEqual({ kind: 'invalid', error: '意图分析缺少有效的 clarity 字段' });
  });
});

describe('options', () => {
  it('letters options without ids, drops empty labels, keeps the model CUSTOM label and moves it last', () => {
    expect(cleanOptions([{ id: 'custom', label: '我自己写', description: '自由' }, { label: '甲' }, 'x', { id: 'B', label: '' }, { id: ' C ', label: ' 丙 ' }])).toEqual([
      { id: 'B', label: '甲', description: '' },
      { id: 'C', label: '丙', description: '' },
      { id: 'CUSTOM', label: '我自己写', description: '自由' },
    ]);
    expect(cleanOptions(undefined)).toEqual([{ id: 'CUSTOM', label: '其它（我来补充描述）', description: '' }]);
  });
});

function decision(preferenceId: string, options = [{ id: 'A', label: '甲' }, { id: 'B', label: '乙' }]) {
  return { question: '主角身份', options, preferenceId };
}

function validated(decisions: unknown[], extra: Record<string, unknown> = {}) {
  const r = parseOutlineDiscussProtocol(discuss(JSON.stringify({ status: 'needs_decision', judgment: 'j', decisions, ...extra })));
  if (r.kind !== 'valid') throw new Error('not parsed');
  return validateOutlineDiscussProtocol(r.protocol);
}

describe('validating a discussion', () => {
  it.each([
    ['preference "b" names option B', [decision('b')], 'needs_decision'],
    ['preference CUSTOM', [decision('CUSTOM')], '分歧「主角身份」没有标出有效的 AI 倾向'],
    ['preference of no option', [decision('Z')], '分歧「主角身份」没有标出有效的 AI 倾向'],
    ['one option besides CUSTOM', [decision('A', [{ id: 'A', label: '甲' }, { id: 'CUSTOM', label: '自定' }])], '分歧「主角身份」的可选项少于 2 个，无法进入拍板'],
    ['four decisions', [decision('A'), decision('A'), decision('A'), decision('A')], '共创协议一次最多抛出 3 个分歧点'],
    ['no decisions', [], '共创协议标记为需要拍板，但没有给出任何分歧点'],
  ])('%s', (_n, decisions, expected) => {
    const r = validated(decisions);
    if (expected === 'needs_decision') expect(r.kind).toBe('needs_decision');
    else expect(r).toEqual({ kind: 'invalid', error: expected });
  });

  it('defaults ids and the module, and needs a judgement to be ready', () => {
    const r = parseOutlineDiscussProtocol(discuss('{"status":"ready","module":" ","decisions":[{"question":"q","options":[]}],"agreed":[{"question":"a","value":"v"},{"question":"b"}]}'));
    expect(r.kind).toBe('valid');
    const p = (r as { protocol: OutlineDiscussProtocol }).protocol;
    expect(p.module).toBe('大纲');
    expect(p.decisions[0].id).toBe('d1');
    expect(p.agreed).toEqual([{ id: 'a1', question: 'a', value: 'v' }]);
    expect(validateOutlineDiscussProtocol(p)).toEqual({ kind: 'invalid', error: '共创协议标记为可以定稿，但缺少关键判断' });
  });
});

const FIELDS: RequirementField[] = [
  { key: 'length', label: '篇幅', hint: '长篇还是短篇。', required: true, fallbackOptions: ['长篇小说', '短篇小说', '中短篇小说'] },
  ...['channel', 'genre', 'inspiration', 'sellingPoints'].map((key) => ({ key, label: key, hint: 'h', required: true, fallbackOptions: ['x'] })),
  { key: 'scale', label: '作品规模', hint: 'h', required: false, fallbackOptions: [] },
];
const READY_PLAN = {
  status: 'ready',
  module: '故事大纲',
  plan: { summary: '概要', steps: [{ title: '写总纲' }], files: [{ targetFolder: '大纲', fileName: '总纲.md' }] },
};

describe('validating a plan', () => {
  const plan = (o: Record<string, unknown>) => {
    const r = parseOutlinePlanProtocol(`<!-- outline_plan -->${JSON.stringify(o)}<!-- /outline_plan -->`);
    if (r.kind !== 'valid') throw new Error(JSON.stringify(r));
    return r.protocol;
  };

  it('sends a ready plan whose 篇幅 is only inferred back as questions, at most four', () => {
    const r = validateOutlinePlanProtocol(plan({ ...READY_PLAN, elements: [{ key: '篇幅', value: '长篇', source: 'inferred', satisfied: false }, { key: 'channel', value: '', satisfied: true }] }), FIELDS);
    expect(r.kind).toBe('needs_input');
    if (r.kind !== 'needs_input') return;
    expect(r.downgraded).toBe(true);
    expect(r.protocol.plan).toBeUndefined();
    expect(r.protocol.missing).toEqual(['篇幅', 'channel', 'genre', 'inspiration', 'sellingPoints']);
    expect(r.protocol.questions).toHaveLength(4);
    expect(r.protocol.questions[0]).toEqual({
      id: 'auto-length',
      key: 'length',
      question: '请确认「篇幅」：长篇还是短篇。',
      multiple: false,
      options: [
        { id: 'A', label: '长篇小说', description: '' },
        { id: 'B', label: '短篇小说', description: '' },
        { id: 'C', label: '中短篇小说', description: '' },
        { id: 'CUSTOM', label: '其它（我来补充描述）', description: '' },
      ],
    });
  });

  it('keeps a plan whose required elements are all satisfied, and names what a ready plan lacks', () => {
    const elements = FIELDS.filter((f) => f.required).map((f) => ({ key: f.key, value: 'v', source: 'user', satisfied: true }));
    expect(validateOutlinePlanProtocol(plan({ ...READY_PLAN, elements }), FIELDS).kind).toBe('ready');
    expect(validateOutlinePlanProtocol(plan({ status: 'ready', plan: { steps: [] } }), FIELDS)).toEqual({ kind: 'invalid', error: '计划协议标记为可执行，但缺少生成步骤' });
    expect(validateOutlinePlanProtocol(plan({ status: 'ready', plan: { steps: [{ title: 't' }], files: [{ fileName: '' }] } }), FIELDS)).toEqual({ kind: 'invalid', error: '计划协议标记为可执行，但缺少待写文件清单' });
    expect(validateOutlinePlanProtocol(plan({ status: 'needs_input', questions: [{ question: '频道？', options: [{ label: 'a' }, { label: 'b' }] }] }), FIELDS)).toEqual({ kind: 'invalid', error: '追问「频道？」的可选项少于 3 个，无法进入问答' });
    expect(validateOutlinePlanProtocol(plan({ status: 'needs_input' }), FIELDS)).toEqual({ kind: 'invalid', error: '计划协议标记为需要补充信息，但没有给出任何追问' });
  });

  it('formats a plan with only the sections that have content', () => {
    const p = plan({ ...READY_PLAN, plan: { ...READY_PLAN.plan, steps: [{ title: '写总纲', detail: '先定主线' }], files: [{ targetFolder: '大纲', fileName: '总纲.md', fileType: 'outline' }], risks: ['节奏慢'] } });
    expect(formatOutlinePlan(p.plan!)).toBe('## 方案概要\n概要\n\n## 生成步骤\n1. 写总纲：先定主线\n\n## 待写文件\n- 大纲/总纲.md（outline）\n\n## 风险\n- 节奏慢');
  });

  it('accepts only well-formed stored plans', () => {
    expect(isStoredOutlinePlanProtocol({ status: 'ready', module: '卷纲', elements: [], questions: [], missing: [] })).toBe(true);
    expect(isStoredOutlinePlanProtocol({ status: 'ready', elements: [], questions: [], missing: [] })).toBe(false);
    expect(isStoredOutlinePlanProtocol({ status: 'ready', module: '卷纲', elements: [], questions: [], missing: [], plan: { steps: [] } })).toBe(false);
  });
});

describe('intent analysis', () => {
  it.each([
    ['<!-- intent_clarity -->{"clarity":"clear","module":"卷纲"}<!-- /intent_clarity -->', 'canonical', '卷纲'],
    ['<!-- intent_clarity -->{"status":"needs_input","target":"第二卷的卷纲"}<!-- /intent_clarity -->', 'legacy_status', '卷纲'],
    ['<!-- intent_clarity -->{"clarity":"clear"}', 'legacy_unclosed', '大纲'],
    ['<!-- intent_clarity -->{"status":"clear","scope":"人物"}  ', 'legacy_status_unclosed', '人物小传'],
  ])('%s', (reply, source, module) => {
    const r = parseIntentClarity(reply);
    expect(r.kind === 'valid' && [r.result.normalizationSource, r.result.module]).toEqual([source, module]);
  });
});

describe('next step', () => {
  const block = '{"completedModule":"卷纲","recommendations":[{"id":"A","label":"生成第一章正文"},{"id":"B","title":"完善人物小传","description":"补人物"}]}';
  it.each([
    ['strict', `正文。\n<!-- next_step -->\n\`\`\`json\n${block}\n\`\`\`\n<!-- /next_step -->`, 'strict', ['B']],
    ['recovered', `正文。\n<!-- next_step -->${block}`, 'recovered', ['B']],
    ['fallback', '正文。', 'fallback', ['A', 'D']],
    ['an unusable strict block falls back', '正文。<!-- next_step -->不是 JSON<!-- /next_step -->', 'fallback', ['A', 'D']],
  ])('%s', (_n, reply, source, ids) => {
    const r = parseNextStep(reply, { allowFallback: true, completedModule: '卷纲' });
    expect(r.source).toBe(source);
    expect(r.recommendation?.recommendations.map((x) => x.id)).toEqual(ids);
    expect(r.cleanText).toBe('正文。');
  });

  it('answers none without fallback, keeps an empty list when every label asks for body text, and removes stray markers', () => {
    expect(parseNextStep('正文', {})).toEqual({ cleanText: '正文', recommendation: null, source: 'none' });
    const only = parseNextStep('<!-- next_step -->{"recommendations":[{"id":"A","label":"生成第一章正文"}]}<!-- /next_step -->');
    expect(only.recommendation?.recommendations).toEqual([]);
    expect(parseNextStep('正文 next_step： 后文 <!-- /next_step --> 尾 /next_step').cleanText).toBe('正文  后文  尾');
  });
});

describe('module detection', () => {
  it.each([
    ['生成第3章大纲', '章节细纲'],
    ['帮我生成卷纲', '卷纲'],
    ['生成第二卷的卷纲和章纲', '章节细纲'],
    ['生成卷大纲', null],
    ['生成大纲', '故事大纲'],
    ['完善主角的人物设定', '人物小传'],
    ['第3章大纲怎么样', null],
  ])('%s', (text, module) => {
    expect(detectRequestedModule(text)).toEqual(module ? { module } : null);
  });

  it('finds a module without a verb only through the table', () => {
    expect(firstModuleMatch('伏笔')).toBe('伏笔计划');
    expect(firstModuleMatch('节大纲')).toBeNull();
  });
});

describe('display and small helpers', () => {
  it('strips every protocol, details and formatting tags but keeps their text', () => {
    const reply = `<p>结论</p>\n\n\n\n<!-- outline_plan -->{}<!-- /outline_plan --><details><summary>过程</summary>x</details><b>粗</b><!-- /intent_clarity --><!-- next_step -->{"a":1`;
    expect(stripProtocolBlocksForDisplay(reply)).toBe('结论\n\n粗');
    expect(stripOutlineDiscussBlocks('a<!-- /outline_discuss -->b<!-- outline_discuss -->{}<!-- /outline_discuss -->c<!-- outline_discuss -->rest')).toBe('abc');
  });

  it.each([
    ['定稿', true],
    ['  就按这个写吧 ', true],
    ['再想想', false],
    [`${'很长'.repeat(20)}定稿`, false],
  ])('finalise phrase %s', (t, yes) => expect(isOutlineFinalizePhrase(t)).toBe(yes));

  it('names chapter outline files', () => {
    expect(chapterOutlineFileName(12, ' 夜 袭/突围 ')).toBe('章纲-第012章-夜袭-突围.md');
    expect(chapterOutlineFileName(0)).toBe('章纲-第001章.md');
  });
});

describe('hostile replies', () => {
  const hostile = `开头的判断。\n${'<!-- outline_discuss --> { "a": { <!-- outline_plan --> { <!-- next_step --> {'.repeat(2500)}`;
  // 2,500 repeats open 10,000 braces: fewer closing braces leave every block unclosed, as many
  // close the first discussion block at the very end.
  it.each([
    ['unclosed throughout', hostile, '共创协议 JSON 不完整或缺失', '计划协议 JSON 不完整或缺失'],
    ['one closing brace at the very end', `${hostile}}`, '共创协议 JSON 不完整或缺失', '计划协议 JSON 不完整或缺失'],
    ['1,000 closing braces at the very end', `${hostile}${'}'.repeat(1000)}`, '共创协议 JSON 不完整或缺失', '计划协议 JSON 不完整或缺失'],
    ['as many closing braces as opening ones', `${hostile}${'}'.repeat(10_000)}`, '共创协议 JSON 无法解析', '计划协议缺少闭合标记且 JSON 后仍有额外内容'],
  ])('thousands of markers and braces, %s: invalid blocks, and only what precedes them shown', (_n, reply, discussError, planError) => {
    expect(parseOutlineDiscussProtocol(reply)).toEqual({ kind: 'invalid', error: discussError });
    expect(parseOutlinePlanProtocol(reply)).toEqual({ kind: 'invalid', error: planError });
    const next = parseNextStep(reply, { allowFallback: true });
    expect(next.source).toBe('fallback');
    expect(next.cleanText).toBe('开头的判断。\n<!-- outline_discuss --> { "a": { <!-- outline_plan --> {');
    expect(stripProtocolBlocksForDisplay(reply)).toBe('开头的判断。');
  });

  it('reads a brace that sits inside an earlier string on its own', () => {
    const reply = `说明 "引号里有 <!-- outline_discuss -->{"status":"ready","judgment":"好"} 结束`;
    const r = parseOutlineDiscussProtocol(reply);
    expect(r).toEqual({ kind: 'invalid', error: '共创协议缺少闭合标记且 JSON 后仍有额外内容' });
    expect(parseOutlineDiscussProtocol(`<!-- outline_discuss -->{"status":"ready","judgment":"好"}`).kind).toBe('valid');
  });
});
