// Cache marks and the layout of prompts around them, the fingerprint of a call's cached prefix, and
// one trace record per request attempt with a bounded log that features keep per run.
import { messagesTokens } from './fit-messages';
import { effectiveReasoning, joinTextParts } from './providers';
import { sha256Hex } from './sha256';
import {
  PROVIDER_KINDS,
  type ChatContentPart,
  type ChatMessage,
  type LlmConfig,
  type LlmRequestTrace,
  type LlmUsage,
  type StreamChatOptions,
  type TextPart,
  type TraceStatus,
} from './types';

export { joinTextParts } from './providers';

export interface LayerInput {
  stableCore?: string;
  sessionSummary?: string;
  dynamicContext?: string;
}

function text(t: string, cacheControl?: boolean): TextPart {
  return cacheControl ? { type: 'text', text: t, cacheControl: true } : { type: 'text', text: t };
}

export function buildLayeredSystemContent(systemText: string, layers: LayerInput, extra: string[] = []): TextPart[] {
  const first = systemText.trim() === '' ? '' : `${systemText.trim()}\n\n`;
  const pieces: string[] = [];
  if (layers.sessionSummary) pieces.push(`## 当前会话摘要\n${layers.sessionSummary}`);
  if (layers.dynamicContext) pieces.push(`## 本轮动态上下文\n${layers.dynamicContext}`);
  for (const e of extra) if (e.trim() !== '') pieces.push(e);
  return [text(first), text(`## 项目稳定核心\n${layers.stableCore ?? ''}`, true), text(pieces.length ? `\n\n${pieces.join('\n\n')}` : '')];
}

export function buildCachedSystemAndTaskContext(
  systemText: string,
  layers: LayerInput,
  extra: string[] = [],
): { systemContent: TextPart[]; taskContext: TextPart[] } {
  const systemContent = buildLayeredSystemContent(systemText, { stableCore: layers.stableCore })
    .filter((p) => p.text !== '')
    .map((p) => text(p.text, true));
  const taskContext: TextPart[] = [];
  const pieces: string[] = [];
  if (layers.sessionSummary) pieces.push(`## 当前会话摘要\n${layers.sessionSummary}`);
  if (layers.dynamicContext) pieces.push(`## 本轮参考资料\n${layers.dynamicContext}`);
  if (pieces.length) taskContext.push(text(pieces.join('\n\n'), true));
  const extras = extra.filter((e) => e.trim() !== '');
  if (extras.length) taskContext.push(text(`${taskContext.length ? '\n\n' : ''}## 本轮执行要求\n${extras.join('\n\n')}`));
  return { systemContent, taskContext };
}

export function insertTaskContext(content: ChatMessage['content'], taskParts: ChatContentPart[]): ChatContentPart[] {
  const parts: ChatContentPart[] = typeof content === 'string' ? [text(content)] : [...content];
  if (taskParts.length === 0) return parts;
  let p = 0;
  parts.forEach((part, i) => {
    if (part.type === 'text' && part.cacheControl) p = i + 1;
  });
  return [
    ...parts.slice(0, p),
    ...(p > 0 ? [text('\n\n')] : []),
    ...taskParts,
    text('\n\n## 当前用户请求\n'),
    ...parts.slice(p),
  ];
}

export function markLastCacheBreakpoint(messages: ChatMessage[]): ChatMessage[] {
  const out = [...messages];
  for (let i = out.length - 1; i >= 0; i--) {
    const m = out[i];
    if (m.role !== 'user' && m.role !== 'assistant') continue;
    if (m.tool_calls && m.tool_calls.length > 0) continue;
    const parts: ChatContentPart[] = typeof m.content === 'string' ? [text(m.content)] : [...m.content];
    let last = -1;
    parts.forEach((p, j) => {
      if (p.type === 'text' && p.text.trim() !== '') last = j;
    });
    if (last < 0) continue;
    parts[last] = { ...(parts[last] as TextPart), cacheControl: true };
    out[i] = { ...m, content: parts };
    return out;
  }
  return out;
}

