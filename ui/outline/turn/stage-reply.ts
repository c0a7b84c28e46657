// The reply once the model has answered: the truncation notice or the empty-reply text, the
// model's reasoning taken out, the provider usage kept with the context snapshot, the context
// usage measured, the sources listed, the protocol blocks read (and the Markdown repaired where a
// whole outline was asked for), and all of it written onto the reply.
import type { ChatMessage as LlmMessage, LlmUsage } from '../../llm/types';
import { closeRunningToolCalls, type ToolCallRecord } from '../../chat/agent-records';
import { measureContextUsage } from '../../chat/context-usage';
import { REPAIR_FAILURE_NOTICE } from '../markdown-repair';
import { parseNextStep } from '../next-step';
import { filterOutlineGeneratedContent } from '../reply-text';
import { requirementFieldsFor } from '../requirement-fields';
import { turnRunRecord } from './run-records';
import { FALLBACK_LOGS } from './stage-context';
import { EMPTY_REPLY_TEXT, REASONING_ONLY_TEXT, truncationNotice, type AgentCallResult } from './turn-outcome';
import { readReplyProtocols, type ReplyProtocols } from './turn-protocols';
import { readToolSources, replySources } from './turn-sources';
import { protocolPhases, store, systemText, type CallPlan, type CallState, type OutlineTurn, type Prepared, type TurnContext, type TurnEnv } from './turn-record';

/** The reply as it was written: its protocols, its final content and whether it was cut short. */
export type SettledReply = ReplyProtocols & { content: string; truncated: boolean };

/**
 * A run superseded while the model answered (not stopped: a stop closes the reply as stopped) keeps
 * the text it got, and nothing else of the turn runs.
 */
export function keepSupersededText(env: TurnEnv, turn: OutlineTurn, result: AgentCallResult): boolean {
  const { run } = turn;
  if (run.current() || run.controller.signal.aborted) return false;
  const kept = filterOutlineGeneratedContent(result.text).content;
  env.patch(run.conversationId, run.assistantId, { ...(kept ? { content: kept } : {}), isAgentRunning: false });
  void store().saveToDisk();
  return true;
}

/** The finished reply written onto the message; null when the run stopped being current meanwhile. */
export async function settleReply(env: TurnEnv, turn: OutlineTurn, plan: CallPlan, context: TurnContext, result: AgentCallResult): Promise<SettledReply | null> {
  const { run } = turn;
  const { state } = run;
  run.guard();
  const truncated = state.truncatedMessage !== null;
  let text = truncated ? `${result.text}${truncationNotice(state.truncatedMessage!)}` : result.text;
  if (!text.trim()) text = EMPTY_REPLY_TEXT;
  const cleaned = filterOutlineGeneratedContent(text);
  if (cleaned.reasoningOnly) throw new Error(REASONING_ONLY_TEXT);

  await saveUsage(env, turn, plan);
  run.guard();
  recordUsage(env, turn, plan, context.preparation, state.lastUsage ?? state.record?.lastRequestUsage);

  const calls = state.toolCalls.length ? state.toolCalls : state.heldToolCalls;
  const sources = replySources(turn.placeholder, context.research?.sources ?? [], readToolSources(calls), state.missingSkills);
  const protocols = await readProtocols(env, turn, cleaned.content || EMPTY_REPLY_TEXT, truncated);
  run.guard();

  env.patch(run.conversationId, run.assistantId, {
    content: protocols.content,
    reasoning_content: state.reasoning || undefined,
    sources,
    ...(turn.showsThinking !== undefined ? { showThinkingProcess: turn.showsThinking } : {}),
    agentToolCalls: keptToolCalls(env, state, turn.showsTools),
    isAgentRunning: false,
    nextStepRecommendation: protocols.nextStep ?? undefined,
    intentProtocolError: protocols.intentError,
    outlinePlanProtocol: protocols.planProtocol,
    outlinePlanError: protocols.planError,
    outlineDiscussProtocol: protocols.discussProtocol,
    outlineDiscussError: protocols.discussError,
  });
  if (!run.current()) {
    void store().saveToDisk();
    return null;
  }
  return { ...protocols, truncated };
}

