// The review tab: the memory check of the latest chapter reply — its status, the deviation table,
// the before/after comparison and the writer's decision — and the reply's plot self-check. An
// accepted revision replaces the reply's content; a reply already saved as a chapter is rewritten
// only after the writer agrees.
import { Fragment, useState } from 'react';
import { t } from '../../lib/i18n';
import { confirm } from '../../platform/dialog';
import { workspaceServices } from '../../project/workspace-services';
import { useChatStore } from '../chat/chat-store';
import { writeChapterBody } from '../open-update';
import { ContentComparison } from '../rewrite/ContentComparison';
import type { Deviation } from './draft-checks';
import { useDraftReviewStore } from './draft-review-store';
import { PlotCheckSection } from './PlotCheckSection';
import './draft-review.css';

const k = (key: string) => `novel.draftReview.${key}`;
const TYPE_LABELS: Record<string, string> = { cognition: '角色认知', state: '角色状态', continuity: '上一章承接', foreshadowing: '伏笔冲突' };
const SEVERITY_LABELS: Record<string, [string, string]> = { high: ['高', 'high'], mid: ['中', 'mid'], low: ['低', 'low'] };

function StatusLine() {
  const phase = useDraftReviewStore((s) => s.phase);
  const result = useDraftReviewStore((s) => s.result);
  const round = useDraftReviewStore((s) => s.currentRound);
  const busy = phase.stage === 'loading' || phase.stage === 'reviewing' || phase.stage === 'repairing';
  let text = t(k('idle'));
  let tone = '';
  if (phase.stage === 'loading') text = phase.description || t(k('loading'));
  else if (phase.stage === 'reviewing') text = phase.description || t(k('reviewing'), { round });
  else if (phase.stage === 'repairing') text = phase.description || t(k('repairing'));
  else if (phase.stage === 'error') {
    text = phase.description || t(k('error'));
    tone = 'bad';
  } else if (phase.stage === 'done' && result) {
    if (result.truncated) {
      text = `${t(k('truncated'))} ${t(k('remainingDeviations'), { count: result.deviations.length })}`;
      tone = 'bad';
    } else if (result.deviations.length > 0) {
      text = phase.description || t(k('hasDeviations'), { count: result.deviations.length });
      tone = 'warn';
    } else {
      text = t(k('noDeviations'));
      tone = 'good';
    }
  } else if (phase.stage === 'done') text = phase.description || t(k('noDeviations'));
  return (
    <div className="kv-draft-review-status" data-tone={tone || undefined} role="status">
      {phase.stage === 'loading' && <span className="kv-draft-review-spinner" aria-hidden="true" />}
      <span>{text}</span>
      {busy && (
        <div className="kv-draft-review-progress" role="progressbar" aria-valuenow={phase.progress} aria-valuemin={0} aria-valuemax={100}>
          <div style={{ width: `${Math.max(0, Math.min(100, phase.progress))}%` }} />
        </div>
      )}
    </div>
  );
}

function DeviationTable({ deviations }: { deviations: Deviation[] }) {
  const [open, setOpen] = useState<string | null>(null);
  return (
    <section className="kv-draft-review-section">
      <h4>{t(k('deviationReport'), { count: deviations.length })}</h4>
      <table className="kv-draft-review-table">
        <thead>
          <tr>
            <th>#</th>
            <th>{t(k('type'))}</th>
            <th>{t(k('severity'))}</th>
            <th>{t(k('location'))}</th>
            <th>{t(k('issueDescription'))}</th>
          </tr>
        </thead>
        <tbody>
          {deviations.map((d, i) => {
            const [label, tone] = SEVERITY_LABELS[d.severity] ?? SEVERITY_LABELS.mid;
            const expanded = open === d.id;
            return (
              <Fragment key={d.id}>
                <tr className="kv-draft-review-row" aria-expanded={expanded} onClick={() => setOpen(expanded ? null : d.id)}>
                  <td>{i + 1}</td>
                  <td>{TYPE_LABELS[d.type] ?? d.type}</td>
                  <td>
                    <span className="kv-draft-review-severity" data-tone={tone}>
                      {label}
                    </span>
                  </td>
                  <td>{d.location}</td>
                  <td className="kv-draft-review-issue">{d.expected}</td>
                </tr>
                {expanded && (
                  <tr className="kv-draft-review-detail">
                    <td colSpan={5}>
                      <dl>
                        <dt>原文摘抄：</dt>
                        <dd>{d.originalText}</dd>
                        <dt>应当如此：</dt>
                        <dd>{d.expected}</dd>
                        <dt>记忆依据：</dt>
                        <dd>{d.memoryEvidence}</dd>
                        {d.repairAction && (
                          <>
                            <dt>修复方案：</dt>
                            <dd>{d.repairAction}</dd>
                          </>
                        )}
                      </dl>
                    </td>
                  </tr>
                )}
              </Fragment>
            );
          })}
        </tbody>
      </table>
    </section>
  );
}

