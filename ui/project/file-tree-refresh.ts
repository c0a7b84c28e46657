// Loads the open project's file tree into the global store. Every await re-checks that the project
// is still the open one: a refresh of a project the writer has already left must not overwrite
// the tree of the project now open.
import { normalizeComparablePath, normalizePath } from '../lib/path-utils';
import type { DirEntryInfo } from './fs';
import { loadProjectTree } from './project-tree';
import { useWikiStore } from './wiki-store';

export const LIST_RETRY_DELAY_MS = 250;

/** The project's tree (pages from the catalogue), tried again a few times like a listing. */
async function projectTreeWithRetry(path: string, attempts = 3): Promise<DirEntryInfo[]> {
  let lastError: unknown;
  for (let i = 0; i < Math.max(1, attempts); i++) {
    try {
      return await loadProjectTree(path);
    } catch (err) {
      lastError = err;
      if (i < attempts - 1) await new Promise((r) => setTimeout(r, LIST_RETRY_DELAY_MS));
    }
  }
  throw lastError;
}

export interface RefreshOptions {
  projectId?: string;
  refreshDisplayTree?: boolean;
  refreshPathIndex?: boolean;
  clearDisplayTreeFirst?: boolean;
  bumpDataVersion?: boolean;
}

function isCurrent(path: string, projectId: string | undefined): boolean {
  const project = useWikiStore.getState().project;
  if (!project) return false;
  if (projectId !== undefined && project.id !== projectId) return false;
  return normalizeComparablePath(project.path) === normalizeComparablePath(path);
}

export async function refreshProjectFileTree(path: string, options: RefreshOptions = {}): Promise<void> {
  const target = normalizePath(path);
  const projectId = options.projectId ?? useWikiStore.getState().project?.id;
  const refreshDisplayTree = options.refreshDisplayTree ?? true;
  const refreshPathIndex = options.refreshPathIndex ?? true;
  const store = () => useWikiStore.getState();

  if (options.clearDisplayTreeFirst && isCurrent(target, projectId)) store().setFileTree([], { syncPathIndex: false });

  if (refreshDisplayTree) {
    try {
      const tree = await projectTreeWithRetry(target, 3);
      if (isCurrent(target, projectId)) store().setFileTree(tree, { syncPathIndex: refreshPathIndex });
    } catch (err) {
      console.error('Failed to refresh project file tree:', err);
    }
  } else if (refreshPathIndex) {
    if (!isCurrent(target, projectId)) return;
    projectTreeWithRetry(target, 3)
      .then((tree) => {
        if (isCurrent(target, projectId)) store().setProjectPathIndexFromTree(tree);
      })
      .catch((err) => console.error('Failed to refresh project path index:', err));
  }

  if (options.bumpDataVersion && isCurrent(target, projectId)) store().bumpDataVersion();
}

export async function refreshProjectState(path: string): Promise<void> {
  if (!path) return;
  try {
    await refreshProjectFileTree(path, { bumpDataVersion: true });
  } catch (err) {
    useWikiStore.getState().bumpDataVersion();
    console.error('[refreshProjectState] 刷新文件树失败:', err);
  }
}
