// The merge queue of duplicate pages: merges the writer confirmed run one at a time in the
// background, survive a restart in ".kavi/dedup-queue.json", are tried up to three times, and belong
// to the open project — switching projects pauses one queue and restores the other. A merge that
// has begun writing is never cut off: cancel and pause wait for its files to be complete.
import { normalizeComparablePath } from '../lib/path-utils';
import { buildConfigForModelRef, isConfigUsable, resolveDefaultModel, type LlmConfig, type ProviderConfig } from '../llm';
import { createDirectory, projectPathById, readFile, writeFile } from '../project/fs';
import { useWikiStore } from '../project/wiki-store';
import { executeDuplicateMerge, groupKey, notifyGroupRemoved, removeGroupFromScanCache, type DuplicateGroup, type MergeStage } from './dedup';

export { groupKey };

export const DEDUP_RETRY_LIMIT = 3;
const GONE = /not found on disk|ENOENT|No such file|文件不存在|was the page deleted/i;

export type DedupTaskStatus = 'pending' | 'processing' | 'failed';

export interface DedupTask {
  id: string;
  projectId: string;
  group: DuplicateGroup;
  canonicalSlug: string;
  modelId?: string;
  status: DedupTaskStatus;
  addedAt: number;
  error: string | null;
  retryCount: number;
}

export interface DedupProgress {
  taskId: string;
  stage: MergeStage;
}

/** What the queue reaches outside itself; tests replace it. */
export interface DedupQueueDeps {
  projectPathById: (id: string) => Promise<string | null>;
  /** The usable model for an id (the default model without one), or null. */
  resolveModel: (modelId: string | undefined) => LlmConfig | null;
  execute: typeof executeDuplicateMerge;
}

function resolveModelFromStore(modelId: string | undefined): LlmConfig | null {
  const s = useWikiStore.getState();
  const base = s.llmConfig as unknown as LlmConfig;
  const map = s.providerConfigs as unknown as Record<string, ProviderConfig>;
  const config = modelId?.trim() ? buildConfigForModelRef(modelId.trim(), base, map) : resolveDefaultModel(base);
  return isConfigUsable(config, map) ? config : null;
}

const realDeps: DedupQueueDeps = { projectPathById, resolveModel: resolveModelFromStore, execute: executeDuplicateMerge };
let deps: DedupQueueDeps = realDeps;

export function setDedupQueueDepsForTests(next: Partial<DedupQueueDeps> | null): void {
  deps = next ? { ...realDeps, ...next } : realDeps;
}

interface Run {
  taskId: string | null;
  controller: AbortController;
  stage: MergeStage | null;
  /** The writer cancelled it while it was writing: it is dropped once the writes are done. */
  cancelled: boolean;
  done: Promise<void>;
}

let tasks: DedupTask[] = [];
let activeProjectId: string | null = null;
let activeProjectPath: string | null = null;
let running: Run | null = null;
let progress: DedupProgress | null = null;
let logs: string[] = [];
const listeners = new Set<(task: DedupTask) => void>();

const queuePath = (projectPath: string) => `${projectPath}/.kavi/dedup-queue.json`;

function newTaskId(): string {
  let tail = '';
  while (tail.length < 6) tail += Math.floor(Math.random() * 36).toString(36);
  return `dedup-${Date.now()}-${tail}`;
}

function log(message: string): void {
  logs.push(`${new Date().toLocaleTimeString('zh-CN', { hour12: false })}  ${message}`);
  console.log(`[Dedup Queue] ${message}`);
}

async function saveQueue(projectPath: string | null = activeProjectPath, list: DedupTask[] = tasks): Promise<void> {
  if (!projectPath) return;
  try {
    await createDirectory(`${projectPath}/.kavi`);
    await writeFile(queuePath(projectPath), JSON.stringify(list, null, 2));
  } catch {
    // The queue lives on in memory; the next change writes it again.
  }
}

