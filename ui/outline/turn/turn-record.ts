// What every stage of an outline turn shares: the kind of turn it is, what the runner lends the
// stages, the run it holds (its slot in the store, its abort controller, the current-run guard and
// what its calls gathered) and the turn record the stages fill in one after another.
import type { LlmBudget } from '../../llm/budget';
import type { ChatMessage as LlmMessage, LlmConfig, LlmUsage, TextPart } from '../../llm/types';
import type { AgentRunRecord } from '../../agent/run-state';
import type { ToolCallRecord } from '../../chat/agent-records';
import { useOutlineChatStore } from '../outline-chat-store';
import type { OutlineConversation, OutlineMessage, OutlineReferenceToken } from '../outline-chat-types';
import { conversationHistory, type HistoryEntry } from '../outline-history';
import type { MultiAgentRun } from '../multi-agent-record';
import type { ResumeablePlan } from '../multi-agent';
import type { OutlineModuleContext, OutlineTurnOptions, TurnResult } from '../workflow-routing';
import type { ContextDecision, HistoryMessage, HistoryPolicy } from './context-policy';
import type { ProtocolPhases } from './turn-protocols';
import type { OutlinePreparation, OutlineSkill, OutlineTurnDeps, OutlineTurnSettings } from './turn-deps';
import type { TurnWorkflow } from './turn-workflow';

export const WRITE_TOOLS = ['write_chapter', 'write_memory', 'write_outline_node'] as const;

export const store = () => useOutlineChatStore.getState();
export const conversationOf = (id: string): OutlineConversation | undefined => store().conversations.find((c) => c.id === id);

// --- the kind of turn --------------------------------------------------------------------------------

/**
 * What a turn is asked to do. A chat turn answers; the standard workflow's two turns analyse the
 * intent, then generate; a plan turn takes stock of the module's elements; a discussion turn of the
 * co-creation mode puts decisions to the writer. The three that come before generating plan
 * their budget as analysis and keep the writer's reasoning depth off.
 */
export type TurnKind = 'chat' | 'intent_analysis' | 'generation' | 'plan' | 'discuss';

/** Where a turn comes from: a message sent, a reply regenerated, a multi-agent run resumed. */
export type TurnOrigin = 'send' | 'regenerate' | 'resume';

/** A sent turn's kind: generation wins over everything, a plan answer over the discussion mode. */
export function sendKind(options: Pick<OutlineTurnOptions, 'intentPhase' | 'planPhase'>, mode: string): TurnKind {
  if (options.intentPhase === 'generation') return 'generation';
  if (options.planPhase === 'element_check') return 'plan';
  if (mode === 'discuss') return 'discuss';
  if (options.intentPhase === 'intent_analysis') return 'intent_analysis';
  return 'chat';
}

/** The kind of turn that wrote a reply, read from the phases it carries. */
export function replyKind(reply: OutlineMessage): TurnKind {
  if (reply.intentPhase === 'generation') return 'generation';
  if (reply.outlinePlanPhase === 'element_check') return 'plan';
  if (reply.outlineDiscussPhase === 'decision') return 'discuss';
  if (reply.intentPhase === 'intent_analysis') return 'intent_analysis';
  return 'chat';
}

export const isAnalysisStage = (kind: TurnKind): boolean => kind === 'intent_analysis' || kind === 'plan' || kind === 'discuss';

export const intentPhaseOf = (kind: TurnKind): 'intent_analysis' | 'generation' | undefined =>
  kind === 'intent_analysis' || kind === 'generation' ? kind : undefined;

/**
 * The protocol blocks a turn's reply must carry and the rules that ask for them. A regenerated plan
 * reply is asked again as a plain analysis: its plan card already stands in the conversation.
 */
export function protocolPhases(turn: { kind: TurnKind; origin: TurnOrigin }): ProtocolPhases {
  return { intentPhase: intentPhaseOf(turn.kind), planTurn: turn.kind === 'plan' && turn.origin === 'send', discussDecisionTurn: turn.kind === 'discuss' };
}

// --- what the runner lends the stages ---------------------------------------------------------------

export interface TurnEnv {
  readonly deps: OutlineTurnDeps;
  readonly workflow: TurnWorkflow;
  now(): number;
  uuid(): string;
  /** Changes a message; setting `isAgentRunning` false closes its generation timing. */
  patch(conversationId: string, messageId: string, patch: Partial<OutlineMessage>): void;
  message(conversationId: string, messageId: string): OutlineMessage | undefined;
  appendAssistant(conversationId: string, content: string): void;
  /** Sends a turn: the workflow's follow-up, or an analysis asked again. */
  send(text: string, references?: OutlineReferenceToken[], options?: OutlineTurnOptions): Promise<TurnResult>;
  /** The panel's one-shot "refresh the context" flag, cleared by reading it. */
  takeRefresh(): boolean;
}

// --- the run --------------------------------------------------------------------------------------------

/** What the calls of a turn gathered, kept for the reply and for a failure. */
export interface CallState {
  streamed: string;
  reasoning: string;
  toolCalls: ToolCallRecord[];
  heldToolCalls: ToolCallRecord[];
  truncatedMessage: string | null;
  record: AgentRunRecord | null;
  /** Every call's record, the silent ones of a branch included: what the turn cost at the provider. */
  runs: AgentRunRecord[];
  lastUsage?: LlmUsage;
  missingSkills: string[];
}

