// The review center: the project dashboard, or the AI review, character report or one of the six
// dimensions of the chapter chosen in its side panel.
import { useEffect } from 'react';
import { backgroundTask } from '../lib/background-task';
import { buttonClassName } from '../lib/ui/button';
import { useWikiStore } from '../project/wiki-store';
import { readFile } from '../project/fs';
import { Dashboard } from './Dashboard';
import { FixDialog, MultiEditDialog } from './FixDialogs';
import { loadIssueState, useIssueStore } from './issue-actions';
import { ResultsPanel } from './ResultsPanel';
import { runDimensionReview, type ReviewRun } from './review-runs';
import { dimensionOf } from './six-dimensions';
import './review.css';

export function ReviewCenterView() {
  const project = useWikiStore((s) => s.project);
  const novel = useWikiStore((s) => s.novelMode);
  const entry = useWikiStore((s) => s.selectedReviewDimension);
  const reviewFile = useWikiStore((s) => s.selectedReviewFilePath);
  const running = !!(useWikiStore((s) => s.reviewRun) as unknown as ReviewRun | null)?.running;

  useEffect(() => {
    const path = project?.path ?? null;
    // The ignored and fixed marks of a novel already loaded are only brought up to date, after the
    // view is shown; a novel's first open loads them at once, or its ignored findings would show.
    if (path && useIssueStore.getState().projectPath === path) {
      let live = true;
      void backgroundTask().then(() => (live ? loadIssueState(path) : undefined));
      return () => {
        live = false;
      };
    }
    void loadIssueState(path);
  }, [project?.path]);

  const dim = entry ? dimensionOf(entry) : undefined;
  const startAll = async () => {
    if (!project || !reviewFile) return;
    try {
      await runDimensionReview(project.path, reviewFile, await readFile(reviewFile), undefined);
    } catch (err) {
      console.error('[ReviewCenterView] 读取审查章节失败:', err);
    }
  };

  let body;
  if (entry === 'ai-review') body = <ResultsPanel />;
  else if (entry === 'character-report') body = <ResultsPanel title="角色命中报告" characterOnly emptyMessage="暂无角色命中报告，请先运行AI审稿。" />;
  else if (dim && novel) body = <ResultsPanel key={dim.key} title={dim.label} dimension={dim.key} emptyMessage="暂无该维度审查结果" />;
  else body = <Dashboard />;
  const onDashboard = !(entry === 'ai-review' || entry === 'character-report' || (dim && novel));

  return (
    <div className="kv-review-center">
      <header className="kv-review-center-head">
        <nav className="kv-review-crumbs" aria-label="位置">
          <span>{project?.name ?? '未选择项目'}</span>
          <span>/</span>
          <span>审稿</span>
          {reviewFile && (
            <>
              <span>/</span>
              <span>{reviewFile.split('/').pop()}</span>
            </>
          )}
        </nav>
        <div className="kv-review-center-title">
          <h1>把故事，再打磨一次。</h1>
          {onDashboard && (
            <button type="button" className={buttonClassName('default', 'sm')} disabled={!project || !reviewFile || running} title={!project || !reviewFile ? '请先在左侧选择审查章节' : undefined} onClick={() => void startAll()}>
              {running ? '审查中...' : '开始审稿'}
            </button>
          )}
        </div>
      </header>
      <div className="kv-review-center-body">{body}</div>
      <FixDialog />
      <MultiEditDialog />
    </div>
  );
}
