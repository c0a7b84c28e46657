// A turn can make several agent calls (a reasoning-off retry, a planner, sub-agents or character
// writers, a merge); the provider usage kept with its context snapshot is what all of them cost,
// not only what the last one did.
import type { AgentRunRecord } from '../../agent/run-state';
import { mergeUsageSum } from '../../llm/call-helpers';

type Totals = NonNullable<AgentRunRecord['requestUsageTotals']>;

function sumTotals(runs: readonly AgentRunRecord[]): Totals | undefined {
  // Totals stand for a call's requests only when every call reported them; a partial sum would
  // understate the turn, so the usage figures are read instead.
  if (!runs.every((r) => r.requestUsageTotals)) return undefined;
  const out: Totals = {};
  for (const r of runs)
    for (const [k, v] of Object.entries(r.requestUsageTotals!)) if (typeof v === 'number') out[k] = (out[k] ?? 0) + v;
  return out;
}

/** The turn's calls as one run record: usage, rounds, traces and counts added up, the last call's
 * text, last request and memory decision kept. Null when there was no call. */
export function turnRunRecord(runs: readonly AgentRunRecord[]): AgentRunRecord | null {
  if (runs.length === 0) return null;
  if (runs.length === 1) return runs[0];
  const last = runs[runs.length - 1];
  const traces = runs.flatMap((r) => r.requestTraces ?? []);
  const omitted = runs.reduce((n, r) => n + (r.omittedRequestTraceCount ?? 0), 0);
  // Traces likewise only when every call kept them; otherwise the rounds count the requests.
  const traced = runs.every((r) => r.requestTraces !== undefined || r.omittedRequestTraceCount !== undefined);
  return {
    toolCalls: runs.flatMap((r) => r.toolCalls),
    roundsUsed: runs.reduce((n, r) => n + (r.roundsUsed || 0), 0),
    finalText: last.finalText,
    usage: runs.reduce<AgentRunRecord['usage']>((u, r) => mergeUsageSum(u, r.usage), undefined),
    lastRequestUsage: [...runs].reverse().find((r) => r.lastRequestUsage)?.lastRequestUsage,
    ...(traced ? { requestTraces: traces, omittedRequestTraceCount: omitted } : {}),
    requestUsageTotals: sumTotals(runs),
    userMemoryDecision: [...runs].reverse().find((r) => r.userMemoryDecision)?.userMemoryDecision ?? null,
    ...(runs.some((r) => r.usageAggregationScope === 'provider_thread') ? { usageAggregationScope: 'provider_thread' as const } : {}),
    providerRequestCountAvailable: runs.every((r) => r.providerRequestCountAvailable === true) || undefined,
  };
}
