// What one chat turn cost at the provider: the request diagnostics built from the run's usage and
// its request traces, one more request added as it finishes, and the figures the usage panel shows.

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
