// What one chat turn cost at the provider: the request diagnostics built from the run's usage and
// its request traces, one more request added as it finishes, the usage kept in the turn's context
// snapshot, and the figures the usage panel shows.
import type { LlmUsage, UserMemoryDecision } from '../llm';

export interface UsageFigures {
  inputTokens?: number;
  outputTokens?: number;
  cacheReadTokens?: number;
  cacheWriteTokens?: number;
}

export interface UsageTotals {
  requestCount?: number;
  inputTokens?: number;
  outputTokens?: number;
  cachedInputTokens?: number;
  cacheWriteInputTokens?: number;
}

export type UsageScope = 'workflow' | 'provider_thread';

export interface RequestDiagnostics extends UsageFigures {
  requestCount: number;
  requestCountAvailable?: boolean;
  usageScope?: UsageScope;
  providerUsageAvailable: boolean;
  requests?: unknown[];
  usageTotals?: UsageTotals;
  omittedRequestCount?: number;
}

export interface DiagnosticsSources {
  usageTotals?: UsageTotals;
  requests?: unknown[];
  omittedRequestCount?: number;
  usageScope?: UsageScope;
  requestCountAvailable?: boolean;
}

const FIELDS = ['inputTokens', 'outputTokens', 'cacheReadTokens', 'cacheWriteTokens'] as const;

const known = (n: unknown): n is number => typeof n === 'number' && Number.isFinite(n);

function hasFigure(u: UsageFigures | null | undefined): boolean {
  return !!u && FIELDS.some((f) => known(u[f]));
}

export function buildRequestDiagnostics(usage: UsageFigures | null | undefined, fallbackRequestCount = 1, sources: DiagnosticsSources = {}): RequestDiagnostics {
  const { usageTotals, requests, omittedRequestCount, usageScope, requestCountAvailable } = sources;
  const count = known(usageTotals?.requestCount)
    ? usageTotals!.requestCount!
    : requests || omittedRequestCount !== undefined
      ? (requests?.length ?? 0) + (omittedRequestCount ?? 0)
      : undefined;
  // Totals summed over the workflow's requests stand for the turn; a provider thread's totals
  // cover the whole thread and would overstate it.
  const figures: UsageFigures | null | undefined =
    usageTotals && usageScope !== 'provider_thread'
      ? { inputTokens: usageTotals.inputTokens, outputTokens: usageTotals.outputTokens, cacheReadTokens: usageTotals.cachedInputTokens, cacheWriteTokens: usageTotals.cacheWriteInputTokens }
      : usage;
  const extra: Partial<RequestDiagnostics> = {};
  if (requestCountAvailable !== undefined) extra.requestCountAvailable = requestCountAvailable;
  if (usageScope !== undefined) extra.usageScope = usageScope;
  if (!hasFigure(figures)) {
    return {
      requestCount: requestCountAvailable === false ? 0 : (count ?? fallbackRequestCount),
      providerUsageAvailable: false,
      requests,
      omittedRequestCount,
      ...extra,
    };
  }
  const out: RequestDiagnostics = {
    requestCount: Math.max(1, count ?? fallbackRequestCount),
    providerUsageAvailable: true,
    requests,
    omittedRequestCount,
    usageTotals,
    ...extra,
  };
  for (const f of FIELDS) if (known(figures![f])) out[f] = figures![f];
  return out;
}

/** One more finished request: counted (when counts are kept) and its tokens added. */
export function addRequestUsage(diagnostics: RequestDiagnostics, usage: UsageFigures | null | undefined): RequestDiagnostics {
  const first = diagnostics.requestCount === 0 && !diagnostics.providerUsageAvailable;
  const next: RequestDiagnostics = {
    ...diagnostics,
    requestCount: diagnostics.requestCountAvailable === false ? diagnostics.requestCount : diagnostics.requestCount + 1,
    providerUsageAvailable: diagnostics.providerUsageAvailable || hasFigure(usage),
  };
  for (const f of FIELDS) {
    const before = diagnostics[f];
    const added = usage?.[f];
    if (first) {
      if (known(added)) next[f] = added;
    } else if (known(before)) {
      // A provider that leaves a figure out of one answer reports none of it for that request.
      next[f] = before + (known(added) ? added : 0);
    }
    // unknown after the earlier requests: stays unknown
  }
  return next;
}

