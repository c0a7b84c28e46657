import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport, type Transport } from '../platform';
import { LlmContextBudgetError } from './budget';
import { DEFAULT_LLM_REQUEST_TIMEOUT_MS, isOutputTruncatedError, isReasoningOnlyError, isStopLike, mergeUsageMax, mergeUsageSum } from './call-helpers';
import { isStreamEndLine, resolveCliDefaultModel, setAgentTransportLoader, STREAM_CUT_OFF_MESSAGE, streamChat, withWritingWakeLock } from './llm-client';
import { setShellBackend } from './test-support/shell-backend';
import { type FetchFn } from './shell-fetch';
import { resetHttpFetch } from './test-support/http-fetch';
import type { ChatMessage, LlmConfig, LlmRequestTrace, StreamChatCallbacks, StreamChatOptions } from './types';
import { pageScope } from '../lib/scope';

const enc = new TextEncoder();

/** Lets every pending promise step run under fake timers without moving the clock. */
async function settle(): Promise<void> {
  for (let i = 0; i < 50; i++) await vi.advanceTimersByTimeAsync(0);
}
const d = (o: unknown) => `data: ${JSON.stringify(o)}\n\n`;
const chatToken = (t: string) => d({ choices: [{ delta: { content: t } }] });
const DONE = 'data: [DONE]\n\n';

interface Sent {
  url: string;
  init: RequestInit;
  body: Record<string, unknown>;
}

type Reply = Response | Error | ((init: RequestInit) => Promise<Response>);

function streamOf(chunks: Array<string | Uint8Array>, opts: { failAfter?: Error; holdOpen?: boolean } = {}): ReadableStream<Uint8Array> {
  let i = 0;
  return new ReadableStream<Uint8Array>({
    pull(controller) {
      if (i < chunks.length) {
        const c = chunks[i++];
        controller.enqueue(typeof c === 'string' ? enc.encode(c) : c);
        return;
      }
      if (opts.failAfter) controller.error(opts.failAfter);
      else if (!opts.holdOpen) controller.close();
      else return new Promise<void>(() => undefined);
    },
  });
}

function sse(chunks: Array<string | Uint8Array>, opts?: { failAfter?: Error; holdOpen?: boolean }): Response {
  return new Response(streamOf(chunks, opts), { status: 200, headers: { 'Content-Type': 'text/event-stream' } });
}

function fakeFetch(replies: Reply[]) {
  const sent: Sent[] = [];
  const fn: FetchFn = async (input, init = {}) => {
    sent.push({ url: String(input), init, body: JSON.parse(String(init.body)) });
    const r = replies.shift();
    if (!r) throw new Error('no reply prepared');
    if (r instanceof Error) throw r;
    if (typeof r === 'function') return r(init);
    return r;
  };
  resetHttpFetch(async () => fn);
  return sent;
}

function record() {
  const out = {
    tokens: [] as string[],
    reasoning: [] as string[],
    tools: [] as unknown[],
    usage: [] as unknown[],
    finish: [] as string[],
    done: 0,
    errors: [] as Error[],
    traces: [] as LlmRequestTrace[],
  };
  const callbacks: StreamChatCallbacks = {
    onToken: (t) => out.tokens.push(t),
    onReasoningToken: (t) => out.reasoning.push(t),
    onToolCallDelta: (x) => out.tools.push(x),
    onUsage: (u) => out.usage.push(u),
    onFinishReason: (r) => out.finish.push(r),
    onDone: () => out.done++,
    onError: (e) => out.errors.push(e),
    onRequestTrace: (t) => out.traces.push(t),
  };
  return { out, callbacks };
}

const config: LlmConfig = { provider: 'custom', apiKey: 'sk-secret-key-123', model: 'm', customEndpoint: 'https://api.example.com/v1', maxContextSize: 204_800 };
const user: ChatMessage[] = [{ role: 'user', content: '写一段' }];
const noMemory: StreamChatOptions = { skipUserMemory: true };

let commands: Array<{ command: string; args?: Record<string, unknown> }> = [];
let acquireFails = false;

