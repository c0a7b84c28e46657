// What the knowledge tree knows about pages, apart from drawing them: reading titles, numbers and
// counts from the pages, sorting, free file names, renames and the renumbering of a reorder.
import { JSON_SCHEMA, load as loadYaml } from 'js-yaml';
import { runWithConcurrency } from '../lib/async-pool';
import { normalizePath } from '../lib/path-utils';
import { chapterStatusLabel, countChapterWords, listMarkdownFiles, normalizeChapterStatus, numberInTitle } from '../project/chapter-naming';
import { fileExists, readFile, writeFile, type DirEntryInfo } from '../project/fs';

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

interface FrontLines {
  block: string | null;
  title?: string;
  chapterNumber?: number;
  tags: string[];
  origin?: string;
  chapterStatus?: string;
}

/** A quoted title is a YAML string; older pages wrote unescaped or unquoted ones, read as they stand. */
function readTitle(value: string): string {
  if (/^["']/.test(value)) {
    try {
      const parsed = loadYaml(value, { schema: JSON_SCHEMA });
      if (typeof parsed === 'string') return parsed.trim();
    } catch {
      // Not valid YAML: an older page with a hand-written title; strip the quotes below.
    }
  }
  return value.replace(/^(["'])(.*)\1$/, '$2').trim();
}

function frontLines(text: string): FrontLines {
  const m = /^---\r?\n([\s\S]*?)\r?\n---(?:\r?\n|$)/.exec(text);
  const out: FrontLines = { block: m ? m[1] : null, tags: [] };
  if (!m) return out;
  for (const line of m[1].split(/\r?\n/)) {
    const kv = /^([A-Za-z_]+):\s*(.*)$/.exec(line);
    if (!kv) continue;
    const [, key, raw] = kv;
    const value = raw.trim();
    if (key === 'title') out.title = readTitle(value);
    else if (key === 'chapter_number') {
      const n = Number(value.replace(/^["']|["']$/g, ''));
      if (Number.isInteger(n) && n > 0) out.chapterNumber = n;
    } else if (key === 'tags') {
      const list = /^\[(.*)\]$/.exec(value);
      if (list) out.tags = list[1].split(',').map((t) => t.trim().replace(/^["']|["']$/g, '')).filter(Boolean);
    } else if (key === 'origin') out.origin = value;
    else if (key === 'chapter_status') out.chapterStatus = value;
  }
  return out;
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

function nameTitle(path: string): string {
  return (path.split('/').pop() ?? path).replace(/\.md$/i, '').replace(/-/g, ' ');
}

export function parsePage(path: string, text: string): PageInfo | null {
  const p = normalizePath(path);
  const type = pageTypeOf(p);
  if (!type) return null;
  const fm = frontLines(text);
  const heading = /^# (.+)$/m.exec(text);
  const title = fm.title || (heading ? heading[1].trim() : '') || nameTitle(p);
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

export async function loadPages(projectPath: string): Promise<PageInfo[]> {
  const root = normalizePath(projectPath).replace(/\/$/, '');
  const files = [...(await listMarkdownFiles(`${root}/wiki/chapters`)), ...(await listMarkdownFiles(`${root}/wiki/outlines`))];
  const pages = await runWithConcurrency(files, 16, async (f) => {
    try {
      return parsePage(f.path, await readFile(f.path));
    } catch {
      return null;
    }
  });
  return pages.filter((p): p is PageInfo => p !== null);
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

/** "第12章 归来" is shown as "12 归来". */
export function displayTitle(title: string): string {
  const m = /^第\s*([0-9]+|[零〇一二两三四五六七八九十百千万]+)\s*章[\s\-—–_:：·、.]*/.exec(title);
  if (!m) return title;
  const n = numberInTitle(m[0]);
  return n === null ? title : `${n} ${title.slice(m[0].length)}`.trim();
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

/** A JSON string is a valid YAML double-quoted string, with quotes, backslashes and breaks escaped. */
function quoteTitle(title: string): string {
  return JSON.stringify(title);
}

/** The page text with its title (and for chapters its number) changed. */
export function renamedContent(text: string, newTitle: string, chapterNumber: number | null): string {
  let out = text;
  const m = /^---\r?\n([\s\S]*?)\r?\n---/.exec(out);
  if (m) {
    let block = m[1];
    const titleLine = `title: ${quoteTitle(newTitle)}`;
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