function readTask(raw: unknown, projectId: string): DedupTask | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const g = (r.group ?? {}) as Record<string, unknown>;
  const slugs = Array.isArray(g.slugs) ? g.slugs.filter((s): s is string => typeof s === 'string') : [];
  if (typeof r.id !== 'string' || slugs.length < 2) return null;
  const canonicalSlug = typeof r.canonicalSlug === 'string' && slugs.includes(r.canonicalSlug) ? r.canonicalSlug : slugs[0];
  const confidence = g.confidence === 'high' || g.confidence === 'medium' ? g.confidence : 'low';
  const task: DedupTask = {
    id: r.id,
    projectId: typeof r.projectId === 'string' && r.projectId ? r.projectId : projectId,
    group: { slugs, reason: typeof g.reason === 'string' ? g.reason : '', confidence },
    canonicalSlug,
    status: r.status === 'failed' ? 'failed' : r.status === 'processing' ? 'processing' : 'pending',
    addedAt: typeof r.addedAt === 'number' ? r.addedAt : 0,
    error: typeof r.error === 'string' ? r.error : null,
    retryCount: typeof r.retryCount === 'number' ? r.retryCount : 0,
  };
  if (typeof r.modelId === 'string' && r.modelId) task.modelId = r.modelId;
  return task;
}

/** Stops the running merge unless it is writing; answers the run that must be waited for. */
function stopRun(): Run | null {
  const run = running;
  if (!run) return null;
  if (run.stage === 'writing') return run;
  run.controller.abort();
  running = null;
  progress = null;
  return null;
}

/** Waits for a merge that is writing, while no further task starts. */
async function settleWriting(): Promise<void> {
  const writing = stopRun();
  if (!writing) return;
  holding = true;
  try {
    await writing.done;
  } finally {
    holding = false;
  }
}
let holding = false;

export async function restoreQueue(projectId: string, projectPath: string): Promise<void> {
  await settleWriting();
  stopRun();
  running = null;
  progress = null;
  tasks = [];
  activeProjectId = projectId;
  activeProjectPath = normalizeComparablePath(projectPath);
  const path = activeProjectPath;
  let raw: unknown = [];
  try {
    raw = JSON.parse(await readFile(queuePath(path)));
  } catch {
    // No queue file yet, or a broken one: nothing to resume.
  }
  if (activeProjectId !== projectId || activeProjectPath !== path) return;
  const read = (Array.isArray(raw) ? raw : []).map((r) => readTask(r, projectId)).filter((t): t is DedupTask => t !== null);
  const own = read.filter((t) => t.projectId === projectId);
  if (own.length < read.length) console.log(`[Dedup Queue] Dropped ${read.length - own.length} cross-project tasks during restore`);
  let resumed = 0;
  tasks = own.map((t) => {
    if (t.status !== 'processing') return t;
    resumed++;
    return { ...t, status: 'pending' };
  });
  await saveQueue(path);
  const pending = tasks.filter((t) => t.status === 'pending').length - resumed;
  const failed = tasks.filter((t) => t.status === 'failed').length;
  if (pending > 0 || resumed > 0) {
    console.log(`[Dedup Queue] Restored: ${pending} pending, ${failed} failed, ${resumed} resumed from interrupted`);
    void processQueue();
  }
}

export async function ensureQueueActive(projectId: string, projectPath: string): Promise<void> {
  if (activeProjectId === projectId && activeProjectPath === normalizeComparablePath(projectPath)) return;
  await restoreQueue(projectId, projectPath);
}

export async function pauseQueue(): Promise<void> {
  if (!activeProjectPath) return;
  await settleWriting();
  stopRun();
  running = null;
  progress = null;
  logs = [];
  const path = activeProjectPath;
  const list = tasks.map((t) => (t.status === 'processing' ? { ...t, status: 'pending' as const } : t));
  tasks = [];
  activeProjectId = null;
  activeProjectPath = null;
  await saveQueue(path, list);
}

export async function enqueueMerge(projectId: string, group: DuplicateGroup, canonicalSlug: string, modelId?: string): Promise<string> {
  const project = useWikiStore.getState().project;
  if (!project || project.id !== projectId) throw new Error(`enqueueMerge: project ${projectId} is not the active project (current: ${project?.id ?? '<none>'})`);
  await ensureQueueActive(projectId, project.path);
  if (activeProjectId !== projectId) throw new Error(`enqueueMerge: failed to activate dedup queue for project ${projectId}`);
  const key = groupKey(group.slugs);
  const same = tasks.find((t) => t.projectId === projectId && groupKey(t.group.slugs) === key);
  if (same) return same.id;
  const task: DedupTask = { id: newTaskId(), projectId, group: { ...group, slugs: [...group.slugs] }, canonicalSlug, status: 'pending', addedAt: Date.now(), error: null, retryCount: 0 };
  if (modelId?.trim()) task.modelId = modelId.trim();
  tasks.push(task);
  await saveQueue();
  void processQueue();
  return task.id;
}