/** The names the writing features use. */
export const buildCacheBlocks = buildCachedSystemAndTaskContext;
export const flattenContent = joinTextParts;

export function apiModeOf(config: LlmConfig): string {
  switch (config.provider) {
    case 'custom':
      return config.apiMode || 'chat_completions';
    case 'anthropic':
    case 'minimax':
      return 'anthropic_messages';
    case 'google':
      return 'gemini_generate_content';
    case 'azure':
      return 'azure_chat_completions';
    case 'claude-code':
      return 'claude_code_cli';
    case 'codex-cli':
      return 'codex_cli';
    default:
      return 'chat_completions';
  }
}

function canonical(m: ChatMessage): Record<string, unknown> {
  const out: Record<string, unknown> = {
    role: m.role,
    content:
      typeof m.content === 'string'
        ? m.content
        : m.content.map((p) =>
            p.type === 'text'
              ? { type: p.type, text: p.text, cacheControl: p.cacheControl === true }
              : { type: 'image', mediaType: p.mediaType, dataBase64: p.dataBase64 },
          ),
  };
  if (m.tool_calls !== undefined) out.tool_calls = m.tool_calls;
  if (m.tool_call_id !== undefined) out.tool_call_id = m.tool_call_id;
  if (m.name !== undefined) out.name = m.name;
  if (m.reasoning_content !== undefined) out.reasoning_content = m.reasoning_content;
  return out;
}

function lastMarkedPrefix(messages: ChatMessage[]): ChatMessage[] | null {
  for (let i = messages.length - 1; i >= 0; i--) {
    const c = messages[i].content;
    if (!Array.isArray(c)) continue;
    let at = -1;
    c.forEach((p, j) => {
      if (p.type === 'text' && p.cacheControl === true) at = j;
    });
    if (at >= 0) return [...messages.slice(0, i), { ...messages[i], content: c.slice(0, at + 1) }];
  }
  return null;
}

// The fingerprints of the last few prefixes, by their record's text: a conversation's cached prefix
// (its system rules and tools) is the same request after request, and hashing it stood in front of each.
const FINGERPRINTS_KEPT = 8;
const fingerprints = new Map<string, Promise<{ prefixFingerprint?: string; prefixEstimatedTokens?: number }>>();

export async function computePrefixFingerprint(
  config: LlmConfig,
  messages: ChatMessage[],
  options: StreamChatOptions,
): Promise<{ prefixFingerprint?: string; prefixEstimatedTokens?: number }> {
  const prefix = lastMarkedPrefix(messages);
  if (!prefix) return {};
  try {
    const record = {
      provider: config.provider,
      model: config.model,
      apiMode: apiModeOf(config),
      tools: options.tools ?? [],
      toolChoice: options.toolChoice,
      reasoning: effectiveReasoning(config, options),
      messages: prefix.map(canonical),
    };
    const text = JSON.stringify(record);
    const kept = fingerprints.get(text);
    if (kept) return { ...(await kept) };
    const made = sha256Hex(text).then((prefixFingerprint) => ({ prefixFingerprint, prefixEstimatedTokens: messagesTokens(prefix) }));
    fingerprints.set(text, made);
    if (fingerprints.size > FINGERPRINTS_KEPT) fingerprints.delete(fingerprints.keys().next().value!);
    // A hash that failed is not kept.
    made.catch(() => fingerprints.delete(text));
    return { ...(await made) };
  } catch {
    return {};
  }
}

export interface RequestAttempt {
  requestId: string;
  config: LlmConfig;
  startedAt: number;
  finishedAt: number;
  firstResponseAt?: number;
  usage?: LlmUsage;
  status: TraceStatus;
  prefixFingerprint?: string;
  prefixEstimatedTokens?: number;
}

