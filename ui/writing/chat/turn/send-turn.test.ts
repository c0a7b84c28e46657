// Stopping a turn from the panel: the runner closes the running reply and retires its run. What the
// Context Hub stored for a turn is written, and the context meter measured, once the model answers
// or the turn ends.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useChatStore } from '../chat-store';
import { chatRunAbortRegistry } from '../../../chat/panel-model';
import type { ContextPreparation } from './send-turn';
import { harness, messagesOf, resetTurnState, until } from './test-support/turn-harness';

beforeEach(resetTurnState);

describe('the turn runner', () => {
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

  it("lets the hub write a turn's stores once the model answers, or once a turn ends before asking it", async () => {
    const prepared = (): ContextPreparation => ({ contextPack: {}, stableCore: '稳定核心', sessionSummary: '', dynamicContext: '本轮资料', afterRequest: vi.fn() });
    const answered = prepared();
    const h = harness({}, answered);
    const conv = useChatStore.getState().createConversation();
    const sending = h.turn.send('写第5章', [], undefined, undefined, conv);
    const call = await until(() => h.calls[0]);
    // The request is on its way: the hub's writes still wait.
    expect(call.messages[0].content).toEqual(expect.arrayContaining([expect.objectContaining({ text: expect.stringContaining('稳定核心') })]));
    expect(answered.afterRequest).not.toHaveBeenCalled();
    call.callbacks.onTextToken?.('雪');
    expect(answered.afterRequest).toHaveBeenCalled();
    call.finish('雪落');
    await sending;

    const refused = prepared();
    const failing = harness({}, refused, {
      agentSetup: async () => ({
        availableSkills: [],
        registerTools: () => {
          throw new Error('工具注册失败');
        },
      }),
    });
    const other = useChatStore.getState().createConversation();
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await failing.turn.send('写第5章', [], undefined, undefined, other);
    error.mockRestore();
    expect(failing.calls).toHaveLength(0);
    expect(refused.afterRequest).toHaveBeenCalled();
    expect(messagesOf(other).at(-1)!.isAgentRunning).toBe(false);
  });

  it('measures the context meter once the model answers, not before the request, and rescales that measure by the usage', async () => {
    const usage = (conv: string) => useChatStore.getState().conversations.find((c) => c.id === conv)?.lastContextUsage;
    const h = harness();
    const conv = useChatStore.getState().createConversation();
    const sending = h.turn.send('你好', [], undefined, undefined, conv, { workflowMode: 'fast' });
    const call = await until(() => h.calls[0]);
    expect(usage(conv)).toBeUndefined();
    call.callbacks.onTextToken?.('你');
    const measured = usage(conv);
    expect(measured?.totalTokens).toBeGreaterThan(0);
    expect(measured?.segments.length).toBeGreaterThan(1);
    call.callbacks.onUsage?.({ inputTokens: 4321, outputTokens: 1 } as never);
    expect(usage(conv)).toMatchObject({ totalTokens: 4321, estimated: false });
    expect(usage(conv)?.segments.map((s) => s.key)).toEqual(measured?.segments.map((s) => s.key));
    call.finish('你好');
    await sending;
  });

  it("asks a writing turn's notice permission once the model answers, not in front of its request; a question asks none", async () => {
    for (const [text, asks] of [['写第5章', 1], ['你好', 0]] as const) {
      const ensurePermission = vi.fn(async () => true);
      const h = harness({}, null, { notifier: { isDesktop: () => true, ensurePermission, send: vi.fn() } });
      const conv = useChatStore.getState().createConversation();
      const sending = h.turn.send(text, [], undefined, undefined, conv);
      const call = await until(() => h.calls[0]);
      expect(ensurePermission).not.toHaveBeenCalled();
      call.callbacks.onTextToken?.('雪');
      expect(ensurePermission).toHaveBeenCalledTimes(asks);
      call.finish('雪落');
      await sending;
    }
  });

  it("puts the hub's statistics in the reply's trace once its stores are written", async () => {
    let written!: (stats: unknown) => void;
    const prepared: ContextPreparation = { contextPack: {}, stableCore: '', sessionSummary: '', dynamicContext: '资料', stats: new Promise((r) => (written = r)) };
    const h = harness({}, prepared);
    const conv = useChatStore.getState().createConversation();
    const sending = h.turn.send('写第5章', [], undefined, undefined, conv);
    (await until(() => h.calls[0])).finish('好');
    setTimeout(() => written({ cacheHits: 3, writeFailed: 1 }), 5);
    await sending;
    const trace = messagesOf(conv).at(-1)!.contextTrace as { contextInfo?: { contextHub?: unknown } };
    expect(trace.contextInfo?.contextHub).toEqual({ cacheHits: 3, writeFailed: 1 });
  });
});