/** "<n> tokens", "<n.n>K tokens", "<n.n>M tokens", or 未提供. */
export function formatUsageTotal(n: number | undefined): string {
  if (!known(n)) return '未提供';
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M tokens`;
  if (n >= 1_000) return `${(n / 1_000).toFixed(1)}K tokens`;
  return `${n} tokens`;
}

const tokens = (n: number | undefined) => (known(n) ? `${n} tokens` : '未提供');

export interface TurnUsageView {
  total: string;
  cacheHit: string;
  uncachedInput: string;
  cacheRead: string;
  output: string;
  duration: string;
  finishedAt: string;
}

export interface CacheableSections {
  cacheableLoaded?: number;
  cacheableHits?: number;
}

/** The usage panel's lines for a turn's diagnostics, its context sections and its timing. */
export function turnUsageView(d: RequestDiagnostics, sections: CacheableSections = {}, timing: { startedAt?: number; finishedAt?: number } = {}): TurnUsageView {
  const usage = d.providerUsageAvailable && hasFigure(d);
  const total = usage ? (d.inputTokens ?? 0) + (d.cacheReadTokens ?? 0) + (d.outputTokens ?? 0) : undefined;
  let cacheHit = '未提供';
  if (known(d.inputTokens) && d.inputTokens > 0 && known(d.cacheReadTokens)) cacheHit = `${((d.cacheReadTokens / d.inputTokens) * 100).toFixed(1)}%`;
  else if (known(sections.cacheableLoaded) && sections.cacheableLoaded > 0 && known(sections.cacheableHits))
    cacheHit = `${((sections.cacheableHits / sections.cacheableLoaded) * 100).toFixed(1)}%`;
  const uncached = known(d.inputTokens) ? Math.max(0, d.inputTokens - (d.cacheReadTokens ?? 0)) : undefined;
  let duration = '—';
  if (known(timing.startedAt) && known(timing.finishedAt) && timing.finishedAt >= timing.startedAt) {
    const seconds = Math.round((timing.finishedAt - timing.startedAt) / 1000);
    duration = `用时 ${Math.floor(seconds / 60)}分${seconds % 60}秒`;
  }
  let finishedAt = '—';
  if (known(timing.finishedAt) && timing.finishedAt > 0) {
    const t = new Date(timing.finishedAt);
    finishedAt = `${String(t.getHours()).padStart(2, '0')}:${String(t.getMinutes()).padStart(2, '0')}`;
  }
  return { total: formatUsageTotal(total), cacheHit, uncachedInput: tokens(uncached), cacheRead: tokens(d.cacheReadTokens), output: tokens(d.outputTokens), duration, finishedAt };
}

/** A model call's usage in the diagnostics' terms; null when it reports no figure. */
export function usageFigures(usage: LlmUsage | null | undefined): UsageFigures | null {
  if (!usage) return null;
  const out: UsageFigures = {};
  if (known(usage.inputTokens)) out.inputTokens = usage.inputTokens;
  if (known(usage.outputTokens)) out.outputTokens = usage.outputTokens;
  if (known(usage.cachedInputTokens)) out.cacheReadTokens = usage.cachedInputTokens;
  if (known(usage.cacheWriteInputTokens)) out.cacheWriteTokens = usage.cacheWriteInputTokens;
  return hasFigure(out) ? out : null;
}

/** What an agent run reports about its model requests. */
export interface RunUsage {
  roundsUsed: number;
  usage?: LlmUsage;
  requestTraces?: unknown[];
  requestUsageTotals?: UsageTotals;
  omittedRequestTraceCount?: number;
  usageAggregationScope?: UsageScope;
  providerRequestCountAvailable?: boolean;
}

/** The diagnostics of a whole run: a run without request records counts one request per round. */
export function runRequestDiagnostics(run: RunUsage): RequestDiagnostics {
  return buildRequestDiagnostics(usageFigures(run.usage), Math.max(1, run.roundsUsed || 0), {
    usageTotals: run.requestUsageTotals,
    requests: run.requestTraces,
    omittedRequestCount: run.omittedRequestTraceCount,
    usageScope: run.usageAggregationScope,
    requestCountAvailable: run.providerRequestCountAvailable,
  });
}

/**
 * Stores the provider's figures, the request diagnostics and the user-memory decision into the
 * turn's context snapshot and saves it; resolves to the saved snapshot reference, or null when
 * there was nothing to record.
 */
export async function recordTurnUsage(
  saveSnapshot: (stats: Record<string, unknown>) => Promise<unknown>,
  usage: LlmUsage | null | undefined,
  extra: { requestDiagnostics?: RequestDiagnostics | null; memoryDecision?: UserMemoryDecision | null },
): Promise<unknown> {
  const figures = usageFigures(usage);
  const diagnostics = extra.requestDiagnostics ?? null;
  if (!figures && !diagnostics) return null;
  const stats: Record<string, unknown> = {
    providerUsageReported: !!figures,
    providerInputTokens: figures?.inputTokens,
    providerCachedTokens: figures?.cacheReadTokens,
    providerCacheWriteTokens: figures?.cacheWriteTokens,
  };
  if (diagnostics) stats.requestDiagnostics = diagnostics;
  const memory = extra.memoryDecision;
  if (memory) {
    stats.memoryCandidateCount = memory.candidateCount;
    stats.memorySelectedCount = memory.selectedRuleIds.length;
    stats.memoryFilteredCount = memory.filtered.length;
    stats.memoryInjectedChars = memory.injectedChars;
    stats.memoryEstimatedTokens = memory.estimatedTokens;
  }
  return saveSnapshot(stats);
}
