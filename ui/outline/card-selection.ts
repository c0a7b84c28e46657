// What a card's question holds while the writer answers it: the chosen options and, when the
// author's-own-answer option is chosen, the typed text. Values are what the agent is told.
import { isCustomId, type IntentClarityResult, type OutlineDiscussProtocol, type OutlinePlanProtocol, type ProtocolOption } from './protocols';
import type { OutlineMessage } from './outline-chat-types';

export interface CardSelection {
  optionIds: string[];
  custom: string;
}

export const EMPTY_SELECTION: CardSelection = { optionIds: [], custom: '' };

/** Single choice: the chosen option again clears it, another replaces it. Multiple choice toggles. */
export function toggleOption(selection: CardSelection, optionId: string, multiple: boolean): CardSelection {
  const chosen = selection.optionIds.includes(optionId);
  if (multiple) {
    return { ...selection, optionIds: chosen ? selection.optionIds.filter((id) => id !== optionId) : [...selection.optionIds, optionId] };
  }
  return { ...selection, optionIds: chosen ? [] : [optionId] };
}

export function customChosen(selection: CardSelection): boolean {
  return selection.optionIds.some(isCustomId);
}

/** The chosen options' labels (the custom one left out) and the typed text, joined by "；". */
export function selectionValue(selection: CardSelection, options: readonly ProtocolOption[]): string {
  const labels = options.filter((o) => !isCustomId(o.id) && selection.optionIds.includes(o.id)).map((o) => o.label);
  const custom = customChosen(selection) ? selection.custom.trim() : '';
  return [...labels, ...(custom ? [custom] : [])].join('；');
}

export function allAnswered(selections: readonly CardSelection[], optionLists: readonly (readonly ProtocolOption[])[]): boolean {
  return optionLists.every((options, i) => selectionValue(selections[i] ?? EMPTY_SELECTION, options).trim() !== '');
}

// --- which cards a reply shows ------------------------------------------------------------------

export interface CardVisibility {
  intentOptions: boolean;
  planQuestions: boolean;
  planConfirm: boolean;
  discussion: boolean;
  nextStep: boolean;
}

export function visibleCards(message: OutlineMessage, streaming: boolean): CardVisibility {
  if (streaming) return { intentOptions: false, planQuestions: false, planConfirm: false, discussion: false, nextStep: false };
  const intent = message.intentClarityResult as IntentClarityResult | undefined;
  const plan = message.outlinePlanProtocol as OutlinePlanProtocol | undefined;
  const discuss = message.outlineDiscussProtocol as OutlineDiscussProtocol | undefined;
  const next = message.nextStepRecommendation as { recommendations?: unknown[] } | undefined;
  return {
    intentOptions: intent?.clarity === 'needs_input',
    planQuestions: plan?.status === 'needs_input' && plan.questions.length > 0,
    planConfirm: plan?.status === 'ready' && !!plan.plan,
    discussion: !!discuss && ((discuss.status === 'needs_decision' && discuss.decisions.length > 0) || discuss.status === 'ready'),
    nextStep: Array.isArray(next?.recommendations) && next.recommendations.length > 0,
  };
}

/** The workflow card replaces the plain tool list for a workflow turn once it has shown activity. */
export function showsWorkflowCard(message: OutlineMessage, mode: string): boolean {
  if (mode === 'fast' || !message.intentPhase || message.multiAgentRun) return false;
  const calls = message.agentToolCalls;
  return (Array.isArray(calls) && calls.length > 0) || !!message.reasoning_content || !!message.showThinkingProcess;
}

/** "继续生成": the reply holds a valid "clear" block that was never acted on. */
export function showsContinueGeneration(message: OutlineMessage, replyHasValidClearBlock: boolean): boolean {
  return replyHasValidClearBlock && !message.intentClarityResult && !message.intentProtocolError && message.intentPhase !== 'generation';
}