export function buildRequestTrace(a: RequestAttempt): LlmRequestTrace {
  const trace: LlmRequestTrace = {
    requestId: a.requestId,
    provider: a.config.provider,
    model: a.config.model ?? '',
    apiMode: apiModeOf(a.config),
    startedAt: a.startedAt,
    finishedAt: Math.max(a.finishedAt, a.startedAt),
    durationMs: Math.max(0, a.finishedAt - a.startedAt),
    status: a.status,
  };
  if (a.prefixFingerprint !== undefined) trace.prefixFingerprint = a.prefixFingerprint;
  if (a.prefixEstimatedTokens !== undefined) trace.prefixEstimatedTokens = a.prefixEstimatedTokens;
  if (a.firstResponseAt !== undefined) trace.firstResponseMs = Math.max(0, a.firstResponseAt - a.startedAt);
  if (a.usage?.inputTokens !== undefined) trace.inputTokens = a.usage.inputTokens;
  if (a.usage?.outputTokens !== undefined) trace.outputTokens = a.usage.outputTokens;
  if (a.usage?.cachedInputTokens !== undefined) trace.cacheReadTokens = a.usage.cachedInputTokens;
  if (a.usage?.cacheWriteInputTokens !== undefined) trace.cacheWriteTokens = a.usage.cacheWriteInputTokens;
  return normalizeTrace(trace);
}

const TRACE_FIELDS = [
  'surface', 'stage', 'requestId', 'provider', 'model', 'apiMode', 'prefixFingerprint', 'prefixEstimatedTokens',
  'startedAt', 'finishedAt', 'durationMs', 'firstResponseMs', 'startGapMs', 'idleGapMs', 'inputTokens',
  'outputTokens', 'cacheReadTokens', 'cacheWriteTokens', 'status',
] as const;
const OPTIONAL_NUMBERS = [
  'prefixEstimatedTokens', 'firstResponseMs', 'startGapMs', 'idleGapMs', 'inputTokens', 'outputTokens',
  'cacheReadTokens', 'cacheWriteTokens',
] as const;
const STATUSES = ['success', 'error', 'cancelled', 'network_error'];

const finiteNonNeg = (v: unknown) => typeof v === 'number' && Number.isFinite(v) && v >= 0;

export function isValidTrace(value: unknown): value is LlmRequestTrace {
  if (typeof value !== 'object' || value === null) return false;
  const t = value as Record<string, unknown>;
  const label = (v: unknown) => v === undefined || (typeof v === 'string' && v.length >= 1 && v.length <= 80);
  if (!label(t.surface) || !label(t.stage)) return false;
  if (t.requestId !== undefined && !(typeof t.requestId === 'string' && t.requestId !== '')) return false;
  if (!PROVIDER_KINDS.includes(t.provider as never)) return false;
  if (typeof t.model !== 'string') return false;
  if (typeof t.apiMode !== 'string' || t.apiMode === '') return false;
  if (t.prefixFingerprint !== undefined && !(typeof t.prefixFingerprint === 'string' && /^[0-9a-f]{64}$/.test(t.prefixFingerprint))) return false;
  if (!finiteNonNeg(t.startedAt)) return false;
  if (!(typeof t.finishedAt === 'number' && Number.isFinite(t.finishedAt) && t.finishedAt >= (t.startedAt as number))) return false;
  if (!finiteNonNeg(t.durationMs)) return false;
  for (const k of OPTIONAL_NUMBERS) if (t[k] !== undefined && !finiteNonNeg(t[k])) return false;
  return STATUSES.includes(t.status as string);
}

export function normalizeTrace(trace: LlmRequestTrace): LlmRequestTrace {
  const out: Record<string, unknown> = {};
  for (const k of TRACE_FIELDS) if ((trace as unknown as Record<string, unknown>)[k] !== undefined) out[k] = (trace as unknown as Record<string, unknown>)[k];
  return out as unknown as LlmRequestTrace;
}

export interface UsageTotals {
  requestCount: number;
  inputTokens?: number;
  outputTokens?: number;
  cachedInputTokens?: number;
  cacheWriteInputTokens?: number;
}

