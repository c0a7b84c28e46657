// Whether a turn may run at all, and the one place where it starts its run. A send needs text, an
// open novel and a conversation that is not running; a regeneration and a resume act on the open
// conversation while nothing of it runs. Every turn then needs a usable model that calls tools;
// without one the conversation (or, for a resume, a notice) says why and no run starts.
import { computeOutlineStageBudget, type LlmBudget } from '../../llm/budget';
import { thinkingFloorTokens } from '../../llm/providers';
import type { LlmConfig } from '../../llm/types';
import { applyReasoningDepth } from '../../project/workspace-settings';
import { outlineRunAbortRegistry } from '../../chat/panel-model';
import type { MultiAgentRun } from '../multi-agent-record';
import type { OutlineMessage, OutlineReferenceToken } from '../outline-chat-types';
import type { OutlineTurnOptions } from '../workflow-routing';
import {
  conversationOf,
  freshCallState,
  isAnalysisStage,
  replyKind,
  sendKind,
  StaleTurnError,
  store,
  type AdmittedTurn,
  type TurnEnv,
  type TurnKind,
  type TurnRun,
} from './turn-record';

export const NO_MODEL_TEXT = '请先在设置中配置并选择一个可用的 AI 模型，或在下方模型选择器中选择模型后再试。';
export const NO_TOOLS_TEXT = '当前模型不支持 AI 大纲工具调用，请在下方模型选择器中更换支持工具调用的模型。';
export const RESUME_NO_MODEL_TEXT = '请先在设置中配置并选择一个可用的 AI 模型。';

/** The configuration for a turn of this kind, or the message that says why there is none. */
function modelFor(env: TurnEnv, kind: TurnKind): { llm: LlmConfig } | { refusal: string } {
  const s = env.deps.settings();
  if (!s.llm || !s.usable || !s.llm.model) return { refusal: NO_MODEL_TEXT };
  if (!env.deps.supportsTools(s.llm)) return { refusal: NO_TOOLS_TEXT };
  // The writer's reasoning depth is for generating; analysis turns keep the model's own.
  const llm = isAnalysisStage(kind) ? s.llm : (applyReasoningDepth(s.llm as LlmConfig & { reasoning?: Record<string, unknown> }, s.reasoningDepth) as LlmConfig);
  return { llm };
}

/** The model, or null after the refusal was appended to the conversation. */
function modelOrRefuse(env: TurnEnv, conversationId: string, kind: TurnKind): LlmConfig | null {
  const model = modelFor(env, kind);
  if ('refusal' in model) {
    env.appendAssistant(conversationId, model.refusal);
    return null;
  }
  return model.llm;
}

export interface AdmittedSend extends AdmittedTurn {
  /** The text the model is sent: the typed one, or a chapter batch's continuation. */
  sendText: string;
  references: OutlineReferenceToken[];
}

export async function admitSend(env: TurnEnv, text: string, references: OutlineReferenceToken[], options: OutlineTurnOptions): Promise<AdmittedSend | null> {
  const trimmed = text.trim();
  const settings = env.deps.settings();
  const projectPath = settings.projectPath;
  if (!trimmed || !projectPath) return null;
  let convId = options.conversationId ?? store().activeConversationId;
  if (convId && !conversationOf(convId)) convId = null;
  if (convId && store().runStates[convId]?.status === 'running') return null;
  const conversationId = convId ?? store().createConversation();

  let sendText = trimmed;
  if (trimmed.includes('本次只写第 1 批') && env.deps.chapterBatchContinuation) {
    sendText = (await env.deps.chapterBatchContinuation(conversationId, trimmed).catch(() => null)) ?? trimmed;
  }
  const kind = sendKind(options, settings.mode);
  const llm = modelOrRefuse(env, conversationId, kind);
  if (!llm) return null;
  return { origin: 'send', kind, conversationId, projectPath, settings, llm, options, sendText, references };
}

