import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { AgentCallbacks, AgentRunRecord } from '../../../agent';
import type { AgentRunConfig } from '../../../agent/register-tools';
import { ToolRegistry, type AgentTool } from '../../../agent/tool-registry';
import type { ChatMessage as LlmMessage, LlmConfig } from '../../../llm';
import { setTransport } from '../../../platform';
import { FakeBridge } from '../../../platform/test-support/fake-bridge';
import { useChatStore, type ChatMessage } from '../chat-store';
import { chatRunAbortRegistry } from '../panel-model';
import { ChatTurnRunner, THREE_RUNS_MESSAGE, type ContextPreparation, type TurnDeps, type TurnSettings } from './send-turn';
import { useTurnStore } from './turn-store';
import { turnUsageOf } from '../TurnUsagePanel';

const P = '/home/writer/书';
const LLM = { provider: 'openai', model: 'gpt-test', apiKey: 'k', maxContextSize: 128000 } as unknown as LlmConfig;

interface Call {
  config: AgentRunConfig;
  messages: LlmMessage[];
  callbacks: AgentCallbacks;
  signal?: AbortSignal;
  finish: (text?: string, error?: Error, run?: Partial<AgentRunRecord>) => void;
}

function tool(name: string, category: AgentTool['category']): AgentTool {
  return { name, category, description: name, parameters: {}, execute: async () => '' };
}
const TOOLS = [tool('read_chapter', 'read'), tool('read_outline', 'read'), tool('list_chapters', 'read'), tool('search_chapters', 'read'), tool('write_chapter', 'write'), tool('apply_skill', 'action'), tool('run_chapter_workflow', 'action')];

function harness(over: Partial<TurnSettings> = {}, prepared: ContextPreparation | null = null, more: Partial<TurnDeps> = {}) {
  const calls: Call[] = [];
  const runner = {
    run: (config: AgentRunConfig, _r: ToolRegistry, messages: LlmMessage[], callbacks: AgentCallbacks, signal?: AbortSignal) =>
      new Promise<AgentRunRecord>((resolve) => {
        calls.push({
          config,
          messages,
          callbacks,
          signal,
          finish: (text = '', error, run = {}) => {
            const record: AgentRunRecord = { toolCalls: [], roundsUsed: 1, finalText: text, ...run };
            if (error) callbacks.onError?.(error, record);
            else {
              if (text) callbacks.onText?.(text);
              callbacks.onDone?.(record);
            }
            resolve(record);
          },
        });
      }),
  };
  const settings: TurnSettings = {
    projectPath: P,
    projectName: '书',
    novelMode: true,
    ingestMode: false,
    workflowMode: 'standard',
    planExecuteEnabled: false,
    chatEditModeEnabled: false,
    writingWebSearchEnabled: false,
    selectedFile: null,
    schedulingModel: LLM,
    supportsTools: true,
    ...over,
  };
  const toast = vi.fn();
  const prepareContext = vi.fn(async () => prepared);
  const turn = new ChatTurnRunner({
    runner,
    settings: () => settings,
    agentSetup: async () => ({
      registerTools: (registry: ToolRegistry, extra: { readTextFile?: (p: string) => Promise<string> }) =>
        TOOLS.forEach((t) => registry.register(extra.readTextFile && t.category === 'read' ? { ...t, execute: () => extra.readTextFile!('x') } : t)),
      availableSkills: [],
    }),
    prepareContext,
    stubDeps: { fileExists: async () => false, findChapterPath: async () => null },
    toast,
    ...more,
  });
  return { turn, calls, settings, toast, prepareContext };
}

const flush = () => new Promise((r) => setTimeout(r, 0));
async function until<T>(probe: () => T | undefined, tries = 200): Promise<T> {
  for (let i = 0; i < tries; i++) {
    const v = probe();
    if (v) return v;
    await flush();
  }
  throw new Error('timed out');
}

const messagesOf = (conv: string): ChatMessage[] => useChatStore.getState().messages.filter((m) => m.conversationId === conv);

