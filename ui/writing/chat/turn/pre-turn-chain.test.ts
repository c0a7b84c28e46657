import { describe, expect, it } from 'vitest';
import { capabilityCatalogue, clarificationCandidates, runPreTurnChain, selectCapabilities, type ChainContext, type ChainPlugin } from './pre-turn-chain';
import { routeTask } from './route-task';
import { selectedSkillsPrompt, selectSkills, type TurnSkill } from './select-skills';

const CHAT_TOOLS = ['read_chapter', 'read_outline', 'read_memory', 'read_deduction', 'read_chat_history', 'read_outline_history', 'search_chapters', 'list_chapters', 'list_outlines', 'list_memories', 'list_deductions', 'apply_skill', 'web_search', 'read_web_page', 'summarize_search_results', 'run_chapter_workflow'];

function skill(name: string, extra: Partial<TurnSkill> = {}): TurnSkill {
  return { id: `s-${name}`, name, description: '', kind: ['structure'], stages: ['drafting'], modes: ['fast', 'standard', 'strict'], content: `${name}规则`, source: 'project', priority: 50, category: 'writing', ...extra };
}

function input(over: Partial<ChainContext> = {}): ChainContext {
  return {
    userMessage: '写第5章',
    projectPath: '/p',
    agentConfig: { systemPrompt: '基础', tools: CHAT_TOOLS.map((name) => ({ name })) },
    novelMode: true,
    aiWorkflowMode: 'standard',
    planExecuteEnabled: false,
    availableSkills: [],
    ...over,
  };
}

describe('chain runner', () => {
  const plugin = (name: string, priority: number, run: ChainPlugin['run']): ChainPlugin => ({ name, priority, run });

  it('records a throwing plugin and goes on; a stop returns at once', async () => {
    const ran: string[] = [];
    const plugins = [
      plugin('c', 30, () => {
        ran.push('c');
        return { routeSource: 'late' };
      }),
      plugin('a', 10, () => {
        throw new Error('坏了');
      }),
      plugin('b', 20, () => ({ routeSource: 'b', shouldStop: true, stopReason: 'clarification_needed' })),
    ];
    const result = await runPreTurnChain({ input: input(), plugins });
    expect(result.errors).toEqual([{ pluginName: 'a', error: '坏了' }]);
    expect(result).toMatchObject({ shouldStop: true, stopReason: 'clarification_needed', routeSource: 'b', executedPlugins: ['a', 'b'] });
    expect(ran).toEqual([]);
  });

  it.each([
    ['review', undefined, ['route_task', 'resolve_chapter', 'build_context_pack', 'select_skills', 'select_capabilities', 'trim_context', 'build_system_prompt']],
    ['outline_gen', { disabledPlugins: ['trim_context'] }, ['route_task', 'confidence_gate', 'resolve_chapter', 'build_context_pack', 'select_skills', 'select_capabilities', 'build_system_prompt']],
    ['chat', { enabledPlugins: ['route_task', 'soul_dialog'] }, ['route_task', 'soul_dialog']],
  ])('scenario %s with %j runs the right plugins', async (scenario, config, expected) => {
    const result = await runPreTurnChain({ input: input(), scenario, config, deps: { resolveChapter: async () => 5, buildContextPack: async () => ({ soul: '魂' }), soulDialogNeeded: () => false } });
    expect(result.executedPlugins).toEqual(expected);
  });

  it('the chat run routes, resolves the chapter, filters tools and splits the prompt', async () => {
    const result = await runPreTurnChain({
      input: input({ agentConfig: { systemPrompt: '基础规则', tools: CHAT_TOOLS.map((name) => ({ name })) } }),
      deps: { resolveChapter: async () => 5, buildContextPack: async () => ({ outline: '大纲' }), renderContext: (pack) => ({ prompt: `渲染:${String(pack.outline)}` }), soulDialogNeeded: () => false },
    });
    expect(result.effectiveTaskRoute).toMatchObject({ intent: 'write_chapter', chapterNumber: 5 });
    expect(result.enabledToolNames).toEqual(['read_chapter', 'read_outline', 'run_chapter_workflow']);
    expect(result.novelSystemPrompt).toBe('渲染:大纲');
    expect(result.finalSystemPrompt).toContain('渲染:大纲');
    expect(result.stableSystemRulesPrompt).toBe('基础规则');
    expect(result.dynamicSystemRulesPrompt).toContain('本次写作目标：第 5 章。后续找大纲必须以该章号为准。');
    expect(result.dynamicSystemRulesPrompt).toContain('## 任务类型识别');
  });
});

describe('confidence gate', () => {
  it.each([
    ['你好', ['general_chat', 'continue_chapter', 'rewrite_chapter', 'polish_chapter']],
    ['查找', ['search_plot', 'continue_chapter', 'rewrite_chapter', 'polish_chapter']],
  ])('%s stops with candidates %j', (text, intents) => {
    const candidates = clarificationCandidates(text === '你好' ? { intent: 'general_chat', confidence: 1, modifyFamily: false } : routeTask(text));
    expect(candidates?.map((c) => c.intent)).toEqual(intents);
    expect(candidates?.[0].label).toBe(text === '你好' ? '随便聊聊' : '剧情搜索');
  });

  it('lets a confident request through', () => {
    expect(clarificationCandidates(routeTask('写第5章'))).toBeNull();
  });
});

