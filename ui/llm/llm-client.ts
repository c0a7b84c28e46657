// streamChat: the front end's one way to call a model. Around one call it keeps the computer awake,
// injects the learned user rules, sizes the answer and trims the messages to the window, picks the
// transport, and for HTTP providers sends the request through the shell's HTTP client under a time
// limit with retries and a few one-shot repairs, reading the event stream line by line.
import { invoke } from '../platform';
import { isResourceIdInvalid } from '../lib/shell-resource-error';
import { computeLlmBudget, LlmContextBudgetError, maxContextSizeOf, maxOutputTokensOf } from './budget';
import {
  DEFAULT_LLM_REQUEST_TIMEOUT_MS,
  isReasoningOff,
  isStopLike,
  mergeUsageMax,
  withReasoningOff,
} from './call-helpers';
import { ensureCursorProxyRunning, withCursorProxyEndpoint } from './cursor-proxy';
import { logReasoningReplay, redactText, redactUrl, replaySummary, replaySummaryText } from './diagnostics';
import { estimateTokens, fitMessagesToBudget, messagesTokens } from './fit-messages';
import {
  applyPromptCacheKey,
  getProviderConfig,
  isAzureOpenAiEndpoint,
  isTruncationFinishReason,
  parseAzureEndpoint,
  thinkingFloorTokens,
  type ProviderRequest,
} from './providers';
import { hasShellBackend } from './shell-env';
import { getHttpFetch, isFetchNetworkError, type FetchFn } from './shell-fetch';
import { extractReasoningPieces, parseStreamError, parseToolCallDeltas, rawReasoningLength } from './stream-parsers';
import { buildRequestTrace, computePrefixFingerprint } from './traces';
import type { ChatMessage, LlmConfig, LlmUsage, StreamChatCallbacks, StreamChatOptions, TraceStatus } from './types';
import { applyUserMemory } from './user-memory';
import { withWritingWakeLock } from './wake-lock';
import type { AgentTransport } from './agent-transports';

export * from './call-helpers';
export { withWritingWakeLock } from './wake-lock';
export { logReasoningReplay } from './diagnostics';

export const RETRY_WAITS_MS = [30_000, 60_000, 90_000, 120_000];
const MIN_OUTPUT = 512;
const REASONING_ONLY_THRESHOLD = 200;
const AGENT_PROVIDERS = new Set(['claude-code', 'codex-cli', 'cursor-cli']);

export const READ_INTERRUPTED_MESSAGE = '流式响应读取中断，请检查网络、代理或接口稳定性后重试。';
/** A stream that closed without its end marker: the server went away in the middle of the reply. */
export const STREAM_CUT_OFF_MESSAGE = '模型连接中断：回复没有正常结束，内容可能不完整。已生成的内容已保留，可重新生成或输入"继续"。';

const END_EVENTS = new Set(['response.completed', 'response.incomplete', 'response.failed', 'response.done', 'message_stop']);

/** Whether a stream line is one of the end markers the wire formats send once a reply is whole:
 * "[DONE]", a closing event of the Responses or Messages formats, or a final `done: true` object. */
export function isStreamEndLine(line: string): boolean {
  const payload = line.startsWith('data:') ? line.slice(5).trim() : line.startsWith('event:') ? line.slice(6).trim() : line.trim();
  if (payload === '[DONE]' || END_EVENTS.has(payload)) return true;
  if (!payload.startsWith('{') || !(payload.includes('"done"') || payload.includes('"type"'))) return false;
  try {
    const v = JSON.parse(payload) as { type?: unknown; done?: unknown };
    return v.done === true || (typeof v.type === 'string' && END_EVENTS.has(v.type));
  } catch {
    return false;
  }
}

export function connectFailedMessage(url: string): string {
  return `无法连接到模型接口：软件已自动等待并重试约 5 分钟，但仍然连接失败。常见原因是网络不稳定、代理不可用、接口地址无法访问、服务商网关暂时中断，或本机网络环境阻断了访问。请检查网络、代理和接口地址后再重试。接口地址：${redactUrl(url)}`;
}

export function timeoutMessage(limitMs = DEFAULT_LLM_REQUEST_TIMEOUT_MS): string {
  return `Request timed out after ${Math.round(limitMs / 60_000)} min. Try a faster model or a smaller context.`;
}

