import { describe, expect, it, vi } from 'vitest';
import type { OutlineWorkflowMode } from '../project/workspace-settings';
import type { OutlineReferenceToken } from './outline-chat-types';
import type { OutlineDiscussProtocol, OutlinePlanProtocol } from './protocols';
import { canMovePhase, movePhaseAlong, phaseAfterTurn, phaseChip, type OutlineWorkflowPhase } from './workflow-phase';
import { defaultNovelGenerationForm } from './requirements';
import { OutlineWorkflow, THREE_TASKS, parseSlashCommand, type OutlineTurnOptions, type RoutingEnv } from './workflow-routing';

describe('phases', () => {
  it.each<[OutlineWorkflowPhase, OutlineWorkflowPhase, boolean]>([
    ['idle', 'intent_analysis', true],
    ['idle', 'sufficiency_check', false],
    ['waiting_user_confirm', 'multi_agent_planning', true],
    ['saved', 'idle', false],
    ['preview', 'saved', false],
  ])('%s → %s allowed: %s', (from, to, ok) => {
    expect(canMovePhase(from, to)).toBe(ok);
  });

  it('stops a path at the first refused step, and resets at the end of a turn', () => {
    expect(movePhaseAlong('idle', ['intent_analysis', 'sufficiency_check', 'preview', 'generation_plan'])).toBe('sufficiency_check');
    expect(phaseAfterTurn('collecting_requirements')).toBe('collecting_requirements');
    expect(phaseAfterTurn('waiting_user_confirm')).toBe('waiting_user_confirm');
    expect(phaseAfterTurn('sufficiency_check')).toBe('idle');
  });

  it.each<[OutlineWorkflowPhase, OutlineWorkflowMode, string | null]>([
    ['idle', 'standard', null],
    ['saved', 'standard', null],
    ['collecting_requirements', 'discuss', '等待拍板'],
    ['collecting_requirements', 'plan', '收集要素'],
    ['waiting_user_confirm', 'discuss', '等待定稿'],
    ['waiting_user_confirm', 'plan', '等待确认计划'],
    ['merging_results', 'standard', '处理中'],
  ])('chip of %s in %s', (phase, mode, chip) => {
    expect(phaseChip(phase, mode)).toBe(chip);
  });
});

const ref = (id: string): OutlineReferenceToken => ({ id, category: 'chapter', title: id });

function setup(over: Partial<RoutingEnv> = {}) {
  const send = vi.fn(async (_text: string, _refs: OutlineReferenceToken[], _options: OutlineTurnOptions) => ({ started: true, sent: true }));
  const env = {
    mode: 'standard' as OutlineWorkflowMode,
    activeConversationId: () => 'c1',
    send,
    info: vi.fn(),
    isRunning: () => false,
    canStartRun: () => true,
    composerReferences: () => [] as OutlineReferenceToken[],
    clearComposerReferences: vi.fn(),
    focusComposer: vi.fn(),
    markDecision: vi.fn(),
    latestDiscussProtocol: () => null,
  };
  Object.assign(env, over);
  return { env, send, flow: new OutlineWorkflow(env as RoutingEnv) };
}

