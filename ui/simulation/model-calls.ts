// The model and embedding calls of the simulation, injectable so tests can script the model by
// request and the engine can be timed without one. One call is collected into its text; whether a
// reported error is raised or the text so far is kept is the caller's choice.
import { AgentExecutor, type AgentRunner, type StreamChatFn } from '../agent/agent-executor';
import { redactText, streamChat as realStreamChat, type ChatMessage, type LlmConfig, type StreamChatOptions } from '../llm';
import { fetchEmbedding as realFetchEmbedding, type EmbeddingConfig, type Vector } from '../memory/embedding-http';

export interface SimDeps {
  streamChat?: StreamChatFn;
  /** The agent run loop of the tool-assisted decisions. */
  runner?: AgentRunner;
  fetchEmbedding?: (text: string, config: EmbeddingConfig) => Promise<Vector | null>;
  /** The project's embedding settings; without them the completion test uses its heuristic. */
  embeddingConfig?: EmbeddingConfig | null;
  /** Where the simulation's warnings go (console by default). */
  log?: (...parts: unknown[]) => void;
}

export const streamOf = (deps: SimDeps | undefined): StreamChatFn => deps?.streamChat ?? realStreamChat;
export const runnerOf = (deps: SimDeps | undefined): AgentRunner => deps?.runner ?? new AgentExecutor({ streamChat: deps?.streamChat });
export const embedOf = (deps: SimDeps | undefined) => deps?.fetchEmbedding ?? realFetchEmbedding;
export const logOf = (deps: SimDeps | undefined) => deps?.log ?? ((...parts: unknown[]) => console.warn(...parts));

/** A log whose texts and errors never carry the given keys (a careless relay may echo one). */
export function redactedLog(deps: SimDeps | undefined, secrets: Array<string | undefined>): (...parts: unknown[]) => void {
  const log = logOf(deps);
  return (...parts) => log(...parts.map((p) => (p instanceof Error ? redactText(p.message, secrets) : typeof p === 'string' ? redactText(p, secrets) : p)));
}

export interface Collected {
  text: string;
  error: Error | null;
}

/** One streamed call collected into its text; an error is reported, never thrown. */
export async function collectStream(
  deps: SimDeps | undefined,
  config: LlmConfig,
  messages: ChatMessage[],
  signal?: AbortSignal,
  options?: StreamChatOptions,
  onToken?: (token: string) => void,
): Promise<Collected> {
  let text = '';
  let error: Error | null = null;
  try {
    await streamOf(deps)(
      config,
      messages,
      {
        onToken: (t) => {
          text += t;
          onToken?.(t);
        },
        onDone: () => undefined,
        onError: (e) => {
          error ??= e instanceof Error ? e : new Error(String(e));
        },
      },
      signal,
      options,
    );
  } catch (e) {
    error ??= e instanceof Error ? e : new Error(String(e));
  }
  return { text, error };
}

export function isAbortError(error: unknown, signal?: AbortSignal): boolean {
  if (signal?.aborted) return true;
  const e = error as { name?: string; message?: string } | null;
  return !!e && (e.name === 'AbortError' || e.message === '操作已取消');
}