export function inputTooLongMessage(n: number, m: number): string {
  return `输入内容过长：本次请求约 ${n} 字符，接口最大允许 ${m} 字符。请减少历史上下文、缩短章节正文，或确认当前接口是否真的支持所选模型的上下文长度。`;
}

export function reasoningOnlyMessage(count: number): string {
  return `模型只输出了 ${count.toLocaleString()} 字符的思考内容，但没有输出正文。这通常表示接口触发了思考 token 上限、模型没有从思考阶段切换到正式回答，或当前兼容接口的流式输出不完整。请关闭模型思考、切换到非推理模型，或缩短输入后重试。`;
}

export function truncatedMessage(reason: string): string {
  return `输出被截断：模型已达到最大输出 token 上限（finish_reason=${reason}）。已生成的内容已保留，可输入"继续"让模型补全剩余部分，或提高最大输出 token 后重试。`;
}

// ---- local agents ------------------------------------------------------------------------

export interface LocalCliRecord {
  installed: boolean;
  version: string | null;
  path: string | null;
  model?: string | null;
  error?: string | null;
  [key: string]: unknown;
}

export async function detectLocalCli(provider: string): Promise<LocalCliRecord | null> {
  if (provider !== 'claude-code' && provider !== 'codex-cli') return null;
  if (!hasShellBackend()) return { installed: false, version: null, path: null, error: '仅桌面端支持本地 CLI 检测' };
  return invoke<LocalCliRecord>(provider === 'claude-code' ? 'claude_cli_detect' : 'codex_cli_detect');
}

export async function resolveCliDefaultModel(config: LlmConfig): Promise<LlmConfig> {
  if ((config.provider !== 'claude-code' && config.provider !== 'codex-cli') || (config.model ?? '').trim() !== '') return config;
  try {
    const record = await detectLocalCli(config.provider);
    const model = typeof record?.model === 'string' ? record.model.trim() : '';
    return model !== '' ? { ...config, model } : config;
  } catch {
    return config;
  }
}

/** The name the settings view uses. */
export const fillAgentDefaultModel = resolveCliDefaultModel;

let loadAgents: () => Promise<{ streamClaudeCodeCli: AgentTransport; streamCodexCli: AgentTransport }> = () =>
  import('./agent-transports');

/** Tests (and the agent bridges' own tests) replace the agent transports. */
export function setAgentTransportLoader(loader: typeof loadAgents): void {
  loadAgents = loader;
}

// ---- one call ----------------------------------------------------------------------------

function errorOf(e: unknown): Error {
  if (e instanceof Error) return e;
  return new Error(typeof e === 'string' ? e : String(e));
}

function uuid(): string {
  try {
    if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  } catch {
    // Fall through.
  }
  return `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`;
}

function sleep(ms: number, signal: AbortSignal): Promise<boolean> {
  return new Promise((resolve) => {
    if (signal.aborted) return resolve(false);
    const done = (ok: boolean) => {
      clearTimeout(timer);
      signal.removeEventListener('abort', onAbort);
      resolve(ok);
    };
    const onAbort = () => done(false);
    const timer = setTimeout(() => done(true), ms);
    signal.addEventListener('abort', onAbort, { once: true });
  });
}

const INPUT_TOO_LONG = /input length\D*?(\d[\d,]*)\D*?exceeds\s+(?:the\s+)?(?:maximum length\D*?|(?:maximum|max)\s*)(\d[\d,]*)/i;

function num(s: string): number {
  return Number(s.replace(/,/g, ''));
}

const TOKEN_NAME = 'max[ _]?(?:output[ _]?)?tokens';
const N = '(\\d[\\d,]*)';
const OUTPUT_CAP_PATTERNS = [
  new RegExp(`${TOKEN_NAME}\\s*(?:(?:of|is|=)\\s*)?${N}\\s*(?:is\\s+)?(?:too large|too high|exceeds|above|greater than)`, 'i'),
  new RegExp(`(?:${TOKEN_NAME}|maximum output)\\s*(?:(?:must be|should be|limited to|capped at)\\s*(?:<=|≤)?|<=|≤)\\s*${N}`, 'i'),
  new RegExp(`(?:supports?|allows?|accepts?)\\s+(?:at most|up to|a maximum of)\\s+${N}\\s*(?:output\\s+)?tokens?`, 'i'),
  new RegExp(`max[ _]?(?:completion|output)[ _]?tokens\\s*(?:cannot exceed|must not exceed|<=|≤)\\s*${N}`, 'i'),
  new RegExp(`(?:this\\s+)?model\\s+(?:has\\s+a\\s+)?(?:maximum|max)\\s+(?:of\\s+)?${N}\\s*(?:output\\s+)?tokens?`, 'i'),
];