/** The open conversation of an open novel when no run of it goes: what regenerating and resuming act on. */
function idleConversation(env: TurnEnv) {
  const conversationId = store().activeConversationId;
  const settings = env.deps.settings();
  const projectPath = settings.projectPath;
  if (!conversationId || !projectPath) return null;
  if (store().runStates[conversationId]?.status === 'running') return null;
  const conversation = conversationOf(conversationId);
  return conversation ? { conversationId, settings, projectPath, conversation } : null;
}

export interface AdmittedRegeneration extends AdmittedTurn {
  index: number;
  reply: OutlineMessage;
  messages: readonly OutlineMessage[];
}

export function admitRegeneration(env: TurnEnv, index: number): AdmittedRegeneration | null {
  const idle = idleConversation(env);
  if (!idle) return null;
  const { conversationId, settings, projectPath, conversation } = idle;
  const reply = conversation.messages[index];
  if (!reply || reply.role !== 'assistant') return null;
  env.deps.negativeFeedback?.();
  const kind = replyKind(reply);
  const llm = modelOrRefuse(env, conversationId, kind);
  if (!llm) return null;
  return { origin: 'regenerate', kind, conversationId, projectPath, settings, llm, options: {}, index, reply, messages: conversation.messages };
}

export interface AdmittedResume extends AdmittedTurn {
  index: number;
  reply: OutlineMessage;
  record: MultiAgentRun;
  messages: readonly OutlineMessage[];
}

export function admitResume(env: TurnEnv, messageId: string): AdmittedResume | null {
  const idle = idleConversation(env);
  if (!idle) return null;
  const { conversationId, settings, projectPath, conversation } = idle;
  const index = conversation.messages.findIndex((m) => m.id === messageId);
  const reply = index >= 0 ? conversation.messages[index] : undefined;
  const record = reply?.multiAgentRun as MultiAgentRun | undefined;
  if (!reply || reply.role !== 'assistant' || !record?.resumeablePlan) return null;
  const model = modelFor(env, 'generation');
  if ('refusal' in model) {
    env.deps.notify('error', RESUME_NO_MODEL_TEXT, { dedupeKey: 'outline-resume-model' });
    return null;
  }
  return {
    origin: 'resume',
    kind: 'generation',
    conversationId,
    projectPath,
    settings,
    llm: model.llm,
    options: {},
    index,
    reply,
    record,
    messages: conversation.messages,
  };
}

/**
 * Takes the conversation's run slot and registers the run's abort controller. Every turn starts its
 * run here; null when the store refuses (the conversation runs, or three others do).
 */
export function beginRun(env: TurnEnv, conversationId: string): TurnRun | null {
  const runId = env.uuid();
  if (!store().startConversationRun(conversationId, runId)) return null;
  const controller = new AbortController();
  outlineRunAbortRegistry.register(conversationId, controller);
  const current = () => {
    const r = store().runStates[conversationId];
    return r?.status === 'running' && r.runId === runId;
  };
  const guard = () => {
    if (!current()) throw new StaleTurnError();
  };
  return { conversationId, runId, controller, current, guard, state: freshCallState(), assistantId: '', ended: [] };
}

/** The run's abort controller leaves the registry and what waited for the run's end goes on, however the turn ended. */
export function endRun(run: TurnRun): void {
  outlineRunAbortRegistry.remove(run.conversationId, run.controller);
  for (const f of run.ended.splice(0)) f();
}

/** The token budget of a turn of this kind with this model. */
export function budgetFor(llm: LlmConfig, kind: TurnKind): LlmBudget {
  return computeOutlineStageBudget({
    maxContextSize: llm.maxContextSize,
    stage: isAnalysisStage(kind) ? 'analysis' : 'generation',
    maxOutputTokens: llm.maxOutputTokens,
    thinkingFloorTokens: thinkingFloorTokens(llm.reasoning ?? { mode: 'auto' }),
  });
}
