// What keeps the chat's prompts small and shows how full the model's window is: the session
// summary of a conversation with the trimming of history once one exists, and the context-usage
// meter (estimate, rescale to the provider's measured count, live estimate, ring colours).
import { estimateTokens } from '../llm/fit-messages';

export interface SessionSummary {
  text: string;
  dependencyFingerprint?: string;
  updatedAt: number;
}

export const SEGMENT_KEYS = ['softwareRules', 'toolDefinitions', 'stableCore', 'sessionSummary', 'dynamicContext', 'history', 'toolResults', 'currentInput'] as const;
export type SegmentKey = (typeof SEGMENT_KEYS)[number];

export const SEGMENT_COLORS: Record<SegmentKey, string> = {
  softwareRules: '#94a3b8',
  toolDefinitions: '#c4b5fd',
  stableCore: '#4ade80',
  sessionSummary: '#facc15',
  dynamicContext: '#c084fc',
  history: '#60a5fa',
  toolResults: '#2dd4bf',
  currentInput: '#fb923c',
};

export const USAGE_WARNING = 0.75;
export const USAGE_DANGER = 0.9;

export interface ContextSegment {
  key: string;
  tokens: number;
}

export interface ContextUsage {
  windowTokens: number;
  totalTokens: number;
  segments: ContextSegment[];
  measuredAt: number;
  estimated: boolean;
}

// --- session summary ------------------------------------------------------------------------------

interface SummaryMessage {
  role: string;
  content: unknown;
}

export function historyForSummary<M extends SummaryMessage>(messages: M[], summaryText: string | undefined, tokenBudget?: number): M[] {
  if (!summaryText) return messages;
  if (tokenBudget !== undefined && tokenBudget > 0 && messages.every((m) => typeof m.content === 'string')) {
    const total = messages.reduce((sum, m) => sum + estimateTokens(m.content as string) + 4, 0);
    if (total <= tokenBudget) return messages;
  }
  return messages.slice(-2);
}

function sentences(text: string, n: number): string {
  const flat = text.replace(/\s+/g, ' ').trim();
  const parts = flat.match(/[^。！？!?]*[。！？!?]|[^。！？!?]+$/g) ?? [];
  return parts.slice(0, n).join('').trim();
}

function cutMiddle(text: string, max: number): string {
  const chars = Array.from(text);
  if (chars.length <= max) return text;
  if (max <= 1) return chars.slice(0, max).join('');
  const head = Math.ceil(0.65 * (max - 1));
  return chars.slice(0, head).join('') + '…' + chars.slice(chars.length - (max - 1 - head)).join('');
}

export function buildSessionSummary({ messages, dependencyFingerprint, maxChars = 4000 }: { messages: SummaryMessage[]; dependencyFingerprint?: string; maxChars?: number }): SessionSummary {
  const limit = Math.max(0, maxChars);
  const talk = messages.filter((m) => (m.role === 'user' || m.role === 'assistant') && typeof m.content === 'string');
  const firstUser = talk.find((m) => m.role === 'user');
  const head = firstUser ? sentences(firstUser.content as string, 3) : '';
  const rest = talk
    .filter((m) => m !== firstUser)
    .slice(-11)
    .map((m) => {
      const s = sentences(m.content as string, m.role === 'user' ? 3 : 2);
      return s ? `${m.role === 'user' ? '用户：' : '助手：'}${s}` : '';
    })
    .filter(Boolean)
    .join('\n');
  const first = head ? `用户：${head}` : '';
  let text = [first, rest].filter(Boolean).join('\n');
  if (Array.from(text).length > limit) {
    if (first && rest) {
      const h = Math.max(1, Math.floor(0.45 * (limit - 1)));
      const tailChars = Math.max(0, limit - h - 1);
      const restChars = Array.from(rest);
      text = `${cutMiddle(first, h)}\n…${restChars.slice(Math.max(0, restChars.length - tailChars)).join('')}`;
    } else {
      text = cutMiddle(first || rest, limit);
    }
  }
  return { text, dependencyFingerprint, updatedAt: Date.now() };
}