beforeEach(() => {
  commands = [];
  acquireFails = false;
  pageScope.renew();
  const transport: Transport = {
    kind: 'desktop',
    async invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
      commands.push({ command, args });
      if (command === 'acquire_writing_wake_lock') {
        if (acquireFails) throw '无法启用写作防休眠：no bus';
        return 'token-1' as T;
      }
      if (command === 'claude_cli_detect') return { installed: true, version: '1', path: '/bin/claude', model: ' claude-x ' } as T;
      return null as T;
    },
    async listen() {
      return () => undefined;
    },
  };
  setTransport(transport);
  setShellBackend(true);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  setTransport(null);
  setShellBackend(null);
});

describe('streaming', () => {
  it('delivers tokens in order and the same text when chunks split a character or a line', async () => {
    const whole = chatToken('雨夜') + chatToken('，林舟') + d({ choices: [{ delta: {}, finish_reason: 'stop' }], usage: { prompt_tokens: 5, completion_tokens: 3 } }) + 'data: [DONE]';
    const bytes = enc.encode(whole);
    const cut = bytes.indexOf(0xe9) + 1; // inside the first byte sequence of 雨
    const splits: Array<Array<string | Uint8Array>> = [
      [whole],
      [bytes.slice(0, cut), bytes.slice(cut, cut + 7), bytes.slice(cut + 7)],
      Array.from(bytes, (b) => new Uint8Array([b])),
    ];
    for (const chunks of splits) {
      fakeFetch([sse(chunks)]);
      const { out, callbacks } = record();
      await streamChat(config, user, callbacks, undefined, noMemory);
      expect(out.tokens.join('')).toBe('雨夜，林舟');
      expect(out.tokens).toEqual(['雨夜', '，林舟']);
      expect(out.finish).toEqual(['stop']);
      expect(out.usage).toEqual([{ inputTokens: 5, outputTokens: 3 }]);
      expect(out.done).toBe(1);
      expect(out.errors).toEqual([]);
      expect(out.traces.map((t) => t.status)).toEqual(['success']);
    }
  });

  it('parses a last line without a line break', async () => {
    fakeFetch([sse([chatToken('a') + 'data: {"choices":[{"delta":{"content":"b"}}]}'])]);
    const { out, callbacks } = record();
    await streamChat(config, user, callbacks, undefined, noMemory);
    expect(out.tokens).toEqual(['a', 'b']);
  });

  it('sends max_tokens from the budget and the caller key is never shown in errors', async () => {
    const sent = fakeFetch([new Response('{"error":"bad key sk-secret-key-123"}', { status: 401, statusText: 'Unauthorized' })]);
    const { out, callbacks } = record();
    await streamChat(config, user, callbacks, undefined, { ...noMemory, max_tokens: 500_000 });
    expect(sent[0].body.max_tokens).toBe(131_072);
    expect(out.errors[0].message).toBe('HTTP 401: Unauthorized — {"error":"bad key [已隐藏]"}');
    expect(out.traces.map((t) => t.status)).toEqual(['error']);
  });

  it('raises a small max_tokens to the thinking floor; agents get none', async () => {
    const sent = fakeFetch([sse([chatToken('x')])]);
    await streamChat({ ...config, reasoning: { mode: 'high' } }, user, record().callbacks, undefined, { ...noMemory, max_tokens: 1_000 });
    expect(sent[0].body.max_tokens).toBe(16_384);

    let seen: StreamChatOptions | undefined;
    setAgentTransportLoader(async () => ({
      streamClaudeCodeCli: async (_c, _m, cb, _s, o) => {
        seen = o;
        cb.onToken('hi');
        cb.onDone();
      },
      streamCodexCli: async () => undefined,
    }));
    const { out, callbacks } = record();
    await streamChat({ ...config, provider: 'claude-code', model: '' }, user, callbacks, undefined, { ...noMemory, max_tokens: 1_000 });
    expect(seen).not.toHaveProperty('max_tokens');
    expect(out.tokens).toEqual(['hi']);
    expect(out.traces).toMatchObject([{ status: 'success', provider: 'claude-code', apiMode: 'claude_code_cli', model: 'claude-x' }]);
  });

  it.each([
    [199, 'done'],
    [200, 'error'],
  ])('%p reasoning characters without text ends with %s', async (n, outcome) => {
    fakeFetch([sse([d({ choices: [{ delta: { reasoning_content: 'r'.repeat(n) } }] }), DONE])]);
    const { out, callbacks } = record();
    await streamChat(config, user, callbacks, undefined, noMemory);
    expect(out.reasoning.join('')).toHaveLength(n);
    if (outcome === 'done') expect(out.done).toBe(1);
    else expect(isReasoningOnlyError(out.errors[0])).toBe(true);
  });

  it('a stream that closes without its end marker is a cut-off reply: an error, with the text kept', async () => {
    fakeFetch([sse([chatToken('林远推开'), chatToken('门')])]);
    const { out, callbacks } = record();
    await streamChat(config, user, callbacks, undefined, noMemory);
    expect(out.tokens).toEqual(['林远推开', '门']);
    expect(out.done).toBe(0);
    expect(out.errors.map((e) => e.message)).toEqual([STREAM_CUT_OFF_MESSAGE]);
  });

  it('a finish reason without [DONE] also ends a reply whole', async () => {
    fakeFetch([sse([chatToken('完'), d({ choices: [{ delta: {}, finish_reason: 'stop' }] })])]);
    const { out, callbacks } = record();
    await streamChat(config, user, callbacks, undefined, noMemory);
    expect(out.done).toBe(1);
    expect(out.errors).toEqual([]);
  });

  it.each([
    ['[DONE]', DONE],
    ['a completed response', `event: response.completed\n${d({ type: 'response.completed', response: {} })}`],
    ['a stopped message', `event: message_stop\n${d({ type: 'message_stop' })}`],
  ])('%s ends a reply whole', (_name, end) => {
    expect(isStreamEndLine(end.trim().split('\n').pop()!)).toBe(true);
    expect(isStreamEndLine(chatToken('"done": true 只是正文').trim())).toBe(false);
  });

  it('a tool-call-only answer ends normally', async () => {
    fakeFetch([sse([d({ choices: [{ delta: { tool_calls: [{ index: 0, id: 'c', function: { name: 'f', arguments: '{}' } }] } }] }), DONE])]);
    const { out, callbacks } = record();
    await streamChat(config, user, callbacks, undefined, noMemory);
    expect(out.tools).toEqual([{ index: 0, id: 'c', name: 'f', arguments: '{}' }]);
    expect(out.done).toBe(1);
  });

  it.each(['length', 'MAX_TOKENS', 'max_output_tokens'])('finish reason %s reports truncation and keeps the text', async (reason) => {
    fakeFetch([sse([chatToken('半'), d({ choices: [{ delta: {}, finish_reason: reason }] })])]);
    const { out, callbacks } = record();
    await streamChat(config, user, callbacks, undefined, noMemory);
    expect(out.tokens).toEqual(['半']);
    expect(isOutputTruncatedError(out.errors[0])).toBe(true);
    expect(out.errors[0].message).toContain(`finish_reason=${reason}`);
    expect(out.errors[0].message).toContain('可输入"继续"让模型补全剩余部分');
  });

  it('an error object inside the stream ends the call with its message', async () => {
    fakeFetch([sse([chatToken('a'), d({ error: { message: 'overloaded' } }), chatToken('never')])]);
    const { out, callbacks } = record();
    await streamChat(config, user, callbacks, undefined, noMemory);
    expect(out.tokens).toEqual(['a']);
    expect(out.errors.map((e) => e.message)).toEqual(['overloaded']);
  });

  it('a network failure while reading is reported as an interrupted stream', async () => {
    fakeFetch([sse([chatToken('a')], { failAfter: new TypeError('network error') })]);
    const { out, callbacks } = record();
    await streamChat(config, user, callbacks, undefined, noMemory);
    expect(out.errors[0].message).toBe('流式响应读取中断，请检查网络、代理或接口稳定性后重试。');
    expect(out.traces[0].status).toBe('network_error');
  });
});