describe('composer routing', () => {
  it('starts a module from a slash command with the writer\'s addition, shown as typed', async () => {
    const { send, flow } = setup();
    await flow.submitOutlineInput('/卷纲 主角先输一场', []);
    const [text, , options] = send.mock.calls[0] as unknown as [string, unknown, Record<string, unknown>];
    expect(text).toContain('请对以下请求进行意图分析：「生成卷纲」');
    expect(text).toContain('用户补充想法：主角先输一场');
    expect(options).toMatchObject({ intentPhase: 'intent_analysis', systemGenerated: true, userDisplayText: '/卷纲 主角先输一场' });
    expect(flow.phase('c1')).toBe('intent_analysis');
  });

  it('sends an unknown slash word and a text without a module as they are', async () => {
    expect(parseSlashCommand('/unknown 你好')).toBeNull();
    const { send, flow } = setup();
    await flow.submitOutlineInput('/unknown 你好', []);
    await flow.submitOutlineInput('主角叫什么好？', []);
    expect(send.mock.calls.map((c) => [c[0], c[2]])).toEqual([
      ['/unknown 你好', {}],
      ['主角叫什么好？', {}],
    ]);
    expect(flow.phase('c1')).toBe('idle');
  });

  it('detects a module in standard mode as an intent turn, and in plan mode as an inventory', async () => {
    const standard = setup();
    await standard.flow.submitOutlineInput('帮我生成第3章大纲', [ref('r1')]);
    expect(standard.send.mock.calls[0][2]).toEqual({ intentPhase: 'intent_analysis' });
    expect(standard.flow.moduleContext('c1')).toMatchObject({ title: '章节细纲', originalRequest: '帮我生成第3章大纲' });

    const plan = setup({ mode: 'plan' });
    await plan.flow.submitOutlineInput('生成人物小传', []);
    expect(plan.send.mock.calls[0][2]).toMatchObject({ planPhase: 'element_check', planModule: '人物小传', userDisplayText: '生成人物小传' });
    expect(plan.flow.phase('c1')).toBe('collecting_requirements');
  });

  it('in discuss mode sends a finalisation phrase without a card as a visible generation turn, with one as the finalisation prompt', async () => {
    const bare = setup({ mode: 'discuss' });
    await bare.flow.submitOutlineInput('定稿', []);
    expect(bare.send.mock.calls[0]).toEqual(['定稿', [], { intentPhase: 'generation' }]);

    const discussion: OutlineDiscussProtocol = { status: 'ready', module: '总纲', judgment: '可以写了', nextStep: '', decisions: [], agreed: [{ id: 'a', question: '结局', value: '开放' }] };
    const carded = setup({ mode: 'discuss', latestDiscussProtocol: () => discussion });
    await carded.flow.submitOutlineInput('定稿', []);
    const [text, , options] = carded.send.mock.calls[0] as unknown as [string, unknown, Record<string, unknown>];
    expect(text).toContain('共创讨论已经定稿，现在进入「总纲」的正文生成阶段。');
    expect(text).toContain('结局');
    expect(options).toMatchObject({ userMessageVisibility: 'internal', userDisplayText: '定稿', intentPhase: 'generation' });
  });
});

describe('card actions', () => {
  const plan = (files: number): OutlinePlanProtocol => ({
    status: 'ready',
    module: '总纲',
    elements: [],
    missing: [],
    questions: [],
    plan: {
      summary: '写总纲',
      steps: [],
      files: Array.from({ length: files }, (_, i) => ({ targetFolder: '大纲', fileName: `f${i}.md`, fileType: 'outline', writeMode: 'create', elements: [] })),
      order: '',
      risks: [],
      openQuestions: [],
    },
  });

  it('confirms a one-file plan with a single agent and a two-file plan with several, marking the card', async () => {
    for (const [files, multi] of [[1, false], [2, true]] as const) {
      const { env, send, flow } = setup({ mode: 'plan' });
      expect(await flow.confirmPlan('m1', plan(files))).toBe(true);
      expect((send.mock.calls[0] as unknown as [string, unknown, Record<string, unknown>])[2].enableMultiAgent).toBe(multi);
      expect(env.markDecision).toHaveBeenCalledWith('c1', 'm1', 'outlinePlanDecision', 'confirmed');
      expect(flow.phase('c1')).toBe('idle');
    }
  });

  it('sends nothing for a plan edited to blank', async () => {
    const { env, send, flow } = setup();
    expect(await flow.confirmPlan('m1', plan(1), '   ')).toBe(false);
    expect(send).not.toHaveBeenCalled();
    expect(env.markDecision).not.toHaveBeenCalled();
  });

  it('refuses a choice while three conversations run, and a busy conversation with its own notice', async () => {
    const full = setup({ canStartRun: () => false });
    expect(await full.flow.chooseIntentOption({ id: 'A', label: '只写第一卷' })).toBe(false);
    expect(full.env.info).toHaveBeenCalledWith(THREE_TASKS);
    expect(full.send).not.toHaveBeenCalled();

    const busy = setup({ canStartRun: () => false, isRunning: () => true });
    expect(await busy.flow.submitPlanAnswers('m1', plan(1), [{ key: 'k', value: 'v' }])).toBe(false);
    expect(busy.env.info).toHaveBeenCalledWith('当前会话正在生成，请等待生成完成后再补充信息。');
    expect(busy.env.markDecision).not.toHaveBeenCalled();
  });

  it('sends a generation choice with the remembered and composer references once each, clearing the composer only when it held exactly those', async () => {
    let composer = [ref('a'), ref('b')];
    const { env, send, flow } = setup({ composerReferences: () => composer });
    await flow.submitOutlineInput('生成卷纲', [ref('a')]);
    await flow.chooseIntentOption({ id: 'B', label: '第一卷', description: '前十个故事' });
    const [text, refs, options] = send.mock.calls[1] as unknown as [string, OutlineReferenceToken[], Record<string, unknown>];
    expect(text).toContain('## 已确认范围\n第一卷：前十个故事');
    expect(refs.map((r) => r.id)).toEqual(['a', 'b']);
    expect(options).toMatchObject({ intentPhase: 'generation', userMessageVisibility: 'internal', clearDraft: false });
    expect(env.clearComposerReferences).toHaveBeenCalledTimes(1);
    expect(flow.phase('c1')).toBe('sufficiency_check');
    // Remembered references beyond the composer's: the composer keeps its own.
    composer = [ref('b')];
    await flow.chooseIntentOption({ id: 'A', label: '全书' });
    expect((send.mock.calls[2] as unknown as [string, OutlineReferenceToken[]])[1].map((r) => r.id)).toEqual(['a', 'b']);
    expect(env.clearComposerReferences).toHaveBeenCalledTimes(1);
  });

  it('focuses the composer for option D and reports a choice that was not sent', async () => {
    const { env, send, flow } = setup();
    expect(await flow.chooseIntentOption({ id: 'd', label: '自定义' })).toBe(false);
    expect(env.focusComposer).toHaveBeenCalled();
    send.mockResolvedValueOnce({ started: false, sent: false });
    expect(await flow.chooseNextStep('生成人物小传')).toBe(false);
    expect(env.info).toHaveBeenCalledWith('发送失败，推荐操作已恢复，请稍后重试。');
  });

  it('takes the assistant\'s own next step 生成章节细纲 as a generation turn, not a plain follow-up', async () => {
    const { send, flow } = setup();
    await flow.submitOutlineInput('生成卷纲', []);
    await flow.chooseNextStep('生成章节细纲');
    const [text, , options] = send.mock.calls[1] as unknown as [string, OutlineReferenceToken[], Record<string, unknown>];
    expect(text).toContain('## 已确认范围\n生成章节细纲');
    expect(options).toMatchObject({ intentPhase: 'generation', systemGenerated: true });
  });

  it('cancels a plan without sending', () => {
    const { env, send, flow } = setup();
    flow.set('c1', 'waiting_user_confirm');
    flow.cancelPlan('m1');
    expect(env.markDecision).toHaveBeenCalledWith('c1', 'm1', 'outlinePlanDecision', 'cancelled');
    expect(flow.phase('c1')).toBe('idle');
    expect(send).not.toHaveBeenCalled();
  });
});

