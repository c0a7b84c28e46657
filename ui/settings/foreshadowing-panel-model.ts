// The pure half of the "清理伏笔" panel: labels, the order of findings, the texts of the progress and
// queue lines, the ids the one-click cleanup takes, and the model choices from the model-call layer.
import { buildConfigForModelRef, firstAvailableModelRef, isConfigUsable, modelGroups, type LlmConfig, type ProviderConfig } from '../llm';
import type { CleanupProgress, ForeshadowingAction, ForeshadowingCleanupTask, ForeshadowingIssueKind, ForeshadowingItem, ScanCacheEntry, ScanProgress } from '../memory';

export const KIND_LABEL: Record<ForeshadowingIssueKind, string> = { duplicate: '重复', noise: '噪声', stale: '失效' };
export const ACTION_LABEL: Record<ForeshadowingAction, string> = { merge: '合并', delete: '删除', abandon: '标记放弃' };
export const STATUS_LABEL: Record<string, string> = { planted: '已埋设', advanced: '推进中', resolved: '已回收', abandoned: '已放弃' };
export const CONFIDENCE_LABEL: Record<string, string> = { high: '高', medium: '中', low: '低' };
export const STAGE_LABEL: Record<string, string> = { loading: '读取中', applying: '处理中', writing: '写入中' };

const KIND_ORDER: Record<ForeshadowingIssueKind, number> = { duplicate: 0, noise: 1, stale: 2 };
const CONFIDENCE_ORDER: Record<string, number> = { high: 0, medium: 1, low: 2 };

export function sortEntries(entries: ScanCacheEntry[]): ScanCacheEntry[] {
  return [...entries].sort((a, b) => KIND_ORDER[a.issue.kind] - KIND_ORDER[b.issue.kind] || CONFIDENCE_ORDER[a.issue.confidence] - CONFIDENCE_ORDER[b.issue.confidence]);
}

export function logLine(message: string, at: Date = new Date()): string {
  return `${at.toLocaleTimeString('zh-CN', { hour12: false })}  ${message}`;
}

export function itemLine(item: ForeshadowingItem): string {
  return [`第${item.plantedChapter}章埋设`, STATUS_LABEL[item.status] ?? item.status, `推进${(item.advancedChapters ?? []).length}次`].join(' · ');
}

export function scanProgressText(p: ScanProgress | null): string {
  if (!p || p.stage === 'loading') return '正在读取伏笔追踪器…';
  return p.batch ? `正在分析第 ${p.batch.current}/${p.batch.total} 批…` : '正在调用模型分析…';
}

export const clampPercent = (n: number) => Math.max(0, Math.min(100, Math.round(n)));

/** The ids a one-click cleanup deletes and abandons; `only` limits it to one kind. */
export function bulkIds(entries: ScanCacheEntry[], only?: 'noise' | 'stale'): { deleteIds: string[]; abandonIds: string[] } {
  const open = entries.filter((e) => !e.skipped);
  const ids = (kind: 'noise' | 'stale') => open.filter((e) => e.issue.kind === kind).flatMap((e) => e.issue.ids);
  return { deleteIds: only === 'stale' ? [] : ids('noise'), abandonIds: only === 'noise' ? [] : ids('stale') };
}

/** "[重复/删] 灰门（2 条） · #1" — one task of the queue as the list shows it. */
export function queueLine(task: ForeshadowingCleanupTask, all: readonly ForeshadowingCleanupTask[], items: ReadonlyMap<string, ForeshadowingItem>, progress: CleanupProgress | null): string {
  const mainId = task.canonicalId ?? task.issue.canonicalId ?? task.issue.ids[0];
  const main = items.get(mainId);
  const name = main?.name || main?.description || mainId;
  let line = `[${KIND_LABEL[task.issue.kind]}${task.action === 'delete' ? '/删' : ''}] ${name}`;
  if (task.issue.kind === 'duplicate' && task.issue.ids.length > 1) line += `（${task.issue.ids.length} 条）`;
  if (task.status === 'processing') line += ` · ${progress?.taskId === task.id ? (STAGE_LABEL[progress.stage] ?? progress.stage) : '处理中'}`;
  else if (task.status === 'pending') {
    const pending = all.filter((t) => t.status === 'pending').sort((a, b) => a.addedAt - b.addedAt);
    line += ` · #${pending.findIndex((t) => t.id === task.id) + 1}`;
  } else line += ` · ${task.error || 'failed'}`;
  return line;
}

// --- models ----------------------------------------------------------------------------------------

export interface ModelChoiceSettings {
  llmConfig: LlmConfig;
  providerConfigs: Record<string, ProviderConfig>;
  defaultLlmModel?: string;
  aiChatModel?: string;
  novelDefault?: string;
}

export function modelChoices(providers: Record<string, ProviderConfig>): Array<{ value: string; label: string }> {
  return modelGroups(providers ?? {}).flatMap((g) => g.models.map((m) => ({ value: `${g.id}/${m.model}`, label: `${g.label} · ${m.name || m.model}` })));
}

/** The project's default model, else the chat model, else the first configured one. */
export function defaultCleanupModelId(s: ModelChoiceSettings): string {
  return (s.novelDefault ?? '').trim() || (s.defaultLlmModel ?? '').trim() || (s.aiChatModel ?? '').trim() || firstAvailableModelRef(s.providerConfigs ?? {});
}

/** The configuration of a model id (the main model when none is chosen), or null when unusable. */
export function usableModel(id: string, s: ModelChoiceSettings): LlmConfig | null {
  const ref = id.trim() || defaultCleanupModelId(s);
  if (!ref) return null;
  const config = buildConfigForModelRef(ref, s.llmConfig, s.providerConfigs ?? {});
  return isConfigUsable(config, s.providerConfigs ?? {}) ? config : null;
}
