// The foreshadowing cleanup queue: the fixes the writer chose run one at a time in the background,
// survive a restart in ".kavi/foreshadowing-cleanup-queue.json", are retried up to three failures,
// and belong to the open project — switching projects pauses one queue and restores the other.
// Every await is followed by a check that the run is still the current one, so the result of a
// paused project's or a cancelled task is dropped.
import { normalizePath } from '../lib/path-utils';
import { createDirectory, projectPathById, readFile, writeFile } from '../project/fs';
import { useWikiStore } from '../project/wiki-store';
import { applyForeshadowingIssue, type ApplyStage } from './foreshadowing-cleanup';
import { ACTION_OF_KIND, foreshadowingCleanupIssueKey, readIssue, removeScanCacheIssue, type ForeshadowingAction, type ForeshadowingIssue } from './foreshadowing-cleanup-files';
import { currentSnapshotChapter } from './foreshadowing-scan';

export { foreshadowingCleanupIssueKey };

export const CLEANUP_RETRY_LIMIT = 3;
const GONE = /已不存在|not found|ENOENT|No such file|文件不存在/i;

export type CleanupTaskStatus = 'pending' | 'processing' | 'failed';

export interface ForeshadowingCleanupTask {
  id: string;
  projectId: string;
  issue: ForeshadowingIssue;
  action: ForeshadowingAction;
  canonicalId?: string;
  modelId?: string;
  status: CleanupTaskStatus;
  addedAt: number;
  error: string | null;
  retryCount: number;
}

export interface CleanupProgress {
  taskId: string;
  stage: ApplyStage;
}

let tasks: ForeshadowingCleanupTask[] = [];
let activeProjectId: string | null = null;
let activeProjectPath: string | null = null;
/** The run in progress (also set while the next task is being looked up), or null. */
let running: { taskId: string | null; controller: AbortController } | null = null;
let progress: CleanupProgress | null = null;
let logs: string[] = [];
const listeners = new Set<(task: ForeshadowingCleanupTask) => void>();

const queuePath = (projectPath: string) => `${projectPath}/.kavi/foreshadowing-cleanup-queue.json`;

function newTaskId(): string {
  return `fsclean-${Date.now()}-${Math.random().toString(36).slice(2, 8).padEnd(6, '0')}`;
}

function log(message: string): void {
  logs.push(`${new Date().toLocaleTimeString('zh-CN', { hour12: false })}  ${message}`);
  console.log(`[ForeshadowingCleanup Queue] ${message}`);
}

async function saveQueue(projectPath: string | null = activeProjectPath, list: ForeshadowingCleanupTask[] = tasks): Promise<void> {
  if (!projectPath) return;
  try {
    await createDirectory(`${projectPath}/.kavi`);
    await writeFile(queuePath(projectPath), JSON.stringify(list, null, 2));
  } catch {
    // The queue lives on in memory; the next change writes it again.
  }
}

function readTask(raw: unknown, projectId: string): ForeshadowingCleanupTask | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const issue = readIssue(r.issue);
  if (!issue || typeof r.id !== 'string') return null;
  const status: CleanupTaskStatus = r.status === 'failed' ? 'failed' : r.status === 'processing' ? 'processing' : 'pending';
  const action = r.action === 'merge' || r.action === 'delete' || r.action === 'abandon' ? r.action : ACTION_OF_KIND[issue.kind];
  const task: ForeshadowingCleanupTask = {
    id: r.id,
    projectId: typeof r.projectId === 'string' && r.projectId ? r.projectId : projectId,
    issue,
    action,
    status,
    addedAt: typeof r.addedAt === 'number' ? r.addedAt : 0,
    error: typeof r.error === 'string' ? r.error : null,
    retryCount: typeof r.retryCount === 'number' ? r.retryCount : 0,
  };
  if (typeof r.canonicalId === 'string') task.canonicalId = r.canonicalId;
  if (typeof r.modelId === 'string') task.modelId = r.modelId;
  return task;
}

function stopRun(): void {
  running?.controller.abort();
  running = null;
  progress = null;
}

export async function restoreForeshadowingCleanupQueue(projectId: string, projectPath: string): Promise<void> {
  stopRun();
  tasks = [];
  activeProjectId = projectId;
  activeProjectPath = normalizePath(projectPath);
  const path = activeProjectPath;
  let raw: unknown = [];
  try {
    raw = JSON.parse(await readFile(queuePath(path)));
  } catch {
    // No queue file yet, or an unreadable one: nothing to resume.
  }
  if (activeProjectId !== projectId || activeProjectPath !== path) return;
  let resumed = 0;
  tasks = (Array.isArray(raw) ? raw : [])
    .map((r) => readTask(r, projectId))
    .filter((t): t is ForeshadowingCleanupTask => t !== null && t.projectId === projectId)
    .map((t) => {
      if (t.status !== 'processing') return t;
      resumed++;
      return { ...t, status: 'pending' };
    });
  await saveQueue(path);
  const pending = tasks.filter((t) => t.status === 'pending').length - resumed;
  if (pending > 0 || resumed > 0) {
    console.log(`[ForeshadowingCleanup Queue] Restored: ${pending} pending, ${resumed} resumed`);
    void processQueue();
  }
}

export async function pauseForeshadowingCleanupQueue(): Promise<void> {
  if (!activeProjectPath) return;
  stopRun();
  logs = [];
  const path = activeProjectPath;
  const list = tasks.map((t) => (t.status === 'processing' ? { ...t, status: 'pending' as const } : t));
  tasks = [];
  activeProjectId = null;
  activeProjectPath = null;
  await saveQueue(path, list);
}