beforeEach(() => {
  useChatStore.getState().reset();
  useTurnStore.setState({ composerWarning: '', saveStatus: '', pendingPlans: {}, composerClears: {} });
  const bridge = new FakeBridge();
  setTransport(bridge);
  bridge.put(`${P}/wiki/chapters/第5章.md`, '# 第5章\n正文');
});

describe('a chat turn', () => {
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

  it("keeps the model's reasoning on the reply while it streams and after it finishes", async () => {
    const h = harness({ workflowMode: 'fast' });
    const conv = useChatStore.getState().createConversation();
    const sending = h.turn.send('你好呀', [], undefined, undefined, conv, {}, false);
    const call = await until(() => h.calls[0]);
    call.callbacks.onReasoningToken?.('先想');
    call.callbacks.onReasoningToken?.('一想');
    expect(messagesOf(conv).at(-1)!.reasoning_content).toBe('先想一想');
    call.finish('好');
    await sending;
    expect(messagesOf(conv).at(-1)).toMatchObject({ reasoning_content: '先想一想', isAgentRunning: false });
  });

  it('stops a run: the reply ends with the stop text, calls are cancelled and late events change nothing', async () => {
    const h = harness();
    const conv = useChatStore.getState().createConversation();
    const sending = h.turn.send('写第5章', [], undefined, undefined, conv);
    const call = await until(() => h.calls[0]);
    call.callbacks.onTextToken?.('雪落');
    call.callbacks.onToolEvent?.({ type: 'call_started', callId: 'w1', name: 'run_chapter_workflow', params: {}, timestamp: 1 });
    h.turn.stop();
    expect(call.signal?.aborted).toBe(true);
    call.callbacks.onTextToken?.('之后的字');
    call.callbacks.onToolEvent?.({ type: 'result', callId: 'w1', name: 'run_chapter_workflow', params: {}, result: 'x', timestamp: 2 });
    call.finish('late');
    await sending;
    const reply = messagesOf(conv).at(-1)!;
    expect(reply.content).toBe('雪落\n\n已停止生成。');
    expect((reply.agentToolCalls as Array<{ status: string }>).map((c) => c.status)).toEqual(['cancelled']);
    expect(reply.isAgentRunning).toBe(false);
    expect(useChatStore.getState().streamingContents[conv]).toBeUndefined();
    expect(useChatStore.getState().runStates[conv].status).toBe('idle');
    expect(chatRunAbortRegistry.has(conv)).toBe(false);
  });

  it('a raw HTTP failure reaches the writer as a Chinese sentence with the answer folded, and the notice closes by itself', async () => {
    const h = harness();
    const conv = useChatStore.getState().createConversation();
    const first = h.turn.send('你好', [], undefined, undefined, conv);
    const call = await until(() => h.calls[0]);
    call.finish('', new Error('HTTP 401: Unauthorized — {"error":{"message":"bad key"}}'));
    await first;
    const failed = messagesOf(conv).at(-1)!;
    expect(failed.content).toBe('出错：模型接口拒绝了请求：API Key 无效或已过期，请在设置中检查密钥（HTTP 401）。\n\n详细信息：HTTP 401: Unauthorized — {"error":{"message":"bad key"}}');
    const [kind, message, options] = h.toast.mock.calls.at(-1)!;
    expect([kind, message]).toEqual(['error', '模型接口拒绝了请求：API Key 无效或已过期，请在设置中检查密钥（HTTP 401）。']);
    expect(options).toMatchObject({ title: 'AI 会话生成失败', persistent: false, detail: 'HTTP 401: Unauthorized — {"error":{"message":"bad key"}}' });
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
  });

  it('a chapter workflow that fails on a short draft names the reason in the reply, the notice and the status, without the draft', async () => {
    const h = harness();
    const conv = useChatStore.getState().createConversation();
    const first = h.turn.send('写第3章', [], undefined, undefined, conv);
    const call = await until(() => h.calls[0]);
    const draft = '灯笼在风里打了个旋，照出墙根下一串湿漉漉的脚印。'.repeat(12);
    const err = new Error(`必选工作流执行失败（run_chapter_workflow）：错误: 章节正文生成失败：扩写后仅约 294 字，低于最低完成线 2200 字。\n原文：# 第3章 夜探\n\n${draft}`);
    err.name = 'RequiredToolFallbackError';
    call.finish('好的。', err);
    await first;
    const reason = '必选工作流执行失败（run_chapter_workflow）：错误: 章节正文生成失败：扩写后仅约 294 字，低于最低完成线 2200 字。（未达标的原文保留在上方的执行记录中）';
    const failed = messagesOf(conv).at(-1)!;
    expect(failed.content).toBe(`出错：${reason}`);
    const [, message, options] = h.toast.mock.calls.at(-1)!;
    expect(message).toBe(reason);
    expect(options.detail ?? '').not.toContain(draft);
    expect(options.action.label).toBe('强制重试');
    expect(useChatStore.getState().runStates[conv].error).toBe(reason);
  });

  it('a light chat gets no context preparation and no read or list tools', async () => {
    const h = harness({ workflowMode: 'fast' });
    const conv = useChatStore.getState().createConversation();
    const sending = h.turn.send('你好', [], undefined, undefined, conv);
    const call = await until(() => h.calls[0]);
    expect(h.prepareContext).not.toHaveBeenCalled();
    expect(call.config.tools.map((t) => t.name)).toEqual(['write_chapter', 'apply_skill', 'run_chapter_workflow']);
    expect(String(call.messages[0].content)).not.toContain('小说上下文包');
    call.finish('你好！');
    await sending;
    expect(messagesOf(conv).at(-1)!.content).toBe('你好！');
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

  it('a Plan Execute turn waits for the plan answer and sends the edited plan on', async () => {
    const h = harness({ planExecuteEnabled: true });
    const conv = useChatStore.getState().createConversation();
    const sending = h.turn.send('写第4章', [], undefined, undefined, conv);
    const call = await until(() => h.calls[0]);
    expect(call.config.tools.map((t) => t.name)).not.toContain('run_chapter_workflow');
    expect(String(call.messages[0].content)).toContain('## 章节主编策划协议（本章策划案）');
    call.callbacks.onTextToken?.('<!-- chapter_plan -->\n### 1. 本章目标\n夺门\n<!-- /chapter_plan -->');
    call.finish();
    const pending = await until(() => useTurnStore.getState().pendingPlans[conv]);
    expect(pending.planContent).toBe('### 1. 本章目标\n夺门');
    useTurnStore.getState().answerPendingPlan(conv, { modify: '改过的计划' });
    const next = await until(() => h.calls[1]);
    const lastUser = String(next.messages.at(-1)!.content);
    expect(lastUser.startsWith('章节计划已确认')).toBe(true);
    expect(lastUser.endsWith('=== 已确认的章节计划 ===\n改过的计划')).toBe(true);
    expect(messagesOf(conv).filter((m) => m.role === 'user').map((m) => m.content)).toEqual(['写第4章', '执行已确认计划']);
    next.finish('好');
    await sending;
  });

  it('a turn the Context Hub prepared sends cacheable rules, the task context before the request, and reads through the hub', async () => {
    const prepared: ContextPreparation = { contextPack: {}, stableCore: '稳定核心', sessionSummary: '', dynamicContext: '本轮资料', readFile: async () => '经由上下文中控' };
    const h = harness({}, prepared);
    const conv = useChatStore.getState().createConversation();
    const sending = h.turn.send('写第5章', [], undefined, undefined, conv);
    const call = await until(() => h.calls[0]);
    expect(h.prepareContext).toHaveBeenCalledWith(expect.objectContaining({ surface: 'ai-chat', intent: 'generate', chapterNumber: 5, sessionId: conv }));
    const system = call.messages[0].content as Array<{ text: string; cacheControl?: boolean }>;
    expect(system.every((p) => p.cacheControl)).toBe(true);
    expect(system.map((p) => p.text).join('')).toContain('## 项目稳定核心\n稳定核心');
    const user = (call.messages.at(-1)!.content as Array<{ text: string }>).map((p) => p.text).join('');
    expect(user).toMatch(/## 本轮参考资料\n本轮资料[\s\S]*## 本轮执行要求[\s\S]*本次写作目标：第 5 章。[\s\S]*## 当前用户请求\n写第5章$/);
    const read = call.config.tools.find((t) => t.name === 'read_chapter')!;
    expect(await read.execute({}, undefined, { callId: 'c', toolName: 'read_chapter' })).toBe('经由上下文中控');
    call.finish('好');
    await sending;
  });

  it('a request for the first chapter carries the golden-three block in the novel context', async () => {
    // Fast mode runs no chain, so the system prompt is the base prompt with the novel context.
    const h = harness({ workflowMode: 'fast' });
    const conv = useChatStore.getState().createConversation();
    const sending = h.turn.send('写第一章', [], undefined, undefined, conv);
    const call = await until(() => h.calls[0]);
    const system = String(call.messages[0].content);
    expect(system).toContain('## 黄金三章写作约束\n输出策略：只生成第一章正文，正文结束后给出“第二章写作方向”和“第三章写作方向”。');
    call.finish('好');
    await sending;
    const next = h.turn.send('写第9章', [], undefined, undefined, conv);
    const later = await until(() => h.calls[1]);
    expect(String(later.messages[0].content)).not.toContain('黄金三章');
    later.finish('好');
    await next;

    // A turn the Context Hub prepared carries it among the turn's extra requirements.
    const prepared: ContextPreparation = { contextPack: {}, stableCore: '稳定核心', sessionSummary: '', dynamicContext: '本轮资料', readFile: async () => '' };
    const hub = harness({}, prepared);
    const hubConv = useChatStore.getState().createConversation();
    const hubSending = hub.turn.send('写第一章', [], undefined, undefined, hubConv);
    const hubCall = await until(() => hub.calls[0]);
    expect(JSON.stringify(hubCall.messages)).toContain('## 黄金三章写作约束');
    hubCall.finish('好');
    await hubSending;
  });

  it('a chapter reply that passes the check starts the draft checks, and the self-check lands in its trace', async () => {
    const postWriteChecks = vi.fn();
    const h = harness({}, null, { postWriteChecks });
    const conv = useChatStore.getState().createConversation();
    const chapter = `# 第3章 夜探\n\n${'林远沿着府衙的墙根慢慢摸过去，心跳得很快。'.repeat(5)}`;
    const sending = h.turn.send('写第3章', [], undefined, undefined, conv);
    (await until(() => h.calls[0])).finish(chapter);
    await sending;
    expect(postWriteChecks).toHaveBeenCalledTimes(1);
    const request = postWriteChecks.mock.calls[0][0];
    const reply = messagesOf(conv).find((m) => m.role === 'assistant')!;
    expect(request).toMatchObject({ projectPath: P, content: chapter, chapterNumber: 3, config: LLM, target: { conversationId: conv, messageId: reply.id } });
    request.onPlotCheck({ check: { items: [], passedCount: 7, totalCount: 7, allPassed: true }, source: 'rule', fallbackReason: '未配置可用模型' });
    const info = (messagesOf(conv).find((m) => m.role === 'assistant')!.contextTrace as { contextInfo: Record<string, unknown> }).contextInfo;
    expect(info.postWriteCheck).toMatchObject({ allPassed: true });
    expect(info.postWriteCheckMeta).toEqual({ source: 'rule', fallbackReason: '未配置可用模型' });

    // A reply too short for a chapter and a question about a character start nothing.
    const short = h.turn.send('写第4章', [], undefined, undefined, conv);
    (await until(() => h.calls[1])).finish('# 第4章\n太短');
    await short;
    const question = h.turn.send('林远是谁', [], undefined, undefined, conv);
    (await until(() => h.calls[2])).finish(chapter);
    await question;
    expect(postWriteChecks).toHaveBeenCalledTimes(1);
  });

  it('a prepared turn keeps its provider usage in the context snapshot, and the reply shows it', async () => {
    let firstSnapshot!: (ref: unknown) => void;
    const saved: Array<Record<string, unknown>> = [];
    const prepared: ContextPreparation = {
      contextPack: {},
      stableCore: '稳定核心',
      sessionSummary: '',
      dynamicContext: '本轮资料',
      // The preparation's own snapshot is still being written when the run ends.
      snapshot: new Promise((r) => (firstSnapshot = r)),
      saveUsageSnapshot: async (stats) => {
        saved.push(stats);
        return { id: 'usage', stats: { ...stats } };
      },
    };
    const h = harness({}, prepared);
    const conv = useChatStore.getState().createConversation();
    const sending = h.turn.send('写第5章', [], undefined, undefined, conv);
    const call = await until(() => h.calls[0]);
    const decision = { createdAt: 1, surface: 'ai-chat', projectKey: P, sessionKey: conv, candidateCount: 4, selectedRuleIds: ['a', 'b'], filtered: [{ ruleId: 'c', reason: 'scope' }], injectedChars: 120, estimatedTokens: 60 };
    call.finish('好', undefined, { roundsUsed: 3, usage: { inputTokens: 3_000, outputTokens: 500, cachedInputTokens: 1_000 }, userMemoryDecision: decision });
    setTimeout(() => firstSnapshot({ id: 'prepared', stats: {} }), 0);
    await sending;
    await new Promise((r) => setTimeout(r, 5));
    expect(saved).toHaveLength(1);
    expect(saved[0]).toMatchObject({
      providerUsageReported: true,
      providerInputTokens: 3_000,
      providerCachedTokens: 1_000,
      // No request records: one request per round.
      requestDiagnostics: { requestCount: 3, providerUsageAvailable: true, inputTokens: 3_000, outputTokens: 500, cacheReadTokens: 1_000 },
      memoryCandidateCount: 4,
      memorySelectedCount: 2,
      memoryFilteredCount: 1,
      memoryInjectedChars: 120,
      memoryEstimatedTokens: 60,
    });
    const reply = messagesOf(conv).at(-1)!;
    expect((reply.contextHubSnapshot as { id: string }).id).toBe('usage');
    expect(turnUsageOf(reply)?.diagnostics.requestCount).toBe(3);
  });

  it('records no usage without usage or requests, and a failed usage save leaves the reply finished', async () => {
    const save = vi.fn(async () => {
      throw new Error('disk full');
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const prepared: ContextPreparation = { contextPack: {}, stableCore: '', sessionSummary: '', dynamicContext: '', saveUsageSnapshot: save };
    const h = harness({}, prepared);
    const conv = useChatStore.getState().createConversation();
    let sending = h.turn.send('写第5章', [], undefined, undefined, conv);
    (await until(() => h.calls[0])).finish('好');
    await sending;
    expect(save).not.toHaveBeenCalled();

    sending = h.turn.send('写第6章', [], undefined, undefined, conv);
    (await until(() => h.calls[1])).finish('好', undefined, { usage: { inputTokens: 10 }, requestTraces: [] });
    await sending;
    expect(save).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith('供应商缓存用量快照保存失败，继续保留本地缓存统计：', expect.any(Error));
    const reply = messagesOf(conv).at(-1)!;
    expect(reply).toMatchObject({ content: '好', isAgentRunning: false });
    expect(useChatStore.getState().runStates[conv]?.status).not.toBe('running');
    warn.mockRestore();
  });

  it.each([
    ['a bound framework', async (): Promise<string | null> => '长夜破局', true],
    ['no binding', async (): Promise<string | null> => null, false],
    ['an unreadable binding', (): Promise<string | null> => Promise.reject(new Error('坏文件')), false],
  ])('the system prompt names %s', async (_name, boundFrameworkTitle, named) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const h = harness({ workflowMode: 'fast' }, null, { boundFrameworkTitle });
    const conv = useChatStore.getState().createConversation();
    const sending = h.turn.send('你好', [], undefined, undefined, conv);
    const call = await until(() => h.calls[0]);
    const system = String(call.messages[0].content);
    expect(system.includes('\n当前绑定故事框架：长夜破局')).toBe(named);
    expect(system).not.toContain('当前绑定故事框架：null');
    call.finish('好');
    await sending;
    warn.mockRestore();
  });
});
