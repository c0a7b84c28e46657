// One import task in the view's list of the latest batch: its book title, state, the chapters
// written so far while it runs, why it failed or was skipped, what was guessed in reading its file,
// and 继续导入 for an import that stopped before publishing.
import { useState } from 'react';
import { Button } from '../lib/ui/button';
import { workspaceServices } from '../project/workspace-services';
import type { ImportTask, ImportTaskStatus } from './import-tasks';
import { canResumeImport, useNovelImportStore } from './novel-import-store';

export const IMPORT_STATUS_LABELS: Record<ImportTaskStatus, string> = {
  queued: '排队中',
  copying: '正在读取',
  splitting: '正在拆分章节',
  interrupted: '已中断',
  failed: '失败',
  cancelled: '已取消',
  skipped: '已跳过',
  completed: '已完成',
};

export function ImportTaskRow({ task }: { task: ImportTask }) {
  const [resuming, setResuming] = useState(false);
  const reason = task.error ?? task.skipReason;
  const resume = () => {
    setResuming(true);
    useNovelImportStore
      .getState()
      .resumeImportTask(task.id)
      .catch((err: unknown) => workspaceServices().notify?.('error', err instanceof Error ? err.message : String(err)))
      .finally(() => setResuming(false));
  };
  return (
    <li className={`kv-book-task is-${task.status}`}>
      <span className="kv-book-task-name">{task.finalTitle ?? task.requestedTitle}</span>
      <span className="kv-book-task-status">{IMPORT_STATUS_LABELS[task.status]}</span>
      {task.status === 'splitting' && task.total > 0 && <span className="kv-book-task-detail">{`已写入 ${task.completed}/${task.total} 章`}</span>}
      {task.status === 'completed' && <span className="kv-book-task-detail">{`${task.total} 章`}</span>}
      {reason && <span className="kv-book-task-detail">{reason}</span>}
      {task.notice && <span className="kv-book-task-detail">{task.notice}</span>}
      {canResumeImport(task) && (
        <Button size="sm" variant="outline" disabled={resuming} onClick={resume}>
          {resuming ? '正在继续…' : '继续导入'}
        </Button>
      )}
    </li>
  );
}
