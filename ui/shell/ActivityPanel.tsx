// Body of the background-activity dialog: extraction tasks and de-AI rewrites of the open project.
import { useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import { normalizePath } from '../lib/path-utils';
import { useImportProgressStore, type BackgroundTask } from '../project/import-progress-store';
import { subscribeWorkspaceServices, workspaceServices, type DeAiTaskSummary } from '../project/workspace-services';

export interface DeAiTaskView {
  id?: string;
  projectPath: string;
  status: string;
  chapterTitle: string;
  skillName?: string;
  modelName?: string;
  error?: string | null;
  createdAt: number;
}

const NO_TASKS: readonly DeAiTaskSummary[] = [];
const noSubscription = () => () => {};

/** The de-AI tasks the writing area offers, followed as they change. */
function useOfferedDeAiTasks(): readonly DeAiTaskSummary[] {
  const services = useSyncExternalStore(subscribeWorkspaceServices, workspaceServices);
  return useSyncExternalStore(services.subscribeDeAiTasks ?? noSubscription, services.deAiTaskList ?? (() => NO_TASKS));
}

const DE_AI_SETTLED: Record<string, { mark: string; text: (t: DeAiTaskView) => string }> = {
  ready: { mark: '✓', text: () => ' · 待确认' },
  confirmed: { mark: '✓', text: () => ' · 已确认' },
  cancelled: { mark: '–', text: () => ' · 已取消' },
  failed: { mark: '✕', text: (t) => ` · 失败：${t.error ?? ''}` },
};

export interface ActivityPanelProps {
  /** The open project's folder; without one there is nothing to show. */
  projectPath?: string | null;
  /** The de-AI rewrite tasks (read only). */
  deAiTasks?: DeAiTaskView[];
  onCancelExtraction?: () => void;
}

/** Path comparison of the de-AI tasks: slashes, one trailing slash gone, drive paths lower-cased. */
export function comparableTaskPath(path: string): string {
  const p = path.replace(/\\/g, '/').replace(/\/$/, '');
  return /^[A-Za-z]:/.test(p) || p.startsWith('//') ? p.toLowerCase() : p;
}

export function taskLabel(task: Pick<BackgroundTask, 'kind'>): string {
  return task.kind === 'outline' ? 'AI 大纲' : '章节';
}

export function taskPercent(task: Pick<BackgroundTask, 'completed' | 'total'>): number {
  return task.total > 0 ? Math.round((task.completed / task.total) * 100) : 0;
}

export function taskProgressText(task: BackgroundTask): string {
  const label = taskLabel(task);
  if (task.cancelling) return `正在取消${label}提取...`;
  const titles = task.activeTitles.filter((t) => t.trim());
  if (titles.length > 1) {
    const head = titles.slice(0, 2).join('、');
    return titles.length > 2 ? `${head} 等${titles.length}个` : head;
  }
  if (titles.length === 1) return titles[0];
  return task.currentTitle || `${label}提取中`;
}

export function taskCountText(task: BackgroundTask): string {
  const base = `${task.completed}/${task.total}`;
  const active = task.activeTitles.filter((t) => t.trim()).length;
  return (task.concurrency ?? 1) > 1 && active > 1 ? `${base} · ${active} 路并行` : base;
}

const SETTLED_TEXT: Record<string, string> = { done: '提取完成', error: '提取失败', cancelled: '提取已取消' };
const SETTLED_MARK: Record<string, string> = { done: '✓', error: '✕', cancelled: '–' };

export function ActivityPanel({ projectPath, deAiTasks: given, onCancelExtraction }: ActivityPanelProps) {
  const offered = useOfferedDeAiTasks();
  const deAiTasks = given ?? offered;
  const allTasks = useImportProgressStore((s) => s.tasks);
  const cancelTask = useImportProgressStore((s) => s.cancelTask);
  const pruneSettledTasks = useImportProgressStore((s) => s.pruneSettledTasks);
  const [expanded, setExpanded] = useState(true);

  useEffect(() => {
    pruneSettledTasks();
  }, [pruneSettledTasks]);

  const tasks = useMemo(() => {
    if (!projectPath) return [];
    const path = normalizePath(projectPath);
    return allTasks.filter((t) => t.projectPath === path).sort((a, b) => b.updatedAt - a.updatedAt);
  }, [allTasks, projectPath]);

  const deAi = useMemo(() => {
    if (!projectPath) return [];
    const path = comparableTaskPath(projectPath);
    return deAiTasks
      .filter((t) => comparableTaskPath(t.projectPath) === path && (t.status === 'processing' || t.status in DE_AI_SETTLED))
      .sort((a, b) => b.createdAt - a.createdAt);
  }, [deAiTasks, projectPath]);

  const running = tasks.filter((t) => t.status === 'running');
  const settled = tasks.filter((t) => t.status !== 'running');
  const processing = deAi.filter((t) => t.status === 'processing');
  const otherDeAi = deAi.filter((t) => t.status !== 'processing');
  const runningCount = running.length + processing.length;

  useEffect(() => {
    if (runningCount > 0) setExpanded(true);
  }, [runningCount]);

  if (tasks.length === 0 && deAi.length === 0) return null;

  return (
    <section className="kv-activity" data-testid="activity-panel">
      <button type="button" className="kv-activity-header" aria-expanded={expanded} onClick={() => setExpanded((v) => !v)}>
        <span>导入、提取与去AI味任务</span>
        {runningCount > 0 && <span className="kv-activity-count">{runningCount} 个任务运行中</span>}
      </button>
      {expanded && (
        <div className="kv-activity-list">
          {processing.map((t, i) => (
            <div key={t.id ?? `p-${i}`} className="kv-activity-row">
              <span className="kv-spinner" aria-hidden="true" />
              <div className="kv-activity-main">
                <div>去AI味：{t.chapterTitle}</div>
                <div className="kv-activity-sub">
                  Skill：{t.skillName ?? ''} · 模型：{t.modelName ?? ''}
                </div>
              </div>
            </div>
          ))}
          {running.map((t) => {
            const percent = taskPercent(t);
            return (
              <div key={t.id} className="kv-activity-row" data-task-id={t.id}>
                <span className="kv-spinner" aria-hidden="true" />
                <div className="kv-activity-main">
                  <div className="kv-activity-line">
                    <span className="kv-activity-progress-text">{taskProgressText(t)}</span>
                    <span className="kv-activity-percent">{percent}%</span>
                    <button
                      type="button"
                      className="kv-button kv-button--outline kv-button-size--xs"
                      disabled={t.cancelling}
                      onClick={() => {
                        cancelTask(t.id);
                        onCancelExtraction?.();
                      }}
                    >
                      停止
                    </button>
                  </div>
                  <div className="kv-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
                    <div className="kv-progress-bar" style={{ width: `${percent}%` }} />
                  </div>
                  <div className="kv-activity-sub">{taskCountText(t)}</div>
                </div>
              </div>
            );
          })}
          {settled.map((t) => (
            <div key={t.id} className={`kv-activity-row kv-activity-row--${t.status}`} data-task-id={t.id}>
              <span className="kv-activity-mark" aria-hidden="true">
                {SETTLED_MARK[t.status]}
              </span>
              <div className="kv-activity-main">{t.message || `${taskLabel(t)}${SETTLED_TEXT[t.status]}`}</div>
            </div>
          ))}
          {otherDeAi.map((t, i) => (
            <div key={t.id ?? `d-${i}`} className={`kv-activity-row kv-activity-row--${t.status}`}>
              <span className="kv-activity-mark" aria-hidden="true">
                {DE_AI_SETTLED[t.status]?.mark ?? '✕'}
              </span>
              <div className="kv-activity-main">
                去AI味：{t.chapterTitle}
                {DE_AI_SETTLED[t.status]?.text(t) ?? ''}
              </div>
            </div>
          ))}
        </div>
      )}
    </section>
  );
}
