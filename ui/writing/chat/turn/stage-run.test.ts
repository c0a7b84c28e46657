// The run streams into the reply while it goes.
import { beforeEach, describe, expect, it } from 'vitest';
import { useChatStore } from '../chat-store';
import { harness, messagesOf, resetTurnState, until } from './test-support/turn-harness';

beforeEach(resetTurnState);

describe('the run of a turn', () => {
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
});
