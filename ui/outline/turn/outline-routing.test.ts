import { beforeEach, describe, expect, it } from 'vitest';
import { useOutlineChatStore } from '../outline-chat-store';
import type { OutlinePlanProtocol } from '../protocols';
import { BUSY_CHOICE, THREE_TASKS } from '../workflow-routing';
import { useOutlineTurnStore } from './turn-store';
import { block, harness, lastReply, messagesOf, resetTurnState, runOf, until } from './test-support/turn-harness';

let conv = '';
beforeEach(() => {
  conv = resetTurnState();
});

const users = (id: string) => messagesOf(id).filter((m) => m.role === 'user');
const settle = () => new Promise((r) => setTimeout(r, 5));
const infos = (notify: ReturnType<typeof harness>['notify']) => notify.mock.calls.filter((c) => c[0] === 'info').map((c) => c[1]);

/** A conversation that already has an answer, so a turn's context reason is its own. */
function withEarlierAnswer(id: string): void {
  const s = useOutlineChatStore.getState();
  s.addMessage(id, { id: 'u0', role: 'user', content: '我想写一本修仙小说' });
  s.addMessage(id, { id: 'a0', role: 'assistant', content: '好的，先定主角。' });
}

const plan = (files: number): OutlinePlanProtocol => ({
  status: 'ready',
  module: '故事大纲',
  elements: [],
  missing: [],
  questions: [],
  plan: { summary: '先写总纲', steps: [{ title: '写总纲', detail: '' } as never], files: Array.from({ length: files }, (_, i) => ({ targetFolder: '大纲', fileName: `总纲${i + 1}.md`, fileType: 'outline', writeMode: 'create', elements: [] })), order: '', risks: [], openQuestions: [] },
});

describe('the composer and the module requests', () => {
  it('"/卷纲 foo" in standard mode is an intent-analysis turn with the writer\'s idea, shown as typed', async () => {
    const h = harness({ mode: 'standard' });
    const sent = h.turn.workflow.submitOutlineInput('/卷纲 foo', []);
    await until(() => h.calls[0]);
    const user = users(conv)[0];
    expect(user.content).toBe('/卷纲 foo');
    expect(user.modelContent).toContain('用户补充想法：foo');
    expect(h.calls[0].messages.at(-1)?.content).toContain('用户补充想法：foo');
    expect(lastReply(conv)?.intentPhase).toBe('intent_analysis');
    expect(useOutlineTurnStore.getState().phases[conv]).toBe('intent_analysis');
    h.calls[0].finish(block('intent_clarity', { clarity: 'needs_input', module: '卷纲', question: '写第几卷？', options: [{ id: 'A', label: '第一卷' }, { id: 'B', label: '第二卷' }, { id: 'C', label: '全部' }] }));
    expect(await sent).toEqual({ started: true, sent: true });
    // The analysis waited for the writer's choice; the end of the turn set the phase back to idle.
    expect(useOutlineTurnStore.getState().phases[conv]).toBe('idle');
    expect(lastReply(conv)?.intentClarityResult).toMatchObject({ clarity: 'needs_input' });
  });

  it.each([
    ['a slash word that is no module', '/unknown 随便写写'],
    ['a question naming no module', '主角的动机够强吗？'],
  ])('%s is sent as plain text', async (_n, text) => {
    const h = harness({ mode: 'standard' });
    const sent = h.turn.workflow.submitOutlineInput(text, []);
    await until(() => h.calls[0]);
    expect(users(conv)[0]).toMatchObject({ content: text });
    expect(users(conv)[0].modelContent).toBeUndefined();
    expect(lastReply(conv)?.intentPhase).toBeUndefined();
    expect(h.calls[0].messages.at(-1)?.content).toBe(text);
    h.calls[0].finish('可以。');
    await sent;
  });

  it('a finalisation phrase in discuss mode without a discussion card is a visible generation turn', async () => {
    const h = harness({ mode: 'discuss' });
    const sent = h.turn.workflow.submitOutlineInput('就按这个写', []);
    await until(() => h.calls[0]);
    expect(users(conv)[0].visibility).toBeUndefined();
    expect(users(conv)[0].content).toBe('就按这个写');
    expect(lastReply(conv)?.intentPhase).toBe('generation');
    expect(lastReply(conv)?.outlineDiscussPhase).toBeUndefined();
    h.calls[0].finish('# 故事大纲\n\n正文');
    await sent;
  });

  it('a finalisation phrase after a discussion card sends the finalisation prompt internally, shown as typed', async () => {
    const h = harness({ mode: 'discuss' });
    useOutlineChatStore.getState().addMessage(conv, {
      id: 'd1',
      role: 'assistant',
      content: '讨论',
      outlineDiscussProtocol: { status: 'ready', module: '故事大纲', judgment: '主线清楚', decisions: [], agreed: [{ id: 'q1', question: '主角', value: '少年剑客' }] } as never,
    });
    const sent = h.turn.workflow.submitOutlineInput('定稿', []);
    await until(() => h.calls[0]);
    const user = users(conv)[0];
    expect(user).toMatchObject({ content: '定稿', visibility: 'internal' });
    expect(user.modelContent).toContain('少年剑客');
    h.calls[0].finish('# 故事大纲\n\n正文');
    await sent;
  });

  it('an ordinary message in discuss mode is a decision turn that waits for the writer', async () => {
    const h = harness({ mode: 'discuss' });
    const sent = h.turn.workflow.submitOutlineInput('主角该是什么性格？', []);
    await until(() => h.calls[0]);
    expect(lastReply(conv)?.outlineDiscussPhase).toBe('decision');
    expect(useOutlineTurnStore.getState().phases[conv]).toBe('collecting_requirements');
    h.calls[0].finish('没有协议块的回答');
    await sent;
    expect(lastReply(conv)?.outlineDiscussError).toBe('共创协议格式无效，尚未开始生成：模型未返回 outline_discuss 协议块');
    // Collecting the writer's decisions outlasts the end of the turn.
    expect(useOutlineTurnStore.getState().phases[conv]).toBe('collecting_requirements');
  });
});

