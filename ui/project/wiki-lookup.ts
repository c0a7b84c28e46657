// Lookups over the project's file tree: a path index built once per tree, wiki links and source
// references resolved through it, with the tree itself as the fallback.
import type { DirEntryInfo } from './fs';

export interface PathIndexEntry {
  name: string;
  path: string;
}

export interface ProjectPathIndex {
  byPath: Map<string, PathIndexEntry>;
  filesByName: Map<string, PathIndexEntry[]>;
}

export function emptyPathIndex(): ProjectPathIndex {
  return { byPath: new Map(), filesByName: new Map() };
}

export function buildProjectPathIndex(tree: DirEntryInfo[]): ProjectPathIndex {
  const index = emptyPathIndex();
  const walk = (entries: DirEntryInfo[]) => {
    for (const e of entries) {
      const item = { name: e.name, path: e.path };
      index.byPath.set(e.path, item);
      if (!e.is_dir) {
        const list = index.filesByName.get(e.name);
        if (list) list.push(item);
        else index.filesByName.set(e.name, [item]);
      }
      if (e.children) walk(e.children);
    }
  };
  walk(tree);
  return index;
}

type IndexOrTree = ProjectPathIndex | DirEntryInfo[];

function resolveSources(source: IndexOrTree, tree?: DirEntryInfo[]): { index: ProjectPathIndex; fallback: DirEntryInfo[] } {
  if (Array.isArray(source)) return { index: buildProjectPathIndex(source), fallback: tree ?? source };
  return { index: source, fallback: tree ?? [] };
}

function searchTree(tree: DirEntryInfo[], test: (e: DirEntryInfo) => boolean): DirEntryInfo | null {
  for (const e of tree) {
    if (test(e)) return e;
    if (e.children) {
      const found = searchTree(e.children, test);
      if (found) return found;
    }
  }
  return null;
}

function findByPath(index: ProjectPathIndex, fallback: DirEntryInfo[], path: string): string | null {
  const hit = index.byPath.get(path);
  if (hit) return hit.path;
  return searchTree(fallback, (e) => e.path === path)?.path ?? null;
}

function findByNameUnder(index: ProjectPathIndex, fallback: DirEntryInfo[], name: string, folder: string): string | null {
  const hit = index.filesByName.get(name)?.find((e) => e.path.includes(folder));
  if (hit) return hit.path;
  return searchTree(fallback, (e) => !e.is_dir && e.name === name && e.path.includes(folder))?.path ?? null;
}

export interface WikiLink {
  slug: string;
  label: string;
}

export function parseWikiLink(text: string): WikiLink {
  const m = /^\[\[([^\]|]*)(?:\|([^\]]*))?\]\]$/.exec(text);
  if (!m) return { slug: text, label: text };
  const slug = m[1].trim();
  const label = (m[2] ?? '').trim();
  return { slug, label: label || slug };
}
export const parseWikiLinkItem = parseWikiLink;

export function resolveWikiLink(source: IndexOrTree, slug: string, wikiRoot: string, tree?: DirEntryInfo[]): string | null {
  const { index, fallback } = resolveSources(source, tree);
  const root = wikiRoot.replace(/\/$/, '');
  if (slug.includes('/')) {
    const base = root.replace(/\/wiki$/, '');
    const found = findByPath(index, fallback, `${base}/${slug}`);
    return found && found.includes(`${root}/`) ? found : null;
  }
  const name = slug.endsWith('.md') ? slug : `${slug}.md`;
  return findByNameUnder(index, fallback, name, `${root}/`);
}

export function resolveSourceReference(source: IndexOrTree, reference: string, sourcesRoot: string, tree?: DirEntryInfo[]): string | null {
  const { index, fallback } = resolveSources(source, tree);
  const sources = sourcesRoot.replace(/\/$/, '');
  const root = sources.replace(/\/raw\/sources$/, '');
  if (reference.includes('/')) {
    const rel = reference.replace(/\\/g, '/').replace(/^\/+/, '');
    const candidates = rel.startsWith('raw/sources/') || rel.startsWith('wiki/') ? [`${root}/${rel}`] : [`${sources}/${rel}`, `${root}/${rel}`];
    for (const c of candidates) {
      const found = findByPath(index, fallback, c);
      if (found) return found;
    }
    return null;
  }
  if (reference.endsWith('.md')) {
    const found = findByNameUnder(index, fallback, reference, `${root}/wiki/sources/`);
    if (found) return found;
  }
  return findByNameUnder(index, fallback, reference, `${sources}/`);
}
