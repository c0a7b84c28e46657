import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useOutlineChatStore } from '../outline-chat-store';
import { REASONING_ONLY_TEXT, STOPPED_SUFFIX } from './turn-outcome';
import { REPEATED_INTENT_ERROR } from './turn-protocols';
import { NO_MODEL_TEXT, NO_TOOLS_TEXT } from './outline-turn';
import { useOutlineTurnStore } from './turn-store';
import { block, errorNotices, harness, lastReply, LLM, messagesOf, resetTurnState, runOf, until } from './test-support/turn-harness';

let conv = '';
const THINKING = 'Let me think about the structure of this outline. I need to plan the chapters first.\n\nI should consider the pacing.';
beforeEach(() => {
  conv = resetTurnState();
});

const toolNames = (call: { config: { tools: Array<{ name: string }> } }) => call.config.tools.map((t) => t.name);

describe('starting a turn', () => {
  it('refuses to send while the conversation runs, changing nothing', async () => {
    const h = harness();
    const first = h.turn.send('帮我想想开篇');
    await until(() => h.calls[0]);
    const before = messagesOf(conv).length;
    expect(await h.turn.send('再问一句')).toEqual({ started: false, sent: false });
    expect(messagesOf(conv)).toHaveLength(before);
    expect(h.calls).toHaveLength(1);
    h.calls[0].finish('好的');
    expect(await first).toEqual({ started: true, sent: true });
  });

  it.each([
    ['a model without tool calls', { llm: { ...LLM, model: 'no-tools-model' } }, NO_TOOLS_TEXT],
    ['no usable model', { usable: false }, NO_MODEL_TEXT],
    ['no model at all', { llm: null }, NO_MODEL_TEXT],
  ])('%s answers in the conversation and starts no run', async (_n, over, text) => {
    const h = harness(over);
    expect(await h.turn.send('生成故事大纲')).toEqual({ started: false, sent: false });
    expect(h.calls).toHaveLength(0);
    expect(messagesOf(conv).map((m) => [m.role, m.content])).toEqual([['assistant', text]]);
    expect(runOf(conv)?.status).not.toBe('running');
  });

  it('never offers the write tools, and a follow-up question reads nothing again', async () => {
    const h = harness({ mode: 'fast' });
    const first = h.turn.send('帮我想想开篇');
    await until(() => h.calls[0]);
    expect(toolNames(h.calls[0])).toContain('read_outline');
    h.calls[0].finish('开篇可以从雨夜写起。');
    await first;
    const second = h.turn.send('那主角呢？');
    await until(() => h.calls[1]);
    const names = toolNames(h.calls[1]);
    for (const t of ['write_chapter', 'write_memory', 'write_outline_node', 'read_outline', 'read_chapter', 'apply_skill']) expect(names).not.toContain(t);
    expect(lastReply(conv)?.sources).toContain('上下文: 已复用上次上下文');
    h.calls[1].finish('主角是少年剑客。');
    await second;
    expect(toolNames(h.calls[0]).filter((n) => n.startsWith('write_'))).toEqual([]);
  });

  it('shows the typed text and sends the system-written one, and titles the conversation after the first visible message', async () => {
    const h = harness();
    const done = h.turn.send('请生成故事大纲（系统写的长请求）', [], { userDisplayText: '生成故事大纲', systemGenerated: true });
    await until(() => h.calls[0]);
    const user = messagesOf(conv)[0];
    expect(user.content).toBe('生成故事大纲');
    expect(user.modelContent).toBe('请生成故事大纲（系统写的长请求）');
    expect(h.calls[0].messages.at(-1)?.content).toBe('请生成故事大纲（系统写的长请求）');
    h.calls[0].finish('# 故事大纲\n\n正文');
    await done;
    expect(useOutlineChatStore.getState().conversations[0].title).toBe('生成故事大纲');
    expect(lastReply(conv)?.generationTiming).toMatchObject({ finishedAt: expect.any(Number) });
  });
});

