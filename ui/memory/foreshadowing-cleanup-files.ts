// The small files the foreshadowing cleanup keeps under ".kavi": the last scan's findings, the
// keep list of id sets the writer chose to keep, and the chosen detect and apply models. Each reads
// leniently (a missing or broken file is an empty one) and is written whole.
import { normalizePath } from '../lib/path-utils';
import { createDirectory, readFile, writeFile } from '../project/fs';

export type ForeshadowingIssueKind = 'duplicate' | 'noise' | 'stale';
export type ForeshadowingAction = 'merge' | 'delete' | 'abandon';
export type Confidence = 'high' | 'medium' | 'low';

export interface ForeshadowingIssue {
  kind: ForeshadowingIssueKind;
  ids: string[];
  canonicalId?: string;
  reason: string;
  confidence: Confidence;
}

export interface ScanCacheEntry {
  issue: ForeshadowingIssue;
  canonicalId: string;
  skipped: boolean;
}

export interface ForeshadowingScanCache {
  version: 1;
  projectId: string;
  scannedAt: number;
  scannedItemCount: number | null;
  currentChapter: number | null;
  modelId?: string;
  applyModelId?: string;
  issues: ScanCacheEntry[];
}

export interface CleanupModels {
  detectModelId?: string;
  applyModelId?: string;
}

export const ACTION_OF_KIND: Record<ForeshadowingIssueKind, ForeshadowingAction> = { duplicate: 'merge', noise: 'delete', stale: 'abandon' };

const kavi = (p: string) => `${normalizePath(p)}/.kavi`;
const cachePath = (p: string) => `${kavi(p)}/foreshadowing-scan-cache.json`;
const keepPath = (p: string) => `${kavi(p)}/foreshadowing-keep.json`;
const modelsPath = (p: string) => `${kavi(p)}/foreshadowing-cleanup-models.json`;

async function writeJson(projectPath: string, path: string, value: unknown): Promise<void> {
  await createDirectory(kavi(projectPath)).catch(() => undefined);
  await writeFile(path, JSON.stringify(value, null, 2));
}

async function readJson(path: string): Promise<unknown> {
  try {
    return JSON.parse(await readFile(path));
  } catch {
    // Missing or unreadable files read as absent; callers fall back to their empty value.
    return undefined;
  }
}

/** The ids lower-cased, sorted and joined: the same set in any order and case has one key. */
export function keepKey(ids: readonly string[]): string {
  return ids.map((id) => id.toLowerCase()).sort().join(',');
}

export function foreshadowingCleanupIssueKey(issue: Pick<ForeshadowingIssue, 'kind' | 'ids'>): string {
  return `${issue.kind}:${keepKey(issue.ids)}`;
}

const KINDS = new Set(['duplicate', 'noise', 'stale']);
const CONFIDENCES = new Set(['high', 'medium', 'low']);

/** A model's or a file's issue as a valid issue, or null: only texts count as ids, and the kind
 * fixes how many there must be. */
export function readIssue(raw: unknown): ForeshadowingIssue | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.kind !== 'string' || !KINDS.has(r.kind)) return null;
  const kind = r.kind as ForeshadowingIssueKind;
  const ids = Array.isArray(r.ids) ? r.ids.filter((x): x is string => typeof x === 'string' && x.trim() !== '').map((x) => x.trim()) : [];
  if (kind === 'duplicate' ? ids.length < 2 : ids.length !== 1) return null;
  const issue: ForeshadowingIssue = {
    kind,
    ids,
    reason: typeof r.reason === 'string' ? r.reason : '',
    confidence: typeof r.confidence === 'string' && CONFIDENCES.has(r.confidence) ? (r.confidence as Confidence) : 'low',
  };
  if (kind === 'duplicate') issue.canonicalId = typeof r.canonicalId === 'string' && ids.includes(r.canonicalId) ? r.canonicalId : ids[0];
  return issue;
}

