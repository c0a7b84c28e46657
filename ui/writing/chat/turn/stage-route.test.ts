// Admission, routing, the run slot and the target chapter of a turn, driven through real sends.
import { beforeEach, describe, expect, it } from 'vitest';
import { useChatStore } from '../chat-store';
import { replyEndedWhole } from './follow-ups';
import { THREE_RUNS_MESSAGE } from './send-turn';
import { SIMULATION_OPENED_TEXT } from './stage-route';
import { harness, messagesOf, P, resetTurnState, until } from './test-support/turn-harness';
import { useTurnStore } from './turn-store';

beforeEach(resetTurnState);

describe('routing and opening a turn', () => {
  it('keeps the remembered write_chapter/12 route for a plan continuation and turns Plan Execute off', async () => {
    const h = harness({ planExecuteEnabled: true });
    const conv = useChatStore.getState().createConversation();
    h.turn.rememberRoute(conv, { intent: 'write_chapter', confidence: 1, chapterNumber: 12, extractedParams: { chapterNumber: '12' }, modifyFamily: false });
    const sending = h.turn.send('章节计划已确认，现在进入执行阶段。\n\n=== 已确认的章节计划 ===\n计划', [], '执行已确认计划', '计划', conv);
    const call = await until(() => h.calls[0]);
    const system = String(call.messages[0].content);
    expect(system).toContain('本次写作目标：第 12 章。');
    expect(system).not.toContain('当前处于章节计划阶段');
    expect(call.config.tools.map((t) => t.name)).toContain('run_chapter_workflow');
    expect(call.config.requiredToolsOnce).toEqual(['run_chapter_workflow']);
    const stages = messagesOf(conv).at(-1)!.agentStages as Array<{ events: Array<{ content: string }> }>;
    expect(stages[0].events[0].content).toContain('计划执行：未开启，按当前模式直接执行。');
    expect(stages[0].events[0].content).toContain('识别任务：write_chapter，目标第12章。');
    expect(messagesOf(conv)[0].content).toBe('执行已确认计划');
    call.finish('# 第12章 城门\n\n' + '正文'.repeat(40));
    await sending;
  });

  it('refuses a fourth send while three conversations run and keeps the text', async () => {
    const h = harness({ workflowMode: 'fast' });
    const ids = [0, 1, 2].map(() => useChatStore.getState().createConversation());
    const runs = ids.map((id) => h.turn.send('你好呀', [], undefined, undefined, id, {}, false));
    await until(() => (h.calls.length === 3 ? true : undefined));
    const fourth = useChatStore.getState().createConversation();
    useChatStore.getState().setConversationInputDraft(fourth, '写第4章');
    await h.turn.send('写第4章', [], undefined, undefined, fourth, {}, false);
    expect(useTurnStore.getState().composerWarning).toBe(THREE_RUNS_MESSAGE);
    expect(useChatStore.getState().conversations.find((c) => c.id === fourth)!.inputDraft).toBe('写第4章');
    expect(messagesOf(fourth)).toHaveLength(0);
    expect(useTurnStore.getState().composerClears[fourth]).toBeUndefined();
    h.calls.forEach((c) => c.finish('好'));
    await Promise.all(runs);
  });

  it('a forced retry reuses the failed reply, adds no user message and leaves the failed pair out of the history', async () => {
    const h = harness();
    const conv = useChatStore.getState().createConversation();
    const first = h.turn.send('写第5章', [], undefined, undefined, conv);
    const call = await until(() => h.calls[0]);
    const err = new Error('必选工作流执行失败（run_chapter_workflow）：超时');
    err.name = 'RequiredToolFallbackError';
    call.finish('', err);
    await first;
    const failed = messagesOf(conv).at(-1)!;
    expect(failed.content).toBe('出错：必选工作流执行失败（run_chapter_workflow）：超时');
    const toastOptions = h.toast.mock.calls.at(-1)![2];
    expect(toastOptions).toMatchObject({ title: 'AI 会话生成失败', persistent: true });
    expect(toastOptions.action.label).toBe('强制重试');
    toastOptions.action.onClick();
    const retry = await until(() => h.calls[1]);
    expect(retry.config.forceRequiredToolsImmediately).toBe(true);
    expect(retry.messages.map((m) => m.role)).toEqual(['system', 'user']);
    expect(messagesOf(conv).map((m) => m.id)).toEqual(messagesOf(conv).slice(0, 2).map((m) => m.id));
    expect(messagesOf(conv).at(-1)!.id).toBe(failed.id);
    expect(messagesOf(conv).at(-1)!.isAgentRunning).toBe(true);
    retry.finish('# 第5章 夜\n\n' + '正文'.repeat(40));
    await until(() => (messagesOf(conv).at(-1)!.isAgentRunning ? undefined : true));
    expect(messagesOf(conv)).toHaveLength(2);
    // The retried reply is whole again: 保存到章节库 and 继续生成下一章 come back.
    expect(messagesOf(conv).at(-1)!.replyFailed).toBeFalsy();
    expect(replyEndedWhole(messagesOf(conv).at(-1)!)).toBe(true);
  });

  it('继续写下一章 with chapter 5 selected and chapter 6 last generated aims at chapter 7', async () => {
    const h = harness({ selectedFile: `${P}/wiki/chapters/第5章.md` });
    const conv = useChatStore.getState().createConversation();
    useChatStore.setState((s) => ({
      messages: [...s.messages, { id: 'a0', role: 'assistant', content: '# 第6章 风起\n\n正文', timestamp: 1, conversationId: conv }],
    }));
    const sending = h.turn.send('继续写下一章', [], undefined, undefined, conv);
    const call = await until(() => h.calls[0]);
    expect(String(call.messages[0].content)).toContain('本次写作目标：第 7 章。');
    call.finish('好');
    await sending;
  });
});

describe('a story-simulation request', () => {
  it.each([
    ['推演剧情，看看林砚接下来会怎么做', 'multi_agent_simulate', '当前故事框架', true],
    ['生成故事框架：城门夜开', 'story_framework_generate', null, false],
    ['角色采访一下阿九', 'character_interview', null, false],
  ])('%s opens the simulation room instead of running the agent', async (text, intent, bound, hasFramework) => {
    const opened: Array<{ intent: string; userInput: string; hasFramework: boolean }> = [];
    const h = harness({}, null, { boundFrameworkTitle: async () => bound, openStorySimulation: async (p) => void opened.push(p) });
    const conv = useChatStore.getState().createConversation();
    useChatStore.getState().setConversationInputDraft(conv, text);
    await h.turn.send(text, [], undefined, undefined, conv, {}, false);
    expect(h.calls).toHaveLength(0);
    expect(opened).toEqual([{ intent, userInput: text, hasFramework }]);
    expect(messagesOf(conv).map((m) => [m.role, m.content, !!m.isAgentRunning])).toEqual([
      ['user', text, false],
      ['assistant', SIMULATION_OPENED_TEXT, false],
    ]);
    expect(useChatStore.getState().conversations.find((c) => c.id === conv)!.inputDraft).toBe('');
    expect(useChatStore.getState().runStates[conv]?.status).not.toBe('running');
  });

  it('an ordinary request still runs the agent', async () => {
    const opened: unknown[] = [];
    const h = harness({ workflowMode: 'fast' }, null, { openStorySimulation: async (p) => void opened.push(p) });
    const sending = h.turn.send('你好呀');
    const call = await until(() => h.calls[0]);
    call.finish('好');
    await sending;
    expect(opened).toEqual([]);
  });
});