describe('reasoning-only replies', () => {
  it('retries once with reasoning off, then fails with the reasoning-only text and one notice', async () => {
    const h = harness({ mode: 'fast' });
    const done = h.turn.send('写个总纲');
    await until(() => h.calls[0]);
    h.calls[0].finish(THINKING);
    await until(() => h.calls[1]);
    expect(h.calls[1].config.llmConfig.reasoning?.mode).toBe('off');
    expect(useOutlineTurnStore.getState().status[conv]).toContain('正在关闭 reasoning 重试');
    h.calls[1].finish(THINKING);
    expect(await done).toEqual({ started: true, sent: false });
    expect(h.calls).toHaveLength(2);
    expect(lastReply(conv)?.content).toBe(`生成失败：${REASONING_ONLY_TEXT}`);
    expect(errorNotices(h.notify)).toHaveLength(1);
    expect(errorNotices(h.notify)[0][2]).toMatchObject({ title: '大纲生成失败', persistent: true });
    expect(runOf(conv)?.status).toBe('failed');
    expect(useOutlineTurnStore.getState().status[conv]).toBeUndefined();
  });

  it('takes the content of the retry when the model answers the second time', async () => {
    const h = harness({ mode: 'fast' });
    const done = h.turn.send('写个总纲');
    await until(() => h.calls[0]);
    h.calls[0].finish(THINKING);
    await until(() => h.calls[1]);
    h.calls[1].finish('# 总纲\n\n少年离乡。');
    expect(await done).toEqual({ started: true, sent: true });
    expect(lastReply(conv)?.content).toBe('# 总纲\n\n少年离乡。');
    expect(errorNotices(h.notify)).toHaveLength(0);
  });

  it('a reasoning-only failure opens the thinking view of a reply that hid it, keeping the thinking', async () => {
    const h = harness({ mode: 'fast' });
    const first = h.turn.send('写个总纲');
    await until(() => h.calls[0]);
    h.calls[0].finish('# 总纲');
    await first;
    const done = h.turn.send('那主角呢？');
    await until(() => h.calls[1]);
    expect(lastReply(conv)?.showThinkingProcess).toBe(false);
    h.calls[1].stream('', '主角应当是少年');
    h.calls[1].finish(THINKING);
    await until(() => h.calls[2]);
    h.calls[2].finish(THINKING);
    await done;
    expect(lastReply(conv)).toMatchObject({ showThinkingProcess: true, reasoning_content: '主角应当是少年' });
  });

  it('does not retry a model whose reasoning is already off', async () => {
    const h = harness({ mode: 'fast', llm: { ...LLM, reasoning: { mode: 'off' } } });
    const done = h.turn.send('写个总纲');
    await until(() => h.calls[0]);
    h.calls[0].finish(THINKING);
    await done;
    expect(h.calls).toHaveLength(1);
    expect(lastReply(conv)?.content).toBe(`生成失败：${REASONING_ONLY_TEXT}`);
  });
});

describe('stops and failures', () => {
  it('a stop mid-stream keeps the streamed text with the stop line and shows no notice', async () => {
    const h = harness({ mode: 'fast' });
    const done = h.turn.send('写个总纲');
    await until(() => h.calls[0]);
    h.calls[0].stream('# 总纲\n\n第一卷');
    h.calls[0].callbacks.onToolEvent?.({ type: 'call_started', callId: 't1', name: 'read_outline', params: { name: '总纲' }, timestamp: 1 } as never);
    h.turn.stop();
    await done;
    // A late token of the stopped run changes nothing.
    h.calls[0].callbacks.onTextToken?.('迟到的字');
    expect(lastReply(conv)?.content).toBe(`# 总纲\n\n第一卷\n\n---\n\n${STOPPED_SUFFIX}`);
    expect(lastReply(conv)?.isAgentRunning).toBe(false);
    expect(errorNotices(h.notify)).toHaveLength(0);
    expect(runOf(conv)?.status).toBe('idle');
    expect(useOutlineChatStore.getState().streamingContents[conv]).toBeUndefined();
    expect((lastReply(conv)?.agentToolCalls as Array<{ status: string }>).map((c) => c.status)).toEqual(['cancelled']);
  });

  it.each([
    ['an error that merely says "aborted"', 'connection aborted'],
    ['a plain provider error', '401 Unauthorized'],
  ])('%s fails the reply with the notice', async (_n, message) => {
    const h = harness({ mode: 'fast' });
    const done = h.turn.send('写个总纲');
    await until(() => h.calls[0]);
    h.calls[0].stream('# 总纲');
    h.calls[0].fail(new Error(message));
    await done;
    expect(lastReply(conv)?.content).toBe(`# 总纲\n\n---\n\n⚠️ 生成中断：${message}`);
    expect(errorNotices(h.notify).map((c) => c[1])).toEqual([message]);
    expect(runOf(conv)).toMatchObject({ status: 'failed', error: message });
  });

  it('a failure before any text says so in the reply', async () => {
    const h = harness({ mode: 'fast' });
    const done = h.turn.send('写个总纲');
    await until(() => h.calls[0]);
    h.calls[0].fail(new Error('网络不可用'));
    await done;
    expect(lastReply(conv)?.content).toBe('生成失败：网络不可用');
  });

  it('a provider failure leads with a Chinese sentence, its raw answer folded under it', async () => {
    const h = harness({ mode: 'fast' });
    const raw = 'HTTP 500: Internal Server Error — {"error":{"message":"upstream"}}';
    const done = h.turn.send('写个总纲');
    await until(() => h.calls[0]);
    h.calls[0].fail(new Error(raw));
    await done;
    expect(lastReply(conv)?.content).toBe(`生成失败：模型服务暂时不可用，请稍后重试（HTTP 500）。\n\n详细信息：${raw}`);
    const [notice] = errorNotices(h.notify);
    expect(notice[1]).toBe('模型服务暂时不可用，请稍后重试（HTTP 500）。');
    expect(notice[2]).toMatchObject({ detail: raw });
  });

  it('a truncated reply keeps its text with the notice and offers no save dialog', async () => {
    const h = harness({ mode: 'fast' });
    const done = h.turn.send('写个总纲');
    await until(() => h.calls[0]);
    h.calls[0].stream('# 总纲\n\n第一卷 少年离乡');
    h.calls[0].fail(new Error('输出被截断：达到最大输出 token'));
    expect(await done).toEqual({ started: true, sent: true });
    const content = lastReply(conv)?.content ?? '';
    expect(content.startsWith('# 总纲\n\n第一卷 少年离乡\n\n---\n\n⚠️ **注意**：输出被截断：达到最大输出 token')).toBe(true);
    expect(content).toContain('您可以在新消息中输入"继续"');
    expect(h.detectSave).not.toHaveBeenCalled();
    expect(errorNotices(h.notify)).toHaveLength(0);
  });

  it('a finished generation reply is offered for saving, an empty one reads as no content', async () => {
    const h = harness({ mode: 'fast' });
    const done = h.turn.send('写个总纲');
    await until(() => h.calls[0]);
    h.calls[0].finish('# 总纲\n\n正文');
    await done;
    expect(h.detectSave).toHaveBeenCalledWith(conv, '# 总纲\n\n正文', expect.any(Function));
    const again = h.turn.send('再来');
    await until(() => h.calls[1]);
    h.calls[1].finish('');
    await again;
    expect(lastReply(conv)?.content).toBe('AI大纲未返回内容。');
  });
});

