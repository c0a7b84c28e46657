// The records every model call is made of: messages, configurations, options and callbacks.

export type ChatRole = 'system' | 'user' | 'assistant' | 'tool';

export interface TextPart {
  type: 'text';
  text: string;
  /** Marks the end of a cacheable prefix. */
  cacheControl?: boolean;
}

export interface ImagePart {
  type: 'image';
  mediaType: string;
  dataBase64: string;
}

export type ChatContentPart = TextPart | ImagePart;

export interface ToolCall {
  id: string;
  type: 'function';
  function: { name: string; arguments: string };
}

export interface ChatMessage {
  role: ChatRole;
  content: string | ChatContentPart[];
  tool_calls?: ToolCall[];
  tool_call_id?: string;
  name?: string;
  reasoning_content?: string;
}

export type ReasoningMode = 'auto' | 'off' | 'low' | 'medium' | 'high' | 'max' | 'custom';

export interface ReasoningConfig {
  mode: ReasoningMode;
  budgetTokens?: number;
}

export type ProviderKind =
  | 'openai'
  | 'anthropic'
  | 'google'
  | 'azure'
  | 'ollama'
  | 'custom'
  | 'minimax'
  | 'claude-code'
  | 'codex-cli'
  | 'cursor-cli';

export const PROVIDER_KINDS: readonly ProviderKind[] = [
  'openai',
  'anthropic',
  'google',
  'azure',
  'ollama',
  'custom',
  'minimax',
  'claude-code',
  'codex-cli',
  'cursor-cli',
];

export type ApiMode = 'chat_completions' | 'responses' | 'anthropic_messages';

export interface LlmConfig {
  provider: ProviderKind | string;
  apiKey: string;
  model: string;
  ollamaUrl?: string;
  customEndpoint?: string;
  apiMode?: ApiMode | string;
  azureApiVersion?: string;
  azureModelFamily?: 'auto' | 'gpt5' | string;
  maxContextSize?: number;
  maxOutputTokens?: number;
  reasoning?: ReasoningConfig;
  localCliIsolation?: boolean;
  codexCliTimeoutMinutes?: number;
  codexSpeedMode?: 'fast' | 'standard' | string;
  functionCallingEnabled?: boolean;
}

export interface SavedModel {
  id: string;
  name: string;
  model: string;
  createdAt: number;
}

export interface ProviderConfig {
  enabled?: boolean;
  label?: string;
  apiKey?: string;
  baseUrl?: string;
  apiMode?: ApiMode | string;
  model?: string;
  savedModels?: SavedModel[];
  maxContextSize?: number;
  maxOutputTokens?: number;
  reasoning?: ReasoningConfig;
  functionCallingEnabled?: boolean;
  localCliIsolation?: boolean;
  codexCliTimeoutMinutes?: number;
  codexSpeedMode?: string;
  azureApiVersion?: string;
  azureModelFamily?: string;
}

export interface ToolDefinition {
  type: 'function';
  function: { name: string; description?: string; parameters?: unknown };
}

export interface StreamChatOptions {
  max_tokens?: number;
  temperature?: number;
  top_p?: number;
  top_k?: number;
  stop?: string | string[];
  tools?: ToolDefinition[];
  toolChoice?: unknown;
  reasoning?: ReasoningConfig;
  skipUserMemory?: boolean;
  userMemorySurface?: string;
  userMemoryProjectKey?: string;
  userMemorySessionKey?: string;
  promptCacheKey?: string;
  [key: string]: unknown;
}

export interface ToolCallDelta {
  index: number;
  id?: string;
  name?: string;
  arguments?: string;
}

export interface LlmUsage {
  inputTokens?: number;
  outputTokens?: number;
  totalTokens?: number;
  cachedInputTokens?: number;
  cacheWriteInputTokens?: number;
}

export const USAGE_FIELDS = [
  'inputTokens',
  'outputTokens',
  'totalTokens',
  'cachedInputTokens',
  'cacheWriteInputTokens',
] as const;

export type TraceStatus = 'success' | 'error' | 'cancelled' | 'network_error';

export interface LlmRequestTrace {
  surface?: string;
  stage?: string;
  requestId?: string;
  provider: string;
  model: string;
  apiMode: string;
  prefixFingerprint?: string;
  prefixEstimatedTokens?: number;
  startedAt: number;
  finishedAt: number;
  durationMs: number;
  firstResponseMs?: number;
  startGapMs?: number;
  idleGapMs?: number;
  inputTokens?: number;
  outputTokens?: number;
  cacheReadTokens?: number;
  cacheWriteTokens?: number;
  status: TraceStatus;
}

export interface UserMemoryDecision {
  createdAt: number;
  surface: string;
  projectKey: string | null;
  sessionKey: string | null;
  candidateCount: number;
  selectedRuleIds: string[];
  filtered: Array<{ ruleId: string; reason: string }>;
  injectedChars: number;
  estimatedTokens: number;
}

export interface StreamChatCallbacks {
  onToken: (text: string) => void;
  onReasoningToken?: (text: string) => void;
  onToolCallDelta?: (delta: ToolCallDelta) => void;
  onUsage?: (usage: LlmUsage) => void;
  onFinishReason?: (reason: string) => void;
  onDone: () => void;
  onError: (error: Error) => void;
  onRequestTrace?: (trace: LlmRequestTrace) => void;
  onUserMemoryDecision?: (decision: UserMemoryDecision | null) => void;
}
