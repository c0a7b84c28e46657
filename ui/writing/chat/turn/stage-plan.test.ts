// A Plan Execute turn: the plan waits for the writer, and the answer goes on as the next turn.
import { beforeEach, describe, expect, it } from 'vitest';
import { useChatStore } from '../chat-store';
import { harness, messagesOf, resetTurnState, until } from './test-support/turn-harness';
import { useTurnStore } from './turn-store';

beforeEach(resetTurnState);

describe('the plan of a Plan Execute turn', () => {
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
});
