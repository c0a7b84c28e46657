// A reply regenerated. An intent analysis outside the fast and discussion modes is asked again from
// its user message, as a new analysis turn; any other reply is cut from the conversation and its
// request run again, streamed into a new reply that carries the old one's phases. Regenerating
// moves no phase, remembers no intent, schedules nothing, keeps the title and learns nothing.
import { detectRequestModule } from '../modules';
import { findOutlineModule } from '../outline-modules';
import type { OutlineReferenceToken } from '../outline-chat-types';
import { messageModelText, splitForRegeneration } from '../outline-history';
import { DEFAULT_MODULE } from '../protocols';
import { moduleSkillNames } from '../workflow-routing';
import { decideContextRefresh, shapeOutlineHistory } from './context-policy';
import { budgetFor, type AdmittedRegeneration } from './stage-admit';
import { useOutlineTurnStore } from './turn-store';
import { conversationOf, historyOf, intentPhaseOf, store, truncateConversation, userIndexBefore, type OutlineTurn, type Prepared, type TurnEnv, type TurnRun } from './turn-record';

/** Sends an intent analysis again from its user message; false when the reply is not one to ask again. */
export async function askAnalysisAgain(env: TurnEnv, admitted: AdmittedRegeneration): Promise<boolean> {
  const { conversationId, messages, index, reply } = admitted;
  const mode = admitted.settings.mode;
  const userIndex = userIndexBefore(messages, index);
  const userMessage = userIndex >= 0 ? messages[userIndex] : undefined;
  const userText = userMessage ? messageModelText(userMessage) : '';
  const analysisReply = reply.intentPhase === 'intent_analysis' || (!reply.intentPhase && !!reply.intentClarityResult && !!detectRequestModule(userText));
  if (!analysisReply || !userMessage || mode === 'fast' || mode === 'discuss') return false;
  const module = detectRequestModule(userText)?.module ?? (reply.intentClarityResult as { module?: string } | undefined)?.module ?? DEFAULT_MODULE;
  const known = findOutlineModule(module);
  const references = (userMessage.attachedReferences as OutlineReferenceToken[] | undefined) ?? [];
  env.workflow.remember(conversationId, {
    title: module,
    hint: userText,
    outputMode: known?.outputMode ?? 'single',
    originalRequest: userText,
    references,
    skillNames: moduleSkillNames(module, userText),
  });
  truncateConversation(conversationId, userIndex);
  env.workflow.set(conversationId, 'intent_analysis');
  const shown = userMessage.content !== userText ? userMessage.content : undefined;
  await env.send(userText, references, {
    conversationId,
    intentPhase: 'intent_analysis',
    clearDraft: false,
    ...(shown ? { userDisplayText: shown } : {}),
    ...(userMessage.visibility === 'internal' ? { userMessageVisibility: 'internal' as const, systemGenerated: true } : {}),
  });
  return true;
}

/** Cuts the reply (and what followed it) and takes the request it answered. */
export function openRegeneration(env: TurnEnv, admitted: AdmittedRegeneration, run: TurnRun): OutlineTurn {
  const { conversationId, kind, index } = admitted;
  truncateConversation(conversationId, index);
  const split = splitForRegeneration(conversationOf(conversationId)!.messages);
  const history = historyOf(split.history);
  const remembered = env.workflow.moduleContext(conversationId);
  const moduleTitle = remembered?.title || DEFAULT_MODULE;
  run.assistantId = env.uuid();
  const decision = decideContextRefresh({ hasPriorAnswer: false, referenceCount: 0, text: split.request, mode: admitted.settings.mode, intentPhase: intentPhaseOf(kind) ?? null });
  const policy = shapeOutlineHistory(history, decision, null, false);
  return {
    ...admitted,
    run,
    userText: split.request,
    references: [],
    history,
    remembered,
    moduleTitle,
    multiAgent: false,
    decision,
    policy,
    budget: budgetFor(admitted.llm, kind),
    hub: { task: split.request, intent: 'generate', summary: null, forceRefresh: false },
    placeholder: [],
    showsTools: true,
    preferredSkills: remembered?.skillNames.length ? remembered.skillNames : moduleSkillNames(moduleTitle, split.request),
    nextStepModule: '',
    structured: split.structuredGeneration,
  };
}

/** The new reply, once the hub has prepared: it carries the old reply's phases and the snapshot. */
export function addRegeneratedReply(env: TurnEnv, turn: OutlineTurn, preparation: Prepared | null): void {
  const intentPhase = intentPhaseOf(turn.kind);
  store().addMessage(turn.conversationId, {
    id: turn.run.assistantId,
    role: 'assistant',
    content: '',
    sources: [],
    agentToolCalls: [],
    isAgentRunning: true,
    ...(intentPhase ? { intentPhase } : {}),
    ...(turn.kind === 'discuss' ? { outlineDiscussPhase: 'decision' } : {}),
    generationTiming: { startedAt: env.now() },
  });
  // The snapshot may have been written before this reply was there to take its reference.
  void preparation?.snapshot?.then((ref) => {
    if (ref && turn.run.current()) env.patch(turn.conversationId, turn.run.assistantId, { contextHubSnapshot: ref });
  });
  store().clearStreamingContent(turn.conversationId);
  useOutlineTurnStore.getState().followNewest();
}
