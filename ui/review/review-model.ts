// What every review call shares: the model of the review role and whether it can answer, the
// reasoning depth the novel settings ask for, and the one streaming call with its own time limit.
import { isConfigUsable, resolveRoleModel, streamChat, type ChatMessage, type LlmConfig, type LlmRequestTrace, type StreamChatCallbacks, type StreamChatOptions } from '../llm';
import { useWikiStore } from '../project/wiki-store';

type ProviderMap = Parameters<typeof isConfigUsable>[1];

export interface ReviewModel {
  config: LlmConfig;
  usable: boolean;
}

export function reviewModel(): ReviewModel {
  const s = useWikiStore.getState();
  const config = resolveRoleModel(s.llmConfig as unknown as LlmConfig, null, 'review');
  return { config, usable: isConfigUsable(config, s.providerConfigs as unknown as ProviderMap) };
}

/** The writing chat's model: fixes are written with it. */
export function writingModel(): ReviewModel {
  const s = useWikiStore.getState();
  const config = resolveRoleModel(s.llmConfig as unknown as LlmConfig, null, 'writing');
  return { config, usable: isConfigUsable(config, s.providerConfigs as unknown as ProviderMap) };
}

export function reviewReasoningMode(): string {
  const effort = (useWikiStore.getState().novelConfig as { reviewReasoningEffort?: unknown }).reviewReasoningEffort;
  return typeof effort === 'string' && effort ? effort : 'high';
}

export type StreamFn = (config: LlmConfig, messages: ChatMessage[], callbacks: StreamChatCallbacks, signal?: AbortSignal, options?: StreamChatOptions) => Promise<void>;

export const defaultStream: StreamFn = (config, messages, callbacks, signal, options) => streamChat(config, messages, callbacks, signal, options);

export interface TimedAnswer {
  text: string;
  reasoning: string;
  error: Error | null;
  timedOut: boolean;
}

/**
 * One streamed call that gives up after `limitMs`: the time limit and the caller's signal both end
 * the request, and the answer says which (a stopped stream resolves with what had arrived).
 */
export async function timedStream(
  stream: StreamFn,
  config: LlmConfig,
  messages: ChatMessage[],
  limitMs: number,
  signal: AbortSignal | undefined,
  options: StreamChatOptions,
  onText?: (text: string, reasoning: string) => void,
  onRequestTrace?: (trace: LlmRequestTrace) => void,
): Promise<TimedAnswer> {
  const controller = new AbortController();
  const stop = () => controller.abort();
  if (signal?.aborted) controller.abort();
  signal?.addEventListener('abort', stop);
  const answer: TimedAnswer = { text: '', reasoning: '', error: null, timedOut: false };
  const timer = setTimeout(() => {
    answer.timedOut = true;
    controller.abort();
  }, limitMs);
  try {
    await stream(
      config,
      messages,
      {
        onToken: (t) => {
          answer.text += t;
          onText?.(answer.text, answer.reasoning);
        },
        onReasoningToken: (t) => {
          answer.reasoning += t;
          onText?.(answer.text, answer.reasoning);
        },
        onDone: () => {},
        onError: (e) => {
          answer.error = e;
        },
        ...(onRequestTrace ? { onRequestTrace } : {}),
      },
      controller.signal,
      options,
    );
  } catch (err) {
    answer.error = err instanceof Error ? err : new Error(String(err));
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener('abort', stop);
  }
  return answer;
}

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
