// The plot self-check of the latest chapter reply in the review tab: the seven dimensions with
// their verdicts, and whether the review model judged them or the rule check stood in, and why.
import type { PlotCheckItem, PlotSelfCheckOutcome } from './draft-checks';

const SEVERITY: Record<NonNullable<PlotCheckItem['severity']>, string> = { info: '提示', warning: '轻微问题', error: '严重问题' };

export function plotCheckSource(outcome: PlotSelfCheckOutcome): string {
  if (outcome.source === 'ai') return '由审稿模型评估';
  return outcome.fallbackReason ? `规则检查（${outcome.fallbackReason}）` : '规则检查';
}

export function PlotCheckSection({ outcome, pending }: { outcome: PlotSelfCheckOutcome | null; pending: boolean }) {
  if (!outcome) return pending ? <p className="kv-draft-review-muted">剧情自检进行中…</p> : null;
  const { check } = outcome;
  return (
    <section className="kv-draft-review-section kv-plot-check" aria-label="剧情自检">
      <h4>{`剧情自检（${check.passedCount}/${check.totalCount} 项通过）`}</h4>
      <p className="kv-draft-review-muted">{plotCheckSource(outcome)}</p>
      <ul>
        {check.items.map((item) => (
          <li key={item.name} data-passed={item.passed || undefined}>
            <div className="kv-plot-check-head">
              <span className="kv-plot-check-mark" aria-hidden="true">
                {item.passed ? '✓' : '!'}
              </span>
              <strong>{item.name}</strong>
              <span className="kv-plot-check-verdict">{item.passed ? '通过' : '未通过'}</span>
              {item.severity && item.severity !== 'info' && <span className="kv-plot-check-severity">{SEVERITY[item.severity]}</span>}
            </div>
            {item.detail && <p>{item.detail}</p>}
            {item.evidence && <p className="kv-draft-review-muted">证据：{item.evidence}</p>}
            {item.suggestion && <p className="kv-draft-review-muted">建议：{item.suggestion}</p>}
          </li>
        ))}
      </ul>
    </section>
  );
}