describe('protocols of the standard workflow', () => {
  it('a generation reply carrying intent_clarity shows the repeated-analysis error and starts nothing more', async () => {
    const h = harness();
    const done = h.turn.send('生成故事大纲', [], { intentPhase: 'generation' });
    await until(() => h.calls[0]);
    h.calls[0].finish(`# 故事大纲\n${block('intent_clarity', { clarity: 'clear', module: '故事大纲', detectedScope: '全书' })}`);
    await done;
    await new Promise((r) => setTimeout(r, 5));
    expect(lastReply(conv)?.intentProtocolError).toBe(REPEATED_INTENT_ERROR);
    expect(h.calls).toHaveLength(1);
    expect(h.detectSave).not.toHaveBeenCalled();
  });

  it('"clear" schedules exactly one internal generation turn after the run has finished', async () => {
    const h = harness();
    const phases: string[] = [];
    const unsubscribe = useOutlineTurnStore.subscribe((s) => {
      const p = s.phases[conv];
      if (p && p !== phases.at(-1)) phases.push(p);
    });
    h.turn.workflow.move(conv, 'intent_analysis');
    const done = h.turn.send('生成故事大纲', [], { intentPhase: 'intent_analysis' });
    await until(() => h.calls[0]);
    h.calls[0].finish(block('intent_clarity', { clarity: 'clear', module: '故事大纲', analysis: '够了', detectedScope: '全书总纲' }));
    expect(await done).toEqual({ started: true, sent: true });
    await until(() => h.calls[1]);
    expect(lastReply(conv)?.intentPhase).toBe('generation');
    const request = messagesOf(conv).filter((m) => m.role === 'user')[1];
    expect(request.visibility).toBe('internal');
    expect(request.modelContent).toContain('全书总纲');
    expect(messagesOf(conv)[1].intentClarityResult).toMatchObject({ clarity: 'clear', module: '故事大纲' });
    // The analysis moved on to the sufficiency check, and the end of its turn set the phase back.
    expect(phases).toEqual(['intent_analysis', 'sufficiency_check', 'idle']);
    h.calls[1].finish('# 故事大纲\n\n正文');
    await until(() => runOf(conv)?.status === 'idle');
    await new Promise((r) => setTimeout(r, 5));
    expect(h.calls).toHaveLength(2);
    expect(useOutlineTurnStore.getState().phases[conv]).toBe('idle');
    unsubscribe();
  });

  it('an intent turn without its block shows the format error and schedules nothing', async () => {
    const h = harness();
    const done = h.turn.send('生成故事大纲', [], { intentPhase: 'intent_analysis' });
    await until(() => h.calls[0]);
    h.calls[0].finish('我觉得可以直接写。');
    await done;
    await new Promise((r) => setTimeout(r, 5));
    expect(lastReply(conv)?.intentProtocolError).toBe('意图分析格式无效，尚未开始生成：模型未返回 intent_clarity 协议块');
    expect(lastReply(conv)?.nextStepRecommendation).toBeUndefined();
    expect(h.calls).toHaveLength(1);
  });
});

