// How a turn ends: failures in the reply and the notice, the draft checks, and the usage kept in the snapshot.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useChatStore } from '../chat-store';
import { turnUsageOf } from '../../../chat/TurnUsagePanel';
import type { ContextPreparation } from './send-turn';
import { harness, LLM, messagesOf, P, resetTurnState, until } from './test-support/turn-harness';

beforeEach(resetTurnState);

describe('the end of a turn', () => {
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
});
