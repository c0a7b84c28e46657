// What the data-management page does around the native backup commands: the export dialog's
// choices, the browser data that travels with a backup, the archive and folder choosers, the
// progress subscription, and what a restore changes on the page side afterwards.
import { invoke, listen } from '../../platform';
import { confirm, open, save, type DialogFilter } from '../../platform/dialog';
import { normalizePath } from '../../lib/path-utils';
import { catalogueBatch } from '../../project/catalogue';
import { loadProjectRegistry, upsertProjectRegistryEntry } from '../../project/fs';
import { refreshProjectState } from '../../project/file-tree-refresh';
import { useWikiStore } from '../../project/wiki-store';

export const BACKUP_STORAGE_PREFIXES = ['kavi', 'lk-'] as const;
export const CREDENTIAL_STORAGE_KEY_PATTERN = /(api[_-]?key|token|secret|password|fingerprint)/i;

export const BACKUP_SECTIONS = ['content', 'memory', 'analysis', 'indexes', 'trash'] as const;
export type BackupSection = (typeof BACKUP_SECTIONS)[number];

export const BACKUP_SECTION_LABELS: Record<BackupSection, string> = {
  content: '项目正文与资料',
  memory: '结构化记忆与章节快照',
  analysis: '拆书、推演与 AI 工作数据',
  indexes: '向量与检索索引',
  trash: '回收站',
};

export const BACKUP_TEXT = {
  exportCancelled: '用户取消了导出',
  importCancelled: '用户取消了导入',
  registryFailed: '读取项目列表失败：',
  noProjects: '该备份不包含可恢复的项目数据',
  manifestFailed: '读取备份文件失败，文件可能已损坏',
  zipFilter: 'ZIP 备份文件',
} as const;

export const STAGE_LABELS: Record<string, string> = {
  preparing: '准备中',
  collecting: '收集中',
  packing: '打包中',
  restoring: '恢复中',
  writing: '写入中',
  done: '完成',
};

export interface BackupProgress {
  operation: string;
  stage: string;
  current: number;
  total: number;
  message: string;
}

export interface ExportResult {
  success: boolean;
  warnings: string[];
  fileCount: number;
  totalSize: number;
  error: string | null;
}

export interface ProjectRestoreResult {
  id: string;
  path: string;
  name: string;
  success: boolean;
  error: string | null;
}

export interface ImportResult {
  success: boolean;
  appState: unknown;
  localStorageData: unknown;
  replaceLocalStorage?: boolean;
  projects: ProjectRestoreResult[];
  warnings: string[];
  error: string | null;
}

export interface ManifestProjectInfo {
  id: string;
  path: string;
  name: string;
  pathAccessible: boolean;
  sections: BackupSection[];
}

export interface ManifestSummary {
  backupVersion: number;
  contents: { globalConfig: boolean; uiPreferences: boolean; credentials: boolean };
  projects: ManifestProjectInfo[];
}

export type ImportStrategy = 'full' | 'selective' | 'global-only';
export type BackupMode = 'full' | 'projects-only' | 'custom';

export interface BackupProjectRef {
  id: string;
  name: string;
  path: string;
}

export interface BackupSelection {
  includeGlobalConfig: boolean;
  includeUiPreferences: boolean;
  includeCredentials: boolean;
  projects: Array<BackupProjectRef & { sections: BackupSection[] }>;
}

export interface RestoreTarget {
  id: string;
  targetPath: string;
}

export function failedExport(error: string): ExportResult {
  return { success: false, warnings: [], fileCount: 0, totalSize: 0, error };
}

export function failedImport(error: string): ImportResult {
  return { success: false, appState: null, localStorageData: null, projects: [], warnings: [], error };
}

export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

// ---- the export dialog's choices ---------------------------------------------------------

export interface ExportDialogState {
  mode: BackupMode;
  globalConfig: boolean;
  uiPreferences: boolean;
  credentials: boolean;
  projectIds: ReadonlySet<string>;
  sections: ReadonlySet<BackupSection>;
}

const MODE_FLAGS: Record<BackupMode, Pick<ExportDialogState, 'globalConfig' | 'uiPreferences' | 'credentials'>> = {
  full: { globalConfig: true, uiPreferences: true, credentials: true },
  'projects-only': { globalConfig: false, uiPreferences: false, credentials: false },
  custom: { globalConfig: true, uiPreferences: true, credentials: false },
};

/** A mode chosen anew ticks every offered project and section again. */
export function dialogStateFor(mode: BackupMode, projects: readonly BackupProjectRef[]): ExportDialogState {
  return { mode, ...MODE_FLAGS[mode], projectIds: new Set(projects.map((p) => p.id)), sections: new Set(BACKUP_SECTIONS) };
}

/** The global flags and the sections are the writer's to change only in the custom mode. */
export function flagsEditable(mode: BackupMode): boolean {
  return mode === 'custom';
}

