// The review center's side panel: which chapter is reviewed, the AI review entries, the six
// dimensions with their issue counts and running marker, and the statistics of the current results.
import { useEffect, useMemo, useState } from 'react';
import { normalizePath } from '../lib/path-utils';
import { useCatalogue } from '../project/catalogue';
import { useWikiStore } from '../project/wiki-store';
import { chapterOptionsFrom, type ChapterOption } from './chapter-options';
import { ChapterSelect } from './ChapterSelect';
import { useIssueStore } from './issue-actions';
import type { ReviewRun } from './review-runs';
import { runIssues, severityCounts } from './run-issues';
import { DIMENSIONS } from './six-dimensions';
import './review.css';

/** The side panel's totals: the same findings the dashboard lists, ignored ones left out. */
export function dimensionStats(run: ReviewRun | null, ignored: Record<string, true> = {}): { blocking: number; high: number; medium: number; low: number } {
  return severityCounts(runIssues(run).filter((i) => !ignored[i.id]));
}

export function ReviewSidebar() {
  const project = useWikiStore((s) => s.project);
  const selectedFile = useWikiStore((s) => s.selectedFile);
  const stored = useWikiStore((s) => s.selectedReviewFilePath);
  const entry = useWikiStore((s) => s.selectedReviewDimension);
  const run = useWikiStore((s) => s.reviewRun) as unknown as ReviewRun | null;
  const catalogue = useCatalogue(project?.path);
  const options = useMemo<ChapterOption[] | null>(() => (catalogue ? chapterOptionsFrom(catalogue) : null), [catalogue]);

  const paths = options?.map((o) => o.path) ?? [];
  // The open chapter is only the default: a chapter the writer picks here holds until another
  // chapter is opened in the editor, or 开始审稿 would always review the open one.
  const [picked, setPicked] = useState<{ path: string; openFile: string | null } | null>(null);
  const pickedHolds = !!picked && picked.openFile === selectedFile && paths.includes(picked.path);
  const selected = pickedHolds
    ? picked!.path
    : selectedFile && paths.includes(normalizePath(selectedFile))
      ? normalizePath(selectedFile)
      : stored && paths.includes(stored)
        ? stored
        : (paths[0] ?? '');
  useEffect(() => {
    // The writer's own choice may land between this render and its effect; the render that follows
    // it decides again, so a default worked out from the older choice is not written over it.
    const s = useWikiStore.getState();
    if (options && selected !== stored && s.selectedReviewFilePath === stored) s.setSelectedReviewFilePath(selected);
  }, [options, selected, stored]);

  const running = !!run?.running;
  const choose = (id: string | null) => useWikiStore.getState().setSelectedReviewDimension(id);
  const ignored = useIssueStore((s) => s.state.ignored);
  const stats = dimensionStats(run, ignored);
  const item = (id: string, label: string, extra?: React.ReactNode) => (
    <li key={id}>
      <button type="button" className={entry === id ? 'kv-review-side-entry is-active' : 'kv-review-side-entry'} aria-current={entry === id ? 'true' : undefined} onClick={() => choose(id)}>
        <span>{label}</span>
        {extra}
      </button>
    </li>
  );

  return (
    <aside className="kv-sidebar-panel kv-review-side" aria-label="审查中心">
      <header className="kv-review-side-head">
        <h2>
          <button type="button" className="kv-review-side-title" onClick={() => choose(null)} title="回到项目仪表盘">
            审查中心
          </button>
        </h2>
        <a className="kv-review-side-help" href="#review-help" title="审查中心会用审稿模型检查所选章节，并把所有问题汇总到项目仪表盘。" onClick={(e) => e.preventDefault()}>
          ?
        </a>
      </header>
      <label className="kv-review-side-field">
        <span>审查章节</span>
        {options && options.length === 0 ? (
          <span className="kv-review-side-empty">暂无可审查章节</span>
        ) : (
          <ChapterSelect
            options={options}
            value={selected}
            disabled={running || !options}
            onChange={(path) => {
              setPicked({ path, openFile: selectedFile });
              useWikiStore.getState().setSelectedReviewFilePath(path);
            }}
          />
        )}
      </label>
      <nav aria-label="审查项目">
        <h3>AI审稿</h3>
        <ul>
          {item('ai-review', 'AI审稿')}
          {item('character-report', '角色命中报告')}
        </ul>
        <h3>六维审查</h3>
        <ul>
          {DIMENSIONS.map((d) => {
            const count = run?.dimensionResults?.[d.key]?.issues.length ?? 0;
            const busy = running && run?.activeDimension === d.key;
            return item(
              d.key,
              d.label,
              <>
                {count > 0 && <span className="kv-review-side-count">{count}</span>}
                {busy && <span className="kv-review-side-running" role="status" aria-label="审查中" />}
              </>,
            );
          })}
        </ul>
      </nav>
      <p className="kv-review-side-stats">{`阻塞:${stats.blocking} 高:${stats.high} 中:${stats.medium} 低:${stats.low}`}</p>
    </aside>
  );
}
