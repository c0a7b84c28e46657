// The open novel's file tree without listing its pages: the folders and the files that are not
// Markdown come from a listing that leaves *.md out, the Markdown pages from the catalogue, put
// together in the order the full listing gives (folders first, then names in byte order). A novel
// of 12,000 pages is then a listing of its folders and pictures, not a 1.7 MB answer on every open
// and every finished chat turn.
import { normalizeComparablePath } from '../lib/path-utils';
import { catalogueFolder, catalogueOf, catalogueRel, catalogueUpToDate, type CatalogueData, type CatalogueEntry } from './catalogue';
import { listDirectory, type DirEntryInfo } from './fs';
import { noteTreeCarried } from './tree-carry';
import { useWikiStore } from './wiki-store';

/** Code point order, which is the byte order of the UTF-8 names the back end sorts by. */
function byteOrder(a: string, b: string): number {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    const x = a.codePointAt(i)!;
    const y = b.codePointAt(i)!;
    if (x !== y) return x - y;
    if (x > 0xffff) i++;
  }
  return a.length - b.length;
}

const listingOrder = (a: DirEntryInfo, b: DirEntryInfo) => (a.is_dir !== b.is_dir ? (a.is_dir ? -1 : 1) : byteOrder(a.name, b.name));

/**
 * The listing with the catalogue's pages put in: each page into its folder's children, a folder the
 * listing did not reach made on the way. Only folders that took a page are sorted again.
 */
export function mergeCatalogueIntoTree(
  root: string,
  listing: DirEntryInfo[],
  catalogue: CatalogueData,
  maxDepth = Infinity,
  pages: Iterable<CatalogueEntry> = catalogue.entries.values(),
): DirEntryInfo[] {
  const base = normalizeComparablePath(root);
  const top: DirEntryInfo = { name: '', path: base, is_dir: true, children: listing };
  const folders = new Map<string, DirEntryInfo>();
  const walk = (e: DirEntryInfo) => {
    folders.set(e.path, e);
    for (const c of e.children ?? []) if (c.is_dir) walk(c);
  };
  walk(top);
  const touched = new Set<DirEntryInfo>();
  const folderAt = (path: string): DirEntryInfo => {
    const known = folders.get(path);
    if (known) return known;
    if (path.length <= base.length) return top;
    const cut = path.lastIndexOf('/');
    const parent = folderAt(path.slice(0, cut));
    const made: DirEntryInfo = { name: path.slice(cut + 1), path, is_dir: true };
    (parent.children ??= []).push(made);
    touched.add(parent);
    folders.set(path, made);
    return made;
  };
  const prefix = `${base}/`;
  for (const e of pages) {
    if (!e.path.startsWith(prefix)) continue;
    if (maxDepth !== Infinity && e.path.slice(prefix.length).split('/').length > maxDepth) continue;
    const cut = e.path.lastIndexOf('/');
    const folder = folderAt(e.path.slice(0, cut));
    (folder.children ??= []).push({ name: e.path.slice(cut + 1), path: e.path, is_dir: false, mtimeMs: e.mtimeMs, size: e.size });
    touched.add(folder);
  }
  for (const f of touched) f.children!.sort(listingOrder);
  return top.children ?? [];
}

/**
 * The project's file tree as `list_directory` of the project answers it (hidden entries left out).
 * Without a catalogue (the back end could not give one) the project is listed whole, as before.
 * `opening`: the novel is about to be the open one (the shell lists it while it opens).
 */
export async function loadProjectTree(projectPath: string, opening = false): Promise<DirEntryInfo[]> {
  const root = normalizeComparablePath(projectPath);
  // The open novel's catalogue (or that of the novel being opened) is followed, and opened here
  // when the tree is first to ask; another folder's is taken once, so listing it never lets the
  // open novel's go.
  const open = useWikiStore.getState().project?.path;
  const pages = opening || (open && normalizeComparablePath(open) === root) ? catalogueUpToDate(root) : catalogueOf(root);
  const [catalogue, listing] = await Promise.all([pages.catch(() => null), listDirectory(root, { markdown: false })]);
  if (!catalogue) return listDirectory(root);
  // A novel opened again with nothing changed (its catalogue followed while the writer was on the
  // shelf) gets the very tree it had, and with it the lookups made from that tree.
  return mergedOnce(catalogue, root, listing, { base: root, maxDepth: Infinity }, () => mergeCatalogueIntoTree(root, listing, catalogue));
}

