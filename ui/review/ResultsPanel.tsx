// The review results of one chapter: the run button, the live thinking, the review items, the
// issues with their fixes, the history of past reviews and the characters' cognition.
import { useCallback, useEffect, useRef, useState } from 'react';
import { confirm, message } from '../platform/dialog';
import { buttonClassName } from '../lib/ui/button';
import { loadCognitionState, type CognitionState } from '../memory/derived';
import { useReviewStore, type ReviewItem } from '../project/review-store';
import { useWikiStore } from '../project/wiki-store';
import type { ReviewIssue } from './chapter-review';
import { fromDimensionIssue, fromReviewIssue, type DashboardIssue } from './dashboard-issues';
import { deleteGenerationHistory, listGenerationHistory, onGenerationHistoryChange, type GenerationHistoryRecord } from './generation-history';
import { EvidenceButton, IssueActions } from './IssueRow';
import { openIssueTarget, useIssueStore } from './issue-actions';
import { reviewItemLabels, runItemAction } from './item-actions';
import { reviewFileContent, runAiReview, runDimensionReview, type ReviewRun } from './review-runs';
import { DIMENSION_STATUS_LABELS, historyCounts, historyIssues, issueTag } from './run-issues';
import { dimensionOf, type DimensionKey } from './six-dimensions';

const SEVERITY = { error: '严重', warning: '警告', info: '提示' } as Record<string, string>;

const tagOf = issueTag;

export interface ResultsPanelProps {
  title?: string;
  emptyMessage?: string;
  characterOnly?: boolean;
  dimension?: DimensionKey;
}

function ItemRow({ item, projectPath }: { item: ReviewItem; projectPath: string | null }) {
  const store = useReviewStore.getState();
  const labels = reviewItemLabels(item.type, useWikiStore((s) => s.novelMode));
  return (
    <li className="kv-review-item">
      <div className="kv-review-issue-head">
        <span className="kv-review-tag">{labels.kind}</span>
        <span className="kv-review-message">{item.title}</span>
        <button type="button" className={buttonClassName('ghost', 'icon-xs')} aria-label="移除" onClick={() => store.dismissItem(item.id)}>
          ×
        </button>
      </div>
      {item.description && <p className="kv-review-suggestion">{item.description}</p>}
      {item.affectedPages?.length ? <p className="kv-review-muted">{labels.pages}: {item.affectedPages.join('、')}</p> : null}
      {item.resolved ? (
        <p className="kv-review-muted">{item.resolvedAction}</p>
      ) : (
        <div className="kv-review-actions">
          {(item.options ?? []).map((o) => (
            <button
              key={o.action}
              type="button"
              className={buttonClassName('outline', 'xs')}
              onClick={() =>
                void runItemAction(item, o.action, projectPath).then((label) => {
                  if (label) useReviewStore.getState().resolveItem(item.id, label);
                })
              }
            >
              {o.label}
            </button>
          ))}
        </div>
      )}
    </li>
  );
}

