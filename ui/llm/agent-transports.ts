// The two local command-line agents ("claude-code" and "codex-cli") are reached through the back end
// instead of HTTP. The model-call layer loads this module on first use and calls these two functions
// with the fitted messages and its wrapped callbacks.
import type { ChatMessage, LlmConfig, StreamChatCallbacks, StreamChatOptions } from './types';

export type AgentTransport = (
  config: LlmConfig,
  messages: ChatMessage[],
  callbacks: StreamChatCallbacks,
  signal?: AbortSignal,
  options?: StreamChatOptions,
) => Promise<void>;

export { streamClaudeCodeCli } from './transports/claude-code';
export { streamCodexCli } from './transports/codex-cli';