describe('stops, retries and the time limit', () => {
  it('an already aborted signal ends with onDone without reaching the provider', async () => {
    const sent = fakeFetch([sse([chatToken('x')])]);
    const { out, callbacks } = record();
    const c = new AbortController();
    c.abort();
    await streamChat(config, user, callbacks, c.signal, noMemory);
    expect(sent).toHaveLength(0);
    expect(out.done).toBe(1);
    expect(out.traces.map((t) => t.status)).toEqual(['cancelled']);
  });

  it('aborting while reading keeps the delivered text and ends with onDone', async () => {
    const c = new AbortController();
    fakeFetch([
      async (init) => {
        const signal = init.signal!;
        return new Response(
          new ReadableStream<Uint8Array>({
            start(controller) {
              controller.enqueue(enc.encode(chatToken('一')));
              signal.addEventListener('abort', () => controller.error(new DOMException('aborted', 'AbortError')));
            },
          }),
        );
      },
    ]);
    const { out, callbacks } = record();
    const p = streamChat(config, user, { ...callbacks, onToken: (t) => (out.tokens.push(t), c.abort()) }, c.signal, noMemory);
    await p;
    expect(out.tokens).toEqual(['一']);
    expect(out.done).toBe(1);
    expect(out.errors).toEqual([]);
    expect(out.traces.map((t) => t.status)).toEqual(['cancelled']);
  });

  it('retries network failures after 30, 60, 90 and 120 s, then reports the address without its query', async () => {
    vi.useFakeTimers();
    const sent = fakeFetch(Array.from({ length: 5 }, () => new TypeError('Failed to fetch')));
    const { out, callbacks } = record();
    const p = streamChat({ ...config, customEndpoint: 'https://api.example.com/v1?key=abc' }, user, callbacks, undefined, noMemory);
    const waits = [30_000, 60_000, 90_000, 120_000];
    for (const [k, w] of waits.entries()) {
      await settle();
      expect(sent).toHaveLength(k + 1);
      await vi.advanceTimersByTimeAsync(w - 1);
      expect(sent).toHaveLength(k + 1);
      await vi.advanceTimersByTimeAsync(1);
    }
    await p;
    expect(sent).toHaveLength(5);
    expect(out.errors[0].message).toMatch(/^无法连接到模型接口：软件已自动等待并重试约 5 分钟/);
    expect(out.errors[0].message).toMatch(/接口地址：https:\/\/api\.example\.com\/v1$/);
    expect(out.errors[0].message).not.toContain('abc');
    expect(out.traces.map((t) => t.status)).toEqual(Array(5).fill('network_error'));
  });

  it('aborting during a retry wait ends with onDone', async () => {
    vi.useFakeTimers();
    const sent = fakeFetch([new TypeError('Failed to fetch')]);
    const { out, callbacks } = record();
    const c = new AbortController();
    const p = streamChat(config, user, callbacks, c.signal, noMemory);
    await settle();
    expect(sent).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(10_000);
    c.abort();
    await p;
    expect(out.done).toBe(1);
    expect(out.errors).toEqual([]);
  });

  it('a response that never comes ends with the time-out message after 30 minutes', async () => {
    vi.useFakeTimers();
    fakeFetch([
      (init) =>
        new Promise<Response>((_, reject) => {
          init.signal!.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
        }),
    ]);
    const { out, callbacks } = record();
    const p = streamChat(config, user, callbacks, undefined, noMemory);
    await vi.advanceTimersByTimeAsync(DEFAULT_LLM_REQUEST_TIMEOUT_MS);
    await p;
    expect(out.errors.map((e) => e.message)).toEqual(['Request timed out after 30 min. Try a faster model or a smaller context.']);
  });

  it('hitting the limit while reading is a time-out error, not a normal finish', async () => {
    vi.useFakeTimers();
    fakeFetch([
      async (init) =>
        new Response(
          new ReadableStream<Uint8Array>({
            start(controller) {
              controller.enqueue(enc.encode(chatToken('前半')));
              init.signal!.addEventListener('abort', () => controller.error(new DOMException('aborted', 'AbortError')));
            },
          }),
        ),
    ]);
    const { out, callbacks } = record();
    const p = streamChat(config, user, callbacks, undefined, noMemory);
    await vi.advanceTimersByTimeAsync(DEFAULT_LLM_REQUEST_TIMEOUT_MS);
    await p;
    expect(out.tokens).toEqual(['前半']);
    expect(out.done).toBe(0);
    expect(out.errors.map((e) => e.message)).toEqual(['Request timed out after 30 min. Try a faster model or a smaller context.']);
    expect(out.traces.map((t) => t.status)).toEqual(['error']);
  });
});