export function parseInputTooLong(text: string): { n: number; m: number } | null {
  const match = INPUT_TOO_LONG.exec(text);
  return match ? { n: num(match[1]), m: num(match[2]) } : null;
}

export function parseOutputCap(text: string): number | null {
  for (const re of OUTPUT_CAP_PATTERNS) {
    const m = re.exec(text);
    if (!m) continue;
    const n = num(m[1]);
    if (Number.isFinite(n) && n >= MIN_OUTPUT) return n;
  }
  return null;
}

function mentionsReasoningPassBack(text: string): boolean {
  const lower = text.toLowerCase();
  return lower.includes('reasoning_content') && lower.includes('must be passed back');
}

function stripBlankReasoning(messages: ChatMessage[]): ChatMessage[] {
  return messages.map((m) => {
    if (m.reasoning_content === undefined || m.reasoning_content.trim() !== '') return m;
    const copy = { ...m };
    delete copy.reasoning_content;
    return copy;
  });
}

function hasToolAssistants(messages: ChatMessage[]): boolean {
  return messages.some((m) => m.role === 'assistant' && !!m.tool_calls && m.tool_calls.length > 0);
}

interface Attempt {
  requestId: string;
  startedAt: number;
  firstResponseAt?: number;
  finished: boolean;
  usage?: LlmUsage;
}

class Call {
  private settled = false;
  private readonly controller = new AbortController();
  private timedOut = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private readonly onCallerAbort = () => this.controller.abort();
  fingerprint: { prefixFingerprint?: string; prefixEstimatedTokens?: number } = {};

  constructor(
    public config: LlmConfig,
    readonly callbacks: StreamChatCallbacks,
    private readonly caller: AbortSignal | undefined,
  ) {
    this.timer = setTimeout(() => {
      this.timedOut = true;
      this.controller.abort();
    }, DEFAULT_LLM_REQUEST_TIMEOUT_MS);
    if (caller?.aborted) this.controller.abort();
    else caller?.addEventListener('abort', this.onCallerAbort, { once: true });
  }

  get signal(): AbortSignal {
    return this.controller.signal;
  }

  get isTimedOut(): boolean {
    return this.timedOut;
  }

  callerAborted(): boolean {
    return !!this.caller?.aborted;
  }

  end(): void {
    if (this.timer) clearTimeout(this.timer);
    this.caller?.removeEventListener('abort', this.onCallerAbort);
  }

  done(): void {
    if (this.settled) return;
    this.settled = true;
    this.callbacks.onDone();
  }

  error(e: unknown): void {
    if (this.settled) return;
    this.settled = true;
    const err = errorOf(e);
    const safe = redactText(err.message, [this.config.apiKey]);
    if (safe !== err.message) {
      const copy = new Error(safe);
      copy.name = err.name;
      this.callbacks.onError(copy);
    } else {
      this.callbacks.onError(err);
    }
  }

  newAttempt(): Attempt {
    return { requestId: uuid(), startedAt: Date.now(), finished: false };
  }

  finish(attempt: Attempt, status: TraceStatus): void {
    if (attempt.finished) return;
    attempt.finished = true;
    const trace = buildRequestTrace({
      requestId: attempt.requestId,
      config: this.config,
      startedAt: attempt.startedAt,
      finishedAt: Date.now(),
      firstResponseAt: attempt.firstResponseAt,
      usage: attempt.usage,
      status,
      ...this.fingerprint,
    });
    try {
      this.callbacks.onRequestTrace?.(trace);
    } catch (err) {
      console.warn('LLM 请求追踪回调失败，忽略观测错误：', err);
    }
  }

  /** Status of an attempt that threw. */
  thrownStatus(e: unknown): TraceStatus {
    if (this.callerAborted() || (this.signal.aborted && !this.timedOut)) return 'cancelled';
    return isFetchNetworkError(e) ? 'network_error' : 'error';
  }

  /** The end of a call whose request threw. */
  reportThrow(e: unknown): void {
    if (this.callerAborted() || (this.signal.aborted && !this.timedOut) || isResourceIdInvalid(e)) return this.done();
    if (e instanceof Error || (typeof DOMException !== 'undefined' && e instanceof DOMException)) {
      if ((e as Error).name === 'AbortError') return this.timedOut ? this.error(new Error(timeoutMessage())) : this.done();
    }
    if (this.timedOut && (isFetchNetworkError(e) || this.signal.aborted)) return this.error(new Error(timeoutMessage()));
    this.error(e);
  }
}