describe('regenerating a reply', () => {
  it('replaces the reply with a new run of the same request and sends the negative signal', async () => {
    const negativeFeedback = vi.fn();
    const h = harness({ mode: 'fast' }, { negativeFeedback });
    const done = h.turn.send('写个总纲');
    await until(() => h.calls[0]);
    h.calls[0].finish('# 总纲\n\n旧版本');
    await done;
    const index = messagesOf(conv).findIndex((m) => m.role === 'assistant');
    const again = h.turn.regenerate(index);
    await until(() => h.calls[1]);
    expect(h.calls[1].messages.at(-1)?.content).toBe('写个总纲');
    h.calls[1].finish('# 总纲\n\n新版本');
    await again;
    expect(negativeFeedback).toHaveBeenCalledTimes(1);
    expect(messagesOf(conv).map((m) => m.content)).toEqual(['写个总纲', '# 总纲\n\n新版本']);
    expect(runOf(conv)?.status).toBe('idle');
  });
  it.each([
    ['a plan reply, asked again as a plain analysis', 'plan' as const, { outlinePlanPhase: 'element_check' }, {}, undefined],
    [
      'a discussion reply, keeping its phase and checking its block',
      'discuss' as const,
      { outlineDiscussPhase: 'decision' },
      { outlineDiscussPhase: 'decision', outlineDiscussError: '共创协议格式无效，尚未开始生成：模型未返回 outline_discuss 协议块' },
      undefined,
    ],
    ['a generation reply, with the writer\'s reasoning depth', 'standard' as const, { intentPhase: 'generation' }, { intentPhase: 'generation' }, { mode: 'high' }],
  ])('%s', async (_n, mode, phases, kept, reasoning) => {
    const h = harness({ mode, reasoningDepth: 'high' });
    useOutlineChatStore.getState().addMessage(conv, { id: 'u1', role: 'user', content: '写卷纲' });
    useOutlineChatStore.getState().addMessage(conv, { id: 'a1', role: 'assistant', content: '旧的答复', ...phases });
    const again = h.turn.regenerate(1);
    await until(() => h.calls[0]);
    expect(h.calls[0].config.llmConfig.reasoning).toEqual(reasoning);
    h.calls[0].finish('新的答复');
    await again;
    const reply = lastReply(conv)!;
    expect(reply).toMatchObject({ content: '新的答复', ...kept });
    for (const field of ['outlinePlanPhase', 'outlinePlanError', 'outlinePlanProtocol', 'intentPhase', 'outlineDiscussPhase', 'outlineDiscussError'])
      if (!(field in kept)) expect(reply[field]).toBeUndefined();
  });

  it('a biography reply is regenerated by one call, never by the biography planner and writers', async () => {
    const h = harness({ mode: 'standard' });
    h.turn.workflow.remember(conv, { title: '人物小传', hint: '', outputMode: 'single', originalRequest: '写主角人物小传', references: [], skillNames: [] });
    useOutlineChatStore.getState().addMessage(conv, { id: 'u1', role: 'user', content: '写主角人物小传' });
    useOutlineChatStore.getState().addMessage(conv, { id: 'a1', role: 'assistant', content: '## 林风 (男主)\n旧版本', intentPhase: 'generation' });
    const again = h.turn.regenerate(1);
    await until(() => h.calls[0]);
    expect(h.calls[0].messages.at(-1)?.content).toBe('写主角人物小传');
    h.calls[0].finish('## 林风 (男主)\n新版本');
    await again;
    expect(h.calls).toHaveLength(1);
    expect(lastReply(conv)).toMatchObject({ content: '## 林风 (男主)\n新版本', intentPhase: 'generation' });
  });
});

