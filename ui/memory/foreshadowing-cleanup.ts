// Applying the writer's chosen foreshadowing fixes: merge, delete or abandon one finding, clean all
// noise and stale findings in one write, rebuild the tracker from the snapshots, and find and delete
// snapshot files with an invalid chapter number. Every change backs up the tracker and its documents
// first, is remembered as a decision that later rebuilds re-apply, and rewrites the documents.
import { getFileName, normalizePath } from '../lib/path-utils';
import { copyFile, createDirectory, deleteFile, fileExists, listDirectory, readFiles, type DirEntryInfo } from '../project/fs';
import { useWikiStore } from '../project/wiki-store';
import { foreshadowingOverview, loadForeshadowingTracker, saveForeshadowingTracker, type ForeshadowingTracker } from './foreshadowing';
import { ACTION_OF_KIND, type ForeshadowingAction, type ForeshadowingIssue } from './foreshadowing-cleanup-files';
import {
  abandonForeshadowingItem,
  deleteForeshadowingItems,
  mergeForeshadowingItems,
  recordForeshadowingDecisions,
  type ForeshadowingDecision,
} from './foreshadowing-decisions';
import { resolutionsOf, writeForeshadowingDocument } from './memory-pages';
import { exportStructuredMemoryToWiki, finalizeProjectMemoryRebuild, listSnapshots, loadSnapshot } from './snapshot-store';

export type ApplyStage = 'loading' | 'applying' | 'writing';

export interface ApplyOptions {
  canonicalId?: string;
  action?: ForeshadowingAction;
  signal?: AbortSignal;
  onLog?: (message: string) => void;
  onProgress?: (stage: ApplyStage) => void;
  currentChapter?: number | null;
}

const BACKED_UP_DOCUMENTS = ['wiki/tracking/伏笔.md', 'KZ/tracking/伏笔.md', 'wiki/memory/foreshadowing-tracker.md', 'KZ/memory/foreshadowing-tracker.md'];
const ACTION_VERB: Record<ForeshadowingAction, string> = { delete: '删除', abandon: '放弃', merge: '合并' };

export function backupTag(prefix = '', at: Date = new Date()): string {
  return `${prefix}${at.toISOString().replace(/[:.]/g, '-')}`;
}

/** Copies the tracker and each foreshadowing document that exists; answers the folder. */
export async function backupForeshadowing(projectPath: string, tag: string): Promise<string> {
  const root = normalizePath(projectPath);
  const folder = `${root}/.kavi/page-history/foreshadowing-${tag}`;
  await createDirectory(folder);
  const tracker = `${root}/.novel/foreshadowing-tracker.json`;
  if (await fileExists(tracker)) await copyFile(tracker, `${folder}/foreshadowing-tracker.json`);
  for (const rel of BACKED_UP_DOCUMENTS) {
    const path = `${root}/${rel}`;
    if (await fileExists(path)) await copyFile(path, `${folder}/${rel.replace(/[/\\]/g, '_')}`);
  }
  return folder;
}

/** The tracking document and the memory pages follow the tracker after a cleanup. */
export async function syncForeshadowingDocuments(projectPath: string, tracker: ForeshadowingTracker): Promise<void> {
  try {
    await writeForeshadowingDocument(projectPath, tracker.items, resolutionsOf(tracker.items));
  } catch (err) {
    console.error('[ForeshadowingCleanup] writeForeshadowingMd failed:', err);
  }
  try {
    const positive = (await listSnapshots(projectPath)).filter((n) => n > 0);
    const latest = positive.length ? await loadSnapshot(projectPath, Math.max(...positive)) : null;
    if (latest) await exportStructuredMemoryToWiki(projectPath, latest);
  } catch (err) {
    console.error('[ForeshadowingCleanup] memory doc rewrite failed:', err);
  }
}

const atChapter = (c: number | null | undefined) => (c ? ` （操作时约第${c}章）` : '');
const namesOf = (tracker: ForeshadowingTracker, ids: readonly string[]) => ids.map((id) => tracker.items.find((i) => i.id === id)?.name).filter((n): n is string => !!n);

async function writeBack(projectPath: string, tracker: ForeshadowingTracker, decisions: ForeshadowingDecision[], log: (m: string) => void, progress: (s: ApplyStage) => void): Promise<void> {
  progress('writing');
  await recordForeshadowingDecisions(projectPath, decisions);
  await saveForeshadowingTracker(projectPath, tracker);
  log('已写入 foreshadowing-tracker.json');
  await syncForeshadowingDocuments(projectPath, tracker);
  log('已同步 tracking / memory 文档');
  useWikiStore.getState().bumpDataVersion();
}