/** The open novel's root when a folder lies inside it and the catalogue lists it (no hidden part). */
function openNovelHolding(folder: string): { root: string; folder: string } | null {
  const open = useWikiStore.getState().project?.path;
  if (!open) return null;
  const root = normalizeComparablePath(open);
  const f = normalizeComparablePath(folder);
  if (f !== root && !f.startsWith(`${root}/`)) return null;
  const rel = catalogueRel(f.slice(root.length + 1));
  if (rel.split('/').some((s) => s.startsWith('.'))) return null;
  return { root, folder: rel ? `${root}/${rel}` : root };
}

/**
 * A folder of the open novel listed `maxDepth` levels deep as `list_directory` answers it, its
 * pages from the catalogue; a folder outside the novel (or hidden) is listed as before.
 */
export async function loadFolderTree(folder: string, maxDepth: number): Promise<DirEntryInfo[]> {
  const held = openNovelHolding(folder);
  if (!held) return listDirectory(folder, { maxDepth });
  const [catalogue, listing] = await Promise.all([catalogueUpToDate(held.root).catch(() => null), listDirectory(held.folder, { maxDepth, markdown: false })]);
  if (!catalogue) return listDirectory(folder, { maxDepth });
  // A folder's own view of the catalogue (kept from one state to the next when a save only changed
  // a page), not every page of the novel looked at for its path.
  return mergedOnce(catalogue, `${maxDepth}\u0000${held.folder}`, listing, { base: normalizeComparablePath(held.folder), maxDepth }, () =>
    mergeCatalogueIntoTree(held.folder, listing, catalogue, maxDepth, held.folder === held.root ? undefined : catalogueFolder(catalogue, held.folder.slice(held.root.length + 1))),
  );
}

interface TreeScope {
  /** The folder listed, normalised. */
  base: string;
  maxDepth: number;
}

function mergedOnce(catalogue: CatalogueData, key: string, listing: DirEntryInfo[], scope: TreeScope, merge: () => DirEntryInfo[]): DirEntryInfo[] {
  const shape = listingShape(listing);
  const known = mergedFolders.get(catalogue)?.get(key);
  if (known && known.shape === shape) return known.tree;
  // A novel reopened after a save, or a folder listed again after a turn wrote a page: the tree of
  // the state before takes the few rows that changed, the rest of its entries shared.
  const last = lastMerged.get(key);
  const tree = (last && last.shape === shape && carriedTree(last.tree, last.catalogue, catalogue, scope)) || merge();
  let byFolder = mergedFolders.get(catalogue);
  if (!byFolder) mergedFolders.set(catalogue, (byFolder = new Map()));
  byFolder.set(key, { shape, tree });
  lastMerged.delete(key);
  lastMerged.set(key, { catalogue, shape, tree });
  if (lastMerged.size > LAST_TREES_KEPT) lastMerged.delete(lastMerged.keys().next().value!);
  return tree;
}

// The agent's tools list their folders on every run, and the shell the whole novel on each open: a
// tree is merged once per catalogue state and listing of its folders and other files, not made
// anew (with an entry for each of two thousand chapters) each time. The tree answered is shared:
// callers only read it.
const mergedFolders = new WeakMap<CatalogueData, Map<string, { shape: string; tree: DirEntryInfo[] }>>();

/** The last tree made for each folder (and depth), with the catalogue state it was made from. */
const lastMerged = new Map<string, { catalogue: CatalogueData; shape: string; tree: DirEntryInfo[] }>();
/** Folders whose last tree is kept to be carried to the next catalogue state. */
export const LAST_TREES_KEPT = 8;
/** Past this many changed pages the tree is merged whole: an import's batch or a new snapshot. */
export const CARRY_AT_MOST = 64;