describe('wizard submit', () => {
  const form = () => {
    const f = defaultNovelGenerationForm();
    return { ...f, inspiration: '少年守灯塔', targets: ['卷纲'] };
  };

  it.each<[OutlineWorkflowMode, Record<string, unknown>]>([
    ['fast', { enableMultiAgent: false, preferredSkillNames: [], disableWriteTools: true, intentPhase: 'generation' }],
    ['standard', { enableMultiAgent: true, disableWriteTools: true, intentPhase: 'generation' }],
    ['discuss', { disableWriteTools: true }],
    ['plan', { planPhase: 'element_check', planModule: '卷纲' }],
  ])('in %s mode', async (mode, expected) => {
    const { send, flow } = setup({ mode });
    await flow.submitRequirementWizard(form());
    const [text, , options] = send.mock.calls[0];
    expect(options).toMatchObject(expected);
    if (mode === 'fast' || mode === 'standard') {
      expect(options.novelGenerationRequest).toMatchObject({ modelContent: text });
      expect(text.includes('## 多 Agent 并行生成')).toBe(mode === 'standard');
      if (mode === 'standard') {
        // The wizard's skills planned as the static plan: one agent per kind, under the plan's heading.
        const plan = text.slice(text.indexOf('## 子 Agent 计划'), text.indexOf('## 回退规则'));
        expect(plan).toMatch(/^## 子 Agent 计划\n最大并发：3\n1\. .+ Agent\n {3}- 类型：outline\n {3}- Skill：\S+/);
        expect(plan).toContain('   - 写入权限：禁用');
        expect(plan.match(/^\d+\. /gm)!.length).toBeGreaterThan(1);
      }
    } else {
      expect(options.userDisplayText).toContain('卷纲');
      expect(flow.moduleContext('c1')).toMatchObject({ title: '卷纲', originalRequest: '少年守灯塔' });
    }
  });
});
