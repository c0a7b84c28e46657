// Chapter naming and numbering: file names, titles, Chinese numerals, word counts and statuses.
import { normalizePath } from '../lib/path-utils';
import { catalogueUpToDate, chapterEntries, type CatalogueEntry } from './catalogue';
import { fileExists, listDirectory, readFile, type DirEntryInfo } from './fs';
import { cleanNameText, fitSegment } from './safe-paths';

// A slug keeps at most 80 code points and 240 bytes (80 ideographs of the basic plane fit whole),
// which leaves room for the "-2" or "-{ms}" and the extension that callers add within 255 bytes.
export const SLUG_MAX_CHARS = 80;
export const SLUG_MAX_BYTES = 240;

/** A file or folder name from a title: NFKC, control characters and the characters a file name
 * cannot hold removed, white space as "-". A slug that is only dots ("." or "..", also from
 * look-alikes such as U+2025) would name a folder that is no folder of its own, so it takes the
 * fallback; a slug that must be cut ends with a hash of the whole, so long titles stay apart. */
export function slugifyFileName(text: string, fallback = 'untitled'): string {
  const slug = cleanNameText(text)
    .replace(/\s+/g, '-')
    .replace(/[\\/:*?"<>|]/g, '-')
    .replace(/[^\p{L}\p{N}._-]/gu, '')
    .replace(/-+/g, '-')
    .replace(/^-/, '')
    .replace(/-$/, '');
  if (!slug || /^\.+$/.test(slug)) return fallback;
  return fitSegment(slug, '', { maxBytes: SLUG_MAX_BYTES, maxChars: SLUG_MAX_CHARS });
}

export function stripChapterPrefix(text: string): string {
  return text
    .normalize('NFKC')
    .trim()
    .replace(/^第\s*[0-9零〇一二三四五六七八九十百千万两]+\s*[章节卷回]\s*[-_:：，、.。]?\s*/, '')
    .trim();
}

export function chapterTitle(number: number, name = ''): string {
  const n = Math.max(1, Math.trunc(Number.isFinite(number) ? number : 1));
  const rest = stripChapterPrefix(name);
  return rest ? `第${n}章-${rest}` : `第${n}章`;
}

export const sanitizeFileStem = slugifyFileName;
export const formatChapterTitle = chapterTitle;

/** A title that sanitises to nothing leaves the bare 第N章 name rather than an "untitled" stem. */
export function chapterFileName(title: string, number?: number | null): string {
  const text = title.normalize('NFKC').trim();
  if (typeof number === 'number' && Number.isFinite(number) && number > 0) {
    const stem = slugifyFileName(stripChapterPrefix(text), '');
    return stem ? `第${number}章-${stem}.md` : `第${number}章.md`;
  }
  return `${slugifyFileName(text)}.md`;
}

// --- chapter numbers --------------------------------------------------------------------------

// Digits in brackets are editions, years or notes ("尾声（2025版）"), never the chapter's number.
const BRACKETED = /（[^（）]*）|\([^()]*\)|【[^【】]*】|\[[^[\]]*\]/g;

export function chapterNumberFromName(text: string): number | null {
  const marked = /第\s*(\d+)\s*[章节回]/.exec(text);
  if (marked) return Number(marked[1]);
  const digits = /\d+/.exec(text.replace(BRACKETED, ' '));
  return digits ? Number(digits[0]) : null;
}

function stripMd(name: string): string {
  return name.replace(/\.md$/i, '');
}

export function chapterNumberFromPath(path: string): number | null {
  const name = stripMd(normalizePath(path).split('/').pop() ?? '');
  const legacy = /^chapter-(\d+)$/i.exec(name);
  return legacy ? Number(legacy[1]) : chapterNumberFromName(name);
}

export function legacyChapterPath(folder: string, number: number): string {
  const dir = normalizePath(folder).replace(/\/$/, '');
  return `${dir}/chapter-${String(Math.trunc(number)).padStart(3, '0')}.md`;
}

const COLLATOR = new Intl.Collator('zh-Hans-CN', { numeric: true });

export function listChapterFiles<T extends { name: string }>(entries: T[]): T[] {
  // Each name is numbered once, not at every comparison: a long novel sorts two thousand names.
  const keyed = entries.map((entry) => {
    const n = chapterNumberFromName(stripMd(entry.name));
    return { entry, n: n !== null && n > 0 ? n : null };
  });
  keyed.sort((a, b) => {
    const na = a.n;
    const nb = b.n;
    if (na !== null && nb !== null && na !== nb) return na - nb;
    if (na !== null && nb === null) return -1;
    if (na === null && nb !== null) return 1;
    return COLLATOR.compare(a.entry.name, b.entry.name);
  });
  return keyed.map((k) => k.entry);
}
export const sortChapterFiles = listChapterFiles;

/** The chapter pages of the open novel's catalogue in chapter order, with their file names. */
async function catalogueChapters(projectPath: string): Promise<Array<{ name: string; path: string; entry: CatalogueEntry }>> {
  // Like a failed listing before it, a catalogue that cannot be read lists no chapter.
  const data = await catalogueUpToDate(projectPath).catch(() => null);
  if (!data) return [];
  return listChapterFiles(chapterEntries(data).map((entry) => ({ name: entry.rel.slice(entry.rel.lastIndexOf('/') + 1), path: entry.path, entry })));
}

/** The page of chapter n: by its file name's number, else by its front matter's chapter_number; from the catalogue, reading no chapter. */
export async function findChapterPath(projectPath: string, number: number): Promise<string | null> {
  for (const f of await catalogueChapters(projectPath)) {
    if (chapterNumberFromName(stripMd(f.name)) === number) return f.path;
    if (!f.entry.unreadable && f.entry.chapterNumber === number) return f.path;
  }
  return null;
}

export async function chapterNumberOfFile(path: string): Promise<number | undefined> {
  const p = normalizePath(path);
  if (!p.toLowerCase().includes('/wiki/chapters/')) return undefined;
  const byName = chapterNumberFromName(stripMd(p.split('/').pop() ?? ''));
  if (byName !== null && byName > 0) return byName;
  try {
    const m = /^chapter_number:\s*["']?([^"'\n]+)["']?\s*$/m.exec(await readFile(p));
    const n = m ? Number(m[1].trim()) : NaN;
    return Number.isFinite(n) && n > 0 ? n : undefined;
  } catch {
    return undefined;
  }
}

/** Chapter numbers named 第N章 in the file tree's chapter folders. */
export function chapterNumbersInTree(tree: DirEntryInfo[]): number[] {
  const out: number[] = [];
  const walk = (entries: DirEntryInfo[]) => {
    for (const e of entries) {
      if (e.is_dir) walk(e.children ?? []);
      else if (/\.md$/i.test(e.name) && normalizePath(e.path).includes('/wiki/chapters/')) {
        const m = /第(\d+)章/.exec(e.name);
        if (m && Number(m[1]) > 0) out.push(Number(m[1]));
      }
    }
  };
  walk(tree);
  return out;
}

// --- chat targets -----------------------------------------------------------------------------

export function isNextChapterRequest(request: string, intent: string): boolean {
  if (intent !== 'continue_chapter' && intent !== 'write_chapter') return false;
  const compact = request.replace(/\s+/g, '');
  return ['下一章', '下1章', '下章', '新一章', '新的一章'].some((w) => compact.includes(w));
}

export interface TargetChapterInput {
  routeChapterNumber?: number | null;
  userRequest: string;
  routeIntent: string;
  selectedFile?: string | null;
  lastGeneratedChapterNumber?: number | null;
  projectPath: string;
}

export async function resolveTargetChapterNumber(input: TargetChapterInput): Promise<number | undefined> {
  if (input.routeChapterNumber && input.routeChapterNumber > 0) return input.routeChapterNumber;
  const last = input.lastGeneratedChapterNumber && input.lastGeneratedChapterNumber > 0 ? input.lastGeneratedChapterNumber : 0;
  const selected = input.selectedFile ? await chapterNumberOfFile(input.selectedFile) : undefined;
  if (!isNextChapterRequest(input.userRequest, input.routeIntent)) {
    if (input.routeIntent !== 'general_chat') return undefined;
    return selected ?? (last || undefined);
  }
  const fromSelection = selected !== undefined ? selected + 1 : await nextChapterNumber(input.projectPath);
  return Math.max(fromSelection, last ? last + 1 : 0);
}

const HISTORY_PATTERNS = [/目标章节：第(\d+)章/, /按黄金三章规则生成第(\d+)章正文/, /^#+\s*第\s*(\d+)\s*章/m];

export function chapterNumberFromHistory(texts: string[]): number | undefined {
  for (let i = texts.length - 1; i >= 0; i -= 1) {
    const text = texts[i];
    if (!text) continue;
    for (const pattern of HISTORY_PATTERNS) {
      const m = pattern.exec(text);
      const n = m ? Number(m[1]) : NaN;
      if (Number.isFinite(n) && n > 0) return n;
    }
  }
  return undefined;
}

// --- free names -------------------------------------------------------------------------------

export async function uniqueSiblingPath(folder: string, fileName: string, currentPath?: string | null, now: () => number = Date.now): Promise<string> {
  const dir = normalizePath(folder).replace(/\/$/, '');
  const current = currentPath ? normalizePath(currentPath) : null;
  const free = async (p: string) => p === current || !(await fileExists(p));
  const dot = fileName.lastIndexOf('.');
  const stem = dot > 0 ? fileName.slice(0, dot) : fileName;
  const ext = dot > 0 ? fileName.slice(dot) : '';
  // Each candidate fits the name limit: a name too long for its "-2" is cut with a hash instead.
  const first = `${dir}/${fitSegment(stem, ext)}`;
  if (await free(first)) return first;
  for (let k = 2; k <= 99; k += 1) {
    const candidate = `${dir}/${fitSegment(stem, `-${k}${ext}`)}`;
    if (await free(candidate)) return candidate;
  }
  return `${dir}/${fitSegment(stem, `-${now()}${ext}`)}`;
}

const DIGITS: Record<string, number> = { 零: 0, 〇: 0, 一: 1, 二: 2, 两: 2, 三: 3, 四: 4, 五: 5, 六: 6, 七: 7, 八: 8, 九: 9 };
const UNITS: Record<string, number> = { 十: 10, 百: 100, 千: 1000 };

/** A Chinese numeral as written in chapter titles: 十二, 二十, 一百零五, 一千二百, 三万, or 一〇五 read digit by digit. */
export function parseChineseNumeral(text: string): number | null {
  if (!text) return null;
  for (const ch of text) if (!(ch in DIGITS) && !(ch in UNITS) && ch !== '万') return null;
  if (![...text].some((ch) => ch in UNITS || ch === '万')) {
    return Number([...text].map((ch) => DIGITS[ch]).join(''));
  }
  let total = 0;
  let section = 0;
  let digit: number | null = null;
  for (const ch of text) {
    if (ch in DIGITS) {
      if (digit !== null && DIGITS[ch] !== 0) return null;
      digit = DIGITS[ch] === 0 ? null : DIGITS[ch];
    } else if (ch === '万') {
      section += digit ?? 0;
      if (section === 0) section = 1;
      total += section * 10000;
      section = 0;
      digit = null;
    } else {
      section += (digit ?? 1) * UNITS[ch];
      digit = null;
    }
  }
  return total + section + (digit ?? 0);
}

/** The number of a chapter title: 第N章/节/卷 with Arabic or Chinese numerals, else the first digits. */
export function numberInTitle(title: string): number | null {
  const m = /第\s*([0-9]+|[零〇一二两三四五六七八九十百千万]+)\s*[章节卷]/.exec(title);
  if (m) {
    const n = /^[0-9]+$/.test(m[1]) ? Number(m[1]) : parseChineseNumeral(m[1]);
    if (n !== null) return n;
  }
  const d = /[0-9]+/.exec(title.replace(BRACKETED, ' '));
  return d ? Number(d[0]) : null;
}

export { countChapterWords } from './chapter-words';

export const CHAPTER_STATUSES = ['outline', 'draft', 'revised', 'final', 'archived'] as const;
export type ChapterStatus = (typeof CHAPTER_STATUSES)[number];

export function normalizeChapterStatus(value: unknown): ChapterStatus {
  return (CHAPTER_STATUSES as readonly unknown[]).includes(value) ? (value as ChapterStatus) : 'draft';
}

export function chapterStatusLabel(status: unknown): string {
  const s = normalizeChapterStatus(status);
  return s === 'final' ? '正式章节' : s === 'revised' ? '修订中' : s === 'archived' ? '废弃草稿' : '草稿';
}

function markdownFiles(tree: DirEntryInfo[]): DirEntryInfo[] {
  const out: DirEntryInfo[] = [];
  const walk = (entries: DirEntryInfo[]) => {
    for (const e of entries) {
      if (e.is_dir) walk(e.children ?? []);
      else if (/\.md$/i.test(e.name)) out.push(e);
    }
  };
  walk(tree);
  return out;
}

export async function listMarkdownFiles(folder: string): Promise<DirEntryInfo[]> {
  try {
    return markdownFiles(await listDirectory(folder));
  } catch {
    return [];
  }
}

export async function nextChapterNumber(projectPath: string): Promise<number> {
  let highest = 0;
  for (const f of await catalogueChapters(projectPath)) {
    const byName = chapterNumberFromName(stripMd(f.name));
    if (byName !== null) highest = Math.max(highest, byName);
    // An unreadable chapter counts by its name only; a chapter_number wins over the title.
    if (f.entry.unreadable) continue;
    const n = f.entry.chapterNumber ?? chapterNumberFromName(f.entry.title);
    if (n) highest = Math.max(highest, n);
  }
  return highest + 1;
}