export interface TraceLogSnapshot {
  requests: LlmRequestTrace[];
  requestIds: string[];
  omittedRequestCount: number;
  usageTotals: UsageTotals;
}

const MAX_TRACES = 32;
const TOTAL_FIELDS = ['inputTokens', 'outputTokens', 'cachedInputTokens', 'cacheWriteInputTokens'] as const;
type TotalField = (typeof TOTAL_FIELDS)[number];
const TRACE_FIELD_OF: Record<TotalField, keyof LlmRequestTrace> = {
  inputTokens: 'inputTokens',
  outputTokens: 'outputTokens',
  cachedInputTokens: 'cacheReadTokens',
  cacheWriteInputTokens: 'cacheWriteTokens',
};

export class RequestTraceLog {
  private traces: LlmRequestTrace[] = [];
  private omitted = 0;
  private ids = new Set<string>();
  private count = 0;
  private totals: Record<TotalField, { sum: number; reported: number }> = {
    inputTokens: { sum: 0, reported: 0 },
    outputTokens: { sum: 0, reported: 0 },
    cachedInputTokens: { sum: 0, reported: 0 },
    cacheWriteInputTokens: { sum: 0, reported: 0 },
  };

  constructor(snapshot?: Partial<TraceLogSnapshot> | null) {
    if (!snapshot || typeof snapshot !== 'object') return;
    const valid = (Array.isArray(snapshot.requests) ? snapshot.requests : []).filter(isValidTrace).map(normalizeTrace);
    this.traces = valid.slice(-MAX_TRACES);
    const stored = snapshot.usageTotals?.requestCount;
    this.count = Math.max(this.traces.length, Number.isSafeInteger(stored) ? (stored as number) : 0);
    this.omitted = this.count - this.traces.length;
    for (const id of Array.isArray(snapshot.requestIds) ? snapshot.requestIds : []) if (typeof id === 'string' && id !== '') this.ids.add(id);
    for (const t of this.traces) if (t.requestId) this.ids.add(t.requestId);
    for (const f of TOTAL_FIELDS) {
      const v = snapshot.usageTotals?.[f];
      if (finiteNonNeg(v)) this.totals[f] = { sum: v as number, reported: this.count };
    }
  }

  record(trace: LlmRequestTrace): void {
    if (trace.requestId) {
      if (this.ids.has(trace.requestId)) return;
      this.ids.add(trace.requestId);
    }
    this.count++;
    for (const f of TOTAL_FIELDS) {
      const v = trace[TRACE_FIELD_OF[f]];
      if (finiteNonNeg(v)) {
        this.totals[f].sum += v as number;
        this.totals[f].reported++;
      }
    }
    this.traces.push(normalizeTrace(trace));
    this.traces.sort((a, b) => a.startedAt - b.startedAt);
    while (this.traces.length > MAX_TRACES) {
      this.traces.shift();
      this.omitted++;
    }
  }

  snapshot(): TraceLogSnapshot {
    const requests = this.traces.map((t) => ({ ...t }));
    const lastOfGroup = new Map<string, LlmRequestTrace>();
    for (const t of requests) {
      if (!t.prefixFingerprint) continue;
      const key = JSON.stringify([t.provider, t.model, t.apiMode, t.prefixFingerprint]);
      const prev = lastOfGroup.get(key);
      if (prev) {
        t.startGapMs = Math.max(0, t.startedAt - prev.startedAt);
        t.idleGapMs = Math.max(0, t.startedAt - prev.finishedAt);
      }
      lastOfGroup.set(key, t);
    }
    const usageTotals: UsageTotals = { requestCount: this.count };
    for (const f of TOTAL_FIELDS) if (this.totals[f].reported === this.count) usageTotals[f] = this.totals[f].sum;
    return { requests: requests.map(normalizeTrace), requestIds: [...this.ids], omittedRequestCount: this.omitted, usageTotals };
  }
}

/** The names the writing features use. */
export const RequestTraceRecorder = RequestTraceLog;
