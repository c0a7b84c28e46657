// How a sent or regenerated turn that threw ends. Only the writer's stop is a stop; any other
// error, whatever its text says, fails the reply with the "大纲生成失败" notice. A run that
// stopped being current changes only its own reply, never the newer run's state.
import { closeRunningToolCalls, type ToolCallRecord } from '../../chat/agent-records';
import { explainModelError, modelFailureText } from '../../llm/model-error-text';
import { FAILED_REPLY_PREFIX } from '../reply-text';
import { settlePhase } from './stage-follow-ups';
import { failedReplyText, GENERATION_FAILED_TITLE, isOutlineStop, REASONING_ONLY_TEXT } from './turn-outcome';
import { useOutlineTurnStore } from './turn-store';
import { StaleTurnError, store, type TurnEnv, type TurnRun } from './turn-record';

export function failTurn(env: TurnEnv, run: TurnRun, err: unknown): void {
  const { conversationId, assistantId, runId, state, controller, current } = run;
  const error = err instanceof Error ? err : new Error(String(err));
  const stale = error instanceof StaleTurnError;
  const stopped = isOutlineStop(err, controller.signal);
  const message = assistantId ? env.message(conversationId, assistantId) : undefined;
  if (message && (stopped || !stale)) {
    const reasoningOnly = error.message === REASONING_ONLY_TEXT;
    const calls = state.toolCalls.length ? state.toolCalls : ((message.agentToolCalls as ToolCallRecord[] | undefined) ?? []);
    env.patch(conversationId, assistantId, {
      content: failedReplyText({ stopped, message: error.message, streamed: state.streamed, currentContent: message.content }),
      reasoning_content: state.reasoning || (message.reasoning_content as string | undefined),
      ...(reasoningOnly && state.reasoning ? { showThinkingProcess: true } : {}),
      agentToolCalls: closeRunningToolCalls(calls, stopped ? 'cancelled' : 'error', env.now(), stopped ? undefined : error.message),
      isAgentRunning: false,
    });
  } else if (message?.isAgentRunning) {
    env.patch(conversationId, assistantId, { isAgentRunning: false });
  } else if (!message && !stale && !stopped) {
    env.appendAssistant(conversationId, `${FAILED_REPLY_PREFIX}${modelFailureText(error.message || '未知错误')}`);
  }
  if (current()) {
    store().clearStreamingContent(conversationId);
    env.workflow.set(conversationId, 'idle');
    store().failConversationRun(conversationId, error.message, runId);
    if (!stopped) {
      const explained = explainModelError(error.message || '');
      env.deps.notify('error', explained?.lead ?? (error.message || '未知错误'), { title: GENERATION_FAILED_TITLE, persistent: true, detail: explained?.detail, dedupeKey: `outline-fail:${conversationId}:${assistantId}` });
    }
  }
  settlePhase(env, conversationId);
  useOutlineTurnStore.getState().setStatus(conversationId, '');
  void store().saveToDisk();
}
