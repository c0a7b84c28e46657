// The dashboard's state file: which issues the writer ignored and the backups that let a fix be
// undone. It holds the only copy of the replaced originals, so it is written atomically.
import { normalizePath } from '../lib/path-utils';
import { createDirectory } from '../project/fs';
import { loadStoreFile, salvageJsonMembers, saveStoreFile } from '../project/keep-aside';

export interface RewriteBackup {
  itemId: string;
  targetPath: string;
  evidence: string;
  originalText: string;
  replacementText: string;
  updatedAt: string;
}

export interface DashboardState {
  ignored: Record<string, true>;
  rewrites: Record<string, RewriteBackup>;
}

export const emptyDashboardState = (): DashboardState => ({ ignored: {}, rewrites: {} });

const stateFile = (projectPath: string) => `${normalizePath(projectPath).replace(/\/+$/, '')}/.kavi/dashboard-issues.json`;
const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const str = (v: unknown) => (typeof v === 'string' ? v : '');

export function parseDashboardState(text: string): DashboardState {
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return emptyDashboardState();
  }
  const out = emptyDashboardState();
  if (!isObject(raw)) return out;
  if (isObject(raw.ignored)) for (const [id, v] of Object.entries(raw.ignored)) if (v) out.ignored[id] = true;
  if (isObject(raw.rewrites)) {
    for (const [key, v] of Object.entries(raw.rewrites)) {
      if (!isObject(v) || !v.itemId || !v.targetPath || !v.originalText || !v.replacementText) continue;
      out.rewrites[key] = { itemId: str(v.itemId), targetPath: str(v.targetPath), evidence: str(v.evidence), originalText: str(v.originalText), replacementText: str(v.replacementText), updatedAt: str(v.updatedAt) };
    }
  }
  return out;
}

export async function loadDashboardState(projectPath: string): Promise<DashboardState> {
  // Missing: empty. Damaged: kept aside first (it may hold the only copy of an original), and the
  // ignores and backups that still parse stay.
  const loaded = await loadStoreFile<DashboardState>(stateFile(projectPath), {
    empty: emptyDashboardState,
    parse: (data) => (isObject(data) ? parseDashboardState(JSON.stringify(data)) : null),
    salvage: (text) =>
      parseDashboardState(JSON.stringify({ ignored: salvageJsonMembers(text, 'ignored'), rewrites: salvageJsonMembers(text, 'rewrites') })),
    count: (s) => Object.keys(s.ignored).length + Object.keys(s.rewrites).length,
  });
  return loaded.value;
}

export async function saveDashboardState(projectPath: string, state: DashboardState): Promise<void> {
  try {
    await createDirectory(`${normalizePath(projectPath).replace(/\/+$/, '')}/.kavi`);
  } catch {
    // The write below reports a folder that truly cannot be made.
  }
  await saveStoreFile(stateFile(projectPath), JSON.stringify(state, null, 2));
}

/** The backups of one issue: its own for a single fix, "<id>:edit-<n>" for a multi-edit. */
export function backupsOf(state: DashboardState, issueId: string): Array<[string, RewriteBackup]> {
  return Object.entries(state.rewrites).filter(([key]) => key === issueId || key.startsWith(`${issueId}:edit-`));
}
