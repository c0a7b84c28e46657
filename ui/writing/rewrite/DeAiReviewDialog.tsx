// "批量去 AI 味审核": the finished whole-chapter rewrites of the open project, one chapter at a time
// beside its comparison, where the writer confirms, edits, saves a draft copy, regenerates or
// cancels. A candidate reaches the chapter file only through "确认当前章".
import { useEffect, useMemo, useState } from 'react';
import { buttonClassName } from '../../lib/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from '../../lib/ui/dialog';
import { confirm } from '../../platform/dialog';
import { writeFileIfAbsent } from '../../project/fs';
import { refreshProjectFileTree } from '../../project/file-tree-refresh';
import { useWikiStore } from '../../project/wiki-store';
import { workspaceServices } from '../../project/workspace-services';
import { writeChapterBody } from '../open-update';
import { ContentComparison } from './ContentComparison';
import { extractChapterBody } from './de-ai-text';
import { deAiProjectKey, reviewStateOf, saveDeAiDraft, useDeAiTaskStore, type DeAiTask } from './de-ai-tasks';
import { regenerateDeAiTask } from './rewrite-runs';

export const REVIEW_STATUS_LABELS: Record<string, string> = { pending: '等待中', generating: '生成中', ready: '待确认', confirmed: '已确认', failed: '失败', cancelled: '已取消' };

const notify = (kind: 'success' | 'error', message: string) => workspaceServices().notify?.(kind, message);

/** The chapter's body as it is now: the open editor's text when open, else the file. */
export type CurrentBodyReader = (chapterPath: string) => Promise<string>;

export type ChangedChapterAnswer = 'write' | 'draft' | 'back';

export function reviewTasksOf(tasks: DeAiTask[], projectPath: string): DeAiTask[] {
  const key = deAiProjectKey(projectPath);
  return tasks.filter((t) => deAiProjectKey(t.projectPath) === key && (t.status === 'ready' || t.status === 'confirmed' || t.status === 'cancelled'));
}

/** Whether the writer changed the chapter since its rewrite started (then confirming would drop that work). */
export function chapterChangedSince(task: Pick<DeAiTask, 'sourceContent'>, currentBody: string): boolean {
  return extractChapterBody(currentBody) !== extractChapterBody(task.sourceContent);
}

export interface DeAiReviewDialogProps {
  projectPath: string;
  readCurrent: CurrentBodyReader;
}

