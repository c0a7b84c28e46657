// What the knowledge tree knows about pages, apart from drawing them: reading titles, numbers and
// counts from the pages, sorting, free file names, renames and the renumbering of a reorder.
import { normalizePath } from '../lib/path-utils';
import { chapterEntries, outlineEntries, type CatalogueData, type CatalogueEntry } from '../project/catalogue';
import { chapterStatusLabel, countChapterWords, normalizeChapterStatus, numberInTitle } from '../project/chapter-naming';
import { frontLines, nameTitle, pageTitle } from '../project/page-facts';
import { fileExists, readFile, writeFile, type DirEntryInfo } from '../project/fs';
import { yamlString } from '../lib/yaml-string';

export type PageType = 'chapter' | 'outline';

export interface PageInfo {
  path: string;
  title: string;
  type: PageType;
  chapterNumber?: number;
  tags: string[];
  origin?: string;
  status?: string;
  statusLabel?: string;
  wordCount?: number;
  wordCountLabel?: string;
}

/** Every file (not folder) in a listing, at any depth. */
export function filesBeneath(list: DirEntryInfo[]): DirEntryInfo[] {
  return list.flatMap((e) => (e.is_dir ? filesBeneath(e.children ?? []) : [e]));
}

export function pageTypeOf(path: string): PageType | null {
  if (path.includes('/wiki/chapters/')) return 'chapter';
  if (path.includes('/wiki/outlines/')) return 'outline';
  return null;
}

export function parsePage(path: string, text: string): PageInfo | null {
  const p = normalizePath(path);
  const type = pageTypeOf(p);
  if (!type) return null;
  const fm = frontLines(text);
  const title = pageTitle(p, text, fm);
  const info: PageInfo = { path: p, title, type, tags: fm.tags };
  if (fm.origin !== undefined) info.origin = fm.origin;
  if (type === 'chapter') {
    const n = fm.chapterNumber ?? numberInTitle(title) ?? undefined;
    if (n !== undefined) info.chapterNumber = n;
    info.status = normalizeChapterStatus(fm.chapterStatus);
    info.statusLabel = chapterStatusLabel(info.status);
    info.wordCount = countChapterWords(text);
    info.wordCountLabel = `${info.wordCount}字`;
  }
  return info;
}

/** The tree's pages from the catalogue; an unreadable page is listed under its file name. */
// A page's row facts by its catalogue entry: a save changes one entry, and the other rows keep theirs.
const pageOfEntry = new WeakMap<CatalogueEntry, PageInfo | null>();

export function pagesFromCatalogue(data: CatalogueData): PageInfo[] {
  const out: PageInfo[] = [];
  for (const e of [...chapterEntries(data), ...outlineEntries(data)]) {
    const known = pageOfEntry.get(e);
    if (known !== undefined) {
      if (known) out.push(known);
      continue;
    }
    const type = pageTypeOf(e.path);
    pageOfEntry.set(e, null);
    if (!type) continue;
    const info: PageInfo = { path: e.path, title: e.title, type, tags: e.tags };
    if (e.origin !== null) info.origin = e.origin;
    if (type === 'chapter') {
      const n = e.chapterNumber ?? numberInTitle(e.title) ?? undefined;
      if (n !== undefined) info.chapterNumber = n;
      info.status = normalizeChapterStatus(e.chapterStatus ?? undefined);
      info.statusLabel = chapterStatusLabel(info.status);
      info.wordCount = e.chars;
      info.wordCountLabel = `${info.wordCount}字`;
    }
    pageOfEntry.set(e, info);
    out.push(info);
  }
  return out;
}

export function pageNumber(page: Pick<PageInfo, 'chapterNumber' | 'title'>): number | null {
  return page.chapterNumber ?? numberInTitle(page.title);
}

const collator = new Intl.Collator('zh-CN');

export function comparePages(a: Pick<PageInfo, 'chapterNumber' | 'title'>, b: Pick<PageInfo, 'chapterNumber' | 'title'>): number {
  const na = pageNumber(a);
  const nb = pageNumber(b);
  if (na !== null && nb === null) return -1;
  if (na === null && nb !== null) return 1;
  if (na !== null && nb !== null && na !== nb) return na - nb;
  return collator.compare(a.title, b.title);
}