export function ResultsPanel({ title, emptyMessage, characterOnly, dimension }: ResultsPanelProps) {
  const project = useWikiStore((s) => s.project);
  const novel = useWikiStore((s) => s.novelMode);
  const run = useWikiStore((s) => s.reviewRun) as unknown as ReviewRun | null;
  const reviewFile = useWikiStore((s) => s.selectedReviewFilePath);
  const selectedFile = useWikiStore((s) => s.selectedFile);
  const items = useReviewStore((s) => s.items);
  const ignored = useIssueStore((s) => s.state.ignored);
  const [history, setHistory] = useState<GenerationHistoryRecord[]>([]);
  const [cognition, setCognition] = useState<CognitionState | null>(null);
  const itemMode = !dimension;
  const projectPath = project?.path ?? null;

  // Listings can finish out of order (the first one on opening may still be reading when a run
  // stores its entry): only the latest request's answer is shown.
  const historyRequest = useRef(0);
  const reloadHistory = useCallback(() => {
    const request = ++historyRequest.current;
    if (!projectPath) return setHistory([]);
    void listGenerationHistory(projectPath, 'review').then((list) => {
      if (request === historyRequest.current) setHistory(list);
    });
  }, [projectPath]);
  useEffect(() => onGenerationHistoryChange((kind) => kind === 'review' && reloadHistory()), [reloadHistory]);
  useEffect(() => {
    reloadHistory();
    if (projectPath) void loadCognitionState(projectPath).then(setCognition).catch(() => setCognition(null));
  }, [projectPath, reloadHistory]);

  const chapter = reviewFile || selectedFile || '';
  const running = !!run?.running;
  const dim = dimension ? dimensionOf(dimension) : undefined;
  const result = dimension ? run?.dimensionResults?.[dimension] : undefined;
  const start = async () => {
    if (!projectPath || !chapter) return;
    const content = await reviewFileContent(chapter).catch(() => '');
    if (dimension) await runDimensionReview(projectPath, chapter, content, [dimension], { onHistorySaved: reloadHistory });
    else await runAiReview(projectPath, chapter, content, { onHistorySaved: reloadHistory });
  };

  const issues: DashboardIssue[] = (
    dimension
      ? (result?.issues ?? []).map((i) => fromDimensionIssue(i, run!.filePath))
      : (run?.results ?? []).filter((i: ReviewIssue) => !characterOnly || i.type === 'character_consistency').map((i) => fromReviewIssue(i, run!.filePath))
  ).filter((i) => !ignored[i.id]);
  const unresolved = items.filter((i) => !i.resolved);
  const resolved = items.filter((i) => i.resolved);
  const thinking = dimension ? run?.dimensionThinking?.[dimension] : run?.thinking;
  const count = dimension ? issues.length : unresolved.length;
  const showHistory = itemMode && novel && !!projectPath;
  const empty = !issues.length && (!itemMode || !items.length) && (!showHistory || !history.length);

  const removeHistory = async (r: GenerationHistoryRecord) => {
    if (!projectPath || !(await confirm('确认删除这条历史记录吗？删除后可在回收站中恢复。', { title: '删除历史记录', kind: 'warning' }))) return;
    try {
      await deleteGenerationHistory(projectPath, r.filePath);
    } catch (err) {
      console.error('删除失败:', err);
      await message(`删除失败：${err instanceof Error ? err.message : String(err)}`, { title: '删除历史记录', kind: 'error' });
    }
    reloadHistory();
  };

  return (
    <section className="kv-review-results" aria-label={title ?? (novel ? 'AI 审稿' : '待审阅')}>
      <header className="kv-review-panel-head">
        <h2>
          {title ?? (novel ? 'AI 审稿' : '待审阅')} <span className="kv-review-badge">{count}</span>
        </h2>
        {novel && (
          <button type="button" className={buttonClassName('default', 'sm')} disabled={running || !chapter} onClick={() => void start()}>
            {running ? (dimension ? run?.dimensionProgress || '正在审查此维度' : '审稿中...') : dimension ? '重新审查此维度' : '开始审稿'}
          </button>
        )}
        {itemMode && resolved.length > 0 && (
          <button type="button" className={buttonClassName('ghost', 'sm')} onClick={() => useReviewStore.getState().clearResolved()}>
            清除已解决
          </button>
        )}
      </header>
      {run?.error && <p className="kv-review-error">{run.error}</p>}
      {dim && result && (
        <div className="kv-review-score">
          <strong>{`${dim.label}评分：${result.score}`}</strong>
          <span className={`kv-review-status is-${result.status}`}>{DIMENSION_STATUS_LABELS[result.status] ?? result.status}</span>
          <p>{result.summary}</p>
        </div>
      )}
      {running && thinking && (
        <details className="kv-review-thinking" open>
          <summary>{dimension ? '六维阶段式审查' : '阶段式深度审稿'}</summary>
          <pre>{thinking}</pre>
        </details>
      )}
      {empty && !running && (
        <div className="kv-review-empty">
          <span aria-hidden="true">✓</span>
          <strong>{emptyMessage ?? (novel ? '审稿通过，无需修改' : '一切正常，无需审阅')}</strong>
        </div>
      )}
      {itemMode && items.length > 0 && (
        <ul className="kv-review-items">
          {unresolved.map((i) => (
            <ItemRow key={i.id} item={i} projectPath={projectPath} />
          ))}
          {resolved.length > 0 && <li className="kv-review-separator">— 已解决 —</li>}
          {resolved.map((i) => (
            <ItemRow key={i.id} item={i} projectPath={projectPath} />
          ))}
        </ul>
      )}
      {issues.length > 0 && (
        <section aria-label="审稿结果">
          {itemMode && <h3>审稿结果</h3>}
          <ul>
            {issues.map((i) => (
              <li key={i.id} className="kv-review-issue" onClick={() => void openIssueTarget(i, false)}>
                <div className="kv-review-issue-head">
                  <span className="kv-review-tag">{tagOf(i.detail)}</span>
                  <span className={`kv-review-severity is-${i.reviewSeverity}`}>{SEVERITY[i.reviewSeverity ?? ''] ?? '警告'}</span>
                  <span className="kv-review-message">{i.message}</span>
                </div>
                <EvidenceButton issue={i} text={i.evidence} />
                {i.suggestion && <p className="kv-review-suggestion">💡 {i.suggestion}</p>}
                <IssueActions issue={i} multi />
              </li>
            ))}
          </ul>
        </section>
      )}
      {showHistory && history.length > 0 && (
        <section className="kv-review-history" aria-label="历史审稿记录">
          <h3>历史审稿记录</h3>
          <ul>
            {history.map((r) => {
              const list = historyIssues(r);
              const { errors, warnings } = historyCounts(r);
              return (
                <li key={r.filePath}>
                  <details>
                    <summary>
                      <span className="kv-review-message">{r.title}</span>
                      <span className="kv-review-muted">{r.createdAt.slice(0, 10)}</span>
                      <span className="kv-review-muted">{`${errors} 个严重问题，${warnings} 个警告`}</span>
                      <button type="button" className={buttonClassName('ghost', 'xs')} onClick={(e) => (e.preventDefault(), void removeHistory(r))}>
                        删除
                      </button>
                    </summary>
                    {list.length ? (
                      <ul>
                        {list.map((x, k) => (
                          <li key={k}>
                            <span className="kv-review-tag">{tagOf(x.type)}</span> {x.message}
                            {x.suggestion ? <span className="kv-review-muted"> {x.suggestion}</span> : null}
                          </li>
                        ))}
                      </ul>
                    ) : (
                      <p className="kv-review-muted">本次没有发现问题</p>
                    )}
                  </details>
                </li>
              );
            })}
          </ul>
        </section>
      )}
      {itemMode && novel && cognition && (
        <details className="kv-review-cognition">
          <summary>角色认知状态{cognition.lastUpdatedChapter ? ` 最后更新：第${cognition.lastUpdatedChapter}章` : ''}</summary>
          {cognition.characters.length || cognition.readerKnows.length ? (
            <ul>
              {cognition.characters.map((c) => (
                <li key={c.character}>
                  <strong>{c.character}</strong>
                  <p>知道：{c.knows.join('、')}</p>
                  <p>不知道：{c.doesNotKnow.join('、')}</p>
                </li>
              ))}
              {cognition.readerKnows.length > 0 && (
                <li>
                  <strong>读者知道</strong>
                  <p>{cognition.readerKnows.join('、')}</p>
                </li>
              )}
            </ul>
          ) : (
            <p className="kv-review-muted">暂无认知数据</p>
          )}
        </details>
      )}
    </section>
  );
}