// --- scan cache ------------------------------------------------------------------------------------

export async function loadScanCache(projectPath: string): Promise<ForeshadowingScanCache | null> {
  const raw = (await readJson(cachePath(projectPath))) as Record<string, unknown> | undefined;
  if (!raw || typeof raw !== 'object' || raw.version !== 1 || typeof raw.projectId !== 'string' || !raw.projectId.trim() || typeof raw.scannedAt !== 'number') return null;
  const issues: ScanCacheEntry[] = [];
  for (const e of Array.isArray(raw.issues) ? raw.issues : []) {
    const issue = readIssue((e as Record<string, unknown> | null)?.issue);
    if (!issue) continue;
    const given = (e as Record<string, unknown>).canonicalId;
    issues.push({ issue, canonicalId: typeof given === 'string' && given ? given : (issue.canonicalId ?? issue.ids[0]), skipped: (e as Record<string, unknown>).skipped === true });
  }
  const num = (v: unknown) => (typeof v === 'number' ? v : null);
  const cache: ForeshadowingScanCache = { version: 1, projectId: raw.projectId, scannedAt: raw.scannedAt, scannedItemCount: num(raw.scannedItemCount), currentChapter: num(raw.currentChapter), issues };
  if (typeof raw.modelId === 'string') cache.modelId = raw.modelId;
  if (typeof raw.applyModelId === 'string') cache.applyModelId = raw.applyModelId;
  return cache;
}

export async function saveScanCache(projectPath: string, cache: ForeshadowingScanCache): Promise<void> {
  await writeJson(projectPath, cachePath(projectPath), cache);
}

export async function removeScanCacheIssues(projectPath: string, issues: ReadonlyArray<Pick<ForeshadowingIssue, 'kind' | 'ids'>>): Promise<void> {
  const cache = await loadScanCache(projectPath);
  if (!cache) return;
  const gone = new Set(issues.map(foreshadowingCleanupIssueKey));
  await saveScanCache(projectPath, { ...cache, issues: cache.issues.filter((e) => !gone.has(foreshadowingCleanupIssueKey(e.issue))) });
}

export function removeScanCacheIssue(projectPath: string, issue: Pick<ForeshadowingIssue, 'kind' | 'ids'>): Promise<void> {
  return removeScanCacheIssues(projectPath, [issue]);
}

// --- keep list -------------------------------------------------------------------------------------

export async function loadKeepList(projectPath: string): Promise<string[][]> {
  const raw = await readJson(keepPath(projectPath));
  if (!Array.isArray(raw)) return [];
  return raw.filter((set): set is string[] => Array.isArray(set) && set.every((x) => typeof x === 'string'));
}

export async function addToKeepList(projectPath: string, ids: readonly string[]): Promise<void> {
  if (!ids.length) return;
  const list = await loadKeepList(projectPath);
  const key = keepKey(ids);
  if (list.some((set) => keepKey(set) === key)) return;
  await writeJson(projectPath, keepPath(projectPath), [...list, [...ids].sort()]);
}

// --- cleanup models --------------------------------------------------------------------------------

function trimmedModels(m: Record<string, unknown>): CleanupModels {
  const out: CleanupModels = {};
  const detect = typeof m.detectModelId === 'string' ? m.detectModelId.trim() : '';
  const apply = typeof m.applyModelId === 'string' ? m.applyModelId.trim() : '';
  if (detect) out.detectModelId = detect;
  if (apply) out.applyModelId = apply;
  return out;
}

export async function loadCleanupModels(projectPath: string): Promise<CleanupModels | null> {
  const raw = await readJson(modelsPath(projectPath));
  return raw && typeof raw === 'object' && !Array.isArray(raw) ? trimmedModels(raw as Record<string, unknown>) : null;
}

export async function saveCleanupModels(projectPath: string, models: CleanupModels): Promise<void> {
  await writeJson(projectPath, modelsPath(projectPath), trimmedModels(models as Record<string, unknown>));
}