export function sortEntries(entries: DirEntryInfo[], pages: Map<string, PageInfo>): DirEntryInfo[] {
  const folders = entries.filter((e) => e.is_dir).sort((a, b) => collator.compare(a.name, b.name));
  const files = entries
    .filter((e) => !e.is_dir)
    .sort((a, b) => {
      const pa = pages.get(a.path) ?? { title: nameTitle(a.path) };
      const pb = pages.get(b.path) ?? { title: nameTitle(b.path) };
      return comparePages(pa, pb);
    });
  return [...folders, ...files];
}

/** "第12章 归来" is shown as "12 归来"; a title that is only "第12章" stays as it is, since a bare
 * "12" in the list reads like an id rather than a chapter. */
export function displayTitle(title: string): string {
  const m = /^第\s*([0-9]+|[零〇一二两三四五六七八九十百千万]+)\s*章[\s\-—–_:：·、.]*/.exec(title);
  if (!m) return title;
  const n = numberInTitle(m[0]);
  const rest = title.slice(m[0].length).trim();
  return n === null || !rest ? title : `${n} ${rest}`;
}

export async function freePath(folder: string, name: string, own?: string): Promise<string> {
  const dot = name.lastIndexOf('.');
  const base = dot > 0 ? name.slice(0, dot) : name;
  const ext = dot > 0 ? name.slice(dot) : '';
  const first = `${folder}/${name}`;
  if (first === own || !(await fileExists(first))) return first;
  for (let n = 2; n <= 99; n++) {
    const candidate = `${folder}/${base}-${n}${ext}`;
    if (candidate === own || !(await fileExists(candidate))) return candidate;
  }
  return `${folder}/${base}-${Date.now()}${ext}`;
}


/** The page text with its title (and for chapters its number) changed. */
export function renamedContent(text: string, newTitle: string, chapterNumber: number | null): string {
  let out = text;
  const m = /^---\r?\n([\s\S]*?)\r?\n---/.exec(out);
  if (m) {
    let block = m[1];
    const titleLine = `title: ${yamlString(newTitle)}`;
    // Replacers are functions so that "$&" or "$1" in a title stays literal.
    block = /^title:.*$/m.test(block) ? block.replace(/^title:.*$/m, () => titleLine) : `${block}\n${titleLine}`;
    if (chapterNumber !== null && chapterNumber > 0) {
      block = /^chapter_number:.*$/m.test(block)
        ? block.replace(/^chapter_number:.*$/m, `chapter_number: ${chapterNumber}`)
        : `${block}\nchapter_number: ${chapterNumber}`;
    }
    out = out.slice(0, m.index) + `---\n${block}\n---` + out.slice(m.index + m[0].length);
  }
  return out.replace(/^# .*$/m, () => `# ${newTitle}`);
}

export function withChapterNumber(text: string, n: number): string {
  const m = /^---\r?\n([\s\S]*?)\r?\n---/.exec(text);
  if (!m) return `---\nchapter_number: ${n}\n---\n${text}`;
  const block = /^chapter_number:.*$/m.test(m[1]) ? m[1].replace(/^chapter_number:.*$/m, `chapter_number: ${n}`) : `${m[1]}\nchapter_number: ${n}`;
  return text.slice(0, m.index) + `---\n${block}\n---` + text.slice(m.index + m[0].length);
}

/** The chapters in their new order after one was dragged to a drop position of the sorted list. */
export function reorderedChapters<T>(sorted: T[], from: number, dropIndex: number): T[] {
  const list = [...sorted];
  const [moved] = list.splice(from, 1);
  const at = dropIndex > from ? dropIndex - 1 : dropIndex;
  list.splice(Math.max(0, Math.min(list.length, at)), 0, moved);
  return list;
}

/**
 * Gives every chapter whose number differs from its position that position in its front matter.
 * A failed write puts back what was written so far, newest first, and rejects.
 */
export async function renumberChapters(ordered: PageInfo[]): Promise<number> {
  const written: Array<{ path: string; old: string }> = [];
  try {
    for (let i = 0; i < ordered.length; i++) {
      const page = ordered[i];
      if (pageNumber(page) === i + 1) continue;
      const old = await readFile(page.path);
      await writeFile(page.path, withChapterNumber(old, i + 1));
      written.push({ path: page.path, old });
    }
  } catch (err) {
    for (const w of [...written].reverse()) {
      try {
        await writeFile(w.path, w.old);
      } catch {
        // Best effort: the remaining pages are still put back.
      }
    }
    throw err;
  }
  return written.length;
}
