// One issue with its evidence and its actions; the dashboard and the review panels share it.
import { buttonClassName } from '../lib/ui/button';
import { backupsOf } from './dashboard-state';
import type { DashboardIssue } from './dashboard-issues';
import { ignoreIssue, openIssueTarget, restoreFix, startFix, startMultiEdit, useIssueStore, viewFix } from './issue-actions';

export function IssueActions({ issue, multi }: { issue: DashboardIssue; multi: boolean }) {
  const busy = useIssueStore((s) => s.busyIssue === issue.id || (s.fix?.issue.id === issue.id && s.fix.busy));
  const fixed = useIssueStore((s) => backupsOf(s.state, issue.id).length > 0);
  const stop = (run: () => unknown) => (e: React.MouseEvent) => {
    e.stopPropagation();
    void run();
  };
  return (
    <div className="kv-review-actions">
      <button type="button" className={buttonClassName('outline', 'xs')} disabled={busy} onClick={stop(() => (multi ? startMultiEdit(issue) : startFix(issue)))}>
        {busy ? '生成中...' : 'AI修改'}
      </button>
      {fixed && (
        <button type="button" className={buttonClassName('ghost', 'xs')} onClick={stop(() => viewFix(issue))}>
          查看修改
        </button>
      )}
      {fixed && (
        <button type="button" className={buttonClassName('ghost', 'xs')} onClick={stop(() => restoreFix(issue))}>
          恢复原文
        </button>
      )}
      <button type="button" className={buttonClassName('ghost', 'xs')} onClick={stop(() => ignoreIssue(issue))}>
        忽略
      </button>
    </div>
  );
}

export function EvidenceButton({ issue, text }: { issue: DashboardIssue; text: string }) {
  if (!text) return null;
  return (
    <button
      type="button"
      className="kv-review-evidence"
      title="打开章节并定位到这段原文"
      onClick={(e) => {
        e.stopPropagation();
        void openIssueTarget(issue, true);
      }}
    >
      「{text}」
    </button>
  );
}