export async function ensureForeshadowingCleanupQueueActive(projectId: string, projectPath: string): Promise<void> {
  if (activeProjectId === projectId && activeProjectPath === normalizePath(projectPath)) return;
  await restoreForeshadowingCleanupQueue(projectId, projectPath);
}

export async function enqueueForeshadowingCleanup(
  projectId: string,
  issue: ForeshadowingIssue,
  options: { action?: ForeshadowingAction; canonicalId?: string; modelId?: string } = {},
): Promise<string> {
  const project = useWikiStore.getState().project;
  if (!project || project.id !== projectId) throw new Error(`enqueueForeshadowingCleanup: project ${projectId} is not the active project`);
  await ensureForeshadowingCleanupQueueActive(projectId, project.path);
  if (activeProjectId !== projectId) throw new Error(`enqueueForeshadowingCleanup: failed to activate queue for project ${projectId}`);
  const action = options.action ?? ACTION_OF_KIND[issue.kind];
  const key = `${action}:${foreshadowingCleanupIssueKey(issue)}`;
  const same = tasks.find((t) => t.projectId === projectId && `${t.action}:${foreshadowingCleanupIssueKey(t.issue)}` === key);
  if (same) return same.id;
  const task: ForeshadowingCleanupTask = { id: newTaskId(), projectId, issue, action, status: 'pending', addedAt: Date.now(), error: null, retryCount: 0 };
  const canonicalId = options.canonicalId?.trim() || issue.canonicalId;
  if (action === 'merge' && canonicalId) task.canonicalId = canonicalId;
  const modelId = options.modelId?.trim();
  if (modelId) task.modelId = modelId;
  tasks.push(task);
  await saveQueue();
  void processQueue();
  return task.id;
}

async function openTask(taskId: string): Promise<ForeshadowingCleanupTask | null> {
  const project = useWikiStore.getState().project;
  const task = tasks.find((t) => t.id === taskId);
  if (!task || !project || task.projectId !== project.id) return null;
  await ensureForeshadowingCleanupQueueActive(project.id, project.path);
  return tasks.find((t) => t.id === taskId) ?? null;
}

export async function retryForeshadowingCleanupTask(taskId: string): Promise<void> {
  const task = await openTask(taskId);
  if (!task) return;
  Object.assign(task, { status: 'pending', error: null, retryCount: 0 });
  await saveQueue();
  void processQueue();
}

export async function cancelForeshadowingCleanupTask(taskId: string): Promise<void> {
  const task = await openTask(taskId);
  if (!task) return;
  if (running?.taskId === taskId) stopRun();
  tasks = tasks.filter((t) => t.id !== taskId);
  await saveQueue();
  void processQueue();
}

export function getForeshadowingCleanupQueue(): readonly ForeshadowingCleanupTask[] {
  return tasks;
}

export function getForeshadowingCleanupProgress(): CleanupProgress | null {
  return progress;
}

export function getForeshadowingCleanupLogs(): readonly string[] {
  return logs;
}

export function onForeshadowingCleanupComplete(listener: (task: ForeshadowingCleanupTask) => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

/** Runs the first pending task of the active project, then the next, until none is left. */
async function processQueue(): Promise<void> {
  if (running || !activeProjectId) return;
  const projectId = activeProjectId;
  const run = { taskId: null as string | null, controller: new AbortController() };
  running = run;
  const current = () => running === run && activeProjectId === projectId;
  const task = tasks.find((t) => t.projectId === projectId && t.status === 'pending');
  if (!task) {
    running = null;
    return;
  }
  const projectPath = await projectPathById(projectId).catch(() => null);
  if (!current()) return;
  if (!projectPath) {
    Object.assign(task, { status: 'failed', error: '项目未在注册表中找到（可能已被删除？）' });
    running = null;
    await saveQueue();
    void processQueue();
    return;
  }
  run.taskId = task.id;
  task.status = 'processing';
  await saveQueue();
  progress = { taskId: task.id, stage: 'loading' };
  logs = [];
  try {
    const currentChapter = await currentSnapshotChapter(projectPath);
    await applyForeshadowingIssue(projectPath, task.issue, {
      canonicalId: task.canonicalId,
      action: task.action,
      signal: run.controller.signal,
      currentChapter,
      onLog: (m) => current() && log(m),
      onProgress: (stage) => {
        if (current()) progress = { taskId: task.id, stage };
      },
    });
    await removeScanCacheIssue(projectPath, task.issue).catch((err) => console.error('[ForeshadowingCleanup Queue] failed to update scan cache:', err));
    if (!current()) return;
    progress = null;
    tasks = tasks.filter((t) => t.id !== task.id);
    await saveQueue();
    useWikiStore.getState().bumpDataVersion();
    for (const l of [...listeners]) {
      try {
        l({ ...task });
      } catch (err) {
        console.error('[ForeshadowingCleanup Queue] listener failed:', err);
      }
    }
  } catch (err) {
    if (!current()) return;
    const message = err instanceof Error ? err.message : String(err);
    progress = null;
    log(`失败：${message}`);
    if (GONE.test(message)) {
      await removeScanCacheIssue(projectPath, task.issue).catch((e) => console.error('[ForeshadowingCleanup Queue] failed to update scan cache:', e));
      tasks = tasks.filter((t) => t.id !== task.id);
      await saveQueue();
      log('候选伏笔已不存在，已从列表移除');
    } else {
      task.retryCount += 1;
      task.error = message;
      task.status = task.retryCount >= CLEANUP_RETRY_LIMIT ? 'failed' : 'pending';
      await saveQueue();
    }
  }
  if (running !== run) return;
  running = null;
  void processQueue();
}

/** Whether a task runs now (tests and the panel wait on it). */
export function isForeshadowingCleanupRunning(): boolean {
  return running !== null;
}