export async function applyForeshadowingIssue(projectPath: string, issue: ForeshadowingIssue, options: ApplyOptions = {}): Promise<void> {
  const log = options.onLog ?? (() => undefined);
  const progress = options.onProgress ?? (() => undefined);
  const action = options.action ?? ACTION_OF_KIND[issue.kind];
  options.signal?.throwIfAborted();
  const canonicalId = options.canonicalId || issue.canonicalId || issue.ids[0];
  log(`开始${ACTION_VERB[action]} ${issue.kind}：${issue.ids.join(', ')}${action === 'merge' ? ` → ${canonicalId}` : ''}`);
  progress('loading');
  if (action === 'merge' && issue.kind !== 'duplicate') throw new Error(`merge action requires duplicate issue, got ${issue.kind}`);
  const tracker = await loadForeshadowingTracker(projectPath);
  const present = issue.ids.filter((id) => tracker.items.some((i) => i.id === id));
  const missing = issue.ids.filter((id) => !present.includes(id));
  if (!present.length) throw new Error(`伏笔已不存在：${issue.ids.join(', ')} — 可能已被先前任务处理或重建覆盖`);
  if (missing.length) {
    if (action !== 'delete') throw new Error(`伏笔已不存在：${missing.join(', ')} — 可能已被先前任务处理或重建覆盖`);
    log(`部分条目已不存在，将删除剩余 ${present.length} 条：${present.join(', ')}`);
  }
  options.signal?.throwIfAborted();
  progress('applying');
  log(`已备份 → ${await backupForeshadowing(projectPath, backupTag())}`);
  const at = Date.now();
  let decision: ForeshadowingDecision;
  if (action === 'merge') {
    const canonicalName = namesOf(tracker, [canonicalId])[0] ?? '';
    const otherNames = namesOf(tracker, present.filter((id) => id !== canonicalId));
    mergeForeshadowingItems(tracker, canonicalId, present);
    decision = { kind: 'merge', canonicalName, mergedName: namesOf(tracker, [canonicalId])[0] ?? canonicalName, otherNames, at };
  } else if (action === 'delete') {
    decision = { kind: 'delete', names: namesOf(tracker, present), at };
    deleteForeshadowingItems(tracker, present);
  } else {
    const note = `${issue.reason || '维护工具标记为已放弃'}${atChapter(options.currentChapter)}`;
    for (const item of tracker.items) if (present.includes(item.id)) abandonForeshadowingItem(item, note);
    decision = { kind: 'abandon', names: namesOf(tracker, present), note, at };
  }
  tracker.lastUpdated = new Date().toISOString();
  await writeBack(projectPath, tracker, [decision], log, progress);
  log('处理完成');
}

export interface BulkCleanOptions {
  deleteIds: readonly string[];
  abandonIds: readonly string[];
  currentChapter?: number | null;
  onLog?: (message: string) => void;
  onProgress?: (stage: ApplyStage) => void;
  signal?: AbortSignal;
}

export async function bulkCleanForeshadowing(projectPath: string, options: BulkCleanOptions): Promise<{ deleted: number; abandoned: number }> {
  const log = options.onLog ?? (() => undefined);
  const progress = options.onProgress ?? (() => undefined);
  const deleteIds = [...new Set(options.deleteIds)];
  const abandonIds = [...new Set(options.abandonIds)].filter((id) => !deleteIds.includes(id));
  if (!deleteIds.length && !abandonIds.length) {
    log('没有可清理的噪声/失效条目');
    return { deleted: 0, abandoned: 0 };
  }
  options.signal?.throwIfAborted();
  log(`开始一键清理：删除噪声 ${deleteIds.length} 条，放弃失效 ${abandonIds.length} 条`);
  progress('loading');
  const tracker = await loadForeshadowingTracker(projectPath);
  progress('applying');
  log(`已备份 → ${await backupForeshadowing(projectPath, backupTag('bulk-'))}`);
  const toDelete = deleteIds.filter((id) => tracker.items.some((i) => i.id === id));
  const decisions: ForeshadowingDecision[] = [];
  const at = Date.now();
  if (toDelete.length) decisions.push({ kind: 'delete', names: namesOf(tracker, toDelete), at });
  deleteForeshadowingItems(tracker, toDelete);
  const note = `一键清理噪声/失效${atChapter(options.currentChapter)}`;
  const abandonedNames: string[] = [];
  for (const item of tracker.items) {
    if (!abandonIds.includes(item.id) || item.status === 'abandoned') continue;
    abandonForeshadowingItem(item, note);
    abandonedNames.push(item.name);
  }
  if (abandonedNames.length) decisions.push({ kind: 'abandon', names: abandonedNames, note, at });
  log(`已处理：删除 ${toDelete.length} 条，放弃 ${abandonedNames.length} 条`);
  tracker.lastUpdated = new Date().toISOString();
  await writeBack(projectPath, tracker, decisions, log, progress);
  log('一键清理完成');
  return { deleted: toDelete.length, abandoned: abandonedNames.length };
}