export async function streamChat(
  config: LlmConfig,
  messages: ChatMessage[],
  callbacks: StreamChatCallbacks,
  signal?: AbortSignal,
  options?: StreamChatOptions,
): Promise<void> {
  return withWritingWakeLock(true, () => runCall(config, messages, callbacks, signal, options ?? {}));
}

async function runCall(
  inputConfig: LlmConfig,
  inputMessages: ChatMessage[],
  callbacks: StreamChatCallbacks,
  signal: AbortSignal | undefined,
  inputOptions: StreamChatOptions,
): Promise<void> {
  let config = await resolveCliDefaultModel(inputConfig);

  const { messages: withRules, decision } = applyUserMemory(inputMessages, inputOptions);
  callbacks.onUserMemoryDecision?.(decision);

  const contextSize = maxContextSizeOf(config);
  let toolReserve = 0;
  if (Array.isArray(inputOptions.tools) && inputOptions.tools.length > 0) {
    try {
      toolReserve = estimateTokens(JSON.stringify(inputOptions.tools));
    } catch {
      toolReserve = 0;
    }
  }
  const budget = computeLlmBudget({
    maxContextSize: contextSize,
    desiredOutputTokens: typeof inputOptions.max_tokens === 'number' ? inputOptions.max_tokens : Math.floor(contextSize * 0.15),
    scaffoldReserveTokens: toolReserve,
    minimumContextTokens: 64,
    maxOutputTokensCap: maxOutputTokensOf(config),
    thinkingFloorTokens: thinkingFloorTokens(config.reasoning),
  });
  let output = budget.outputTokens;
  let messages: ChatMessage[];
  try {
    messages = fitMessagesToBudget(withRules, budget.inputTokenBudget - toolReserve);
  } catch {
    messages = fitMessagesToBudget(withRules, budget.windowTokens - toolReserve - MIN_OUTPUT);
    output = Math.max(MIN_OUTPUT, Math.min(output, budget.windowTokens - toolReserve - messagesTokens(messages)));
  }

  let options: StreamChatOptions = { ...inputOptions };
  if (AGENT_PROVIDERS.has(config.provider)) delete options.max_tokens;
  else options.max_tokens = output;

  if (!isReasoningOff(config, options)) {
    const unreplayable = messages.some(
      (m) => m.role === 'assistant' && m.tool_calls && m.tool_calls.length > 0 && (m.reasoning_content ?? '').trim() === '',
    );
    if (unreplayable) {
      logReasoningReplay('request.disable_thinking_unreplayable', { model: config.model, ...replaySummary(messages) });
      options = withReasoningOff(options);
      messages = stripBlankReasoning(messages);
    }
  }

  options = await applyPromptCacheKey(config, messages, options);
  const call = new Call(config, callbacks, signal);
  try {
    call.fingerprint = await computePrefixFingerprint(config, messages, options);
    if (config.provider === 'claude-code' || config.provider === 'codex-cli') {
      await runAgent(call, messages, options);
      return;
    }
    if (config.provider === 'cursor-cli') {
      const endpoint = await ensureCursorProxyRunning(config);
      config = withCursorProxyEndpoint(config, endpoint);
      call.config = config;
    }
    const provider = getProviderConfig(config);
    await runHttp(call, provider, messages, options);
  } finally {
    call.end();
  }
}

