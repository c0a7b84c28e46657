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

// What a tree derives from one catalogue state, kept for the next tree mounted over that state: back
// at the chapters from another view, a novel of two thousand chapters is not listed and sorted
// again. Only what a tree shows with nothing hidden or pending is kept; the lists are only read.
const pagesOf = new WeakMap<CatalogueData, PageInfo[]>();
const shownOf = new WeakMap<PageInfo[], Map<PageType, Map<string, PageInfo>>>();
const sortedOf = new WeakMap<Map<string, PageInfo>, PageInfo[]>();

function catalogueOnce(catalogue: CatalogueData): PageInfo[] {
  let pages = pagesOf.get(catalogue);
  if (!pages) pagesOf.set(catalogue, (pages = pagesFromCatalogue(catalogue)));
  return pages;
}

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
  const pages = useMemo(() => (!catalogue ? [] : hidden.size ? pagesFromCatalogue(catalogue).filter((p) => !hidden.has(p.path)) : catalogueOnce(catalogue)), [catalogue, hidden]);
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
    const plain = pending === NO_PENDING ? shownOf.get(pages)?.get(filterType) : undefined;
    if (plain) return plain;
    const byPath = new Map<string, PageInfo>();
    for (const p of pages) if (p.type === filterType) byPath.set(p.path, p);
    for (const p of pending) if (p.type === filterType) byPath.set(normalizePath(p.path), { ...p, path: normalizePath(p.path) });
    if (pending === NO_PENDING) {
      let byType = shownOf.get(pages);
      if (!byType) shownOf.set(pages, (byType = new Map()));
      byType.set(filterType, byPath);
    }
    return byPath;
  }, [pages, pending, filterType]);

  useEffect(() => {
    if (!pendingPages.length) return;
    const loaded = new Set(pages.map((l) => l.path));
    for (const p of pendingPages) if (loaded.has(normalizePath(p.path))) onDropPendingPage?.(p.path);
  }, [pages, pendingPages, onDropPendingPage]);

  const sortedChapters = useMemo(() => {
    const known = sortedOf.get(shown);
    if (known) return known;
    const sorted = [...shown.values()].sort(comparePages);
    sortedOf.set(shown, sorted);
    return sorted;
  }, [shown]);
  const outlinePaths = useMemo(() => (filterType === 'outline' ? [...shown.keys()].sort() : []), [shown, filterType]);
  return { shown, sortedChapters, outlinePaths, refreshAll };
}