describe('one-shot repairs', () => {
  const longHistory: ChatMessage[] = [
    { role: 'system', content: '规则' },
    ...Array.from({ length: 10 }, (_, i) => ({ role: (i % 2 ? 'assistant' : 'user') as 'user' | 'assistant', content: `第${i}轮${'字'.repeat(995)}` })),
    { role: 'user', content: '继续' },
  ];

  it('input too long: resends once with the messages fitted to the stated share', async () => {
    const sent = fakeFetch([
      new Response('{"error":{"message":"Input length 12,000 exceeds the maximum length 8,000"}}', { status: 400, statusText: 'Bad Request' }),
      sse([chatToken('好'), DONE]),
    ]);
    const { out, callbacks } = record();
    await streamChat(config, longHistory, callbacks, undefined, noMemory);
    expect(sent).toHaveLength(2);
    const tokensOf = (b: Record<string, unknown>) =>
      (b.messages as Array<{ content: string }>).reduce((n, m) => n + 4 + [...m.content].length + 1, 0);
    const before = tokensOf(sent[0].body);
    const target = Math.floor(before * (8_000 / 12_000) * 0.85);
    expect(tokensOf(sent[1].body)).toBeLessThanOrEqual(target);
    expect(out.tokens).toEqual(['好']);
    expect(out.done).toBe(1);
    expect(out.traces.map((t) => t.status)).toEqual(['error', 'success']);
  });

  it('input too long twice: the Chinese message with the new numbers', async () => {
    fakeFetch([
      new Response('input length 12000 exceeds maximum length 8000', { status: 400, statusText: 'Bad Request' }),
      new Response('input length 9000 exceeds max 8000', { status: 400, statusText: 'Bad Request' }),
    ]);
    const { out, callbacks } = record();
    await streamChat(config, longHistory, callbacks, undefined, noMemory);
    expect(out.errors[0].message).toBe(
      '输入内容过长：本次请求约 9000 字符，接口最大允许 8000 字符。请减少历史上下文、缩短章节正文，或确认当前接口是否真的支持所选模型的上下文长度。',
    );
  });

  it('output cap: resends with the limit the provider states; a limit below 512 is ignored', async () => {
    const sent = fakeFetch([new Response('max_tokens is too large: max_tokens must be <= 8192', { status: 400, statusText: 'Bad Request' }), sse([chatToken('x'), DONE])]);
    const { out, callbacks } = record();
    await streamChat(config, user, callbacks, undefined, noMemory);
    expect(sent.map((s) => s.body.max_tokens)).toEqual([30_720, 8_192]);
    expect(out.done).toBe(1);

    const again = fakeFetch([new Response('this model supports at most 300 tokens', { status: 400, statusText: 'Bad Request' })]);
    const second = record();
    await streamChat(config, user, second.callbacks, undefined, noMemory);
    expect(again).toHaveLength(1);
    expect(second.out.errors[0].message).toBe('HTTP 400: Bad Request — this model supports at most 300 tokens');
  });

  it('reasoning that must be passed back: resends once with reasoning off', async () => {
    const sent = fakeFetch([
      new Response('The reasoning_content in the thinking mode must be passed back to the API.', { status: 400, statusText: 'Bad Request' }),
      sse([chatToken('ok'), DONE]),
    ]);
    const { out, callbacks } = record();
    await streamChat({ ...config, customEndpoint: 'https://api.deepseek.com/v1', model: 'deepseek-v4-pro' }, user, callbacks, undefined, { ...noMemory, reasoning: { mode: 'high' } });
    expect(sent[0].body.thinking).toEqual({ type: 'enabled' });
    expect(sent[1].body.thinking).toEqual({ type: 'disabled' });
    expect(out.done).toBe(1);
  });

  it('reasoning that must be passed back: a failing resend reports the first answer with its replay summary', async () => {
    const first = 'The reasoning_content in the thinking mode must be passed back to the API.';
    const sent = fakeFetch([
      new Response(first, { status: 400, statusText: 'Bad Request' }),
      new Response('second refusal', { status: 400, statusText: 'Bad Request' }),
    ]);
    const { out, callbacks } = record();
    await streamChat({ ...config, customEndpoint: 'https://api.deepseek.com/v1', model: 'deepseek-v4-pro' }, user, callbacks, undefined, { ...noMemory, reasoning: { mode: 'high' } });
    expect(sent).toHaveLength(2);
    expect(out.errors).toHaveLength(1);
    expect(out.errors[0].message).toBe(`HTTP 400: Bad Request — ${first}\n[reasoning-replay] toolAssistants=0 missing=0 empty=0`);
  });

  it('Azure 404 names the deployment and the resource form', async () => {
    fakeFetch([new Response('{"error":{"code":"DeploymentNotFound"}}', { status: 404, statusText: 'Not Found' })]);
    const { out, callbacks } = record();
    await streamChat({ ...config, provider: 'azure', customEndpoint: 'https://myres.openai.azure.com', model: 'gpt-4o' }, user, callbacks, undefined, noMemory);
    expect(out.errors[0].message).toContain('Azure OpenAI 返回 404 通常表示部署名称不正确');
    expect(out.errors[0].message).toContain('接口地址填写 https://myres.openai.azure.com 或包含 /openai/deployments/<deployment-name> 的地址。');
  });

  it('an address the shell client refuses is reported, never sent through the page fetch', async () => {
    const refusal = new Error('plugin:http|fetch: http client not allowed to fetch a file: address: only http and https addresses are in its scope');
    const sent = fakeFetch([refusal]);
    const pageFetch = vi.spyOn(globalThis, 'fetch');
    const { out, callbacks } = record();
    await streamChat(config, user, callbacks, undefined, noMemory);
    expect(sent).toHaveLength(1);
    expect(pageFetch).not.toHaveBeenCalled();
    expect(out.errors[0].message).toBe(refusal.message);
  });
});