describe('context, skills and sources', () => {
  const preparation = (over: Record<string, unknown> = {}) => ({
    stableCore: '稳定核心：主角林风',
    sessionSummary: '之前谈过开篇',
    dynamicContext: '本轮资料',
    stableTokens: 10,
    summaryTokens: 5,
    dynamicTokens: 3,
    dependencyFingerprint: 'fp-1',
    saveSnapshot: vi.fn(async (id: string) => ({ id, surface: 'ai-outline' })),
    ...over,
  });

  it('a Context Hub result becomes the layered system content, its snapshot is kept on the reply, and the summary is stored', async () => {
    const prepared = preparation();
    const prepareContext = vi.fn(async (_request: unknown) => prepared);
    const h = harness({ mode: 'fast' }, { prepareContext });
    const done = h.turn.send('写个总纲');
    await until(() => h.calls[0]);
    expect(prepareContext.mock.calls[0][0]).toMatchObject({ sessionId: conv, task: '写个总纲', intent: 'question', forceRefresh: false });
    const system = h.calls[0].messages[0].content as Array<{ text: string; cacheControl?: boolean }>;
    expect(system.find((p) => p.cacheControl)?.text).toBe('## 项目稳定核心\n稳定核心：主角林风');
    expect(system.map((p) => p.text).join('')).toContain('## 本轮动态上下文\n本轮资料');
    h.calls[0].finish('# 总纲\n\n正文');
    await done;
    const reply = lastReply(conv)!;
    expect(reply.contextHubSnapshot).toEqual({ id: reply.id, surface: 'ai-outline' });
    expect(useOutlineChatStore.getState().conversations[0].contextSummary).toMatchObject({ dependencyFingerprint: 'fp-1' });
    expect(useOutlineChatStore.getState().conversations[0].lastContextUsage?.segments.find((s) => s.key === 'stableCore')?.tokens).toBe(10);
  });

  it('a failing hub or snapshot falls back without failing the turn', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const cases = [
      vi.fn(async () => {
        throw new Error('hub down');
      }),
      vi.fn(async () => preparation({ saveSnapshot: async () => Promise.reject(new Error('disk full')) })),
    ];
    for (const prepareContext of cases) {
      conv = resetTurnState();
      const h = harness({ mode: 'fast' }, { prepareContext: prepareContext as never });
      const done = h.turn.send('写个总纲');
      await until(() => h.calls[0]);
      h.calls[0].finish('# 总纲');
      expect(await done).toEqual({ started: true, sent: true });
      expect(lastReply(conv)?.content).toBe('# 总纲');
      expect(lastReply(conv)?.contextHubSnapshot).toBeUndefined();
    }
    expect(warn.mock.calls.map((c) => c[0])).toEqual(['AI 大纲上下文中控准备失败，继续使用原有流程：', 'AI 大纲上下文快照保存失败，继续生成：']);
    warn.mockRestore();
  });

  it('the request does not wait for the snapshot to be written; the reply takes its reference once it is', async () => {
    let written: (ref: { id: string; surface: string }) => void = () => undefined;
    const prepared = preparation({ saveSnapshot: vi.fn(() => new Promise((r) => (written = r))) });
    const h = harness({ mode: 'fast' }, { prepareContext: vi.fn(async () => prepared) as never });
    const done = h.turn.send('写个总纲');
    await until(() => h.calls[0]);
    expect(prepared.saveSnapshot).toHaveBeenCalledTimes(1);
    const id = lastReply(conv)!.id;
    expect(lastReply(conv)?.contextHubSnapshot).toBeUndefined();
    written({ id, surface: 'ai-outline' });
    await until(() => lastReply(conv)?.contextHubSnapshot);
    h.calls[0].finish('# 总纲');
    expect(await done).toEqual({ started: true, sent: true });
    expect(lastReply(conv)?.contextHubSnapshot).toEqual({ id, surface: 'ai-outline' });
  });

  it('the usage snapshot, written under the same name, waits for the first one to be written', async () => {
    let written: (ref: { id: string; surface: string }) => void = () => undefined;
    const saveUsageSnapshot = vi.fn(async (id: string) => ({ id: `${id}-usage`, surface: 'ai-outline' }));
    const prepared = preparation({ saveSnapshot: vi.fn(() => new Promise((r) => (written = r))), saveUsageSnapshot });
    const h = harness({ mode: 'fast' }, { prepareContext: vi.fn(async () => prepared) as never });
    const done = h.turn.send('写个总纲');
    (await until(() => h.calls[0])).finish('# 总纲', { usage: { inputTokens: 10, outputTokens: 2 } });
    const id = lastReply(conv)!.id;
    await new Promise((r) => setTimeout(r, 20));
    expect(saveUsageSnapshot).not.toHaveBeenCalled();
    written({ id, surface: 'ai-outline' });
    expect(await done).toEqual({ started: true, sent: true });
    expect(saveUsageSnapshot).toHaveBeenCalledTimes(1);
    expect(lastReply(conv)?.contextHubSnapshot).toEqual({ id: `${id}-usage`, surface: 'ai-outline' });
  });

  // The hub's stores are held back while the request is made; a turn that never let them go would
  // leave the manifest and the stable core unwritten for the rest of the session.
  it.each([
    ['the model answers', (h: ReturnType<typeof harness>) => h.calls[0].stream('好'), 1],
    ['the call fails before any word', (h: ReturnType<typeof harness>) => h.calls[0].fail(new Error('网络中断')), 1],
  ])("the hub's stores are let go once %s, and the turn's end lets them go too", async (_n, answer, beforeEnd) => {
    const afterRequest = vi.fn();
    const h = harness({ mode: 'fast' }, { prepareContext: vi.fn(async () => preparation({ afterRequest })) as never });
    const done = h.turn.send('写个总纲');
    await until(() => h.calls[0]);
    expect(afterRequest).not.toHaveBeenCalled();
    answer(h);
    await until(() => afterRequest.mock.calls.length >= beforeEnd);
    h.calls[0].finish('# 总纲');
    await done;
    expect(afterRequest.mock.calls.length).toBeGreaterThanOrEqual(2);
  });

  it('reads the soul document and the skills while the hub prepares, not after it, the skills once', async () => {
    let resolve: (p: unknown) => void = () => undefined;
    const loadSoul = vi.fn(async () => '灵魂：克制');
    const loadSkills = vi.fn(async () => []);
    const prepareContext = vi.fn(() => new Promise((r) => (resolve = r)));
    const h = harness({ mode: 'fast' }, { prepareContext: prepareContext as never, loadSoul, loadSkills });
    const done = h.turn.send('写个总纲');
    await until(() => prepareContext.mock.calls.length > 0);
    await until(() => loadSoul.mock.calls.length > 0);
    await until(() => loadSkills.mock.calls.length > 0);
    resolve(null);
    (await until(() => h.calls[0])).finish('# 总纲');
    expect(await done).toEqual({ started: true, sent: true });
    expect(JSON.stringify(h.calls[0].messages[0].content)).toContain('灵魂：克制');
    expect(loadSkills).toHaveBeenCalledTimes(1);
  });

  it('a run stopped while the hub prepares lets its stores go without a request', async () => {
    let resolve: (p: unknown) => void = () => undefined;
    const afterRequest = vi.fn();
    const prepareContext = vi.fn(() => new Promise((r) => (resolve = r)));
    const h = harness({ mode: 'fast' }, { prepareContext: prepareContext as never });
    const done = h.turn.send('写个总纲');
    await until(() => prepareContext.mock.calls.length > 0);
    h.turn.stop();
    resolve(preparation({ afterRequest }));
    await done;
    expect(h.calls).toHaveLength(0);
    expect(afterRequest).toHaveBeenCalled();
  });

  it('a run stopped while the hub prepares saves no snapshot and keeps none on its reply', async () => {
    let resolve: (p: unknown) => void = () => undefined;
    const prepared = preparation();
    const prepareContext = vi.fn(() => new Promise((r) => (resolve = r)));
    const h = harness({ mode: 'fast' }, { prepareContext: prepareContext as never });
    const done = h.turn.send('写个总纲');
    await until(() => prepareContext.mock.calls.length > 0);
    h.turn.stop();
    resolve(prepared);
    expect(await done).toEqual({ started: true, sent: false });
    expect(prepared.saveSnapshot).not.toHaveBeenCalled();
    expect(lastReply(conv)?.contextHubSnapshot).toBeUndefined();
    expect(h.calls).toHaveLength(0);
  });

  // The usage kept with the snapshot is what every call of the turn cost, not the last call's.
  it.each([
    [
      'one call',
      { mode: 'fast' as const },
      {},
      async (h: ReturnType<typeof harness>) => (await until(() => h.calls[0])).finish('# 总纲', { usage: { inputTokens: 900, outputTokens: 80, cachedInputTokens: 300 } }),
      { inputTokens: 900, outputTokens: 80, cachedInputTokens: 300 },
      1,
    ],
    [
      'a reasoning-only reply retried with reasoning off',
      { mode: 'fast' as const },
      {},
      async (h: ReturnType<typeof harness>) => {
        (await until(() => h.calls[0])).finish(THINKING, { usage: { inputTokens: 900, outputTokens: 400 } });
        (await until(() => h.calls[1])).finish('# 总纲', { usage: { inputTokens: 900, outputTokens: 80, cachedInputTokens: 600 } });
      },
      { inputTokens: 1800, outputTokens: 480, cachedInputTokens: 600 },
      2,
    ],
    [
      'a character biography: the planner and the writer, neither streamed',
      { mode: 'standard' as const },
      { intentPhase: 'generation' as const, planModule: '人物小传' },
      async (h: ReturnType<typeof harness>) => {
        (await until(() => h.calls[0])).finish('```json\n{"characters":[{"name":"林风","roleType":"男主"}]}\n```', { usage: { inputTokens: 500, outputTokens: 50 } });
        (await until(() => h.calls[1])).finish('## 林风 (男主)\n少年剑客', { usage: { inputTokens: 700, outputTokens: 300 } });
      },
      { inputTokens: 1200, outputTokens: 350 },
      2,
    ],
  ])('%s: the provider usage of the whole turn is saved with the snapshot', async (_n, over, options, answer, usage, rounds) => {
    const saveUsageSnapshot = vi.fn(async (id: string) => ({ id: `${id}-usage`, surface: 'ai-outline' }));
    const h = harness(over, { prepareContext: vi.fn(async () => preparation({ saveUsageSnapshot })) as never });
    const done = h.turn.send('写主角人物小传', [], options);
    await answer(h);
    expect(await done).toEqual({ started: true, sent: true });
    expect(saveUsageSnapshot).toHaveBeenCalledTimes(1);
    const [id, record] = saveUsageSnapshot.mock.calls[0] as unknown as [string, { usage: unknown; roundsUsed: number }];
    expect(record.usage).toEqual(usage);
    expect(record.roundsUsed).toBe(rounds);
    expect(lastReply(conv)?.contextHubSnapshot).toEqual({ id: `${id}-usage`, surface: 'ai-outline' });
  });

  it('a failing usage snapshot keeps the first one and the reply', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const saveUsageSnapshot = vi.fn(async () => Promise.reject(new Error('disk full')));
    const h = harness({ mode: 'fast' }, { prepareContext: vi.fn(async () => preparation({ saveUsageSnapshot })) as never });
    const done = h.turn.send('写个总纲');
    (await until(() => h.calls[0])).finish('# 总纲', { usage: { inputTokens: 10, outputTokens: 2 } });
    expect(await done).toEqual({ started: true, sent: true });
    const reply = lastReply(conv)!;
    expect(reply.content).toBe('# 总纲');
    expect(reply.contextHubSnapshot).toEqual({ id: reply.id, surface: 'ai-outline' });
    expect(warn.mock.calls.map((c) => c[0])).toEqual(['AI 大纲供应商缓存用量快照保存失败，继续保留本地缓存统计：']);
    warn.mockRestore();
  });

  it('preferred skills come first, apply_skill is withheld, and a skill not found is listed under the sources', async () => {
    const loadSkills = vi.fn(async () => [
      { id: 's1', name: '卷纲结构', kind: ['structure'], content: '十段式' },
      { id: 's2', name: '人物弧线', kind: ['structure'], content: '弧线' },
    ]);
    const h = harness({ mode: 'fast' }, { loadSkills });
    const done = h.turn.send('写卷纲', [], { preferredSkillNames: ['人物弧线', '不存在的技能'] });
    await until(() => h.calls[0]);
    expect(toolNames(h.calls[0])).not.toContain('apply_skill');
    const system = h.calls[0].messages[0].content as string;
    expect(system).toContain('## 本次启用 Skill');
    expect(system).toContain('### 1. 人物弧线');
    h.calls[0].finish('# 卷纲');
    await done;
    expect(lastReply(conv)?.sources).toContain('Skill 缺失（未强制启用）: 不存在的技能');
  });

  it('finished read calls are listed under the reply, running ones are closed', async () => {
    const h = harness({ mode: 'fast' });
    const done = h.turn.send('读取大纲后写卷纲');
    await until(() => h.calls[0]);
    const event = (type: string, id: string, name: string, params: Record<string, unknown>) =>
      h.calls[0].callbacks.onToolEvent?.({ type, callId: id, name, params, timestamp: 1 } as never);
    event('call_started', 't1', 'read_outline', { name: '总纲' });
    event('result', 't1', 'read_outline', { name: '总纲' });
    event('call_started', 't2', 'read_chapter', { path: 'wiki/chapters/第1章.md' });
    h.calls[0].finish('# 卷纲');
    await done;
    const reply = lastReply(conv)!;
    expect(reply.sources).toContain('大纲: 总纲');
    expect(reply.sources?.some((l) => l.startsWith('章节:'))).toBe(false);
    expect((reply.agentToolCalls as Array<{ status: string }>).map((c) => c.status)).toEqual(['done', 'done']);
  });
});

