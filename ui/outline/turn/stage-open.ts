// A sent turn opens its reply: the discussion phase begins, the composer empties, the context is
// decided (read the project again, or answer from the conversation), and the writer's message and
// a running placeholder reply appear, the placeholder listing where its context comes from.
import { DEFAULT_MODULE } from '../protocols';
import type { OutlineMessage } from '../outline-chat-types';
import type { NovelGenerationRequest } from '../requirements';
import { decideContextRefresh, shapeOutlineHistory } from './context-policy';
import { budgetFor, type AdmittedSend } from './stage-admit';
import { placeholderSources } from './turn-sources';
import { outlineComposer, useOutlineTurnStore } from './turn-store';
import { conversationOf, historyOf, intentPhaseOf, store, type OutlineTurn, type TurnEnv, type TurnRun } from './turn-record';

export function openSendReply(env: TurnEnv, admitted: AdmittedSend, run: TurnRun): OutlineTurn {
  const { conversationId, options, kind, sendText, references } = admitted;
  const mode = admitted.settings.mode;
  if (kind === 'discuss') env.workflow.move(conversationId, 'collecting_requirements');
  if (options.clearDraft !== false && store().activeConversationId === conversationId) outlineComposer()?.clearDraft();

  const conversation = conversationOf(conversationId)!;
  const history = historyOf(conversation.messages);
  const hasPriorAnswer = conversation.messages.some((m) => m.role === 'assistant' && m.content.trim() !== '');
  const multiAgent = !!options.enableMultiAgent && mode !== 'fast' && mode !== 'discuss';
  const remembered = env.workflow.moduleContext(conversationId);
  // An explicit refresh leaves the panel's one-shot flag for the next turn.
  const forceRefresh = !!options.forceRefresh || env.takeRefresh();
  const decision = decideContextRefresh({
    hasPriorAnswer,
    referenceCount: references.length,
    text: sendText,
    multiAgent,
    forceRefresh,
    systemGenerated: !!options.systemGenerated,
    mode,
    intentPhase: intentPhaseOf(kind) ?? null,
    planPhase: kind === 'plan',
    discussPhase: kind === 'discuss',
  });
  const policy = shapeOutlineHistory(history, decision, conversation.contextSummary?.text ?? null, false);

  const internal = options.userMessageVisibility === 'internal';
  const wizardRequest = options.novelGenerationRequest as NovelGenerationRequest | undefined;
  const display = options.userDisplayText?.trim() || wizardRequest?.summary || sendText;
  const user: OutlineMessage = {
    id: env.uuid(),
    role: 'user',
    content: display,
    ...(options.userDisplayText?.trim() || internal ? { modelContent: sendText } : {}),
    ...(internal ? { visibility: 'internal' as const } : {}),
    ...(wizardRequest ? { novelGenerationRequest: wizardRequest } : {}),
    ...(references.length ? { attachedReferences: references } : {}),
  };
  const placeholder = placeholderSources(decision.sourceLabel, decision.reason, policy.sources, references);
  run.assistantId = env.uuid();
  const intentPhase = intentPhaseOf(kind);
  store().addMessage(conversationId, user);
  store().addMessage(conversationId, {
    id: run.assistantId,
    role: 'assistant',
    content: '',
    sources: placeholder,
    agentToolCalls: [],
    showThinkingProcess: policy.showThinkingProcess,
    isAgentRunning: true,
    ...(intentPhase ? { intentPhase } : {}),
    ...(kind === 'plan' ? { outlinePlanPhase: 'element_check' } : {}),
    ...(kind === 'discuss' ? { outlineDiscussPhase: 'decision' } : {}),
    generationTiming: { startedAt: env.now() },
  });
  store().clearStreamingContent(conversationId);
  useOutlineTurnStore.getState().followNewest();

  return {
    ...admitted,
    run,
    userText: sendText,
    references,
    history,
    remembered,
    moduleTitle: options.planModule || remembered?.title || DEFAULT_MODULE,
    multiAgent,
    decision,
    policy,
    budget: budgetFor(admitted.llm, kind),
    hub: { task: sendText, intent: kind === 'generation' ? 'generate' : 'question', summary: forceRefresh ? null : conversation.contextSummary ?? null, forceRefresh },
    placeholder,
    showsTools: policy.showToolProcess,
    showsThinking: policy.showThinkingProcess,
    preferredSkills: options.preferredSkillNames ?? remembered?.skillNames ?? [],
    nextStepModule: remembered?.title ?? '',
    structured: !!wizardRequest,
  };
}
