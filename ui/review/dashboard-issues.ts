// The dashboard's issue records: review, lint and fact-check results in one shape, each with an id
// made of its content so that an ignored issue stays ignored when the same finding comes back.
import type { ReviewIssue } from './chapter-review';
import type { FactCheckResult, FactSeverity } from './fact-check';
import type { DimensionIssue } from './six-dimensions';

export type DashboardSeverity = FactSeverity;
export type IssueSource = 'review' | 'lint' | 'factcheck';

export interface DashboardIssue {
  id: string;
  severity: DashboardSeverity;
  reviewSeverity?: string;
  source: IssueSource;
  message: string;
  detail: string;
  evidence: string;
  secondaryEvidence: string;
  suggestion: string;
  targetPath?: string;
  targetChapterNumber?: number;
}

export interface LintResult {
  page: string;
  type: string;
  detail: string;
  severity: string;
  affectedPages?: string[];
}

export const SEVERITY_ORDER: readonly DashboardSeverity[] = ['blocking', 'high', 'medium', 'low'];
export const SEVERITY_LABELS: Record<DashboardSeverity, string> = { blocking: '阻塞', high: '高', medium: '中', low: '低' };

export function issueId(parts: unknown[]): string {
  return parts.map((p) => String(p ?? '').trim().replace(/\s+/g, ' ')).join('|');
}

const REVIEW_LEVEL: Record<string, DashboardSeverity> = { error: 'high', warning: 'medium', info: 'low' };

export function fromReviewIssue(issue: ReviewIssue, filePath: string): DashboardIssue {
  return {
    id: issueId(['review', filePath, issue.type, issue.message, issue.evidence]),
    severity: REVIEW_LEVEL[issue.severity] ?? 'medium',
    reviewSeverity: issue.severity,
    source: 'review',
    message: issue.message,
    detail: issue.type,
    evidence: issue.evidence,
    secondaryEvidence: '',
    suggestion: issue.suggestion,
    targetPath: filePath,
  };
}

export function fromDimensionIssue(issue: DimensionIssue, filePath: string): DashboardIssue {
  return {
    ...fromReviewIssue(issue, filePath),
    detail: issue.dimensionKey,
    secondaryEvidence: issue.rewriteTarget || issue.evidence,
  };
}

export function fromLintResult(r: LintResult): DashboardIssue {
  return {
    id: issueId(['lint', r.page, r.type, r.detail]),
    severity: r.severity === 'warning' ? 'medium' : r.severity === 'info' ? 'low' : 'medium',
    source: 'lint',
    message: r.detail,
    detail: r.page,
    evidence: '',
    secondaryEvidence: '',
    suggestion: r.detail,
    targetPath: r.page,
  };
}

export function fromFactCheck(r: FactCheckResult): DashboardIssue {
  return {
    id: issueId(['factcheck', r.type, r.chapters[0], r.chapters[1], r.evidenceA, r.evidenceB]),
    severity: SEVERITY_ORDER.includes(r.severity) ? r.severity : 'medium',
    source: 'factcheck',
    message: r.message,
    detail: r.type,
    evidence: r.evidenceB,
    secondaryEvidence: r.evidenceA,
    suggestion: r.suggestion,
    targetChapterNumber: r.chapters[1],
  };
}

export function sortBySeverity(issues: DashboardIssue[]): DashboardIssue[] {
  return [...issues].sort((a, b) => SEVERITY_ORDER.indexOf(a.severity) - SEVERITY_ORDER.indexOf(b.severity));
}

export function dashboardIssues(input: { review: DashboardIssue[]; lint: DashboardIssue[]; facts: DashboardIssue[]; ignored: Record<string, true> }): DashboardIssue[] {
  return sortBySeverity([...input.review, ...input.lint, ...input.facts].filter((i) => !input.ignored[i.id]));
}
