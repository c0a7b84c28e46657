// The two local command-line agents ("claude-code" and "codex-cli") are reached through the back end
// instead of HTTP. The model-call layer loads this module on first use and calls these two functions
// with the fitted messages and its wrapped callbacks; their bridges are built separately, and until
// they are, a call reports that the agent cannot be used yet.
import type { ChatMessage, LlmConfig, StreamChatCallbacks, StreamChatOptions } from './types';

export type AgentTransport = (
  config: LlmConfig,
  messages: ChatMessage[],
  callbacks: StreamChatCallbacks,
  signal?: AbortSignal,
  options?: StreamChatOptions,
) => Promise<void>;

function unavailable(name: string): AgentTransport {
  return async (_config, _messages, callbacks, signal) => {
    if (signal?.aborted) {
      callbacks.onDone();
      return;
    }
    callbacks.onError(new Error(`${name} 暂不可用：本机代理通道尚未接入，请在设置中选择其他模型服务。`));
  };
}

export const streamClaudeCodeCli: AgentTransport = unavailable('Claude Code CLI');
export const streamCodexCli: AgentTransport = unavailable('Codex CLI');
