// The foreshadowing cleanup queue: the fixes the writer chose run one at a time in the background,
// survive a restart in ".kavi/foreshadowing-cleanup-queue.json", are retried up to three failures,
// and belong to the open project — switching projects pauses one queue and restores the other.
// A fix whose foreshadowing is already gone leaves the queue instead of being retried.
import { normalizePath } from '../lib/path-utils';
import { projectPathById } from '../project/fs';
import { createProjectTaskQueue, type QueuedTask, type QueuedTaskStatus, type TaskProgress } from '../project/task-queue';
import { applyForeshadowingIssue, type ApplyStage } from './foreshadowing-cleanup';
import { ACTION_OF_KIND, foreshadowingCleanupIssueKey, readIssue, removeScanCacheIssue, type ForeshadowingAction, type ForeshadowingIssue } from './foreshadowing-cleanup-files';
import { currentSnapshotChapter } from './foreshadowing-scan';

export { foreshadowingCleanupIssueKey };

export const CLEANUP_RETRY_LIMIT = 3;
const GONE = /已不存在|not found|ENOENT|No such file|文件不存在/i;

export type CleanupTaskStatus = QueuedTaskStatus;

export interface ForeshadowingCleanupTask extends QueuedTask {
  issue: ForeshadowingIssue;
  action: ForeshadowingAction;
  canonicalId?: string;
  modelId?: string;
}

export type CleanupProgress = TaskProgress<ApplyStage>;

function readTask(r: Record<string, unknown>, { id, projectId, ...state }: QueuedTask): ForeshadowingCleanupTask | null {
  const issue = readIssue(r.issue);
  if (!issue) return null;
  const action = r.action === 'merge' || r.action === 'delete' || r.action === 'abandon' ? r.action : ACTION_OF_KIND[issue.kind];
  const task: ForeshadowingCleanupTask = { id, projectId, issue, action, ...state };
  if (typeof r.canonicalId === 'string') task.canonicalId = r.canonicalId;
  if (typeof r.modelId === 'string') task.modelId = r.modelId;
  return task;
}

const queue = createProjectTaskQueue<ForeshadowingCleanupTask, ApplyStage>({
  name: 'ForeshadowingCleanup Queue',
  texts: {
    restored: ({ pending, resumed }) => `Restored: ${pending} pending, ${resumed} resumed`,
    notActive: (caller, projectId) => `${caller}: project ${projectId} is not the active project`,
    activateFailed: (caller, projectId) => `${caller}: failed to activate queue for project ${projectId}`,
    listenerFailed: 'listener failed:',
  },
  fileName: 'foreshadowing-cleanup-queue.json',
  idPrefix: 'fsclean',
  retryLimit: CLEANUP_RETRY_LIMIT,
  gone: GONE,
  goneLog: '候选伏笔已不存在，已从列表移除',
  firstStage: 'loading',
  normalizePath,
  readTask,
  taskKey: (t) => `${t.action}:${foreshadowingCleanupIssueKey(t.issue)}`,
  clone: (t) => ({ ...t }),
  projectPathById,
  prepare: (task, projectPath) => async ({ signal, log, progress }) => {
    const currentChapter = await currentSnapshotChapter(projectPath);
    await applyForeshadowingIssue(projectPath, task.issue, { canonicalId: task.canonicalId, action: task.action, signal, currentChapter, onLog: log, onProgress: progress });
  },
  async settle(task, projectPath) {
    await removeScanCacheIssue(projectPath, task.issue).catch((err) => console.error('[ForeshadowingCleanup Queue] failed to update scan cache:', err));
  },
});

export const restoreForeshadowingCleanupQueue = queue.restore;
export const pauseForeshadowingCleanupQueue = queue.pause;
export const ensureForeshadowingCleanupQueueActive = queue.ensureActive;
export const retryForeshadowingCleanupTask = queue.retry;
export const cancelForeshadowingCleanupTask = queue.cancel;
export const getForeshadowingCleanupQueue = queue.tasks;
export const getForeshadowingCleanupProgress = queue.progress;
export const getForeshadowingCleanupLogs = queue.logs;
export const onForeshadowingCleanupComplete = queue.onComplete;
/** Whether a task runs now (tests and the panel wait on it). */
export const isForeshadowingCleanupRunning = queue.isRunning;

export async function enqueueForeshadowingCleanup(
  projectId: string,
  issue: ForeshadowingIssue,
  options: { action?: ForeshadowingAction; canonicalId?: string; modelId?: string } = {},
): Promise<string> {
  return queue.enqueue('enqueueForeshadowingCleanup', projectId, (id) => {
    const action = options.action ?? ACTION_OF_KIND[issue.kind];
    const task: ForeshadowingCleanupTask = { id, projectId, issue, action, status: 'pending', addedAt: Date.now(), error: null, retryCount: 0 };
    const canonicalId = options.canonicalId?.trim() || issue.canonicalId;
    if (action === 'merge' && canonicalId) task.canonicalId = canonicalId;
    const modelId = options.modelId?.trim();
    if (modelId) task.modelId = modelId;
    return task;
  });
}
