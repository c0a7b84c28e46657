// What an outline turn depends on beyond its conversation store: the settings it reads when it
// starts, the agent runner and its tools, the Context Hub, the project's skills and soul document,
// web research, Markdown repair, save detection, learning and the notices. The live wiring fills
// these from the open project; tests give a scripted runner and fake files.
import type { AgentRunRecord } from '../../agent/run-state';
import type { AgentRunner } from '../../agent/agent-executor';
import type { buildAgentConfig } from '../../agent/register-tools';
import type { ContextPack } from '../../context/context-pack';
import type { LlmConfig } from '../../llm/types';
import type { OutlineWorkflowMode, ReasoningDepth } from '../../project/workspace-settings';

export interface OutlineTurnSettings {
  projectPath: string | null;
  projectName: string | null;
  mode: OutlineWorkflowMode;
  /** The writing role's model with the chosen outline model applied; null when none is set. */
  llm: LlmConfig | null;
  /** Whether the configuration can be used at all (provider enabled, key and model present). */
  usable: boolean;
  reasoningDepth: ReasoningDepth;
}

export interface OutlineSkill {
  id: string;
  name: string;
  description?: string;
  kind?: readonly string[];
  stages?: readonly string[];
  content: string;
  priority?: number;
  tags?: string[];
}

export interface OutlineContextRequest {
  projectPath: string;
  sessionId: string;
  task: string;
  intent: 'generate' | 'question';
  references: string[];
  history: Array<{ role: string; content: string }>;
  existingSummary: { text: string; dependencyFingerprint?: string } | null;
  tokenBudget: number;
  maxContextSize: number;
  forceRefresh: boolean;
}

/** The Context Hub's preparation of a turn for the "ai-outline" surface. */
export interface OutlinePreparation {
  stableCore: string;
  sessionSummary: string;
  dynamicContext: string;
  stableTokens?: number;
  summaryTokens?: number;
  dynamicTokens?: number;
  dependencyFingerprint?: string;
  /** The pack the layers were cut from: each sub-agent of a multi-agent run gets its kind's part. */
  contextPack?: ContextPack;
  readFile?: (path: string) => Promise<string>;
  /** Saves the snapshot under the reply's id; resolves to the reference stored on the message. */
  saveSnapshot: (messageId: string) => Promise<{ id: string; surface: string } | null>;
  /**
   * Lets the values the preparation stores be written: called once the model has begun to answer,
   * and again when the run ends (the second call does nothing). Until then those writes wait, so
   * they do not share the page's time with the request.
   */
  afterRequest?: () => void;
  /** Saves the snapshot again with the run's provider usage; resolves to its new reference. */
  saveUsageSnapshot?: (messageId: string, record: AgentRunRecord) => Promise<{ id: string; surface: string } | null | undefined>;
}

export type NoticeKind = 'success' | 'error' | 'info';
export interface NoticeOptions {
  title?: string;
  persistent?: boolean;
  dedupeKey?: string;
  detail?: string;
}

export interface OutlineTurnDeps {
  runner: AgentRunner;
  settings: () => OutlineTurnSettings;
  /** Builds a fresh agent configuration over a fresh registry (ui/agent's `buildAgentConfig`). */
  buildAgentConfig: typeof buildAgentConfig;
  /** Whether the model can call tools at all. */
  supportsTools: (llm: LlmConfig) => boolean;
  /** The project's enabled skills; a failure counts as none. */
  loadSkills?: (projectPath: string) => Promise<OutlineSkill[]>;
  /** The project's soul document; a failure counts as none. */
  loadSoul?: (projectPath: string) => Promise<string>;
  prepareContext?: (request: OutlineContextRequest) => Promise<OutlinePreparation | null>;
  webResearch?: (text: string) => Promise<{ markdown: string; sources: string[] }>;
  /** The Markdown repair of a generated reply; `onFailure` when no version passed. */
  repairMarkdown?: (text: string, llm: LlmConfig, onFailure: () => void, signal: AbortSignal) => Promise<string>;
  /** Offers what the reply can save; `isCurrent` turns false once a newer run owns the conversation. */
  detectSave?: (conversationId: string, reply: string, isCurrent: () => boolean) => void;
  learnUserMemory?: (request: { message: string; llm: LlmConfig; projectPath: string; conversationId: string }) => void;
  negativeFeedback?: () => void;
  /** The chapter-outline batches live in their own draft file; until they exist nothing is restored. */
  chapterBatchContinuation?: (conversationId: string, text: string) => Promise<string | null>;
  /** The writer's web-search settings, for the agent's search tools. */
  searchApiConfig?: () => Record<string, unknown> | null;
  /** The writing chat's conversations for the `read_chat_history` tool. */
  chatConversations?: () => Array<{ id: string; title: string; messages: Array<{ role: string; content: string }> }>;
  /** Outline conversations for the `read_outline_history` tool. */
  outlineConversations?: () => Array<{ id: string; title: string; messages: Array<{ role: string; content: string }> }>;
  notify: (kind: NoticeKind, message: string, options?: NoticeOptions) => void;
  now?: () => number;
  uuid?: () => string;
}
