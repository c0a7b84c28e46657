// Deleting knowledge pages without leaving dangling traces: the page goes to the project trash, its
// vectors and a source's extracted pictures go for good, and the links, `related` items and index
// lines that pointed to it are cleaned in the remaining pages.
import { getFileName, normalizeComparablePath, normalizePath } from '../lib/path-utils';
import { removePageEmbedding } from '../memory/embedding';
import { deleteFile, readFile, writeFile } from '../project/fs';
import { moveToProjectTrash } from '../project/trash';
import { parseWikiLinkItem } from '../project/wiki-lookup';
import { readFrontmatterList, readLineField, referenceKey, setFrontmatterList, wikiLinkPattern } from '../project/wiki-page';
import { listKnowledgePages, readPagesInBatches } from './read-pages';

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

  let listed;
  try {
    listed = (await listKnowledgePages(project)).filter((p) => !deletedSet.has(normalizeComparablePath(p.path)));
  } catch (err) {
    console.error('[wiki-delete] failed to list the knowledge folder:', err);
    return { deletedPaths, rewrittenFiles: 0 };
  }
  const texts = await readPagesInBatches(listed);
  const remaining = new Set<string>();
  listed.forEach((p, i) => {
    remaining.add(plainName(p.name));
    const title = texts[i] === null ? undefined : readLineField(texts[i]!, 'title');
    if (title) remaining.add(plainName(title));
  });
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