describe('plans', () => {
  it.each([
    [1, false],
    [2, true],
  ])('confirming a plan of %i file(s) runs one agent; multi-agent context: %s', async (files, multi) => {
    const h = harness({ mode: 'plan' });
    withEarlierAnswer(conv);
    const sent = h.turn.workflow.confirmPlan('a0', plan(files));
    await until(() => h.calls[0]);
    const reason = lastReply(conv)?.sources?.find((l) => l.startsWith('原因: '));
    expect(reason).toBe(multi ? '原因: 固定生成向导或多 Agent 任务需要完整上下文。' : '原因: 标准大纲工作流需要完整上下文。');
    expect(messagesOf(conv).find((m) => m.id === 'a0')?.outlinePlanDecision).toBe('confirmed');
    if (multi) {
      // the multi-agent run asks its planner first (an unusable answer keeps the module's static
      // plan of one outline agent), runs that sub-agent without streaming, then streams the merge
      h.calls[0].finish('没有 JSON');
      await until(() => h.calls[1]);
      expect(h.calls[1].messages.at(-1)?.content).toContain('你是大纲 Agent。');
      h.calls[1].finish('## 主线\n林风入门');
      await until(() => h.calls[2]);
      expect(lastReply(conv)?.content).toBe('');
      expect(h.calls[2].messages.at(-1)?.content).toContain('## 子 Agent 结构化结果');
      h.calls[2].finish('# 故事大纲\n\n合并正文');
    } else h.calls[0].finish('# 故事大纲\n\n正文');
    expect(await sent).toBe(true);
    await settle();
    expect(h.calls).toHaveLength(multi ? 3 : 1);
    expect(lastReply(conv)?.content).toContain('正文');
    if (multi) expect(lastReply(conv)?.multiAgentRun).toMatchObject({ mode: 'multi-agent', status: 'done', merge: { status: 'done' } });
  });

  it('a plan inventory whose plan still lacks elements keeps collecting requirements after its turn', async () => {
    const h = harness({ mode: 'plan' });
    const sent = h.turn.workflow.startOutlineModule('卷纲', '写卷纲');
    await until(() => h.calls[0]);
    expect(lastReply(conv)?.outlinePlanPhase).toBe('element_check');
    h.calls[0].finish(block('outline_plan', plan(1)));
    await sent;
    expect(lastReply(conv)?.outlinePlanProtocol).toMatchObject({ status: 'needs_input' });
    expect(useOutlineTurnStore.getState().phases[conv]).toBe('collecting_requirements');
  });

  it('cancelling a plan marks the card and sends nothing', async () => {
    const h = harness({ mode: 'plan' });
    withEarlierAnswer(conv);
    expect(h.turn.workflow.cancelPlan('a0')).toBe(false);
    expect(messagesOf(conv).find((m) => m.id === 'a0')?.outlinePlanDecision).toBe('cancelled');
    expect(h.calls).toHaveLength(0);
  });
});