describe('regenerating an analysis', () => {
  it('an intent-analysis reply is regenerated by asking again from its user message, shown as before', async () => {
    const h = harness({ mode: 'standard' });
    const sent = h.turn.workflow.submitOutlineInput('/卷纲 写第一卷', []);
    await until(() => h.calls[0]);
    h.calls[0].finish(block('intent_clarity', { clarity: 'needs_input', module: '卷纲', question: '写哪卷？', options: [{ id: 'A', label: '一' }, { id: 'B', label: '二' }, { id: 'C', label: '三' }] }));
    await sent;
    const again = h.turn.regenerate(1);
    await until(() => h.calls[1]);
    expect(messagesOf(conv).map((m) => m.role)).toEqual(['user', 'assistant']);
    expect(messagesOf(conv)[0].content).toBe('/卷纲 写第一卷');
    expect(lastReply(conv)?.intentPhase).toBe('intent_analysis');
    expect(h.calls[1].messages.at(-1)?.content).toContain('用户补充想法：写第一卷');
    h.calls[1].finish(block('intent_clarity', { clarity: 'needs_input', module: '卷纲', question: '写哪卷？', options: [{ id: 'A', label: '一' }, { id: 'B', label: '二' }, { id: 'C', label: '三' }] }));
    await again;
    expect(h.calls).toHaveLength(2);
  });

  it('refuses while the conversation runs', async () => {
    const h = harness({ mode: 'fast' });
    const first = h.turn.send('写个总纲');
    await until(() => h.calls[0]);
    await h.turn.regenerate(1);
    expect(h.calls).toHaveLength(1);
    h.calls[0].finish('# 总纲');
    await first;
  });
});