describe('sizes that cannot fit', () => {
  it('rejects with the budget error when the window cannot hold the request', async () => {
    fakeFetch([]);
    await expect(
      streamChat({ ...config, maxContextSize: 500 }, [{ role: 'user', content: '字'.repeat(5_000) }], record().callbacks, undefined, noMemory),
    ).rejects.toBeInstanceOf(LlmContextBudgetError);
  });

  it('rejects for an unknown provider', async () => {
    await expect(streamChat({ ...config, provider: 'nope' }, user, record().callbacks, undefined, noMemory)).rejects.toThrow('Unknown provider: nope');
  });
});

describe('writing wake lock', () => {
  const count = (name: string) => commands.filter((c) => c.command === name).length;

  it('two overlapping calls send one acquire and one release', async () => {
    let release1!: () => void;
    const gate = new Promise<void>((r) => (release1 = r));
    fakeFetch([
      async () => {
        await gate;
        return sse([chatToken('a')]);
      },
      sse([chatToken('b')]),
    ]);
    const a = streamChat(config, user, record().callbacks, undefined, noMemory);
    await vi.waitFor(() => expect(count('acquire_writing_wake_lock')).toBe(1));
    const b = streamChat(config, user, record().callbacks, undefined, noMemory);
    await b;
    expect(count('release_writing_wake_lock')).toBe(0);
    release1();
    await a;
    expect(count('acquire_writing_wake_lock')).toBe(1);
    expect(commands.filter((c) => c.command === 'release_writing_wake_lock')).toEqual([{ command: 'release_writing_wake_lock', args: { token: 'token-1' } }]);
  });

  it('the job starts while the acquire is unanswered, and the release waits for its token', async () => {
    let answerAcquire!: (token: string) => void;
    const events: string[] = [];
    setTransport({
      kind: 'desktop',
      async invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
        commands.push({ command, args });
        events.push(command);
        if (command === 'acquire_writing_wake_lock') return new Promise<string>((r) => (answerAcquire = r)) as Promise<T>;
        return null as T;
      },
      async listen() {
        return () => undefined;
      },
    });
    const run = withWritingWakeLock(true, async () => {
      events.push('job');
      await Promise.resolve();
      events.push('job done');
      return 'ok';
    });
    await vi.waitFor(() => expect(events).toContain('job done'));
    // The hold is asked for before the job's first await returns; nothing is released yet.
    expect(events.indexOf('acquire_writing_wake_lock')).toBeGreaterThanOrEqual(0);
    expect(events.indexOf('acquire_writing_wake_lock')).toBeLessThan(events.indexOf('job done'));
    expect(count('release_writing_wake_lock')).toBe(0);
    answerAcquire('token-late');
    await expect(run).resolves.toBe('ok');
    expect(commands.filter((c) => c.command === 'release_writing_wake_lock')).toEqual([{ command: 'release_writing_wake_lock', args: { token: 'token-late' } }]);
  });

  it('a failed acquire still runs the call and sends no release', async () => {
    acquireFails = true;
    fakeFetch([sse([chatToken('a')])]);
    const { out, callbacks } = record();
    await streamChat(config, user, callbacks, undefined, noMemory);
    expect(out.tokens).toEqual(['a']);
    expect(count('release_writing_wake_lock')).toBe(0);
    expect(console.warn).toHaveBeenCalledWith('[writing-wake-lock] 启用失败，继续执行正文生成', expect.anything());
  });

  it('nested holds are counted and the hold is released when a job throws', async () => {
    await expect(
      withWritingWakeLock(true, async () => {
        await withWritingWakeLock(true, async () => undefined);
        throw new Error('job failed');
      }),
    ).rejects.toThrow('job failed');
    expect(count('acquire_writing_wake_lock')).toBe(1);
    expect(count('release_writing_wake_lock')).toBe(1);
    await withWritingWakeLock(false, async () => undefined);
    expect(count('acquire_writing_wake_lock')).toBe(1);
  });
});