export function canConfirmExport(state: ExportDialogState, exporting: boolean): boolean {
  if (exporting) return false;
  return state.globalConfig || state.uiPreferences || (state.projectIds.size > 0 && state.sections.size > 0);
}

export function selectionOf(state: ExportDialogState, offered: readonly BackupProjectRef[]): BackupSelection {
  const sections = BACKUP_SECTIONS.filter((s) => state.sections.has(s));
  return {
    includeGlobalConfig: state.globalConfig,
    includeUiPreferences: state.uiPreferences,
    includeCredentials: state.credentials,
    projects: sections.length === 0 ? [] : offered.filter((p) => state.projectIds.has(p.id)).map((p) => ({ id: p.id, name: p.name, path: p.path, sections: [...sections] })),
  };
}

// ---- browser data --------------------------------------------------------------------------

function isBackupKey(key: string): boolean {
  return BACKUP_STORAGE_PREFIXES.some((p) => key.startsWith(p));
}

export function collectBackupStorage(includeCredentials: boolean, storage: Storage = window.localStorage): Record<string, string> {
  const out: Record<string, string> = {};
  for (let i = 0; i < storage.length; i += 1) {
    const key = storage.key(i);
    if (key === null || !isBackupKey(key)) continue;
    if (!includeCredentials && CREDENTIAL_STORAGE_KEY_PATTERN.test(key)) continue;
    const value = storage.getItem(key);
    if (value !== null) out[key] = value;
  }
  return out;
}

function writeBackStorage(result: ImportResult, storage: Storage): void {
  const data = result.localStorageData;
  if (data === null || data === undefined || typeof data !== 'object' || Array.isArray(data)) return;
  if (result.replaceLocalStorage !== false) {
    const owned: string[] = [];
    for (let i = 0; i < storage.length; i += 1) {
      const key = storage.key(i);
      if (key !== null && isBackupKey(key)) owned.push(key);
    }
    owned.forEach((k) => storage.removeItem(k));
  }
  for (const [key, value] of Object.entries(data as Record<string, unknown>)) {
    storage.setItem(key, typeof value === 'string' ? value : JSON.stringify(value));
  }
}

// ---- the calls -----------------------------------------------------------------------------

/** Subscribed before the call starts; the subscription ends however the call settles. */
export async function withBackupProgress<T>(onProgress: (p: BackupProgress) => void, call: () => Promise<T>): Promise<T> {
  const unlisten = await listen<BackupProgress>('backup-progress', (e) => onProgress(e.payload));
  try {
    return await call();
  } finally {
    unlisten();
  }
}

const ZIP_FILTERS: DialogFilter[] = [{ name: BACKUP_TEXT.zipFilter, extensions: ['zip'] }];

export function backupFileName(now = new Date()): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return `kavi-backup-${now.getFullYear()}${two(now.getMonth() + 1)}${two(now.getDate())}.zip`;
}

export async function runBackupExport(selection: BackupSelection, onProgress: (p: BackupProgress) => void, storage?: Storage): Promise<ExportResult> {
  const savePath = await save({ defaultPath: backupFileName(), filters: ZIP_FILTERS });
  if (!savePath) return failedExport(BACKUP_TEXT.exportCancelled);
  const localStorageData = selection.includeUiPreferences ? collectBackupStorage(selection.includeCredentials, storage) : {};
  const params = {
    savePath,
    includeGlobalConfig: selection.includeGlobalConfig,
    includeUiPreferences: selection.includeUiPreferences,
    includeCredentials: selection.includeCredentials,
    localStorageData,
    projects: selection.projects,
  };
  return withBackupProgress(onProgress, () => invoke<ExportResult>('export_backup', { params }));
}

export async function pickBackupArchive(): Promise<string | null> {
  const chosen = await open({ multiple: false, filters: ZIP_FILTERS });
  return typeof chosen === 'string' && chosen ? chosen : null;
}

export function readBackupManifest(zipPath: string): Promise<ManifestSummary> {
  return invoke<ManifestSummary>('read_backup_manifest', { zipPath });
}

function lastPiece(path: string): string {
  const pieces = path.split(/[\\/]/).filter((s) => s !== '');
  return pieces.length ? pieces[pieces.length - 1] : '';
}

/** Joined the way the chosen folder is written: a Windows folder keeps backslashes, any other
 * takes forward slashes. Two projects whose old folders share a last name get separate folders. */
export function relocatedFolders(chosen: string, projects: readonly ManifestProjectInfo[]): Record<string, string> {
  const windows = /^[A-Za-z]:/.test(chosen) || (chosen.includes('\\') && !chosen.includes('/'));
  const sep = windows ? '\\' : '/';
  const base = chosen.replace(/[\\/]+$/, '');
  const taken = new Set<string>();
  const out: Record<string, string> = {};
  for (const p of projects) {
    let name = lastPiece(p.path) || p.id;
    if (taken.has(name.toLowerCase())) name = `${name}-${p.id}`;
    taken.add(name.toLowerCase());
    out[p.id] = `${base}${sep}${name}`;
  }
  return out;
}