describe('Markdown repair of generated replies', () => {
  it.each([
    ['a generation reply', { intentPhase: 'generation' as const }, '# 总纲\n\n正文', true],
    ['a wizard request', { novelGenerationRequest: { summary: '新书', details: [], modelContent: 'x' } }, '# 总纲\n\n正文', true],
    ['a plain question', {}, '答复', false],
    ['a generation reply with an intent block', { intentPhase: 'generation' as const }, `# 总纲\n${block('intent_clarity', { clarity: 'clear', module: '总纲' })}`, false],
  ])('%s: repaired %s', async (_n, options, text, repaired) => {
    const repairMarkdown = vi.fn(async (t: string) => `${t}\n\n（已修复）`);
    const h = harness({ mode: 'fast' }, { repairMarkdown });
    const done = h.turn.send('写个总纲', [], options as never);
    await until(() => h.calls[0]);
    h.calls[0].finish(text);
    await done;
    expect(repairMarkdown).toHaveBeenCalledTimes(repaired ? 1 : 0);
    expect(lastReply(conv)?.content.endsWith('（已修复）')).toBe(repaired);
  });

  it('a repaired reply that reveals an intent block is treated as a repeated analysis', async () => {
    const repairMarkdown = vi.fn(async () => `# 总纲\n${block('intent_clarity', { clarity: 'clear', module: '总纲' })}`);
    const h = harness({ mode: 'fast' }, { repairMarkdown });
    const done = h.turn.send('写个总纲', [], { intentPhase: 'generation' });
    await until(() => h.calls[0]);
    h.calls[0].finish('# 总纲\n\n**未闭合');
    await done;
    expect(lastReply(conv)?.intentProtocolError).toBe(REPEATED_INTENT_ERROR);
    expect(h.detectSave).not.toHaveBeenCalled();
  });
});

