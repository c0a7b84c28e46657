// The pages a directory tree lists: the catalogue's pages of its kind, less the ones the tree just
// removed, with the pages the sidebar is still creating, and the chapters in reading order. A new
// refresh token asks the catalogue to catch up; refreshAll reads the catalogue and the file tree
// again after the tree changed files.
import { useCallback, useEffect, useMemo } from 'react';
import { normalizeComparablePath, normalizePath } from '../lib/path-utils';
import { catalogueUpToDate, type CatalogueData } from '../project/catalogue';
import { loadProjectTree } from '../project/project-tree';
import { useWikiStore } from '../project/wiki-store';
import { comparePages, pagesFromCatalogue, type PageInfo, type PageType } from './knowledge-tree-model';

const NO_PENDING: PendingPage[] = [];

/** A page the sidebar is creating, listed before its file is read. */
export interface PendingPage {
  path: string;
  title: string;
  type: PageType;
  tags: string[];
}

export function useTreePages(
  catalogue: CatalogueData | null,
  projectPath: string | null,
  filterType: PageType,
  hidden: ReadonlySet<string>,
  setHidden: (update: (h: ReadonlySet<string>) => ReadonlySet<string>) => void,
  refreshToken: number,
  pendingPages: PendingPage[],
  onDropPendingPage: ((path: string) => void) | undefined,
) {
  // The pages come from the catalogue, which follows every change on its own: an autosave
  // (which bumps the data version) reads nothing here.
  const pages = useMemo(() => (catalogue ? pagesFromCatalogue(catalogue).filter((p) => !hidden.has(p.path)) : []), [catalogue, hidden]);
  useEffect(() => setHidden((h) => (h.size ? new Set() : h)), [catalogue]);

  useEffect(() => {
    if (refreshToken && projectPath) void catalogueUpToDate(projectPath).catch(() => undefined);
  }, [refreshToken, projectPath]);

  const refreshAll = useCallback(async () => {
    if (!projectPath) return;
    try {
      const tree = await loadProjectTree(projectPath);
      if (useWikiStore.getState().project && normalizeComparablePath(useWikiStore.getState().project!.path) === projectPath) {
        useWikiStore.getState().setFileTree(tree);
      }
    } catch (err) {
      console.error('[KnowledgeTree] tree refresh failed:', err);
    }
    useWikiStore.getState().bumpDataVersion();
  }, [projectPath]);

  // Pending pages from the sidebar win over loaded ones; they are dropped once their files load.
  // A new empty list on each of the sidebar's renders (a chapter switch is one) keeps the pages
  // as they were: every list, sort and row of a novel of 2,000 chapters follows them.
  const pending = pendingPages.length ? pendingPages : NO_PENDING;
  const shown = useMemo(() => {
    const byPath = new Map<string, PageInfo>();
    for (const p of pages) if (p.type === filterType) byPath.set(p.path, p);
    for (const p of pending) if (p.type === filterType) byPath.set(normalizePath(p.path), { ...p, path: normalizePath(p.path) });
    return byPath;
  }, [pages, pending, filterType]);

  useEffect(() => {
    if (!pendingPages.length) return;
    const loaded = new Set(pages.map((l) => l.path));
    for (const p of pendingPages) if (loaded.has(normalizePath(p.path))) onDropPendingPage?.(p.path);
  }, [pages, pendingPages, onDropPendingPage]);

  const sortedChapters = useMemo(() => [...shown.values()].sort(comparePages), [shown]);
  const outlinePaths = useMemo(() => (filterType === 'outline' ? [...shown.keys()].sort() : []), [shown, filterType]);
  return { shown, sortedChapters, outlinePaths, refreshAll };
}