export function DeAiReviewDialog({ projectPath, readCurrent }: DeAiReviewDialogProps) {
  const allTasks = useDeAiTaskStore((s) => s.tasks);
  const review = useDeAiTaskStore((s) => reviewStateOf(s.reviews, projectPath));
  const tasks = useMemo(() => reviewTasksOf(allTasks, projectPath), [allTasks, projectPath]);
  const [edits, setEdits] = useState<Record<string, string>>({});
  const [saving, setSaving] = useState(false);
  const [question, setQuestion] = useState<{ resolve: (a: ChangedChapterAnswer) => void; title: string } | null>(null);
  const [narrow, setNarrow] = useState(() => window.innerWidth < 900);
  useEffect(() => {
    const onResize = () => setNarrow(window.innerWidth < 900);
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  useEffect(() => {
    if (!review.open) setEdits({});
  }, [review.open]);

  if (!review.open || tasks.length === 0) return null;
  const current = tasks.find((t) => t.id === review.chapterId) ?? tasks[0];
  const shown = edits[current.id] ?? extractChapterBody(current.candidateContent);
  const label = (t: DeAiTask) => REVIEW_STATUS_LABELS[t.status] ?? t.status;
  const store = useDeAiTaskStore.getState();
  const dropEdit = (id: string) =>
    setEdits((e) => {
      const next = { ...e };
      delete next[id];
      return next;
    });

  const ask = (title: string) => new Promise<ChangedChapterAnswer>((resolve) => setQuestion({ resolve, title }));

  const saveDraft = async (task: DeAiTask, body: string) => {
    setSaving(true);
    try {
      const path = await saveDeAiDraft(task.chapterPath, body, writeFileIfAbsent);
      const s = useWikiStore.getState();
      if (s.project && deAiProjectKey(s.project.path) === deAiProjectKey(task.projectPath)) {
        try {
          await refreshProjectFileTree(s.project.path);
        } catch (err) {
          console.error('另存去AI味草稿后刷新文件树失败:', err);
        }
        useWikiStore.getState().bumpDataVersion();
      }
      notify('success', `已另存草稿：${path.split('/').pop()}`);
      return true;
    } catch (err) {
      console.error('另存去AI味草稿失败:', err);
      notify('error', `另存草稿失败：${err instanceof Error ? err.message : String(err)}`);
      return false;
    } finally {
      setSaving(false);
    }
  };

  const confirmChapter = async () => {
    const task = current;
    const body = extractChapterBody(shown);
    try {
      const now = await readCurrent(task.chapterPath);
      if (chapterChangedSince(task, now)) {
        const answer = await ask(task.chapterTitle);
        if (answer === 'back') return;
        if (answer === 'draft') {
          await saveDraft(task, body);
          return;
        }
      }
      await writeChapterBody(task.chapterPath, body);
      store.updateTask(task.id, { candidateContent: body });
      store.confirmTaskAndAdvanceReview(task.id);
      dropEdit(task.id);
      notify('success', `${task.chapterTitle} 去AI味结果已保存`);
    } catch (err) {
      console.error('保存去AI味结果失败:', err);
      notify('error', `保存失败：${err instanceof Error ? err.message : String(err)}`);
    }
  };

  const cancelChapter = async () => {
    if (!(await confirm(`确定取消“${current.chapterTitle}”的本次处理吗？原文不会被修改。`))) return;
    dropEdit(current.id);
    store.cancelTask(current.id);
  };

  const list = narrow ? (
    <label className="kv-review-select">
      审核章节
      <select aria-label="选择审核章节" value={current.id} onChange={(e) => store.setReviewChapter(projectPath, e.target.value)}>
        {tasks.map((t) => (
          <option key={t.id} value={t.id}>{`${t.chapterTitle} · ${label(t)}`}</option>
        ))}
      </select>
    </label>
  ) : (
    <ul className="kv-review-list" aria-label="审核章节">
      {tasks.map((t) => (
        <li key={t.id}>
          <button type="button" aria-current={t.id === current.id || undefined} onClick={() => store.setReviewChapter(projectPath, t.id)}>
            <span>{t.chapterTitle}</span>
            <small data-status={t.status}>{label(t)}</small>
          </button>
        </li>
      ))}
    </ul>
  );

  const ready = current.status === 'ready';
  return (
    <Dialog open onOpenChange={(open) => !open && !question && store.closeReview(projectPath)}>
      <DialogContent className="kv-candidate-dialog kv-candidate-dialog--compare kv-review-dialog" showCloseButton={false}>
        <DialogHeader>
          <DialogTitle>批量去 AI 味审核</DialogTitle>
          <DialogDescription>{`去AI味审查 · ${current.chapterTitle} · ${label(current)}`}</DialogDescription>
        </DialogHeader>
        <div className="kv-review-body" data-narrow={narrow || undefined}>
          {list}
          <ContentComparison
            key={current.id}
            resetKey={current.id}
            originalContent={extractChapterBody(current.sourceContent)}
            modifiedContent={shown}
            editable={ready}
            onModifiedContentChange={(value) => setEdits((e) => ({ ...e, [current.id]: value }))}
            originalLabel="原文"
            modifiedLabel="候选"
          />
        </div>
        {question && (
          <div className="kv-review-question" role="alertdialog" aria-label="章节已修改">
            <p>{`“${question.title}”在去AI味开始后又被修改过。直接确认会用候选替换现在的正文，之后写下的内容会丢失。`}</p>
            <div className="kv-dialog-footer">
              {(['back', 'draft', 'write'] as const).map((a) => (
                <button
                  key={a}
                  type="button"
                  className={buttonClassName(a === 'write' ? 'destructive' : 'outline', 'sm')}
                  onClick={() => {
                    question.resolve(a);
                    setQuestion(null);
                  }}
                >
                  {a === 'back' ? '返回' : a === 'draft' ? '另存为草稿' : '仍然写入'}
                </button>
              ))}
            </div>
          </div>
        )}
        <div className="kv-dialog-footer">
          <button type="button" className={buttonClassName('outline', 'sm')} onClick={() => store.closeReview(projectPath)}>
            关闭
          </button>
          <button type="button" className={buttonClassName('outline', 'sm')} disabled={saving || current.status === 'confirmed' || current.status === 'cancelled'} onClick={() => void cancelChapter()}>
            取消当前章
          </button>
          <button
            type="button"
            className={buttonClassName('outline', 'sm')}
            disabled={saving || current.status === 'confirmed'}
            onClick={() => {
              dropEdit(current.id);
              void regenerateDeAiTask(current.id);
            }}
          >
            重新生成
          </button>
          <button type="button" className={buttonClassName('outline', 'sm')} disabled={saving || !shown.trim()} onClick={() => void saveDraft(current, extractChapterBody(shown))}>
            另存草稿
          </button>
          <button type="button" className={buttonClassName('default', 'sm')} disabled={saving || !ready || !shown.trim()} onClick={() => void confirmChapter()}>
            确认当前章
          </button>
        </div>
      </DialogContent>
    </Dialog>
  );
}