export async function rebuildForeshadowingFromSnapshots(projectPath: string, options: { onLog?: (message: string) => void } = {}): Promise<void> {
  const log = options.onLog ?? (() => undefined);
  log('正在备份当前伏笔数据…');
  log(`已备份 → ${await backupForeshadowing(projectPath, backupTag('rebuild-'))}`);
  log('正在从快照全量重建伏笔追踪器…');
  await finalizeProjectMemoryRebuild(projectPath);
  const o = foreshadowingOverview(await loadForeshadowingTracker(projectPath));
  log(`重建完成：共 ${o.total} 条（活跃 ${o.active} / 已回收 ${o.resolved} / 已放弃 ${o.abandoned}）`);
}

// --- invalid snapshots -----------------------------------------------------------------------------

export interface InvalidSnapshotFile {
  fileName: string;
  path: string;
  chapterNumber: number;
  foreshadowingChangeCount: number;
}

function snapshotFiles(entries: DirEntryInfo[], out: DirEntryInfo[] = []): DirEntryInfo[] {
  for (const e of entries) {
    if (e.is_dir) snapshotFiles(e.children ?? [], out);
    else if (normalizePath(e.path).includes('.novel/snapshots') && e.name.endsWith('.snapshot.json')) out.push(e);
  }
  return out;
}

/**
 * Snapshot files (history folders too) whose chapter number is 0 or below. Only the snapshot folder
 * is listed (not the whole novel), and the files are read in batches: a file's name does not say
 * what it holds, so each is read.
 */
export async function listOutlineSnapshotFiles(projectPath: string): Promise<InvalidSnapshotFile[]> {
  const root = normalizePath(projectPath);
  let files: DirEntryInfo[];
  try {
    files = snapshotFiles(await listDirectory(`${root}/.novel/snapshots`, { includeHidden: true }));
  } catch {
    // No snapshot folder: nothing to list.
    return [];
  }
  const answers = files.length ? await readFiles(root, files.map((f) => f.path)) : [];
  const out: InvalidSnapshotFile[] = [];
  files.forEach((f, i) => {
    const answer = answers[i];
    if (!('text' in answer)) return;
    try {
      const parsed = JSON.parse(answer.text) as { chapterNumber?: unknown; foreshadowingChanges?: unknown };
      if (typeof parsed.chapterNumber !== 'number' || parsed.chapterNumber > 0) return;
      out.push({ fileName: f.name, path: f.path, chapterNumber: parsed.chapterNumber, foreshadowingChangeCount: Array.isArray(parsed.foreshadowingChanges) ? parsed.foreshadowingChanges.length : 0 });
    } catch {
      // An unreadable file is no snapshot to list.
    }
  });
  return out.sort((a, b) => a.chapterNumber - b.chapterNumber);
}

export async function deleteSnapshotFiles(projectPath: string, paths: readonly string[], options: { onLog?: (message: string) => void } = {}): Promise<number> {
  const log = options.onLog ?? (() => undefined);
  const root = normalizePath(projectPath);
  let deleted = 0;
  for (const path of paths) {
    // Only the project's own snapshot files; a path from elsewhere is refused like a failure.
    if (!normalizePath(path).startsWith(`${root}/`) || !normalizePath(path).includes('/.novel/snapshots/')) {
      log(`删除失败 ${path}: 不是本项目的快照文件`);
      continue;
    }
    try {
      await deleteFile(path);
      if (path.endsWith('.json')) {
        const twin = `${path.slice(0, -'.json'.length)}.md`;
        if (await fileExists(twin)) await deleteFile(twin);
      }
      deleted++;
      log(`已删除 ${getFileName(path)}`);
    } catch (err) {
      log(`删除失败 ${path}: ${err instanceof Error ? err.message : String(err)}`);
    }
  }
  return deleted;
}