async function putRevisionIntoReply(revised: string): Promise<void> {
  const target = useDraftReviewStore.getState().target;
  if (!target) return;
  const chat = useChatStore.getState();
  const message = chat.messages.find((m) => m.id === target.messageId && m.conversationId === target.conversationId);
  if (!message) return;
  chat.updateMessage(message.id, { content: revised });
  const ref = message.chapterRef as { path?: unknown; chapterNumber?: unknown } | undefined;
  const path = typeof ref?.path === 'string' ? ref.path : '';
  if (!path) return;
  const name = typeof ref?.chapterNumber === 'number' ? `第${ref.chapterNumber}章` : path.split('/').pop();
  if (!(await confirm(`这条回复已保存为${name}，是否把修订稿也写入该章节？`))) return;
  try {
    await writeChapterBody(path, revised);
    workspaceServices().notify?.('success', `修订稿已写入${name}。`);
  } catch (e) {
    workspaceServices().notify?.('error', `写入章节失败：${e instanceof Error ? e.message : String(e)}`);
  }
}

export function DraftReviewTab() {
  const phase = useDraftReviewStore((s) => s.phase);
  const result = useDraftReviewStore((s) => s.result);
  const original = useDraftReviewStore((s) => s.originalDraft);
  const decided = useDraftReviewStore((s) => s.decisionMade);
  const plotCheck = useDraftReviewStore((s) => s.plotCheck);
  const busy = phase.stage === 'loading' || phase.stage === 'reviewing' || phase.stage === 'repairing';
  const changed = !!result && result.revisedDraft !== original;

  const accept = () => {
    const revised = useDraftReviewStore.getState().result?.revisedDraft;
    useDraftReviewStore.getState().acceptRevision();
    if (revised !== undefined && revised !== original) void putRevisionIntoReply(revised);
  };

  return (
    <div className="kv-draft-review">
      <StatusLine />
      <div className="kv-draft-review-body">
        {phase.stage === 'error' ? (
          <p className="kv-draft-review-error">{phase.description || t(k('errorDescription'))}</p>
        ) : result ? (
          <>
            <p className="kv-draft-review-summary">{result.repairSummary}</p>
            {result.deviations.length > 0 && <DeviationTable deviations={result.deviations} />}
            {(result.deviations.length > 0 || changed) && (
              <details className="kv-draft-review-section" open={changed}>
                <summary>{t(k('revisionCompare'))}</summary>
                {changed ? (
                  <ContentComparison originalContent={original} modifiedContent={result.revisedDraft} editable={false} originalLabel={t(k('originalDraft'))} modifiedLabel={t(k('revisedDraft'))} />
                ) : (
                  <p className="kv-draft-review-muted">{t(k('noChanges'))}</p>
                )}
              </details>
            )}
            {result.deviations.length === 0 && !result.truncated && (
              <div className="kv-draft-review-passed">
                <strong>{t(k('allPassed'))}</strong>
                <p>{t(k('noIssuesFound'))}</p>
              </div>
            )}
          </>
        ) : (
          !busy && <p className="kv-draft-review-muted">{t(k('noReviewData'))}</p>
        )}
        <PlotCheckSection outcome={plotCheck} pending={phase.stage !== 'idle'} />
      </div>
      {phase.stage === 'done' && result && (
        <footer className="kv-draft-review-footer">
          {decided ? (
            <span className="kv-draft-review-muted">{t(k('decisionMade'))}</span>
          ) : (
            <>
              {result.truncated && <span className="kv-draft-review-warning">{t(k('truncatedWarning'))}</span>}
              <div className="kv-draft-review-actions">
                <button type="button" className="kv-button kv-button--default" disabled={result.deviations.length === 0 && !changed} onClick={accept}>
                  {t(k('acceptRevision'))}
                </button>
                <button type="button" className="kv-button kv-button--outline" onClick={() => useDraftReviewStore.getState().rejectRevision()}>
                  {t(k('rejectRevision'))}
                </button>
                <button type="button" className="kv-button kv-button--outline" onClick={() => useDraftReviewStore.getState().leaveReview()}>
                  {t(k('reset'))}
                </button>
              </div>
            </>
          )}
        </footer>
      )}
    </div>
  );
}
