// The merge queue of duplicate pages: merges the writer confirmed run one at a time in the
// background, survive a restart in ".kavi/dedup-queue.json", are tried up to three times, and belong
// to the open project — switching projects pauses one queue and restores the other. A merge that
// has begun writing is never cut off: cancel and pause wait for its files to be complete.
import { normalizeComparablePath } from '../lib/path-utils';
import { pageState } from '../lib/scope';
import { buildConfigForModelRef, isConfigUsable, resolveDefaultModel, type LlmConfig, type ProviderConfig } from '../llm';
import { createDirectory, projectPathById, readFile, writeFile } from '../project/fs';
import { createProjectTaskQueue, type QueuedTask, type QueuedTaskStatus, type TaskProgress } from '../project/task-queue';
import { useWikiStore } from '../project/wiki-store';
import { executeDuplicateMerge, groupKey, notifyGroupRemoved, removeGroupFromScanCache, type DuplicateGroup, type MergeStage } from './dedup';

export { groupKey };

export const DEDUP_RETRY_LIMIT = 3;
const GONE = /not found on disk|ENOENT|No such file|文件不存在|was the page deleted/i;

export type DedupTaskStatus = QueuedTaskStatus;

export interface DedupTask extends QueuedTask {
  group: DuplicateGroup;
  canonicalSlug: string;
  modelId?: string;
}

export type DedupProgress = TaskProgress<MergeStage>;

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

/** What a merge reaches outside the queue; a test's fresh page sets its own in the slot. */
export const dedupQueueDeps = pageState('dedup queue deps', (): DedupQueueDeps => ({ projectPathById, resolveModel: resolveModelFromStore, execute: executeDuplicateMerge }));

function readTask(r: Record<string, unknown>, { id, projectId, ...state }: QueuedTask): DedupTask | null {
  const g = (r.group ?? {}) as Record<string, unknown>;
  const slugs = Array.isArray(g.slugs) ? g.slugs.filter((s): s is string => typeof s === 'string') : [];
  if (slugs.length < 2) return null;
  const canonicalSlug = typeof r.canonicalSlug === 'string' && slugs.includes(r.canonicalSlug) ? r.canonicalSlug : slugs[0];
  const confidence = g.confidence === 'high' || g.confidence === 'medium' ? g.confidence : 'low';
  const task: DedupTask = { id, projectId, group: { slugs, reason: typeof g.reason === 'string' ? g.reason : '', confidence }, canonicalSlug, ...state };
  if (typeof r.modelId === 'string' && r.modelId) task.modelId = r.modelId;
  return task;
}

const queue = createProjectTaskQueue<DedupTask, MergeStage>({
  name: 'Dedup Queue',
  texts: {
    restored: ({ pending, failed, resumed }) => `Restored: ${pending} pending, ${failed} failed, ${resumed} resumed from interrupted`,
    dropped: (count) => `Dropped ${count} cross-project tasks during restore`,
    notActive: (caller, projectId, currentId) => `${caller}: project ${projectId} is not the active project (current: ${currentId})`,
    activateFailed: (caller, projectId) => `${caller}: failed to activate dedup queue for project ${projectId}`,
    processing: (t) => `Processing: merge ${t.group.slugs.join(',')} → ${t.canonicalSlug}`,
    done: (t) => `Done: ${t.group.slugs.join(',')}`,
    failed: (t, retries, message) => `Failed (${retries}x): ${t.group.slugs.join(',')} — ${message}`,
    retrying: (t, retries, message) => `Error (retry ${retries}/${DEDUP_RETRY_LIMIT}): ${t.group.slugs.join(',')} — ${message}`,
    listenerFailed: 'mergeComplete listener failed:',
  },
  fileName: 'dedup-queue.json',
  idPrefix: 'dedup',
  retryLimit: DEDUP_RETRY_LIMIT,
  gone: GONE,
  goneLog: '候选页面已不存在，已从列表移除',
  firstStage: 'loading',
  // A merge that has begun writing is never cut off: its pages and links must be complete.
  holdStage: 'writing',
  normalizePath: normalizeComparablePath,
  readTask,
  taskKey: (t) => groupKey(t.group.slugs),
  clone: (t) => ({ ...t, group: { ...t.group, slugs: [...t.group.slugs] } }),
  projectPathById: (id) => dedupQueueDeps().projectPathById(id),
  prepare(task, projectPath) {
    const model = dedupQueueDeps().resolveModel(task.modelId);
    if (!model) return 'LLM 未配置，请在设置中配置大模型提供方';
    return async ({ signal, log, progress }) => {
      log(task.modelId ? `合并模型 id：${task.modelId}` : '任务未指定合并 modelId，回退默认模型');
      await dedupQueueDeps().execute(projectPath, task.group, task.canonicalSlug, model, { signal, onLog: log, onProgress: progress });
    };
  },
  async settle(task, projectPath) {
    await removeGroupFromScanCache(projectPath, task.group.slugs).catch((err) => console.error('[Dedup Queue] failed to update scan cache after merge:', err));
    notifyGroupRemoved(task.group.slugs);
  },
});

export const restoreQueue = queue.restore;
export const ensureQueueActive = queue.ensureActive;
export const pauseQueue = queue.pause;
export const retryTask = queue.retry;
export const cancelTask = queue.cancel;
export const getQueue = queue.tasks;
export const getMergeProgress = queue.progress;
export const getMergeLogs = queue.logs;
export const onDedupMergeComplete = queue.onComplete;
/** Whether a merge runs now (tests and the panel wait on it). */
export const isDedupMergeRunning = queue.isRunning;

export async function enqueueMerge(projectId: string, group: DuplicateGroup, canonicalSlug: string, modelId?: string): Promise<string> {
  return queue.enqueue('enqueueMerge', projectId, (id) => {
    const task: DedupTask = { id, projectId, group: { ...group, slugs: [...group.slugs] }, canonicalSlug, status: 'pending', addedAt: Date.now(), error: null, retryCount: 0 };
    if (modelId?.trim()) task.modelId = modelId.trim();
    return task;
  });
}

const STAGE_TEXT: Record<MergeStage, string> = { loading: '正在读取 wiki…', merging: '正在合并内容（LLM）…', writing: '正在写入文件…' };

/** A task's status as the panel words it. */
export function dedupTaskStatusText(task: DedupTask, all: readonly DedupTask[], current: DedupProgress | null): string {
  if (task.status === 'processing') return current?.taskId === task.id ? STAGE_TEXT[current.stage] : '合并中...';
  if (task.status === 'failed') return `失败（${task.retryCount}/${DEDUP_RETRY_LIMIT}）`;
  const ahead = all.filter((t) => t.status === 'pending').findIndex((t) => t.id === task.id);
  return ahead <= 0 ? '已排队' : `已排队（前方还有 ${ahead} 项）`;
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
