// The run card's "继续未完成的任务": the failed sub-agents of a reply that fell back run again and
// the merge streams into the same reply. A resume that merged nothing leaves the reply as it was;
// one that failed or was stopped gives the reply and its resumable record back, so the writer can
// try again.
import { messageModelText } from '../outline-history';
import { DEFAULT_MODULE } from '../protocols';
import { filterOutlineGeneratedContent } from '../reply-text';
import { decideContextRefresh, shapeOutlineHistory } from './context-policy';
import { budgetFor, type AdmittedResume } from './stage-admit';
import { keepSummary } from './stage-follow-ups';
import { recordUsage, saveUsage } from './stage-reply';
import { GENERATION_FAILED_TITLE, isOutlineStop, type AgentCallResult } from './turn-outcome';
import { useOutlineTurnStore } from './turn-store';
import { conversationOf, historyOf, StaleTurnError, store, userIndexBefore, type CallPlan, type OutlineTurn, type Prepared, type TurnEnv, type TurnRun } from './turn-record';

export const RESUME_FAILED_TEXT = '续传失败，请稍后重试。';

/** The reply runs again under the run; the request is its user message's. */
export function reopenResumed(env: TurnEnv, admitted: AdmittedResume, run: TurnRun): OutlineTurn {
  const { conversationId, messages, index, reply, record } = admitted;
  run.assistantId = reply.id;
  const userIndex = userIndexBefore(messages, index);
  const userText = userIndex >= 0 ? messageModelText(messages[userIndex]) : '';
  const history = historyOf(messages.slice(0, Math.max(userIndex, 0)));
  const remembered = env.workflow.moduleContext(conversationId);
  env.patch(conversationId, reply.id, { isAgentRunning: true });
  const decision = decideContextRefresh({ hasPriorAnswer: true, referenceCount: 0, text: userText, mode: admitted.settings.mode, intentPhase: 'generation' });
  const resumeablePlan = record.resumeablePlan!;
  return {
    ...admitted,
    run,
    userText,
    references: [],
    history,
    remembered,
    moduleTitle: remembered?.title || DEFAULT_MODULE,
    multiAgent: true,
    decision,
    policy: shapeOutlineHistory(history, decision, null, false),
    budget: budgetFor(admitted.llm, 'generation'),
    hub: { task: `继续未完成的 AI 大纲多 Agent 任务：${resumeablePlan.failedAgentIds.join('、')}`, intent: 'generate', summary: conversationOf(conversationId)?.contextSummary ?? null, forceRefresh: false },
    placeholder: [],
    showsTools: false,
    preferredSkills: remembered?.skillNames ?? [],
    nextStepModule: '',
    structured: false,
    resumed: { record, plan: { ...record, resumeablePlan }, before: reply.content },
  };
}

/** The merged text becomes the reply; the usage and, when something merged, the summary are kept. */
export async function settleResume(env: TurnEnv, turn: OutlineTurn, plan: CallPlan, preparation: Prepared | null, result: AgentCallResult): Promise<void> {
  const { run } = turn;
  const merged = filterOutlineGeneratedContent(result.text).content;
  env.patch(run.conversationId, run.assistantId, { content: merged.trim() ? merged : turn.resumed!.before, isAgentRunning: false });
  await saveUsage(env, turn, plan);
  run.guard();
  recordUsage(env, turn, plan, preparation, run.state.lastUsage ?? run.state.record?.lastRequestUsage);
  if (merged.trim()) keepSummary(turn, preparation, merged);
  store().finishConversationRun(run.conversationId, store().activeConversationId, run.runId);
}

export function failResume(env: TurnEnv, run: TurnRun, admitted: AdmittedResume, err: unknown): void {
  const { reply, record } = admitted;
  const { conversationId } = run;
  const stopped = isOutlineStop(err, run.controller.signal);
  if (env.message(conversationId, reply.id)) env.patch(conversationId, reply.id, { content: reply.content, multiAgentRun: record as unknown as Record<string, unknown>, isAgentRunning: false });
  if (!run.current()) return;
  store().failConversationRun(conversationId, err instanceof Error ? err.message : String(err), run.runId);
  if (!stopped && !(err instanceof StaleTurnError)) env.deps.notify('error', RESUME_FAILED_TEXT, { title: GENERATION_FAILED_TITLE, persistent: true, dedupeKey: `outline-resume:${conversationId}:${reply.id}` });
}

/** However a resume ended: no streaming text, no status, the store saved. */
export function closeResume(conversationId: string): void {
  store().clearStreamingContent(conversationId);
  useOutlineTurnStore.getState().setStatus(conversationId, '');
  void store().saveToDisk();
}