describe('helpers', () => {
  it('merges usage by maximum and by sum', () => {
    expect(mergeUsageMax({ inputTokens: 5, outputTokens: 1 }, { inputTokens: 3, totalTokens: 9 })).toEqual({ inputTokens: 5, outputTokens: 1, totalTokens: 9 });
    expect(mergeUsageSum({ inputTokens: 5 }, { inputTokens: 3 })).toEqual({ inputTokens: 8 });
    expect(mergeUsageSum(undefined, { outputTokens: 2 })).toEqual({ outputTokens: 2 });
    expect(mergeUsageMax(undefined, undefined)).toBeUndefined();
  });

  it.each([
    [new Error('已停止生成'), true],
    [Object.assign(new Error('x'), { name: 'AbortError' }), true],
    [new Error('Request Canceled by user'), true],
    [new Error('The resource id 12 is invalid'), true],
    [new Error('HTTP 500'), false],
    ['aborted', false],
  ])('isStopLike(%p) → %p', (e, expected) => {
    expect(isStopLike(e)).toBe(expected);
  });

  it('fills an empty local-agent model from detection and leaves others alone', async () => {
    expect((await resolveCliDefaultModel({ ...config, provider: 'claude-code', model: ' ' })).model).toBe('claude-x');
    expect((await resolveCliDefaultModel({ ...config, provider: 'claude-code', model: 'mine' })).model).toBe('mine');
    setShellBackend(false);
    expect((await resolveCliDefaultModel({ ...config, provider: 'codex-cli', model: '' })).model).toBe('');
  });
});