/** Where an entry stands in a folder's children (listing order), or where it would go. */
function placeIn(children: readonly DirEntryInfo[], probe: DirEntryInfo): number {
  let lo = 0;
  let hi = children.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (listingOrder(children[mid], probe) < 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/**
 * The tree of `before` brought to `after`: each changed page's row replaced, put in or taken out,
 * and only the folders on its way copied; every other entry is the very one of the old tree, which
 * is never changed (it may still be shown). Null when the change is not a few pages in folders the
 * tree already holds (a folder to make, a folder left without entries): the tree is merged whole then.
 */
function carriedTree(tree: DirEntryInfo[], before: CatalogueData, after: CatalogueData, scope: TreeScope): DirEntryInfo[] | null {
  if (before.projectPath !== after.projectPath) return null;
  const prefix = `${scope.base}/`;
  const inScope = (e: CatalogueEntry) => e.path.startsWith(prefix) && (scope.maxDepth === Infinity || e.path.slice(prefix.length).split('/').length <= scope.maxDepth);
  const upserts: CatalogueEntry[] = [];
  let kept = 0;
  let changed = 0;
  for (const [rel, e] of after.entries) {
    const was = before.entries.get(rel);
    if (was) kept++;
    if (was === e) continue;
    if (++changed > CARRY_AT_MOST) return null;
    if (inScope(e)) upserts.push(e);
  }
  const removed: CatalogueEntry[] = [];
  if (kept < before.entries.size) {
    for (const [rel, e] of before.entries) {
      if (after.entries.has(rel)) continue;
      if (++changed > CARRY_AT_MOST) return null;
      if (inScope(e)) removed.push(e);
    }
  }
  if (upserts.length + removed.length === 0) return tree;
  const top: DirEntryInfo = { name: '', path: scope.base, is_dir: true, children: tree.slice() };
  const copied = new Map<string, DirEntryInfo>([[scope.base, top]]);
  const folderAt = (path: string): DirEntryInfo | null => {
    const done = copied.get(path);
    if (done) return done;
    if (path.length <= scope.base.length) return null;
    const cut = path.lastIndexOf('/');
    const parent = folderAt(path.slice(0, cut));
    if (!parent?.children) return null;
    const probe: DirEntryInfo = { name: path.slice(cut + 1), path, is_dir: true };
    const at = placeIn(parent.children, probe);
    const found = parent.children[at];
    if (!found || !found.is_dir || found.name !== probe.name) return null;
    const copy: DirEntryInfo = { ...found, children: found.children ? found.children.slice() : [] };
    parent.children[at] = copy;
    copied.set(path, copy);
    return copy;
  };
  for (const e of removed) {
    const cut = e.path.lastIndexOf('/');
    const folder = folderAt(e.path.slice(0, cut));
    if (!folder) return null;
    const children = folder.children!;
    const at = placeIn(children, { name: e.path.slice(cut + 1), path: e.path, is_dir: false });
    if (children[at]?.path === e.path && !children[at].is_dir) children.splice(at, 1);
    if (children.length === 0) return null;
  }
  const newRows: DirEntryInfo[] = [];
  for (const e of upserts) {
    const cut = e.path.lastIndexOf('/');
    const folder = folderAt(e.path.slice(0, cut));
    if (!folder) return null;
    const children = folder.children!;
    const row: DirEntryInfo = { name: e.path.slice(cut + 1), path: e.path, is_dir: false, mtimeMs: e.mtimeMs, size: e.size };
    const at = placeIn(children, row);
    if (children[at]?.path === e.path && !children[at].is_dir) children[at] = row;
    else children.splice(at, 0, row);
    newRows.push(row);
  }
  const carried = top.children!;
  const made = [...copied.values()].filter((f) => f !== top);
  noteTreeCarried(carried, { from: tree, made: made.concat(newRows), removed: removed.map((e) => e.path) });
  return carried;
}

/** What a listing without pages holds, as one string: its names, paths, kinds, sizes and times, folder by folder. */
function listingShape(listing: DirEntryInfo[]): string {
  const parts: string[] = [];
  const walk = (entries: DirEntryInfo[]) => {
    for (const e of entries) {
      parts.push(`${e.is_dir ? 'd' : 'f'}\u0000${e.name}\u0000${e.path}\u0000${e.size ?? ''}\u0000${e.mtimeMs ?? ''}`);
      if (e.children) {
        parts.push('(');
        walk(e.children);
        parts.push(')');
      }
    }
  };
  walk(listing);
  return parts.join('\u0001');
}
