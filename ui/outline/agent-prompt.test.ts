import { describe, expect, it } from 'vitest';
import { TWO_CHAPTER_RULE, buildOutlineAgentSystemPrompt, outlineModeInfo, outlineModeLabel } from './agent-prompt';
import { NO_VOLUME_SKELETON, buildMultiAgentOutlineRequest, buildOutlineGenerationRequest, outlineModuleFormatRules } from './outline-requests';
import { intentPhaseRules } from './protocol-prompts';
import { defaultNovelGenerationForm } from './requirements';
import { isInternalOutlineMessage } from './outline-history';

const MODES = ['fast', 'standard', 'plan', 'discuss'] as const;
const VARIANTS = [
  ['none', {}],
  ['plan-module', { planModule: '卷纲' }],
  ['discuss-module', { discussModule: '人物小传' }],
] as const;

const sections = (text: string) => ({
  analysis: text.includes('## AI大纲固定分析流程'),
  nextStep: text.includes('## 下一步推荐输出\n'),
  initiative: text.includes('## 主动性要求'),
  mainFlow: text.includes('必须按 PRD 3.1 主流程执行：'),
  saveProtocol: text.includes('## AI 大纲输出协议'),
  twoChapter: text.includes(TWO_CHAPTER_RULE),
});

describe('the system prompt', () => {
  for (const mode of MODES) {
    for (const [variant, extra] of VARIANTS) {
      it(`${mode} with ${variant} matches its golden text and has no blank line`, async () => {
        const prompt = buildOutlineAgentSystemPrompt({ projectName: '灯塔', mode, ...extra });
        expect(prompt).not.toMatch(/\n\s*\n/);
        await expect(prompt).toMatchFileSnapshot(`./golden/system-prompt-${mode}-${variant}.txt`);
      });
    }
  }

  it.each([
    ['fast', {}, { analysis: false, nextStep: true, initiative: false, mainFlow: false, saveProtocol: true, twoChapter: true }],
    ['standard', {}, { analysis: true, nextStep: true, initiative: true, mainFlow: true, saveProtocol: true, twoChapter: true }],
    ['strict', {}, { analysis: true, nextStep: true, initiative: true, mainFlow: true, saveProtocol: true, twoChapter: true }],
    ['plan', { planModule: '卷纲' }, { analysis: true, nextStep: false, initiative: false, mainFlow: true, saveProtocol: true, twoChapter: true }],
    ['discuss', { discussModule: '卷纲' }, { analysis: true, nextStep: false, initiative: false, mainFlow: false, saveProtocol: false, twoChapter: false }],
    ['discuss', {}, { analysis: true, nextStep: true, initiative: true, mainFlow: true, saveProtocol: true, twoChapter: true }],
  ])('%s %j carries the sections its turn needs', (mode, extra, expected) => {
    expect(sections(buildOutlineAgentSystemPrompt({ mode, ...extra }))).toEqual(expected);
  });

  it('reads an unknown stored mode as standard everywhere, the label included', () => {
    expect(buildOutlineAgentSystemPrompt({ mode: 'strict' })).toBe(buildOutlineAgentSystemPrompt({ mode: 'standard' }));
    expect(outlineModeLabel('strict')).toBe('标准');
    expect(outlineModeInfo(undefined).mode).toBe('standard');
    expect(outlineModeLabel('discuss')).toBe('共创');
  });

  it('adds the soul and research headings only with content, at the end', () => {
    const bare = buildOutlineAgentSystemPrompt({ mode: 'fast', soulDoc: '  ', webResearchContext: '' });
    expect(bare).not.toContain('## 作品灵魂与总则');
    expect(bare).not.toContain('## 用户明确要求检索的网页资料');
    expect(bare.endsWith('所有面向用户的回复必须使用中文。')).toBe(true);
    const full = buildOutlineAgentSystemPrompt({ mode: 'fast', projectName: '灯塔', soulDoc: '克制', webResearchContext: '## 联网研究资料' });
    expect(full.endsWith('所有面向用户的回复必须使用中文。\n当前项目：灯塔\n## 作品灵魂与总则\n克制\n## 用户明确要求检索的网页资料\n## 联网研究资料')).toBe(true);
  });
});

describe('module format rules and requests', () => {
  it.each([
    ['卷纲与章纲', '**不要自己写 HTML/CSS/标签**'],
    ['章节细纲', NO_VOLUME_SKELETON],
    ['人物小传', '按人物输出：'],
    ['组织势力设定', '按组织或势力输出：'],
    ['金手指设定', '按能力体系输出：'],
    ['伏笔计划', '按伏笔输出：'],
    ['地点设定', '按地点输出：'],
    ['背景设定', '按可保存的大纲正文输出：'],
  ])('%s', (module, expected) => expect(outlineModuleFormatRules(module)).toContain(expected));

  it('uses a saved volume skeleton instead of the missing-data line', () => {
    expect(outlineModuleFormatRules('章纲', { volumeSkeletonDigest: '【卷纲骨架】故事1' })).toContain('【卷纲骨架】故事1');
  });

  it('builds a generation request that older conversations recognise as internal', () => {
    const text = buildOutlineGenerationRequest('人物小传', '整理主要人物。', '主角和两名配角', 'per_item', '补人物');
    expect(text.startsWith('请按「AI大纲生成工作流」生成「人物小传」。\n## 原始用户请求\n补人物\n## 已确认范围\n主角和两名配角\n## PRD 3.1 主流程要求')).toBe(true);
    expect(text).toContain('每个人物、势力或体系各一个保存请求、一个文件，文件名形如「名称.md」。\n如果资料足够，直接输出完整正文。\n\n## 下一步推荐输出要求');
    expect(isInternalOutlineMessage({ id: '1', role: 'user', content: text })).toBe(true);
  });

  it('lists the sub-agent plan of a multi-agent request', () => {
    const text = buildMultiAgentOutlineRequest({ ...defaultNovelGenerationForm(), inspiration: '灯塔' }, [{ name: '总纲 Agent', kind: 'outline', skills: [] }]);
    expect(text).toContain('## 子 Agent 计划\n最大并发：3\n1. 总纲 Agent\n   - 类型：outline\n   - Skill：无\n   - 写入权限：禁用\n## 回退规则');
  });

  it('gives phase rules only for the two phases', () => {
    expect(intentPhaseRules('intent_analysis')).toContain('<!-- intent_clarity -->\n{"clarity":"clear|needs_input"');
    expect(intentPhaseRules('generation')).toBe('## 本轮阶段：正文生成\n意图分析已经完成。直接生成可保存的大纲正文。\n禁止再次输出 intent_clarity 标记，禁止重新进入意图分析。');
    expect(intentPhaseRules('other')).toBe('');
  });
});