describe('capabilities', () => {
  const run = (over: Partial<Parameters<typeof selectCapabilities>[0]> & { text?: string }) =>
    selectCapabilities({
      catalogue: capabilityCatalogue(CHAT_TOOLS, []),
      intent: routeTask(over.text ?? '写第5章').intent,
      mode: 'standard',
      userMessage: over.text ?? '写第5章',
      planExecuteEnabled: false,
      localEntityMiss: false,
      hasSelectedSkills: false,
      hasDeterministicSkills: false,
      ...over,
    });

  it.each([
    ['standard write', {}, ['read_chapter', 'read_outline', 'run_chapter_workflow']],
    ['plan execute drops workflow and write tools', { mode: 'strict', planExecuteEnabled: true, catalogue: capabilityCatalogue([...CHAT_TOOLS, 'write_chapter'], []) }, ['read_chapter', 'read_outline', 'read_memory', 'read_deduction', 'read_chat_history', 'read_outline_history', 'search_chapters', 'list_chapters', 'list_outlines', 'list_memories', 'list_deductions']],
    ['strict keeps apply_skill', { mode: 'strict' }, ['read_chapter', 'read_outline', 'read_memory', 'read_deduction', 'read_chat_history', 'read_outline_history', 'search_chapters', 'list_chapters', 'list_outlines', 'list_memories', 'list_deductions', 'apply_skill', 'run_chapter_workflow']],
    ['a deterministic skill drops apply_skill', { mode: 'strict', hasDeterministicSkills: true }, ['read_chapter', 'read_outline', 'read_memory', 'read_deduction', 'read_chat_history', 'read_outline_history', 'search_chapters', 'list_chapters', 'list_outlines', 'list_memories', 'list_deductions', 'run_chapter_workflow']],
    ['light chat gets nothing', { text: '你好' }, []],
  ])('%s', (_name, over, tools) => {
    expect(run(over as never).enabledToolNames).toEqual(tools);
  });

  it('keeps the web tools when the writer asks to look something up, whatever the entity test says', () => {
    const result = run({ text: '林渊现在在哪，查一下', mode: 'standard', localEntityMiss: false });
    expect(result.selectedCapabilities.filter((c) => c.kind === 'web_search').map((c) => c.reason)).toEqual(Array(3).fill('user explicitly requested external search'));
    expect(run({ text: '林渊现在在哪', localEntityMiss: true }).enabledToolNames).toContain('web_search');
    expect(run({ text: '林渊现在在哪', localEntityMiss: false }).enabledToolNames).not.toContain('web_search');
    expect(run({ text: '林渊现在在哪', mode: 'fast', localEntityMiss: true }).enabledToolNames).not.toContain('web_search');
  });
});

describe('select_skills', () => {
  const library = [
    skill('节奏检查', { priority: 10 }),
    skill('其他一', { priority: 5 }),
    skill('章节承接', { priority: 90 }),
    skill('结尾钩子', { priority: 80 }),
    skill('去AI味', { priority: 1, kind: ['style'] }),
    ...Array.from({ length: 16 }, (_, i) => skill(`附加${i}`, { priority: 20 + i })),
    skill('仅标准', { modes: ['standard'] }),
  ];

  it('strict writing: the wanted defaults first in their order, then eligible skills by priority, 14 in all, never 去AI味', () => {
    const picked = selectSkills({ novelMode: true, intent: 'write_chapter', availableSkills: library, workflowMode: 'strict', userMessage: '写第5章' })!;
    const names = picked.selectedSkills.map((s) => s.name);
    expect(names.slice(0, 3)).toEqual(['章节承接', '节奏检查', '结尾钩子']);
    expect(names).toHaveLength(14);
    expect(names[3]).toBe('其他一');
    expect(names).not.toContain('去AI味');
    expect(names).not.toContain('仅标准');
    expect(picked.missingSkillNames).toEqual(['long-form-drafting']);
  });

  it('fast mode takes only the picks and the skills the message names', () => {
    const picks = [library[0]];
    const picked = selectSkills({ novelMode: true, intent: 'write_chapter', availableSkills: library, workflowMode: 'fast', userMessage: '写第5章，按结尾钩子来', pickedSkills: picks })!;
    expect(picked.selectedSkills.map((s) => s.name)).toEqual(['节奏检查', '结尾钩子']);
  });

  it('standard mode takes only wanted skills, and nothing is chosen without a route', () => {
    const std = [skill('正文输出协议'), skill('其他')];
    expect(selectSkills({ novelMode: true, intent: 'write_chapter', availableSkills: std, workflowMode: 'standard', userMessage: '写第5章' })!.selectedSkills.map((s) => s.name)).toEqual(['正文输出协议']);
    expect(selectSkills({ novelMode: true, intent: null, availableSkills: std, workflowMode: 'standard', userMessage: 'x' })).toBeNull();
  });

  it('renders the skills section', () => {
    expect(selectedSkillsPrompt([])).toBe('');
    const text = selectedSkillsPrompt([skill('结尾钩子', { kind: ['structure', 'output'], description: '收束' })]);
    expect(text).toBe('## 本次启用 Skill\n\n以下 Skill 只用于本次任务的内部写作决策和输出约束。不要在最终回复中解释 Skill、列出 Skill 分析过程，除非用户明确要求。\n\n### 1. 结尾钩子\n类型：structure, output\n阶段：drafting\n说明：收束\n规则：\n结尾钩子规则');
  });
});
