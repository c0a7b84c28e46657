// Stopping a turn from the panel: the runner closes the running reply and retires its run.
import { beforeEach, describe, expect, it } from 'vitest';
import { useChatStore } from '../chat-store';
import { chatRunAbortRegistry } from '../../../chat/panel-model';
import { harness, messagesOf, resetTurnState, until } from './turn-test-support';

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
});