describe('choices while runs are busy', () => {
  it('a choice while three other conversations run shows the three-task notice and sends nothing', async () => {
    const h = harness();
    const s = useOutlineChatStore.getState();
    const others = [s.createConversation(), s.createConversation(), s.createConversation()];
    others.forEach((id, i) => expect(useOutlineChatStore.getState().startConversationRun(id, `run-${i}`)).toBe(true));
    useOutlineChatStore.getState().setActiveConversation(conv);
    expect(await h.turn.workflow.chooseIntentOption({ id: 'A', label: '第一卷' })).toBe(false);
    expect(infos(h.notify)).toEqual([THREE_TASKS]);
    expect(h.calls).toHaveLength(0);
    expect(messagesOf(conv)).toHaveLength(0);
  });

  it('a choice while its own conversation runs says to wait for it', async () => {
    const h = harness({ mode: 'fast' });
    const first = h.turn.send('写个总纲');
    await until(() => h.calls[0]);
    expect(await h.turn.workflow.chooseIntentOption({ id: 'A', label: '第一卷' })).toBe(false);
    expect(infos(h.notify)).toEqual([BUSY_CHOICE]);
    h.calls[0].finish('# 总纲');
    await first;
    expect(h.calls).toHaveLength(1);
  });

  it('a generation choice is sent internally with the remembered module and clears the composer references it used', async () => {
    const h = harness();
    const ref = { id: 'r1', category: 'outline', title: '总纲', path: 'wiki/outlines/总纲.md' };
    h.composer.references.mockReturnValue([ref] as never);
    h.turn.workflow.remember(conv, { title: '卷纲', hint: '写卷纲', outputMode: 'single', originalRequest: '写卷纲', references: [], skillNames: [] });
    const sent = h.turn.workflow.chooseIntentOption({ id: 'B', label: '第二卷', description: '从入宗门开始' });
    await until(() => h.calls[0]);
    const user = users(conv)[0];
    expect(user.visibility).toBe('internal');
    expect(user.modelContent).toContain('第二卷：从入宗门开始');
    expect(user.attachedReferences).toEqual([ref]);
    expect(h.composer.clearDraft).not.toHaveBeenCalled();
    h.calls[0].finish('# 卷纲\n\n正文');
    expect(await sent).toBe(true);
    expect(h.composer.clearReferences).toHaveBeenCalledTimes(1);
  });
});

describe('phases', () => {
  it('an intent analysis sent while idle cannot skip to the sufficiency check, yet its generation still follows', async () => {
    const h = harness();
    const seen: string[] = [];
    const stop = useOutlineTurnStore.subscribe((s) => {
      const p = s.phases[conv];
      if (p && p !== seen.at(-1)) seen.push(p);
    });
    const sent = h.turn.send('生成故事大纲', [], { intentPhase: 'intent_analysis' });
    await until(() => h.calls[0]);
    h.calls[0].finish(block('intent_clarity', { clarity: 'clear', module: '故事大纲', detectedScope: '全书' }));
    await sent;
    await until(() => h.calls[1]);
    stop();
    expect(seen).not.toContain('sufficiency_check');
    expect(useOutlineTurnStore.getState().phases[conv] ?? 'idle').toBe('idle');
    h.calls[1].finish('# 故事大纲');
    await until(() => runOf(conv)?.status === 'idle');
  });

  it('a failed turn sets the phase back to idle', async () => {
    const h = harness({ mode: 'standard' });
    const sent = h.turn.workflow.submitOutlineInput('/卷纲', []);
    await until(() => h.calls[0]);
    expect(useOutlineTurnStore.getState().phases[conv]).toBe('intent_analysis');
    h.calls[0].fail(new Error('服务器错误'));
    await sent;
    expect(useOutlineTurnStore.getState().phases[conv]).toBe('idle');
  });

  it('reopening the panel forgets phases and modules', () => {
    const h = harness();
    h.turn.workflow.move(conv, 'intent_analysis');
    h.turn.workflow.remember(conv, { title: '卷纲', hint: '', outputMode: 'single', originalRequest: '', references: [], skillNames: [] });
    h.turn.workflow.reset();
    expect(h.turn.workflow.phase(conv)).toBe('idle');
    expect(h.turn.workflow.moduleContext(conv)).toBeUndefined();
    expect(useOutlineTurnStore.getState().phases[conv]).toBeUndefined();
  });
});
