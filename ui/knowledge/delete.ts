// Deleting knowledge pages without leaving dangling traces: the page goes to the project trash, its
// vectors and a source's extracted pictures go for good, and the links, `related` items and index
// lines that pointed to it are cleaned in the remaining pages.
import { getFileName, normalizeComparablePath, normalizePath } from '../lib/path-utils';
import { removePageEmbedding } from '../memory/embedding';
import { gramCount, singleKey } from '../memory/keyword-grams';
import { keywordIndex } from '../memory/keyword-index';
import { catalogueUpToDate, knowledgeEntries, type CatalogueEntry } from '../project/catalogue';
import { deleteFile, readFile, readFiles, writeFile } from '../project/fs';
import { moveToProjectTrash } from '../project/trash';
import { parseWikiLinkItem } from '../project/wiki-lookup';
import { readFrontmatterList, readLineField, referenceKey, setFrontmatterList, wikiLinkPattern } from '../project/wiki-page';
import { listKnowledgePages, readPagesInBatches, type ListedPage } from './read-pages';

export interface CascadeDeleteResult {
  deletedPaths: string[];
  rewrittenFiles: number;
}

/** The file name without its last extension; a name starting with "." and no other dot stays whole. */
function pageStem(path: string): string {
  const name = getFileName(normalizePath(path));
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

/** Moves one page to the project trash (a failure is thrown), then drops its vectors and, for a
 * source page, the folder of pictures extracted from it. */
export async function cascadeDeleteWikiPage(projectPath: string, pagePath: string, trashKind = 'page'): Promise<void> {
  await moveToProjectTrash(projectPath, pagePath, trashKind);
  const stem = pageStem(pagePath);
  if (!stem) return;
  await removePageEmbedding(projectPath, stem).catch(() => undefined);
  if (normalizePath(pagePath).includes('/wiki/sources/') && !stem.startsWith('.')) {
    await deleteFile(`${normalizeComparablePath(projectPath)}/wiki/media/${stem}`).catch(() => undefined);
  }
}

/** The name a link target or page gives, compared without folder, ".md" and letter case. */
const plainName = (name: string) => {
  const segs = name.trim().replace(/\\/g, '/').split('/');
  return segs[segs.length - 1].replace(/\.md$/i, '').trim().toLowerCase();
};

/**
 * Deletes the pages and cleans references to those actually deleted. A link is cleaned when its
 * target's reference key is a deleted page's slug or title key, unless the target still names a
 * remaining page by slug or title (zhangsan stays linked when zhang-san goes).
 */
export async function cascadeDeleteWikiPagesWithRefs(projectPath: string, pagePaths: readonly string[], trashKind = 'page'): Promise<CascadeDeleteResult> {
  const project = normalizeComparablePath(projectPath);
  const contributed: Array<{ path: string; stem: string; title: string }> = [];
  for (const path of pagePaths) {
    const stem = pageStem(path);
    if (!stem) continue;
    const title = await readFile(path).then((t) => readLineField(t, 'title') ?? '', () => '');
    contributed.push({ path, stem, title });
  }
  const deletedPaths: string[] = [];
  for (const path of pagePaths) {
    try {
      await cascadeDeleteWikiPage(project, path, trashKind);
      deletedPaths.push(path);
    } catch (err) {
      console.error(`[wiki-delete] failed to delete ${path}:`, err);
    }
  }
  const deletedSet = new Set(deletedPaths.map(normalizeComparablePath));
  const keys = new Set<string>();
  for (const c of contributed) {
    if (!deletedSet.has(normalizeComparablePath(c.path))) continue;
    keys.add(referenceKey(c.stem));
    if (c.title) keys.add(referenceKey(c.title));
  }
  keys.delete('');
  if (!keys.size) return { deletedPaths, rewrittenFiles: 0 };

  let pages: Awaited<ReturnType<typeof referencingPages>>;
  try {
    pages = await referencingPages(project, deletedSet, keys);
  } catch (err) {
    console.error('[wiki-delete] failed to list the knowledge folder:', err);
    return { deletedPaths, rewrittenFiles: 0 };
  }
  const { listed, texts, remaining } = pages;
  const gone = (target: string) => keys.has(referenceKey(target)) && !remaining.has(plainName(target));

  const indexPath = `${project}/wiki/index.md`;
  let rewrittenFiles = 0;
  for (let i = 0; i < listed.length; i++) {
    const text = texts[i];
    if (text === null) continue;
    const { path, name } = listed[i];
    const out = cleanReferences(text, gone, normalizeComparablePath(path) === indexPath || name === 'index.md');
    if (out === text) continue;
    try {
      await writeFile(path, out);
      rewrittenFiles++;
    } catch (err) {
      console.error(`[wiki-delete] failed to rewrite ${path}:`, err);
    }
  }
  return { deletedPaths, rewrittenFiles };
}

interface ReferencingPages {
  /** The remaining pages that may refer to a deleted one, with their texts (null: unreadable). */
  listed: ListedPage[];
  texts: Array<string | null>;
  /** Plain names and front-matter titles of remaining pages that a deleted page's key could meet. */
  remaining: Set<string>;
}

/**
 * The remaining pages that can refer to a deleted one. From the novel's catalogue and keyword index
 * only these are read: "index.md", pages linking to a deleted key, pages whose text holds every
 * character of a deleted key (a `related` item names a page without brackets, in any spelling
 * of its key), and pages whose title could be one of those names. Without a catalogue every page is read.
 */
async function referencingPages(project: string, deleted: ReadonlySet<string>, keys: ReadonlySet<string>): Promise<ReferencingPages> {
  let catalogued: CatalogueEntry[] | null = null;
  try {
    catalogued = knowledgeEntries(await catalogueUpToDate(project)).filter((e) => e.rel.endsWith('.md') && !deleted.has(normalizeComparablePath(e.path)));
  } catch {
    // A back end without a catalogue: the folder is listed and read whole below.
  }
  if (!catalogued) {
    const listed = (await listKnowledgePages(project)).filter((p) => !deleted.has(normalizeComparablePath(p.path)));
    const texts = await readPagesInBatches(listed);
    const remaining = new Set<string>();
    listed.forEach((p, i) => {
      remaining.add(plainName(p.name));
      const title = texts[i] === null ? undefined : readLineField(texts[i]!, 'title');
      if (title) remaining.add(plainName(title));
    });
    return { listed, texts, remaining };
  }
  const nameOf = (e: CatalogueEntry) => e.rel.slice(e.rel.lastIndexOf('/') + 1);
  let grams: ReadonlyMap<string, { grams: { keys: Uint32Array; counts: Uint8Array; exact: boolean } }> | null = null;
  try {
    grams = await keywordIndex(project, catalogued);
  } catch {
    // Without the index a page the links do not settle is read.
  }
  const keyChars = [...keys].map((k) => [...new Set(Array.from(k, (_, i) => k.charCodeAt(i)))]);
  const mayName = (e: CatalogueEntry) => {
    if (nameOf(e) === 'index.md' || e.unreadable) return true;
    if (e.links.some((t) => keys.has(referenceKey(t)))) return true;
    const page = grams?.get(e.rel);
    if (!page || !page.grams.exact) return true;
    return keyChars.some((chars) => chars.every((c) => gramCount(page.grams, singleKey(c)) > 0));
  };
  // A title decides whether a link still names a remaining page only when its key is a deleted one.
  const titleMatters = (e: CatalogueEntry) => keys.has(referenceKey(e.title));
  const remaining = new Set(catalogued.map((e) => plainName(nameOf(e))));
  const toRead = catalogued.filter((e) => mayName(e) || titleMatters(e));
  const answers = await readFiles(project, toRead.map((e) => e.path));
  const texts = answers.map((a) => ('text' in a ? a.text : null));
  texts.forEach((text) => {
    const title = text === null ? undefined : readLineField(text, 'title');
    if (title) remaining.add(plainName(title));
  });
  // Pages read only for their titles are not rewritten (they were judged to hold no reference).
  const listed: ListedPage[] = [];
  const kept: Array<string | null> = [];
  toRead.forEach((e, i) => {
    if (!mayName(e)) return;
    listed.push({ path: e.path, name: nameOf(e) });
    kept.push(texts[i]);
  });
  return { listed, texts: kept, remaining };
}

const INDEX_LINE = /^[ \t]*[-*][ \t]+\[\[([^\]|]+)(?:\|[^\]]+)?\]\]/;

/** One page's text with index lines, links and `related` items of gone pages removed. */
export function cleanReferences(text: string, gone: (target: string) => boolean, isIndex: boolean): string {
  let out = text;
  if (isIndex) {
    out = out
      .split('\n')
      .filter((line) => {
        const m = INDEX_LINE.exec(line);
        return !(m && gone(m[1].trim()));
      })
      .join('\n');
  }
  out = out.replace(wikiLinkPattern(), (raw, target: string, label?: string) => (gone(target.trim()) ? (label ?? target) : raw));
  const related = readFrontmatterList(out, 'related');
  const kept = related.filter((item) => !gone(parseWikiLinkItem(item).slug));
  if (kept.length < related.length) out = setFrontmatterList(out, 'related', kept);
  return out;
}
