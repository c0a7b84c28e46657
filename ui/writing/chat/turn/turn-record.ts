// What every stage of a chat turn shares: what the turn depends on, the run tokens that tell a
// current run from a stopped or replaced one, and the turn record the stages fill in one after
// another (the request, then its route, its conversation and its reply).
import type { ChatContentPart, ChatMessage as LlmMessage, LlmConfig, LlmUsage } from '../../../llm';
import type { AgentRunRecord } from '../../../agent';
import type { AgentRunner } from '../../../agent/agent-executor';
import type { requiredToolsForTurn } from '../../../agent/run-state';
import type { AgentTool, ToolRegistry } from '../../../agent/tool-registry';
import type { resolveTargetChapterNumber } from '../../../project/chapter-naming';
import type { PostWriteChecks } from '../../chapter-workflow/post-write';
import type { ChatMessage, Conversation, ReferenceToken } from '../chat-store';
import type { StubDeps } from './follow-ups';
import type { HabitLearner } from '../../../chat/habit-learning';
import type { ChainDeps, ChainResult, ContextPack, ContextTraceInfo } from './pre-turn-chain';
import type { TaskRoute } from './route-task';
import type { TurnSkill, WorkflowMode } from './select-skills';

// --- run tokens ------------------------------------------------------------------------------------

export class ChatRunTokens {
  private readonly counters = new Map<string, number>();
  start(conversationId: string): number {
    const n = (this.counters.get(conversationId) ?? 0) + 1;
    this.counters.set(conversationId, n);
    return n;
  }
  isActive(conversationId: string, token: number): boolean {
    return this.counters.get(conversationId) === token;
  }
  has(conversationId: string): boolean {
    return this.counters.has(conversationId);
  }
  current(conversationId: string): number | undefined {
    return this.counters.get(conversationId);
  }
  /** Runs the action and retires the token, only while the token is still the current one. */
  finish(conversationId: string, token: number, action: () => void): boolean {
    if (!this.isActive(conversationId, token)) return false;
    action();
    this.counters.set(conversationId, token + 1);
    return true;
  }
  stop(conversationId: string, token: number, action: () => void): boolean {
    return this.finish(conversationId, token, action);
  }
}

// --- what the turn depends on ------------------------------------------------------------------------

/** The Context Hub's preparation of a turn (the project's context engine fills this in). */
export interface ContextPreparation {
  contextPack: ContextPack;
  stableCore: string;
  sessionSummary: string;
  dynamicContext: string;
  stableTokens?: number;
  summaryTokens?: number;
  dynamicTokens?: number;
  /** The hub's statistics of the turn, once the values it stores have been written. */
  stats?: Promise<unknown>;
  dependencyFingerprint?: string;
  /** The saved snapshot's reference, or a promise of it while it is written. */
  snapshot?: unknown;
  /** Reads that go through the hub; the read tools are registered again with it. */
  readFile?: (path: string) => Promise<string>;
  /**
   * The model has begun to answer, or the turn has ended without asking it: what the hub stored for
   * the turn may be written down now. Called at least once for every preparation.
   */
  afterRequest?: () => void;
  /** Saves the snapshot again with the run's usage added to its statistics; resolves to its new reference. */
  saveUsageSnapshot?: (stats: Record<string, unknown>) => Promise<unknown>;
}

export interface ContextStepRequest {
  projectPath: string;
  surface: 'ai-chat';
  sessionId: string;
  task: string;
  intent: 'review' | 'lint' | 'question' | 'generate';
  chapterNumber?: number;
  references: string[];
  history: Array<{ role: string; content: string }>;
  contextSummary?: unknown;
  maxContextSize: number;
  assistantMessageId: string;
}

export interface TurnSettings {
  projectPath: string | null;
  projectName: string | null;
  novelMode: boolean;
  ingestMode: boolean;
  workflowMode: WorkflowMode;
  planExecuteEnabled: boolean;
  chatEditModeEnabled: boolean;
  writingWebSearchEnabled: boolean;
  selectedFile: string | null;
  schedulingModel: LlmConfig | null;
  supportsTools: boolean;
}

export interface TurnAgentSetup {
  /** Registers every tool of the configuration into the registry (the chat's disabled tools already left out). */
  registerTools: (
    registry: ToolRegistry,
    extra: { getPlanBlueprint: () => string | null; getSelectedSkillsPrompt: () => string | null; systemPrompt: string; readTextFile?: (path: string) => Promise<string>; listAhead?: boolean; readToolsOnly?: boolean },
  ) => void;
  availableSkills: TurnSkill[];
  /** The names of the tools `registerTools` registers, kept while the setup's inputs stay the same. */
  toolNames?: () => Array<{ name: string }>;
  /** Lists the chapters folder for the run's loose chapter names (its tools registered with `listAhead` false leave it to this). */
  listChaptersAhead?: () => void;
  /** The conversation's de-AI skill, or a warning when it could not be read. */
  deAiSkill?: (conversationId: string) => Promise<{ content: string | null; warning?: string }>;
}

export interface Notifier {
  isDesktop: () => boolean;
  ensurePermission: () => Promise<boolean>;
  send: (title: string, body: string) => void;
}