async function runAgent(call: Call, messages: ChatMessage[], options: StreamChatOptions): Promise<void> {
  const agents = await loadAgents();
  const transport = call.config.provider === 'claude-code' ? agents.streamClaudeCodeCli : agents.streamCodexCli;
  const attempt = call.newAttempt();
  const cb = callbacksOf(call);
  const mark = () => {
    if (attempt.firstResponseAt === undefined) attempt.firstResponseAt = Date.now();
  };
  const wrapped: StreamChatCallbacks = {
    ...cb,
    onToken: (t) => {
      mark();
      cb.onToken(t);
    },
    onReasoningToken: (t) => {
      mark();
      cb.onReasoningToken?.(t);
    },
    onToolCallDelta: (d) => {
      mark();
      cb.onToolCallDelta?.(d);
    },
    onUsage: (u) => {
      attempt.usage = mergeUsageMax(attempt.usage, u);
      cb.onUsage?.(u);
    },
    onDone: () => {
      if (call.isTimedOut) {
        call.finish(attempt, 'error');
        call.error(new Error(timeoutMessage()));
        return;
      }
      call.finish(attempt, call.signal.aborted ? 'cancelled' : 'success');
      call.done();
    },
    onError: (e) => {
      call.finish(attempt, call.signal.aborted && !call.isTimedOut ? 'cancelled' : 'error');
      call.error(call.isTimedOut ? new Error(timeoutMessage()) : e);
    },
  };
  try {
    await transport(call.config, messages, wrapped, call.signal, options);
  } catch (e) {
    call.finish(attempt, call.signal.aborted && !call.isTimedOut ? 'cancelled' : isFetchNetworkError(e) ? 'network_error' : 'error');
    throw e;
  }
}

function callbacksOf(call: Call): StreamChatCallbacks {
  return call.callbacks;
}

async function responseErrorText(res: Response, secrets: string[]): Promise<string> {
  let body = '';
  try {
    body = await res.text();
  } catch {
    body = '';
  }
  const head = `HTTP ${res.status}: ${res.statusText}`;
  return redactText(body.trim() !== '' ? `${head} — ${body}` : head, secrets);
}

