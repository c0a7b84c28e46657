// One model request of the analysis: the answer collected from the stream, the request's trace
// passed on, a reported error or a stop turned into a rejection.
import { streamChat, type ChatMessage, type LlmConfig, type LlmRequestTrace } from '../llm';

export interface AnalysisRequest {
  signal?: AbortSignal;
  onRequestTrace?: (trace: LlmRequestTrace) => void;
  stage?: string;
  temperature?: number;
}

export async function askAnalysisModel(config: LlmConfig, messages: ChatMessage[], request: AnalysisRequest = {}): Promise<string> {
  let text = '';
  let failure: Error | null = null;
  await streamChat(
    config,
    messages,
    {
      onToken: (t) => void (text += t),
      onDone: () => undefined,
      onError: (e) => void (failure = e),
      onRequestTrace: (trace) => request.onRequestTrace?.({ ...trace, surface: 'book-analysis', ...(request.stage ? { stage: request.stage } : {}) }),
    },
    request.signal,
    { userMemorySurface: 'book-analysis', ...(request.temperature !== undefined ? { temperature: request.temperature } : {}) },
  );
  if (failure) throw failure;
  return text;
}