describe('what a turn tells the model', () => {
  it('web research asked for in the text goes into the prompt and its sources under the reply', async () => {
    const webResearch = vi.fn(async () => ({ markdown: '## 联网研究资料\n\n榜单摘要', sources: ['起点榜单 - https://example.com/rank'] }));
    const h = harness({ mode: 'fast' }, { webResearch });
    const done = h.turn.send('搜索一下最新的修仙热门套路');
    await until(() => h.calls[0]);
    expect(h.calls[0].messages[0].content as string).toContain('## 用户明确要求检索的网页资料\n## 联网研究资料');
    h.calls[0].finish('建议如下。');
    await done;
    expect(lastReply(conv)?.sources).toContain('起点榜单 - https://example.com/rank');
    const quiet = h.turn.send('主角叫什么好？');
    await until(() => h.calls[1]);
    expect(webResearch).toHaveBeenCalledTimes(1);
    h.calls[1].finish('林风。');
    await quiet;
  });

  it('references travel in a block after the text and as lines under the reply', async () => {
    const h = harness({ mode: 'fast' });
    const ref = { id: 'r1', category: 'outline', title: '总纲', path: 'wiki/outlines/总纲.md' };
    const done = h.turn.send('参考总纲写卷纲', [ref]);
    await until(() => h.calls[0]);
    const sent = h.calls[0].messages.at(-1)?.content as string;
    expect(sent.startsWith('参考总纲写卷纲\n\n## 本条消息附带的 @ 引用')).toBe(true);
    expect(sent).toContain('1. 类型：大纲；标题：总纲；路径：wiki/outlines/总纲.md');
    expect(lastReply(conv)?.sources).toContain('@大纲: 总纲');
    h.calls[0].finish('# 卷纲');
    await done;
  });

  it('the panel\'s refresh request forces the next turn only', async () => {
    const h = harness({ mode: 'fast' });
    const first = h.turn.send('写个总纲');
    await until(() => h.calls[0]);
    h.calls[0].finish('# 总纲');
    await first;
    h.turn.requestRefresh();
    for (const [i, label] of [
      [1, '上下文: 强制刷新上下文'],
      [2, '上下文: 已复用上次上下文'],
    ] as const) {
      const done = h.turn.send('那主角呢？');
      await until(() => h.calls[i]);
      expect(lastReply(conv)?.sources?.[0]).toBe(label);
      h.calls[i].finish('林风。');
      await done;
    }
  });
});