export function isSessionSummaryCurrent(summary: SessionSummary | undefined, fingerprint: string | undefined): boolean {
  return !!summary?.dependencyFingerprint && summary.dependencyFingerprint === fingerprint;
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export function isLegacySessionSummary(stored: unknown): boolean {
  if (typeof stored === 'string') return true;
  return isRecord(stored) && typeof stored.text === 'string' && typeof stored.dependencyFingerprint !== 'string' && 'dependencies' in stored;
}

export function normalizeSessionSummary(stored: unknown): SessionSummary | undefined {
  if (typeof stored === 'string') return { text: stored, updatedAt: 0 };
  if (!isRecord(stored) || typeof stored.text !== 'string') return undefined;
  const out: SessionSummary = { text: stored.text, updatedAt: typeof stored.updatedAt === 'number' && Number.isFinite(stored.updatedAt) ? stored.updatedAt : 0 };
  if (typeof stored.dependencyFingerprint === 'string' && stored.dependencyFingerprint) out.dependencyFingerprint = stored.dependencyFingerprint;
  return out;
}

// --- meter ----------------------------------------------------------------------------------------

const textTokens = (text: string | undefined) => (text && text.trim() ? estimateTokens(text) : 0);
const count = (n: unknown) => (typeof n === 'number' && Number.isFinite(n) && n > 0 ? Math.floor(n) : 0);

/** Segments scaled so they add up to the measured total; the last one takes what rounding left. */
function scaleSegments(segments: ContextSegment[], measured: number): ContextSegment[] {
  const sum = segments.reduce((s, x) => s + x.tokens, 0);
  if (sum <= 0) return SEGMENT_KEYS.map((key) => ({ key, tokens: key === 'history' ? measured : 0 }));
  if (sum === measured) return segments.map((s) => ({ ...s }));
  let used = 0;
  return segments.map((s, i) => {
    if (i === segments.length - 1) return { key: s.key, tokens: Math.max(0, measured - used) };
    const tokens = Math.round((s.tokens * measured) / sum);
    used += tokens;
    return { key: s.key, tokens };
  });
}

export interface UsageInputs {
  windowTokens: number;
  rulesText?: string;
  toolDefinitionsJson?: string;
  stableTokens?: number;
  summaryTokens?: number;
  dynamicTokens?: number;
  historyTexts?: string[];
  currentInput?: string;
  measuredInputTokens?: number;
}

export function measureContextUsage(input: UsageInputs, now = Date.now()): ContextUsage {
  const windowTokens = Math.max(1, Math.floor(input.windowTokens) || 0);
  const est: Record<SegmentKey, number> = {
    softwareRules: textTokens(input.rulesText),
    toolDefinitions: textTokens(input.toolDefinitionsJson),
    stableCore: count(input.stableTokens),
    sessionSummary: count(input.summaryTokens),
    dynamicContext: count(input.dynamicTokens),
    history: (input.historyTexts ?? []).reduce((s, x) => s + textTokens(x), 0),
    toolResults: 0,
    currentInput: textTokens(input.currentInput),
  };
  const segments = SEGMENT_KEYS.map((key) => ({ key, tokens: est[key] }));
  const sum = segments.reduce((s, x) => s + x.tokens, 0);
  const m = count(input.measuredInputTokens);
  if (m > 0) return { windowTokens, totalTokens: m, segments: scaleSegments(segments, m), measuredAt: now, estimated: false };
  return { windowTokens, totalTokens: sum, segments, measuredAt: now, estimated: true };
}

export function rescaleContextUsage(record: ContextUsage, measured: number, now = Date.now()): ContextUsage {
  const m = count(measured);
  if (m <= 0) return { ...record, segments: record.segments.map((s) => ({ ...s })), estimated: true, measuredAt: now };
  if (record.segments.length === 0) return { ...record, totalTokens: m, segments: [{ key: 'history', tokens: m }], measuredAt: now, estimated: false };
  return { ...record, totalTokens: m, segments: scaleSegments(record.segments, m), measuredAt: now, estimated: false };
}

export interface LiveInputs {
  windowTokens?: number;
  rulesText?: string;
  toolDefinitionsJson?: string;
  historyTexts?: string[];
  summaryText?: string;
  currentInput?: string;
  toolResultTexts?: string[];
}

export function liveContextUsage(previous: ContextUsage | undefined, live: LiveInputs): ContextUsage | undefined {
  const windowTokens = live.windowTokens ?? previous?.windowTokens;
  if (!windowTokens) return undefined;
  const seg = (key: string) => previous?.segments.find((s) => s.key === key)?.tokens ?? 0;
  const input = textTokens(live.currentInput);
  const toolResults = (live.toolResultTexts ?? []).reduce((s, x) => s + textTokens(x), 0);
  const measured = !!previous && !previous.estimated;
  const values: Record<string, number> = {};
  for (const key of SEGMENT_KEYS) values[key] = seg(key);
  values.currentInput = input;
  values.toolResults = toolResults;
  let total: number;
  if (measured) {
    total = Math.max(0, previous!.totalTokens + (input - seg('currentInput')) + toolResults);
  } else {
    values.softwareRules = textTokens(live.rulesText);
    values.toolDefinitions = textTokens(live.toolDefinitionsJson);
    values.history = (live.historyTexts ?? []).reduce((s, x) => s + textTokens(x), 0);
    values.sessionSummary = textTokens(live.summaryText);
    total = SEGMENT_KEYS.reduce((s, k) => s + values[k], 0);
  }
  if (!previous && total === 0) return undefined;
  const unchanged = measured && toolResults === 0 && input === seg('currentInput');
  return {
    windowTokens: Math.max(1, Math.floor(windowTokens)),
    totalTokens: total,
    segments: SEGMENT_KEYS.map((key) => ({ key, tokens: values[key] })),
    measuredAt: previous?.measuredAt ?? Date.now(),
    estimated: !unchanged,
  };
}

export function contextUsageFraction(usage: Pick<ContextUsage, 'totalTokens' | 'windowTokens'>): number {
  if (!usage.windowTokens) return 0;
  return Math.min(1, usage.totalTokens / usage.windowTokens);
}

export function formatTokenCount(n: number): string {
  if (n < 1000) return String(Math.round(n));
  if (n < 100_000) {
    const k = Math.round(n / 100) / 10;
    return Number.isInteger(k) ? `${k}K` : `${k.toFixed(1)}K`;
  }
  return `${Math.round(n / 1000)}K`;
}

/** A stored usage record is kept only when it is whole; numbers are cleaned to whole counts. */
export function normalizeContextUsage(stored: unknown): ContextUsage | undefined {
  if (!isRecord(stored)) return undefined;
  const { windowTokens, totalTokens, measuredAt, estimated, segments } = stored;
  const num = (v: unknown) => typeof v === 'number' && Number.isFinite(v);
  if (!num(windowTokens) || !num(totalTokens) || !num(measuredAt) || typeof estimated !== 'boolean' || !Array.isArray(segments)) return undefined;
  if (!segments.every((s) => isRecord(s) && typeof s.key === 'string' && num(s.tokens))) return undefined;
  return {
    windowTokens: Math.max(1, Math.floor(windowTokens as number)),
    totalTokens: Math.max(0, Math.floor(totalTokens as number)),
    measuredAt: Math.floor(measuredAt as number),
    estimated,
    segments: (segments as ContextSegment[]).map((s) => ({ key: s.key, tokens: Math.max(0, Math.floor(s.tokens)) })),
  };
}

export function usageLevel(fraction: number): 'ok' | 'warning' | 'danger' {
  return fraction >= USAGE_DANGER ? 'danger' : fraction >= USAGE_WARNING ? 'warning' : 'ok';
}
