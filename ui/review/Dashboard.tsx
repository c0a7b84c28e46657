// The project dashboard: every open issue of the last review, the knowledge check and the fact
// check, grouped by severity, with the fact-check and foreshadowing-debt sections.
import { useEffect, useMemo, useState } from 'react';
import { backgroundTask } from '../lib/background-task';
import { useWikiStore } from '../project/wiki-store';
import { loadDashboardExtras, type DashboardExtras } from './dashboard-extras';
import { dashboardIssues, fromFactCheck, fromLintResult, SEVERITY_LABELS, SEVERITY_ORDER, type DashboardIssue, type LintResult } from './dashboard-issues';
import { FACT_TYPE_LABELS, type FactType } from './fact-check';
import { EvidenceButton, IssueActions } from './IssueRow';
import { openIssueTarget, useIssueStore } from './issue-actions';
import type { ReviewRun } from './review-runs';
import { issueTag, runIssues, severityCounts } from './run-issues';

const SOURCE_TAG = { review: '[审稿]', lint: '[检查]', factcheck: '[事实检查]' } as const;

function Row({ issue }: { issue: DashboardIssue }) {
  const detail = issue.source === 'factcheck' ? (FACT_TYPE_LABELS[issue.detail as FactType] ?? issue.detail) : issue.source === 'review' ? issueTag(issue.detail) : issue.detail;
  return (
    <li className="kv-review-issue" onClick={() => void openIssueTarget(issue, false)}>
      <div className="kv-review-issue-head">
        <span className="kv-review-tag">{SOURCE_TAG[issue.source]}</span>
        {detail && <span className="kv-review-detail">{detail}</span>}
        <span className="kv-review-message">{issue.message}</span>
      </div>
      <EvidenceButton issue={issue} text={issue.evidence} />
      {issue.secondaryEvidence && <span className="kv-review-secondary">「{issue.secondaryEvidence}」</span>}
      {issue.suggestion && <p className="kv-review-suggestion">{issue.suggestion}</p>}
      <IssueActions issue={issue} multi={false} />
    </li>
  );
}

export function Dashboard() {
  const project = useWikiStore((s) => s.project);
  const run = useWikiStore((s) => s.reviewRun) as unknown as ReviewRun | null;
  const lintRun = useWikiStore((s) => s.lintRun) as { running?: boolean; results?: LintResult[] } | null;
  const ignored = useIssueStore((s) => s.state.ignored);
  const [extras, setExtras] = useState<DashboardExtras | null>(null);
  const [loading, setLoading] = useState(false);
  const [collapsed, setCollapsed] = useState<Record<string, boolean>>({ low: true });

  useEffect(() => {
    setExtras(null);
    if (!project) return;
    let live = true;
    setLoading(true);
    // The snapshots and the tracker are read after the view is shown: started in the effect, their
    // reads were made in the task of the click that opened the review center, before its paint.
    backgroundTask()
      .then(() => (live ? loadDashboardExtras(project.path) : null))
      .then((x) => live && x && setExtras(x))
      .catch((err) => console.error('[Dashboard] Failed to load extras:', err))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [project]);

  const facts = useMemo(() => (extras?.facts.results ?? []).map(fromFactCheck).filter((i) => !ignored[i.id]), [extras, ignored]);
  const issues = useMemo(
    () =>
      dashboardIssues({
        review: runIssues(run),
        lint: (lintRun?.results ?? []).map(fromLintResult),
        facts,
        ignored,
      }),
    [run, lintRun, facts, ignored],
  );
  const tally = severityCounts(issues);
  const counts = SEVERITY_ORDER.map((s) => [s, tally[s]] as const);
  const debt = extras?.debt;

  return (
    <section className="kv-review-dashboard" aria-label="项目仪表盘">
      <header className="kv-review-panel-head">
        <h2>项目仪表盘</h2>
        {issues.length > 0 && (
          <div className="kv-review-counts">
            {counts.map(([s, n]) => (
              <span key={s} className={`kv-review-count is-${s}`}>{`${n} ${SEVERITY_LABELS[s]}`}</span>
            ))}
          </div>
        )}
      </header>
      {loading && <p className="kv-review-muted">正在加载补充数据...</p>}
      {issues.length === 0 && !run?.running && !lintRun?.running && (
        <div className="kv-review-empty">
          <strong>未发现任何问题</strong>
          <span>项目质量良好，可以放心继续创作</span>
        </div>
      )}
      {SEVERITY_ORDER.map((s) => {
        const group = issues.filter((i) => i.severity === s);
        if (!group.length) return null;
        const closed = !!collapsed[s];
        return (
          <section key={s} className={`kv-review-group is-${s}`}>
            <button type="button" className="kv-review-group-head" aria-expanded={!closed} onClick={() => setCollapsed((c) => ({ ...c, [s]: !closed }))}>
              {SEVERITY_LABELS[s]}（{group.length}）
            </button>
            {!closed && (
              <ul>
                {group.map((i) => (
                  <Row key={i.id} issue={i} />
                ))}
              </ul>
            )}
          </section>
        );
      })}
      {facts.length > 0 && (
        <section className="kv-review-group" aria-label="事实检查">
          <h3>
            事实检查 <span className="kv-review-muted">{extras?.facts.checkedChapterCount} 章</span>
          </h3>
          <ul>
            {facts.map((i) => (
              <Row key={i.id} issue={i} />
            ))}
          </ul>
        </section>
      )}
      {debt && debt.totalUnresolved > 0 && (
        <section className="kv-review-group" aria-label="伏笔债务">
          <h3>伏笔债务</h3>
          <p className="kv-review-counts">
            <span>债务评分: {debt.debtScore}/100</span>
            <span className="kv-review-count is-high">{debt.criticalCount} 严重</span>
            <span className="kv-review-count is-medium">{debt.warningCount} 警告</span>
          </p>
          <ul>
            {debt.entries
              .filter((e) => e.debtLevel !== 'normal')
              .map((e) => (
                <li key={e.id} className="kv-review-issue">
                  <div className="kv-review-issue-head">
                    <span className="kv-review-tag">{e.debtLevel === 'critical' ? '[严重]' : '[警告]'}</span>
                    <span className="kv-review-message">{e.name}</span>
                  </div>
                  <p className="kv-review-suggestion">
                    {e.status === 'planted' ? `埋设于第${e.plantedChapter}章，已过${e.chaptersSincePlanted}章未推进` : `上次推进于第${e.lastAdvancedChapter}章，已过${e.chaptersSinceAdvanced}章未回收`}
                  </p>
                  {e.description && <p className="kv-review-muted">{e.description}</p>}
                </li>
              ))}
          </ul>
        </section>
      )}
    </section>
  );
}
