// Small live checks of a configured chat model. They never save anything; connection and function
// tests report a model's own failure in their result so that a batch can go on with the next model.
import { streamChat } from '../llm/llm-client';
import type { ChatMessage, LlmConfig, StreamChatCallbacks, StreamChatOptions } from '../llm/types';
import { humanizeModelError } from './error-text';
import { listProviderModels } from './model-list';

export type StreamChatFn = (
  config: LlmConfig,
  messages: ChatMessage[],
  callbacks: StreamChatCallbacks,
  signal?: AbortSignal,
  options?: StreamChatOptions,
) => Promise<void>;

export interface TestResult {
  ok: boolean;
  message: string;
}

export interface ProbeResult {
  model: string;
  content: string;
}

export const MODEL_TEST_TIMEOUT_MS = 30_000;
export const MODEL_PROBE_MAX_TOKENS = 512;
export const FUNCTION_TEST_TOKEN = 'VIRELLE_TEST_OK';

interface Exchange {
  text: string;
  error: Error | null;
}

async function exchange(call: StreamChatFn, config: LlmConfig, messages: ChatMessage[], signal: AbortSignal | undefined, options: StreamChatOptions): Promise<Exchange> {
  const out: Exchange = { text: '', error: null };
  await call(
    config,
    messages,
    {
      onToken: (t) => {
        out.text += t;
      },
      onDone: () => undefined,
      onError: (e) => {
        out.error = e instanceof Error ? e : new Error(String(e));
      },
    },
    signal,
    options,
  );
  return out;
}

const PROBE_OPTIONS: StreamChatOptions = { max_tokens: MODEL_PROBE_MAX_TOKENS, reasoning: { mode: 'off' } };

export async function testConnection(config: LlmConfig, call: StreamChatFn = streamChat): Promise<TestResult> {
  const started = performance.now();
  const r = await exchange(
    call,
    config,
    [
      { role: 'system', content: 'You are a connection checker. Reply briefly.' },
      { role: 'user', content: 'Reply with one short word.' },
    ],
    undefined,
    PROBE_OPTIONS,
  );
  if (r.error) return { ok: false, message: r.error.message };
  const text = r.text.trim();
  if (!text) return { ok: false, message: 'Model connected but returned empty content.' };
  return { ok: true, message: `Connected in ${Math.round(performance.now() - started)} ms. Response: ${text.slice(0, 80)}` };
}

export async function testFunction(config: LlmConfig, call: StreamChatFn = streamChat): Promise<TestResult> {
  const r = await exchange(
    call,
    config,
    [
      { role: 'system', content: 'You are a deterministic API test. Do not explain. Output only the requested token.' },
      { role: 'user', content: `Output exactly this token and nothing else: ${FUNCTION_TEST_TOKEN}` },
    ],
    undefined,
    PROBE_OPTIONS,
  );
  if (r.error) return { ok: false, message: r.error.message };
  const text = r.text.trim();
  if (text.includes(FUNCTION_TEST_TOKEN)) return { ok: true, message: 'Functional test passed. The model returned the expected token.' };
  return { ok: false, message: `Model responded, but did not follow the functional test prompt. Response: ${text ? text.slice(0, 120) : '(empty)'}` };
}

async function resolveTestModel(config: LlmConfig): Promise<LlmConfig> {
  const model = (config.model ?? '').trim();
  if (model) return { ...config, model };
  if (config.provider === 'claude-code' || config.provider === 'codex-cli') {
    let first = '';
    try {
      first = (await listProviderModels(config)).models[0] ?? '';
    } catch {
      first = '';
    }
    if (!first) throw new Error('请先在本地 CLI 中设置默认模型，或在软件里手动填写模型后再测试。');
    return { ...config, model: first };
  }
  throw new Error('请先填写模型名称后再测试。');
}

export async function runModelProbe(config: LlmConfig, prompt: string, call: StreamChatFn = streamChat): Promise<ProbeResult> {
  const resolved = await resolveTestModel(config);
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), MODEL_TEST_TIMEOUT_MS);
  let r: Exchange;
  try {
    r = await exchange(call, resolved, [{ role: 'user', content: prompt }], controller.signal, { temperature: 0, max_tokens: 80 });
  } finally {
    clearTimeout(timer);
  }
  if (r.error) throw humanizeModelError(r.error);
  const content = r.text.trim();
  if (!content) throw new Error('模型已连接，但没有返回可用内容。');
  return { model: resolved.model, content };
}

export function testChatModel(config: LlmConfig, call: StreamChatFn = streamChat): Promise<ProbeResult> {
  return runModelProbe(config, '你正在执行模型连通性测试。请只回答“模型测试成功”。', call);
}