/** The run's provider usage kept with the context snapshot; a failure keeps the local figures. */
export async function saveUsage(env: TurnEnv, turn: OutlineTurn, plan: CallPlan): Promise<void> {
  // The usage snapshot is written under the same name as the first one, so after it; and the first
  // one's reference lands before the usage one takes its place.
  await plan.preparation?.snapshot;
  const record = turnRunRecord(turn.run.state.runs);
  if (!plan.preparation?.saveUsageSnapshot || !record || (!record.usage && !record.requestTraces?.length)) return;
  try {
    const ref = await plan.preparation.saveUsageSnapshot(plan.assistantId, record);
    if (ref && plan.current()) env.patch(plan.conversationId, plan.assistantId, { contextHubSnapshot: ref });
  } catch (err) {
    console.warn(FALLBACK_LOGS[turn.origin].usage, err);
  }
}

/** The conversation's context usage: the window, the rules, the hub's layers, the history and this input. */
export function recordUsage(env: TurnEnv, turn: OutlineTurn, plan: CallPlan, preparation: Prepared | null, usage?: LlmUsage): void {
  const input: LlmMessage = plan.messages[plan.messages.length - 1];
  const usageRecord = measureContextUsage(
    {
      windowTokens: turn.budget.windowTokens,
      rulesText: systemText(plan.systemContent),
      stableTokens: preparation?.stableTokens,
      summaryTokens: preparation?.summaryTokens,
      dynamicTokens: preparation?.dynamicTokens,
      historyTexts: turn.policy.messages.map((m) => m.content),
      currentInput: typeof input.content === 'string' ? input.content : '',
      measuredInputTokens: usage?.inputTokens,
    },
    env.now(),
  );
  store().setConversationContextUsage(turn.conversationId, usageRecord);
}

function keptToolCalls(env: TurnEnv, state: CallState, shown: boolean): ToolCallRecord[] {
  const all = state.toolCalls.length ? state.toolCalls : state.heldToolCalls;
  const keep = shown || all.some((c) => c.status === 'approval_required' || c.status === 'error');
  return keep ? closeRunningToolCalls(all, 'done', env.now()) : [];
}

/**
 * Markdown repair is for a whole outline: a sent generation turn's reply without an intent block
 * or a wizard's request; a regenerated structured request's reply without one.
 */
function wantsRepair(turn: OutlineTurn, protocols: ReplyProtocols, truncated: boolean): boolean {
  if (truncated) return false;
  if (turn.origin === 'regenerate') return turn.structured && !protocols.intentFound;
  return (turn.kind === 'generation' && !protocols.intentFound) || turn.structured;
}

async function readProtocols(env: TurnEnv, turn: OutlineTurn, text: string, truncated: boolean): Promise<ReplyProtocols & { content: string }> {
  const phases = protocolPhases(turn);
  const fields = requirementFieldsFor(turn.moduleTitle);
  let protocols = readReplyProtocols(text, phases, turn.nextStepModule, fields);
  // A regenerated reply may always fall back to the recommended next steps.
  if (turn.origin === 'regenerate' && !protocols.intentError && !phases.discussDecisionTurn) {
    const next = parseNextStep(text, { allowFallback: true, completedModule: '当前模块' });
    protocols = { ...protocols, nextStep: next.recommendation, textWithoutNextStep: next.cleanText };
  }
  let content = protocols.textWithoutNextStep || EMPTY_REPLY_TEXT;
  if (!env.deps.repairMarkdown || !wantsRepair(turn, protocols, truncated)) return { ...protocols, content };
  content = await env.deps.repairMarkdown(content, turn.llm, () => operationNotice(env, REPAIR_FAILURE_NOTICE), turn.run.controller.signal);
  if (protocols.intentFound) return { ...protocols, content };
  const again = readReplyProtocols(content, phases, turn.nextStepModule, fields);
  return { ...protocols, intentFound: again.intentFound, intentResult: again.intentResult, intentError: again.intentError, nextStep: again.intentError ? null : protocols.nextStep, content };
}

/** Operation notices surface only when they report a failure. */
function operationNotice(env: TurnEnv, text: string): void {
  if (!['失败', '错误', '不支持', '无法'].some((w) => text.includes(w))) return;
  env.deps.notify('error', text, { title: '大纲操作失败', persistent: true, dedupeKey: `outline-op:${text}` });
}
