// The findings of a review run, counted from one list: its AI review issues and the issues of every
// review dimension it holds. The dashboard, the side panel's statistics and the history rows all
// read this list, so no view says "nothing found" while another one lists findings.
import type { ReviewIssue } from './chapter-review';
import { fromDimensionIssue, fromReviewIssue, SEVERITY_ORDER, type DashboardIssue, type DashboardSeverity } from './dashboard-issues';
import { t } from '../lib/i18n';
import { DIMENSION_KEYS, dimensionOf, type DimensionIssue, type DimensionKey, type DimensionStatus } from './six-dimensions';

interface RunLike {
  filePath: string;
  results?: unknown[];
  dimensionResults?: unknown;
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');
const severityOf = (v: unknown): ReviewIssue['severity'] => (v === 'error' || v === 'info' ? v : 'warning');

function records(list: unknown): Array<Record<string, unknown>> {
  return Array.isArray(list) ? list.filter((x): x is Record<string, unknown> => !!x && typeof x === 'object') : [];
}

function reviewIssue(x: Record<string, unknown>): ReviewIssue {
  return {
    severity: severityOf(x.severity),
    type: text(x.type) || 'unknown',
    message: text(x.message),
    evidence: text(x.evidence),
    relatedMemory: text(x.relatedMemory),
    suggestion: text(x.suggestion),
  };
}

/** The dimension issues of a run or of a stored record, in the fixed dimension order. Stored
 * records are read tolerantly: whatever is not a dimension's issue list is passed over. */
export function dimensionIssuesOf(dimensionResults: unknown): DimensionIssue[] {
  if (!dimensionResults || typeof dimensionResults !== 'object') return [];
  const byKey = dimensionResults as Record<string, { issues?: unknown } | undefined>;
  return DIMENSION_KEYS.flatMap((key: DimensionKey) =>
    records(byKey[key]?.issues).map((x) => ({ ...reviewIssue(x), dimensionKey: key, impact: text(x.impact), rewriteTarget: text(x.rewriteTarget) })),
  );
}

/** Every finding of a run as dashboard issues: the AI review's, then the dimensions'. */
export function runIssues(run: RunLike | null | undefined): DashboardIssue[] {
  if (!run) return [];
  const out = [...records(run.results).map(reviewIssue).map((i) => fromReviewIssue(i, run.filePath)), ...dimensionIssuesOf(run.dimensionResults).map((i) => fromDimensionIssue(i, run.filePath))];
  const seen = new Set<string>();
  return out.filter((i) => (seen.has(i.id) ? false : (seen.add(i.id), true)));
}

export function severityCounts(issues: DashboardIssue[]): Record<DashboardSeverity, number> {
  const out = Object.fromEntries(SEVERITY_ORDER.map((s) => [s, 0])) as Record<DashboardSeverity, number>;
  for (const i of issues) out[i.severity] += 1;
  return out;
}

/** The issues a stored review lists when expanded, and the counts of its row. */
export function historyIssues(record: { results: unknown[]; dimensionResults?: unknown }): ReviewIssue[] {
  return [...records(record.results).map(reviewIssue), ...dimensionIssuesOf(record.dimensionResults).map((i) => ({ ...i, type: i.dimensionKey }))];
}

export function historyCounts(record: { results: unknown[]; dimensionResults?: unknown }): { errors: number; warnings: number } {
  const list = historyIssues(record);
  return { errors: list.filter((i) => i.severity === 'error').length, warnings: list.filter((i) => i.severity === 'warning').length };
}

/** The tag of a finding: the string table's label of its type, else the name of its review
 * dimension, else the type as the model wrote it. */
export function issueTag(detail: string): string {
  const key = `review.results.dimension.${detail}`;
  const label = t(key);
  if (label && label !== key) return label;
  return dimensionOf(detail)?.label ?? detail;
}

export const DIMENSION_STATUS_LABELS: Record<DimensionStatus, string> = { error: '严重', high: '高', medium: '中', low: '低', pass: '通过' };