async function runHttp(call: Call, provider: ProviderRequest, initialMessages: ChatMessage[], initialOptions: StreamChatOptions): Promise<void> {
  const cb = callbacksOf(call);
  const secrets = [call.config.apiKey];
  const fetchFn: FetchFn = await getHttpFetch();
  const url = provider.url;
  let messages = initialMessages;
  let options = initialOptions;
  let body = provider.buildBody(messages, options);

  if (hasToolAssistants(messages)) {
    logReasoningReplay('request.before_send', {
      url: redactUrl(url),
      model: call.config.model,
      messageCount: messages.length,
      ...replaySummary(messages),
    });
  }

  const attemptOnce = async (bodyText: string): Promise<{ res: Response; attempt: Attempt }> => {
    const attempt = call.newAttempt();
    if (call.signal.aborted) {
      call.finish(attempt, call.thrownStatus(new DOMException('The operation was aborted.', 'AbortError')));
      throw new DOMException('The operation was aborted.', 'AbortError');
    }
    try {
      const res = await fetchFn(url, { method: 'POST', headers: provider.headers, body: bodyText, signal: call.signal });
      if (!res.ok) call.finish(attempt, 'error');
      return { res, attempt };
    } catch (e) {
      call.finish(attempt, call.thrownStatus(e));
      throw e;
    }
  };

  const send = async (b: unknown) => {
    const text = JSON.stringify(b);
    for (let retry = 0; ; retry++) {
      try {
        return await attemptOnce(text);
      } catch (e) {
        if (!isFetchNetworkError(e) || call.signal.aborted || call.isTimedOut) throw e;
        if (retry >= RETRY_WAITS_MS.length) throw new Error(connectFailedMessage(url));
        const waited = await sleep(RETRY_WAITS_MS[retry], call.signal);
        if (!waited) throw e;
      }
    }
  };

  let sent: { res: Response; attempt: Attempt };
  try {
    sent = await send(body);
  } catch (e) {
    call.reportThrow(e);
    return;
  }

  if (!sent.res.ok) {
    const first = sent.res;
    let errorText = await responseErrorText(first, secrets);
    if (mentionsReasoningPassBack(errorText)) {
      const summary = replaySummary(messages);
      logReasoningReplay('request.http_error_reasoning_content', {
        url: redactUrl(url),
        model: call.config.model,
        status: first.status,
        errorDetail: errorText,
        ...summary,
      });
      errorText += `\n${replaySummaryText(summary)}`;
    }
    let repaired: { res: Response; attempt: Attempt } | null = null;
    let latestStatus = first.status;

    // Each repair below answers the request to resend, an error to end with, or null when the
    // error is not its kind. The first that applies is tried, once.
    interface Resend {
      messages: ChatMessage[];
      options: StreamChatOptions;
      body: ReturnType<ProviderRequest['buildBody']>;
      refingerprint: boolean;
      /** What a refused resend means: the error to end with, or null to report the refusal below. */
      refused: (res: Response) => Promise<Error | null>;
    }
    const repairs: Array<() => Promise<Resend | Error | null>> = [
      // Input too long: fit the messages to the share of the limit the provider states.
      async () => {
        const tooLong = parseInputTooLong(errorText);
        if (!tooLong) return null;
        const current = messagesTokens(messages);
        const target = Math.max(1, Math.floor(current * Math.min(1, tooLong.m / Math.max(1, tooLong.n)) * 0.85));
        let fitted: ChatMessage[];
        try {
          fitted = fitMessagesToBudget(messages, target);
        } catch {
          return new Error(inputTooLongMessage(tooLong.n, tooLong.m));
        }
        const nextOptions = await applyPromptCacheKey(call.config, fitted, options);
        const nextBody = provider.buildBody(fitted, nextOptions);
        if (JSON.stringify(nextBody) === JSON.stringify(body)) return new Error(inputTooLongMessage(tooLong.n, tooLong.m));
        return {
          messages: fitted,
          options: nextOptions,
          body: nextBody,
          refingerprint: true,
          refused: async (res) => {
            const numbers = parseInputTooLong(await responseErrorText(res, secrets)) ?? tooLong;
            return new Error(inputTooLongMessage(numbers.n, numbers.m));
          },
        };
      },
      // Output cap too large: ask for what the provider allows.
      async () => {
        const limit = parseOutputCap(errorText);
        if (limit === null || typeof options.max_tokens !== 'number' || limit >= options.max_tokens) return null;
        const nextOptions = { ...options, max_tokens: limit };
        return {
          messages,
          options: nextOptions,
          body: provider.buildBody(messages, nextOptions),
          refingerprint: false,
          refused: async (res) => new Error(await responseErrorText(res, secrets)),
        };
      },
      // Reasoning that must be passed back but cannot be: resend without reasoning.
      async () => {
        if (!mentionsReasoningPassBack(errorText) || isReasoningOff(call.config, options)) return null;
        const stripped = stripBlankReasoning(messages);
        const nextOptions = await applyPromptCacheKey(call.config, stripped, withReasoningOff(options));
        return {
          messages: stripped,
          options: nextOptions,
          body: provider.buildBody(stripped, nextOptions),
          refingerprint: true,
          refused: async (res) => {
            // The writer keeps the first answer with its replay summary: it says why the resend was tried.
            latestStatus = res.status;
            await res.body?.cancel().catch(() => undefined);
            return null;
          },
        };
      },
    ];

    for (const repair of repairs) {
      const plan = await repair();
      if (plan === null) continue;
      if (plan instanceof Error) {
        call.error(plan);
        return;
      }
      messages = plan.messages;
      options = plan.options;
      body = plan.body;
      if (plan.refingerprint) call.fingerprint = await computePrefixFingerprint(call.config, messages, options);
      let again: { res: Response; attempt: Attempt };
      try {
        again = await send(body);
      } catch (e) {
        call.reportThrow(e);
        return;
      }
      if (again.res.ok) {
        repaired = again;
      } else {
        const end = await plan.refused(again.res);
        if (end) {
          call.error(end);
          return;
        }
      }
      break;
    }

    if (!repaired) {
      const azure =
        call.config.provider === 'azure' || (call.config.provider === 'custom' && isAzureOpenAiEndpoint(call.config.customEndpoint ?? ''));
      if (latestStatus === 404 && azure) {
        call.error(new Error(`${errorText}。Azure OpenAI 返回 404 通常表示部署名称不正确。请确认模型栏填写的是 Azure deployment name，而不是模型 SKU；接口地址填写 ${azureResourceForm(call.config)} 或包含 /openai/deployments/<deployment-name> 的地址。`));
        return;
      }
      // An address the shell's HTTP client refuses is never retried through the page's own fetch:
      // the client's scope is the program's decision, not something a request may step around.
      call.error(new Error(errorText));
      return;
    }
    sent = repaired;
  }

  await readStream(call, cb, provider, sent.res, sent.attempt);
}

