// One model call of the chapter workflow: the prompt sent with its shared prefix marked for prompt
// caching, the stream watched for runaway repetition, a retry without reasoning when a model
// spent its answer thinking, and leaked reasoning removed from the text it returns.
import {
  isReasoningOff,
  isReasoningOnlyError,
  looksLikeReasoningText,
  STOP_MESSAGE,
  stripReasoningParagraphs,
  streamChat as defaultStreamChat,
  withReasoningOff,
  type ChatMessage,
  type LlmConfig,
  type LlmRequestTrace,
  type StreamChatOptions,
} from '../../llm';
import { RepetitionGuard } from './repetition';

export type StreamChatFn = typeof defaultStreamChat;

export interface GenerationRequest {
  config: LlmConfig;
  prompt: string;
  /** The shared prefix; when the prompt starts with it, it goes as its own cacheable part. */
  cachePrefix?: string;
  system?: string;
  maxTokens?: number;
  signal?: AbortSignal;
  onRequestTrace?: (trace: LlmRequestTrace) => void;
}

export function stageMessages(prompt: string, cachePrefix?: string, system?: string): ChatMessage[] {
  const out: ChatMessage[] = system ? [{ role: 'system', content: system }] : [];
  if (cachePrefix && prompt.startsWith(cachePrefix) && prompt.length > cachePrefix.length) {
    out.push({
      role: 'user',
      content: [
        { type: 'text', text: cachePrefix, cacheControl: true },
        { type: 'text', text: prompt.slice(cachePrefix.length) },
      ],
    });
  } else {
    out.push({ role: 'user', content: prompt });
  }
  return out;
}

interface Attempt {
  text: string;
  reasoning: boolean;
  error: Error | null;
}

async function attempt(stream: StreamChatFn, req: GenerationRequest, options: StreamChatOptions): Promise<Attempt> {
  const own = new AbortController();
  const forward = () => own.abort();
  req.signal?.addEventListener('abort', forward);
  if (req.signal?.aborted) own.abort();
  const guard = new RepetitionGuard();
  let cut: string | null = null;
  let reasoning = false;
  let error: Error | null = null;
  try {
    await stream(
      req.config,
      stageMessages(req.prompt, req.cachePrefix, req.system),
      {
        onToken: (token) => {
          if (cut !== null) return;
          cut = guard.push(token);
          if (cut !== null) own.abort();
        },
        onReasoningToken: (t) => {
          if (t) reasoning = true;
        },
        onDone: () => undefined,
        onError: (e) => {
          error = e;
        },
        onRequestTrace: req.onRequestTrace,
      },
      own.signal,
      options,
    );
  } catch (e) {
    error = e instanceof Error ? e : new Error(String(e));
  } finally {
    req.signal?.removeEventListener('abort', forward);
  }
  if (req.signal?.aborted) throw new Error(STOP_MESSAGE);
  // The cancellation the repetition stop caused is not a failure: the cut text is the answer.
  if (cut !== null) return { text: cut, reasoning, error: null };
  return { text: guard.value, reasoning, error };
}

/** Runs one stage call and answers its text, trimmed; a failure throws with the model's message. */
export async function runGenerationCall(req: GenerationRequest, stream: StreamChatFn = defaultStreamChat): Promise<string> {
  const options: StreamChatOptions = req.maxTokens ? { max_tokens: req.maxTokens } : {};
  const first = await attempt(stream, req, options);
  const canRetry = !isReasoningOff(req.config, options);
  const cleaned = (a: Attempt) => stripReasoningParagraphs(a.text).trim();
  const thoughtOnly = (a: Attempt) => !a.error && !cleaned(a) && (a.reasoning || looksLikeReasoningText(a.text));
  if (canRetry && ((first.error && isReasoningOnlyError(first.error)) || thoughtOnly(first))) {
    const second = await attempt(stream, req, withReasoningOff(options));
    if (second.error) throw second.error;
    return cleaned(second);
  }
  if (first.error) throw first.error;
  return cleaned(first);
}
