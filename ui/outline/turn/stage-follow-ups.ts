// After a sent reply is written: the workflow moves on (a plan or discussion reply by its status, an
// intent analysis by its clarity, scheduling the generation it found clear), the conversation keeps
// its summary, the writer's own words feed user-memory learning, and the turn closes its run.
import { buildSessionSummary } from '../../chat/context-usage';
import { useOutlineChatStore } from '../outline-chat-store';
import { findOutlineModule } from '../outline-modules';
import { buildOutlineGenerationRequest } from '../outline-requests';
import { DEFAULT_MODULE } from '../protocols';
import { moduleSkillNames, type OutlineModuleContext } from '../workflow-routing';
import { phaseAfterTurn } from '../workflow-phase';
import type { OutlineReferenceToken } from '../outline-chat-types';
import type { SettledReply } from './stage-reply';
import { phaseAfterProtocol, type ReplyProtocols } from './turn-protocols';
import { useOutlineTurnStore } from './turn-store';
import { conversationOf, protocolPhases, store, type OutlineTurn, type Prepared, type TurnEnv } from './turn-record';

const TITLE_CHARS = 50;

/** The generation turn an intent analysis found clear, sent once this run has finished. */
export interface ScheduledTurn {
  text: string;
  references: OutlineReferenceToken[];
  skills: string[];
}

/** Moves the workflow after a sent reply; the generation to send next when the intent was clear. */
export function moveWorkflow(env: TurnEnv, turn: OutlineTurn, reply: SettledReply): ScheduledTurn | null {
  const { conversationId } = turn;
  const phases = protocolPhases(turn);
  if (phases.planTurn || phases.discussDecisionTurn) env.workflow.set(conversationId, phaseAfterProtocol(env.workflow.phase(conversationId), reply));
  if (!reply.intentResult || reply.intentError) return null;
  const result = reply.intentResult;
  env.patch(conversationId, turn.run.assistantId, { intentClarityResult: result });
  const context = rememberIntent(env, conversationId, result);
  if (turn.kind !== 'intent_analysis') return null;
  if (result.clarity !== 'clear') {
    env.workflow.move(conversationId, 'waiting_user_input');
    return null;
  }
  env.workflow.move(conversationId, 'sufficiency_check');
  return {
    text: buildOutlineGenerationRequest(context.title, context.hint, result.detectedScope, context.outputMode, context.originalRequest),
    references: context.references,
    skills: context.skillNames,
  };
}

function rememberIntent(env: TurnEnv, conversationId: string, result: NonNullable<ReplyProtocols['intentResult']>): OutlineModuleContext {
  const before = env.workflow.moduleContext(conversationId);
  let context: OutlineModuleContext;
  if (before?.title) context = { ...before, result };
  else {
    const known = findOutlineModule(result.module);
    const title = known?.title ?? (result.module || DEFAULT_MODULE);
    const hint = known?.requestHint ?? before?.hint ?? '';
    context = {
      title,
      hint,
      outputMode: known?.outputMode ?? 'single',
      originalRequest: before?.originalRequest ?? '',
      references: before?.references ?? [],
      skillNames: moduleSkillNames(title, hint),
      result,
    };
  }
  env.workflow.remember(conversationId, context);
  return context;
}

/** The conversation's summary: its history and this exchange, with the hub's dependency fingerprint. */
export function keepSummary(turn: OutlineTurn, preparation: Prepared | null, answer: string): void {
  const exchange = [...turn.history, { role: 'user' as const, content: turn.userText }, { role: 'assistant' as const, content: answer }];
  store().setConversationContextSummary(turn.conversationId, buildSessionSummary({ messages: exchange, dependencyFingerprint: preparation?.dependencyFingerprint }));
}

/** What the writer typed (not what the system wrote) teaches the user memory. */
export function learnFromWriter(env: TurnEnv, turn: OutlineTurn): void {
  if (!turn.options.systemGenerated) env.deps.learnUserMemory?.({ message: turn.userText, llm: turn.llm, projectPath: turn.projectPath, conversationId: turn.conversationId });
}

/** The conversation is titled after its first visible user message. */
export function retitle(conversationId: string): void {
  const conversation = conversationOf(conversationId);
  const first = conversation?.messages.find((m) => m.role === 'user' && m.visibility !== 'internal' && m.content.trim());
  if (!conversation || !first) return;
  const title = Array.from(first.content.trim()).slice(0, TITLE_CHARS).join('');
  if (title === conversation.title) return;
  useOutlineChatStore.setState((s) => ({ conversations: s.conversations.map((c) => (c.id === conversationId ? { ...c, title } : c)) }));
}

/** A sent turn ends its workflow step: the phase goes back to idle unless the writer is being asked. */
export function settlePhase(env: TurnEnv, conversationId: string): void {
  env.workflow.set(conversationId, phaseAfterTurn(env.workflow.phase(conversationId)));
}

/** The run finished: the conversation idle (or unread elsewhere), the streaming text and status gone, the store saved. */
export function finishRun(turn: OutlineTurn): void {
  const { conversationId, runId } = turn.run;
  store().finishConversationRun(conversationId, store().activeConversationId, runId);
  store().clearStreamingContent(conversationId);
  useOutlineTurnStore.getState().setStatus(conversationId, '');
  void store().saveToDisk();
}
