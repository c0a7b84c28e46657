// The directory tree as rows: the file tree indexed by path, flattened into the folders (volumes)
// and pages a writer could scroll to, each with its depth and place among its siblings.
import { getFileName, normalizeComparablePath } from '../lib/path-utils';
import { filterTreeByQuery } from '../lib/tree-helpers';
import type { DirEntryInfo } from '../project/fs';
import { treeCarriedFrom } from '../project/tree-carry';
import type { ReferenceItem } from '../project/workspace-services';
import { filesBeneath, sortEntries, type PageInfo } from './knowledge-tree-model';

/** One drawn row of the tree: a folder (volume) or a page, with its depth and place among siblings. */
export type TreeRow =
  | { kind: 'folder'; path: string; entry: DirEntryInfo; depth: number; open: boolean; count: number; pos: number; size: number }
  | { kind: 'page'; path: string; page: PageInfo; depth: number; pos: number; size: number };

export function parentOf(path: string): string {
  return path.slice(0, path.lastIndexOf('/'));
}

export function markdownBeneath(node: DirEntryInfo): DirEntryInfo[] {
  return filesBeneath(node.children ?? []).filter((e) => /\.md$/i.test(e.name));
}

const nodeIndexes = new WeakMap<DirEntryInfo[], Map<string, DirEntryInfo>>();
const NO_NODES: Map<string, DirEntryInfo> = new Map();

/** Every entry of the file tree by its path, made once per tree (a tree is only read once set, and
 * a novel reopened unchanged shows the tree it had): a lookup is then one step. */
export function nodeIndex(tree: DirEntryInfo[]): Map<string, DirEntryInfo> {
  // Every empty tree (a novel shown before its tree is listed) is one index, so what is made from
  // it is found again for the next novel opened the same way.
  if (tree.length === 0) return NO_NODES;
  const known = nodeIndexes.get(tree);
  if (known) return known;
  // A tree carried from the one before by a few changed pages: that tree's index with those changes.
  const carry = treeCarriedFrom(tree);
  const before = carry && nodeIndexes.get(carry.from);
  if (carry && before) {
    const index = new Map(before);
    for (const path of carry.removed) index.delete(normalizeComparablePath(path));
    for (const e of carry.made) index.set(normalizeComparablePath(e.path), e);
    nodeIndexes.set(tree, index);
    return index;
  }
  const index = new Map<string, DirEntryInfo>();
  nodeIndexes.set(tree, index);
  const walk = (list: DirEntryInfo[]) => {
    for (const e of list) {
      index.set(normalizeComparablePath(e.path), e);
      if (e.children) walk(e.children);
    }
  };
  walk(tree);
  return index;
}

/** The rows of the tree in order: open folders show their pages and folders; a search opens every folder. */
export function treeRows(rootChildren: DirEntryInfo[], shown: Map<string, PageInfo>, collapsed: ReadonlySet<string>, searching: boolean): TreeRow[] {
  const out: TreeRow[] = [];
  const add = (entries: DirEntryInfo[], depth: number): number => {
    let pages = 0;
    const sorted = sortEntries(entries, shown).filter((e) => e.is_dir || (/\.md$/i.test(e.name) && shown.has(normalizeComparablePath(e.path))));
    sorted.forEach((entry, i) => {
      const path = normalizeComparablePath(entry.path);
      if (entry.is_dir) {
        const open = searching || !collapsed.has(path);
        const row: TreeRow = { kind: 'folder', path, entry, depth, open, count: markdownBeneath(entry).length, pos: i + 1, size: sorted.length };
        out.push(row);
        if (open && entry.children) add(entry.children, depth + 1);
      } else {
        pages += 1;
        out.push({ kind: 'page', path, page: shown.get(path)!, depth, pos: i + 1, size: sorted.length });
      }
    });
    return pages;
  };
  add(rootChildren, 0);
  return out;
}

/** What a tree draws of one state of the novel: the root's entries, its rows and each row's place. */
export interface TreeLayout {
  rootChildren: DirEntryInfo[];
  rows: TreeRow[];
  rowIndex: Map<string, number>;
}

// The layout of a tree with every folder open and no search, by the pages shown and then by the file
// tree: the next tree mounted over the same state (the novel opened again, back at the chapters
// from another view) takes it instead of walking two thousand chapters again. Only read once made.
const openLayouts = new WeakMap<Map<string, PageInfo>, WeakMap<Map<string, DirEntryInfo>, { rootPath: string; layout: TreeLayout }>>();

/**
 * The root folder's entries (with the pages shown that the file tree does not hold yet), filtered by
 * the search, and the rows drawn from them; made once per state when nothing is folded or searched.
 */
export function treeLayout(nodes: Map<string, DirEntryInfo>, rootPath: string | null, shown: Map<string, PageInfo>, collapsed: ReadonlySet<string>, searchQuery: string): TreeLayout {
  const searching = searchQuery.trim() !== '';
  const plain = !searching && collapsed.size === 0 && rootPath !== null;
  const known = plain ? openLayouts.get(shown)?.get(nodes) : undefined;
  if (known && known.rootPath === rootPath) return known.layout;
  const rootNode = rootPath ? nodes.get(rootPath) ?? null : null;
  const children = [...(rootNode?.children ?? [])];
  for (const p of shown.values()) {
    if (!nodes.has(p.path) && parentOf(p.path) === rootPath) children.push({ name: getFileName(p.path), path: p.path, is_dir: false });
  }
  let rootChildren = children;
  if (searching) {
    const titles: Record<string, string> = {};
    for (const p of shown.values()) titles[p.path] = p.title;
    rootChildren = filterTreeByQuery(children, searchQuery, titles);
  }
  const rows = treeRows(rootChildren, shown, collapsed, searching);
  const layout = { rootChildren, rows, rowIndex: new Map(rows.map((r, i) => [r.path, i])) };
  if (plain) {
    let byTree = openLayouts.get(shown);
    if (!byTree) openLayouts.set(shown, (byTree = new WeakMap()));
    byTree.set(nodes, { rootPath: rootPath!, layout });
  }
  return layout;
}

const chapterPlaces = new WeakMap<PageInfo[], Map<string, number>>();

/** Each chapter's place in reading order, made once per sorted list. */
export function chapterPlaceIndex(sorted: PageInfo[]): Map<string, number> {
  let index = chapterPlaces.get(sorted);
  if (!index) chapterPlaces.set(sorted, (index = new Map(sorted.map((p, i) => [p.path, i]))));
  return index;
}

/** Every folder beneath the root, depth first: the volumes a page can move into. */
export function folderPaths(root: DirEntryInfo | null): string[] {
  const out: string[] = [];
  const walk = (list: DirEntryInfo[]) => {
    for (const e of list) if (e.is_dir) {
      out.push(normalizeComparablePath(e.path));
      walk(e.children ?? []);
    }
  };
  walk(root?.children ?? []);
  return out;
}

/** A page as an @ reference for a chat. */
export function referenceItem(page: PageInfo): ReferenceItem {
  const chars = [...page.title];
  return {
    id: globalThis.crypto?.randomUUID?.() ?? `${Date.now()}-${Math.random()}`,
    category: page.type,
    title: page.title,
    path: page.path,
    displayTitle: chars.length > 20 ? `${chars.slice(0, 20).join('')}...` : page.title,
  };
}
