// One model request of the souls and audit steps, its streamed answer collected into one text. A
// reported error rejects; an abort rejects with the caller's own message.
import { streamChat, type ChatMessage, type LlmConfig, type LlmRequestTrace, type StreamChatOptions } from '../llm';

export interface AnswerOptions {
  signal?: AbortSignal;
  onRequestTrace?: (trace: LlmRequestTrace) => void;
  options?: StreamChatOptions;
}

export async function answerText(config: LlmConfig, messages: ChatMessage[], { signal, onRequestTrace, options }: AnswerOptions = {}): Promise<string> {
  let text = '';
  let failure: Error | null = null;
  await streamChat(
    config,
    messages,
    {
      onToken: (t) => {
        text += t;
      },
      onDone: () => undefined,
      onError: (e) => {
        failure = e;
      },
      onRequestTrace,
    },
    signal,
    { userMemorySurface: 'book-analysis', ...options },
  );
  if (failure) throw failure;
  return text;
}