export function relocationTitle(projects: readonly ManifestProjectInfo[]): string {
  const lines = projects.map((p) => `  · ${p.name}（原路径: ${p.path}）`);
  return `以下 ${projects.length} 个项目路径不可用，请选择新的存放目录：\n${lines.join('\n')}`;
}

export async function askRelocationFolders(zipPath: string, known?: ManifestSummary | null): Promise<Record<string, string> | null> {
  let summary: ManifestSummary;
  try {
    summary = known ?? (await readBackupManifest(zipPath));
  } catch {
    // The restore goes on and the back end reports the archive's fault itself.
    return {};
  }
  const missing = (summary.projects ?? []).filter((p) => p.pathAccessible === false);
  if (missing.length === 0) return {};
  const chosen = await open({ directory: true, multiple: false, title: relocationTitle(missing) });
  if (typeof chosen !== 'string' || !chosen) return null;
  return relocatedFolders(chosen, missing);
}

export interface ImportEffects {
  storage: Storage;
  openProjectPath: () => string | null;
  refresh: (path: string) => Promise<void>;
  /** Shows the folders a restore will write and answers whether the writer goes on. */
  confirmFolders?: (text: string) => Promise<boolean>;
}

const defaultEffects = (): ImportEffects => ({
  storage: window.localStorage,
  openProjectPath: () => useWikiStore.getState().project?.path ?? null,
  refresh: refreshProjectState,
  confirmFolders: (text) => confirm(text, { title: '确认恢复' }),
});

/** The question shown before a restore writes: every folder it will write into, by novel. */
export function restoreFoldersText(folders: ReadonlyArray<{ name: string; path: string }>): string {
  const lines = folders.map((f) => `  · ${f.name}：${f.path}`);
  return `恢复将写入以下 ${folders.length} 个文件夹。文件夹中与备份同名的文件会被备份中的版本替换，其他文件保持不变：\n${lines.join('\n')}\n\n确定开始恢复吗？`;
}

export async function runBackupImport(
  strategy: ImportStrategy,
  targets: RestoreTarget[] | null,
  onProgress: (p: BackupProgress) => void,
  zipPath?: string | null,
  effects: ImportEffects = defaultEffects(),
): Promise<ImportResult> {
  const archive = zipPath || (await pickBackupArchive());
  if (!archive) return failedImport(BACKUP_TEXT.importCancelled);
  let summary: ManifestSummary | null = null;
  if (strategy !== 'global-only') summary = await readBackupManifest(archive).catch(() => null);
  const relocations = strategy === 'global-only' ? {} : await askRelocationFolders(archive, summary);
  if (relocations === null) return failedImport(BACKUP_TEXT.importCancelled);
  // Before anything is written the writer sees every folder the restore will write into.
  const nameOf = (id: string) => summary?.projects?.find((p) => p.id === id)?.name ?? '已恢复项目';
  const folders =
    strategy === 'full'
      ? (summary?.projects ?? []).map((p) => ({ name: p.name, path: relocations[p.id] ?? p.path }))
      : strategy === 'selective'
        ? (targets ?? []).map((t) => ({ name: nameOf(t.id), path: relocations[t.id] ?? t.targetPath }))
        : [];
  if (folders.length > 0 && effects.confirmFolders && !(await effects.confirmFolders(restoreFoldersText(folders)))) {
    return failedImport(BACKUP_TEXT.importCancelled);
  }
  const params: Record<string, unknown> = { zipPath: archive, strategy };
  if (targets) params.projects = targets;
  if (Object.keys(relocations).length > 0) params.projectPathOverrides = relocations;
  // A restore into the open novel rewrites its folder file after file, each announced by the back
  // end: the catalogue takes the whole restore as one change, pulled once when it ends.
  const { result, restored } = await catalogueBatch(async () => {
    const result = await withBackupProgress(onProgress, () => invoke<ImportResult>('import_backup', { params }));
    // A restore that failed for one project has still written the settings and the other projects:
    // the page takes over what was restored whatever the overall flag says.
    writeBackStorage(result, effects.storage);
    const restored = (result.projects ?? []).filter((p) => p.success);
    for (const p of restored) {
      const registry = await loadProjectRegistry();
      const known = registry[p.id];
      const name = known && typeof known.name === 'string' ? known.name : p.name;
      await upsertProjectRegistryEntry(p.id, p.path, name);
    }
    return { result, restored };
  });
  const openPath = effects.openProjectPath();
  if (openPath) {
    const hit = restored.find((p) => normalizePath(p.path) === normalizePath(openPath));
    if (hit) await effects.refresh(openPath);
  }
  return result;
}

/** 1023 B, 1.0 KB, 1.0 MB, 1.0 GB. */
export function formatBackupSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1073741824) return `${(bytes / 1048576).toFixed(1)} MB`;
  return `${(bytes / 1073741824).toFixed(1)} GB`;
}