async function openTask(taskId: string): Promise<DedupTask | null> {
  const project = useWikiStore.getState().project;
  const task = tasks.find((t) => t.id === taskId);
  if (!task || !project || task.projectId !== project.id) return null;
  await ensureQueueActive(project.id, project.path);
  return tasks.find((t) => t.id === taskId) ?? null;
}

export async function retryTask(taskId: string): Promise<void> {
  const task = await openTask(taskId);
  if (!task) return;
  Object.assign(task, { status: 'pending', error: null, retryCount: 0 });
  await saveQueue();
  void processQueue();
}

export async function cancelTask(taskId: string): Promise<void> {
  const task = await openTask(taskId);
  if (!task) return;
  if (running?.taskId === taskId) {
    if (running.stage === 'writing') {
      // The files are half written: the merge completes and the task leaves the queue then.
      running.cancelled = true;
      return;
    }
    stopRun();
  }
  tasks = tasks.filter((t) => t.id !== taskId);
  await saveQueue();
  void processQueue();
}

export function getQueue(): readonly DedupTask[] {
  return tasks;
}

export function getMergeProgress(): DedupProgress | null {
  return progress;
}

export function getMergeLogs(): readonly string[] {
  return logs;
}

export function onDedupMergeComplete(listener: (task: DedupTask) => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

/** Whether a merge runs now (tests and the panel wait on it). */
export function isDedupMergeRunning(): boolean {
  return running !== null;
}

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

/** Runs the first pending task of the active project, then the next, until none is left. */
async function processQueue(): Promise<void> {
  if (running || holding || !activeProjectId) return;
  const projectId = activeProjectId;
  let finish: () => void = () => undefined;
  const run: Run = { taskId: null, controller: new AbortController(), stage: null, cancelled: false, done: new Promise<void>((r) => (finish = r)) };
  running = run;
  try {
    await processOne(run, projectId);
  } finally {
    finish();
  }
  if (running !== run) return;
  running = null;
  void processQueue();
}

async function processOne(run: Run, projectId: string): Promise<void> {
  const current = () => running === run && activeProjectId === projectId;
  const task = tasks.find((t) => t.projectId === projectId && t.status === 'pending');
  if (!task) {
    running = null;
    return;
  }
  const projectPath = await deps.projectPathById(projectId).catch(() => null);
  if (!current()) return;
  if (!projectPath) {
    Object.assign(task, { status: 'failed', error: '项目未在注册表中找到（可能已被删除？）' });
    await saveQueue();
    return;
  }
  run.taskId = task.id;
  task.status = 'processing';
  await saveQueue();
  if (!current()) return;
  const model = deps.resolveModel(task.modelId);
  if (!model) {
    const message = 'LLM 未配置，请在设置中配置大模型提供方';
    Object.assign(task, { status: 'failed', error: message });
    running = null;
    progress = null;
    logs = [];
    log(message);
    await saveQueue();
    return;
  }
  console.log(`[Dedup Queue] Processing: merge ${task.group.slugs.join(',')} → ${task.canonicalSlug}`);
  progress = { taskId: task.id, stage: 'loading' };
  run.stage = 'loading';
  logs = [];
  log(task.modelId ? `合并模型 id：${task.modelId}` : '任务未指定合并 modelId，回退默认模型');
  const removeCandidate = async () => {
    await removeGroupFromScanCache(projectPath, task.group.slugs).catch((err) => console.error('[Dedup Queue] failed to update scan cache after merge:', err));
    notifyGroupRemoved(task.group.slugs);
  };
  try {
    await deps.execute(projectPath, task.group, task.canonicalSlug, model, {
      signal: run.controller.signal,
      onLog: (m) => running === run && log(m),
      onProgress: (stage) => {
        run.stage = stage;
        if (current()) progress = { taskId: task.id, stage };
      },
    });
    await removeCandidate();
    if (!current()) return;
    progress = null;
    tasks = tasks.filter((t) => t.id !== task.id);
    await saveQueue();
    useWikiStore.getState().bumpDataVersion();
    console.log(`[Dedup Queue] Done: ${task.group.slugs.join(',')}`);
    for (const l of [...listeners]) {
      try {
        l({ ...task, group: { ...task.group, slugs: [...task.group.slugs] } });
      } catch (err) {
        console.error('[Dedup Queue] mergeComplete listener failed:', err);
      }
    }
  } catch (err) {
    if (!current()) return;
    const message = errorText(err);
    progress = null;
    log(`失败：${message}`);
    if (GONE.test(message) || run.cancelled) {
      if (!run.cancelled) await removeCandidate();
      tasks = tasks.filter((t) => t.id !== task.id);
      await saveQueue();
      if (!run.cancelled) log('候选页面已不存在，已从列表移除');
      return;
    }
    task.retryCount += 1;
    task.error = message;
    if (task.retryCount >= DEDUP_RETRY_LIMIT) {
      task.status = 'failed';
      console.log(`[Dedup Queue] Failed (${task.retryCount}x): ${task.group.slugs.join(',')} — ${message}`);
    } else {
      task.status = 'pending';
      console.log(`[Dedup Queue] Error (retry ${task.retryCount}/${DEDUP_RETRY_LIMIT}): ${task.group.slugs.join(',')} — ${message}`);
    }
    await saveQueue();
  }
}

const STAGE_TEXT: Record<MergeStage, string> = { loading: '正在读取 wiki…', merging: '正在合并内容（LLM）…', writing: '正在写入文件…' };

/** A task's status as the panel words it. */
export function dedupTaskStatusText(task: DedupTask, all: readonly DedupTask[], current: DedupProgress | null): string {
  if (task.status === 'processing') return current?.taskId === task.id ? STAGE_TEXT[current.stage] : '合并中...';
  if (task.status === 'failed') return `失败（${task.retryCount}/${DEDUP_RETRY_LIMIT}）`;
  const ahead = all.filter((t) => t.status === 'pending').findIndex((t) => t.id === task.id);
  return ahead <= 0 ? '已排队' : `已排队（前方还有 ${ahead} 项）`;
}

/** Forgets everything (tests). */
export function resetDedupQueueForTests(): void {
  running?.controller.abort();
  running = null;
  holding = false;
  progress = null;
  tasks = [];
  logs = [];
  activeProjectId = null;
  activeProjectPath = null;
  listeners.clear();
}

// --- the model choice file ------------------------------------------------------------------------

export interface DedupModelChoice {
  detectModelId?: string;
  mergeModelId?: string;
}

const modelsPath = (projectPath: string) => `${normalizeComparablePath(projectPath)}/.kavi/dedup-models.json`;

export async function loadDedupModels(projectPath: string): Promise<DedupModelChoice | null> {
  let r: Record<string, unknown>;
  try {
    const parsed: unknown = JSON.parse(await readFile(modelsPath(projectPath)));
    if (!parsed || typeof parsed !== 'object') return null;
    r = parsed as Record<string, unknown>;
  } catch {
    return null;
  }
  const text = (v: unknown) => (typeof v === 'string' && v.trim() ? v.trim() : undefined);
  const out: DedupModelChoice = {};
  const detect = text(r.detectModelId) ?? text(r.modelId);
  const merge = text(r.mergeModelId);
  if (detect) out.detectModelId = detect;
  if (merge) out.mergeModelId = merge;
  return out;
}

export async function saveDedupModels(projectPath: string, choice: DedupModelChoice): Promise<void> {
  const out: DedupModelChoice = {};
  if (choice.detectModelId?.trim()) out.detectModelId = choice.detectModelId.trim();
  if (choice.mergeModelId?.trim()) out.mergeModelId = choice.mergeModelId.trim();
  await createDirectory(`${normalizeComparablePath(projectPath)}/.kavi`);
  await writeFile(modelsPath(projectPath), JSON.stringify(out, null, 2));
}