export interface TurnDeps {
  runner: AgentRunner;
  settings: () => TurnSettings;
  /** The title of the story framework bound to the project, null when none is bound. */
  boundFrameworkTitle?: () => Promise<string | null>;
  /** Prefills the story simulation with a request and shows its room. */
  openStorySimulation?: (preset: { intent: string; userInput: string; hasFramework: boolean }) => Promise<void>;
  /** The turn's agent setup; given the turn's scheduling model, it does not resolve it again. */
  agentSetup: (schedulingModel?: LlmConfig) => Promise<TurnAgentSetup | null>;
  prepareContext?: (request: ContextStepRequest) => Promise<ContextPreparation | null>;
  /** The context engine's pack for a turn that the Context Hub did not prepare. */
  buildNovelContextPack?: (request: { projectPath: string; userMessage: string; chapterNumber?: number; categories?: string[] }) => Promise<ContextPack>;
  renderContextPack?: (pack: ContextPack, tokenBudget: number) => string | Promise<string>;
  /** The chain's classification and rendering, fresh for each turn. */
  chainDeps?: () => ChainDeps;
  resolveTargetChapter?: typeof resolveTargetChapterNumber;
  stubDeps?: StubDeps;
  kzQuaiText?: () => string;
  toast?: (kind: 'success' | 'error' | 'info', message: string, options?: { title?: string; persistent?: boolean; dedupeKey?: string; detail?: string; action?: { label: string; onClick: () => void } }) => void;
  notifier?: Notifier;
  habitLearner?: HabitLearner | null;
  /** Starts the plot self-check and the memory check of a finished chapter reply; they run detached. */
  postWriteChecks?: (request: PostWriteChecks) => void;
  onAfterDone?: () => void;
  now?: () => number;
  uuid?: () => string;
}

export interface SendOptions {
  forceRequiredToolsImmediately?: boolean;
  retryAssistantMessageId?: string;
  workflowMode?: string;
  planExecuteActive?: boolean;
}

// --- what the runner lends the stages ------------------------------------------------------------------

export type MessagePatch = Partial<ChatMessage> | ((m: ChatMessage) => Partial<ChatMessage>);

export interface TurnEnv {
  readonly deps: TurnDeps;
  readonly tokens: ChatRunTokens;
  /** The chapter route of each conversation, kept for a plan's continuation. */
  readonly rememberedRoutes: Map<string, TaskRoute>;
  now(): number;
  patchMessage(id: string, patch: MessagePatch): void;
  message(id: string): ChatMessage | undefined;
  /** Sends a turn again: the confirmed plan, or a forced retry. */
  send(text: string, references?: ReferenceToken[], shownText?: string, planBlueprint?: string, conversationId?: string, options?: SendOptions, explicitConversation?: boolean): Promise<void>;
}

// --- the turn record -------------------------------------------------------------------------------------

/** The send as the composer (or a plan's confirmation, or a retry) asked for it. */
export interface TurnRequest {
  text: string;
  references: ReferenceToken[];
  shownText?: string;
  planBlueprint?: string;
  conversationId?: string;
  options: SendOptions;
  explicitConversation: boolean;
}

/** A turn admitted to run: who asks, with what, in which conversation, and where it is routed. */
export interface TurnRecord {
  request: TurnRequest;
  settings: TurnSettings;
  setup: TurnAgentSetup;
  projectPath: string;
  llm: LlmConfig;
  /** The request's text, trimmed. */
  trimmed: string;
  /** What the writer sees as their message. */
  shown: string;
  /** "继续" after a plan: the remembered route stands. */
  continuation: boolean;
  mode: WorkflowMode;
  planExecuteActive: boolean;
  convId: string;
  conversation: Conversation | undefined;
  retryId?: string;
  retriedUserId?: string;
  /** The conversation's earlier messages the model is shown. */
  history: ChatMessage[];
  /** The intent route; later stages may aim it at a chapter or drop it. */
  route: TaskRoute | null;
}

export interface TurnTrace {
  id: string;
  startedAt: number;
  toolCalls: unknown[];
  status: string;
  finishedAt?: number;
  errorMessage?: string;
  contextInfo?: ContextTraceInfo;
}

/** A turn with its reply on screen and its run slot, token and abort controller held. */
export interface OpenTurn extends TurnRecord {
  runId: string;
  startedAt: number;
  assistantId: string;
  token: number;
  controller: AbortController;
  /** While false, nothing the run reports may change the conversation. */
  active: () => boolean;
  trace: TurnTrace;
  lastGenerated: number | undefined;
}

// --- what each stage hands on ----------------------------------------------------------------------------

/** What the turn knows before the chain runs. */
export interface TurnContext {
  basePrompt: string;
  /** A fast-mode general chat: no context, no read or list tools. */
  lightChat: boolean;
  preparation: ContextPreparation | null;
}

/** The run's prompt: the system message, the writer's message and what it is measured by. */
export interface TurnPrompt {
  systemContent: string | ChatContentPart[];
  /** The system rules as text (the tools' copy of the prompt, and the usage meter's). */
  rulesText: string;
  userText: string;
  messages: LlmMessage[];
  modelHistory: OpenTurn['history'];
}

export interface TurnSkills {
  chain: ChainResult | null;
  selectedSkills: TurnSkill[];
  skillsPrompt: string;
  /** A Plan Execute turn outside fast mode: this run only writes the plan. */
  planPhase: boolean;
}

export interface TurnTools {
  registry: ToolRegistry;
  tools: AgentTool[];
  required: ReturnType<typeof requiredToolsForTurn>;
  /** Sets the conversation's context meter; the turn calls it once its request has left. */
  meter: () => void;
  /** Work of the run's tools that waits for its request too: the chapters folder listed for loose names. */
  afterRequest?: () => void;
}

/** What the run left: its record, the failure it reported, the last usage and the thinking it streamed. */
export interface RunOutcome {
  record: AgentRunRecord;
  failure: Error | null;
  lastUsage: LlmUsage | undefined;
  reasoning: string;
}

function rand6(): string {
  let s = '';
  while (s.length < 6) s += Math.floor(Math.random() * 36).toString(36);
  return s;
}

export const newMessageId = (role: 'user' | 'assistant', now = Date.now()) => `${role}_${now}_${rand6()}`;