function azureResourceForm(config: LlmConfig): string {
  const endpoint = config.customEndpoint ?? '';
  const parsed = parseAzureEndpoint(endpoint, config.model || 'x', config.azureApiVersion);
  let host = '';
  if (parsed) host = parsed.resourceBase.replace(/^[a-z]+:\/\//i, '');
  const resource = host.split('.')[0] || '<resource-name>';
  return `https://${resource}.openai.azure.com`;
}

async function readStream(
  call: Call,
  cb: StreamChatCallbacks,
  provider: ProviderRequest,
  res: Response,
  attempt: Attempt,
): Promise<void> {
  if (!res.body) {
    call.finish(attempt, 'error');
    call.error(new Error('Response body is null'));
    return;
  }
  const reader = res.body.getReader();
  const decoder = new TextDecoder('utf-8');
  let carry = '';
  let contentChars = 0;
  let reasoningObserved = 0;
  let reasoningForwarded = 0;
  let toolDeltas = 0;
  let lastFinish: string | null = null;
  let ended = false;
  let stopped = false;
  const mark = () => {
    if (attempt.firstResponseAt === undefined) attempt.firstResponseAt = Date.now();
  };

  const handle = (line: string): boolean => {
    const streamError = parseStreamError(line);
    if (streamError !== null) {
      call.finish(attempt, 'error');
      call.error(new Error(streamError));
      return false;
    }
    const usage = provider.parseUsage(line);
    if (usage) attempt.usage = mergeUsageMax(attempt.usage, usage);
    if (!ended && isStreamEndLine(line)) ended = true;
    const finish = provider.parseFinishReason(line);
    if (finish) {
      ended = true;
      lastFinish = finish;
      cb.onFinishReason?.(finish);
    }
    const pieces = extractReasoningPieces(line);
    reasoningObserved += pieces.length > 0 ? pieces.reduce((n, p) => n + p.length, 0) : rawReasoningLength(line);
    for (const p of pieces) {
      reasoningForwarded += p.length;
      if (p !== '') mark();
      cb.onReasoningToken?.(p);
    }
    for (const d of parseToolCallDeltas(line)) {
      mark();
      toolDeltas++;
      cb.onToolCallDelta?.(d);
    }
    const text = provider.parseStream(line);
    if (text !== null) {
      contentChars += text.length;
      if (text !== '') mark();
      cb.onToken(text);
    }
    return true;
  };

  try {
    for (;;) {
      const { value, done } = await reader.read();
      const chunk = done ? decoder.decode() : decoder.decode(value, { stream: true });
      carry += chunk;
      const lines = carry.split('\n');
      carry = done ? '' : (lines.pop() ?? '');
      for (const raw of lines) {
        const line = raw.trim();
        if (line === '') continue;
        if (!handle(line)) {
          stopped = true;
          break;
        }
      }
      if (stopped || done) break;
    }
  } catch (e) {
    if (call.isTimedOut) {
      call.finish(attempt, 'error');
      call.error(new Error(timeoutMessage()));
    } else if (isStopLike(e, call.callerAborted() ? call.signal : undefined) || call.signal.aborted) {
      call.finish(attempt, 'cancelled');
      call.done();
    } else if (isFetchNetworkError(e)) {
      call.finish(attempt, 'network_error');
      call.error(new Error(READ_INTERRUPTED_MESSAGE));
    } else {
      call.finish(attempt, 'error');
      call.error(e);
    }
    return;
  } finally {
    if (stopped) reader.cancel().catch(() => undefined);
    try {
      reader.releaseLock();
    } catch {
      // Already released.
    }
  }
  if (stopped) return;

  if (attempt.usage) cb.onUsage?.({ ...attempt.usage });
  if (toolDeltas > 0 || reasoningObserved > 0) {
    logReasoningReplay('stream.collected', {
      model: call.config.model,
      contentCharsEmitted: contentChars,
      reasoningCharsObserved: reasoningObserved,
      reasoningTokensForwarded: reasoningForwarded,
      toolCallDeltaCount: toolDeltas,
    });
  }
  if (contentChars === 0 && toolDeltas === 0 && reasoningObserved >= REASONING_ONLY_THRESHOLD) {
    call.finish(attempt, 'error');
    call.error(new Error(reasoningOnlyMessage(reasoningObserved)));
    return;
  }
  if (lastFinish !== null && isTruncationFinishReason(lastFinish)) {
    call.finish(attempt, 'error');
    call.error(new Error(truncatedMessage(lastFinish)));
    return;
  }
  // A server that dies closes its stream like one that finished: only the end marker tells them
  // apart, and a cut-off reply must never look like a whole chapter.
  if (!ended && !call.signal.aborted) {
    call.finish(attempt, 'network_error');
    call.error(new Error(STREAM_CUT_OFF_MESSAGE));
    return;
  }
  call.finish(attempt, 'success');
  call.done();
}

export { LlmContextBudgetError };
