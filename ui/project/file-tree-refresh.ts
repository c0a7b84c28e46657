// Loads the open project's file tree into the global store. Every await re-checks that the project
// is still the open one: a refresh of a project the writer has already left must not overwrite
// the tree of the project now open.
import { normalizeComparablePath, normalizePath } from '../lib/path-utils';
import { projectFileGeneration, type DirEntryInfo } from './fs';
import { loadProjectTree } from './project-tree';
import { useWikiStore } from './wiki-store';

export const LIST_RETRY_DELAY_MS = 250;
/** A tree listed ahead for a novel being opened serves its first refresh for this long at most. */
export const EARLY_TREE_MS = 5000;

let early: { root: string; generation: number; at: number; tree: Promise<DirEntryInfo[]> } | null = null;

/**
 * Starts listing a novel's tree while the shell opens it (its settings, caches and the areas'
 * steps take a dozen round trips before the novel is the open one), so the chapter tree's first
 * refresh takes it rather than starting then. A page written meanwhile makes that refresh list
 * the novel again.
 */
export function prepareProjectTree(path: string): void {
  const root = normalizeComparablePath(normalizePath(path));
  const tree = loadProjectTree(root, true);
  tree.catch(() => undefined);
  early = { root, generation: projectFileGeneration(), at: Date.now(), tree };
}

function takeEarlyTree(path: string): Promise<DirEntryInfo[]> | null {
  const e = early;
  early = null;
  if (!e || e.root !== normalizeComparablePath(path) || e.generation !== projectFileGeneration() || Date.now() - e.at > EARLY_TREE_MS) return null;
  return e.tree;
}

/** The project's tree (pages from the catalogue), tried again a few times like a listing. */
async function projectTreeWithRetry(path: string, attempts = 3): Promise<DirEntryInfo[]> {
  const ahead = takeEarlyTree(path);
  if (ahead) {
    try {
      return await ahead;
    } catch {
      // Listed again below, as any refresh would be.
    }
  }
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