export const freshCallState = (): CallState => ({ streamed: '', reasoning: '', toolCalls: [], heldToolCalls: [], truncatedMessage: null, record: null, runs: [], missingSkills: [] });

/** A run that stopped being the conversation's current one while the turn awaited something. */
export class StaleTurnError extends Error {
  constructor() {
    super('stale');
    this.name = 'StaleTurnError';
  }
}

/** A conversation's run slot held by a turn. */
export interface TurnRun {
  conversationId: string;
  runId: string;
  controller: AbortController;
  /** While false, nothing the turn does may change the conversation. */
  current: () => boolean;
  /** Throws `StaleTurnError` once the run is no longer current. */
  guard: () => void;
  state: CallState;
  /** The reply the run writes into; empty until it exists. */
  assistantId: string;
  /** Called once the run has ended, however it ended (`endRun`). */
  ended: Array<() => void>;
}

// --- the turn record --------------------------------------------------------------------------------------

/** A turn admitted to run: who asks what, in which conversation, with which model. */
export interface AdmittedTurn {
  origin: TurnOrigin;
  kind: TurnKind;
  conversationId: string;
  projectPath: string;
  settings: OutlineTurnSettings;
  llm: LlmConfig;
  options: OutlineTurnOptions;
}

/** A multi-agent run taken up again, with what its reply said before. */
export interface ResumedRun {
  record: MultiAgentRun;
  plan: MultiAgentRun & { resumeablePlan: ResumeablePlan };
  before: string;
}

/** What the Context Hub is asked for the turn. */
export interface HubAsk {
  task: string;
  intent: 'generate' | 'question';
  summary: { text: string; dependencyFingerprint?: string } | null;
  forceRefresh: boolean;
}

/** A turn with its run held and its reply opened (or about to be). */
export interface OutlineTurn extends AdmittedTurn {
  run: TurnRun;
  /** What the model is asked, before the reference block. */
  userText: string;
  references: OutlineReferenceToken[];
  history: HistoryMessage[];
  remembered: OutlineModuleContext | undefined;
  moduleTitle: string;
  multiAgent: boolean;
  decision: ContextDecision;
  policy: HistoryPolicy;
  budget: LlmBudget;
  hub: HubAsk;
  /** The lines the reply's sources start with. */
  placeholder: string[];
  /** Whether tool calls stream into the reply as they happen. */
  showsTools: boolean;
  /** The reply's thinking-view flag; a regenerated or resumed reply leaves its own alone. */
  showsThinking?: boolean;
  preferredSkills: string[];
  /** The module a fallback next step names; empty for "当前模块". */
  nextStepModule: string;
  /** The request asks for a whole structured outline: a wizard's request, or a generation request asked again. */
  structured: boolean;
  resumed?: ResumedRun;
}

/** `snapshot`: the reference of the snapshot being written beside the request, null when it failed. */
export type Prepared = OutlinePreparation & { snapshot?: Promise<{ id: string; surface: string } | null> };

/** What the turn gathered for its prompt. */
export interface TurnContext {
  preparation: Prepared | null;
  research: { markdown: string; sources: string[] } | null;
  soul: string;
}

/** What one agent call needs, fixed for the turn. */
export interface CallPlan {
  conversationId: string;
  assistantId: string;
  projectPath: string;
  llm: LlmConfig;
  messages: LlmMessage[];
  systemContent: string | TextPart[];
  disabledTools: string[];
  preferredSkills: string[];
  outputTokens: number;
  preparation: Prepared | null;
  showToolProcess: boolean;
  signal: AbortSignal;
  current: () => boolean;
  /** A sub-agent, planner or writer call: its text is not streamed into the reply. */
  silent?: boolean;
  /** A sub-agent's system content around its kind's slice of the context pack; absent without a pack. */
  subAgentSystem?: (slice: string, rules: string) => TextPart[];
  /** The task-graph planner's system content: the compact prompt and its rules, no project context. */
  plannerSystem?: (rules: string) => string;
  /** The project's skills as read while the turn prepared; without it each call reads them. */
  skills?: Promise<OutlineSkill[]>;
}

export const systemText = (content: string | TextPart[]) => (typeof content === 'string' ? content : content.map((p) => p.text).join(''));

// --- the conversation, as the stages read and cut it ---------------------------------------------------

/** The model history of these messages. */
export const historyOf = (messages: readonly OutlineMessage[]): HistoryMessage[] => conversationHistory(messages).map((e: HistoryEntry) => ({ ...e }));

/** The index of the nearest user message before `index`, or -1. */
export function userIndexBefore(messages: readonly OutlineMessage[], index: number): number {
  for (let i = index - 1; i >= 0; i--) if (messages[i].role === 'user') return i;
  return -1;
}

/** Keeps the conversation's messages before `index`. */
export function truncateConversation(conversationId: string, index: number): void {
  useOutlineChatStore.setState((s) => ({ conversations: s.conversations.map((c) => (c.id === conversationId ? { ...c, messages: c.messages.slice(0, index) } : c)) }));
}
