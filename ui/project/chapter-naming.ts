// Chapter naming and numbering: file names, titles, Chinese numerals, word counts and statuses.
import { parseFrontmatter } from '../lib/frontmatter';
import { normalizePath } from '../lib/path-utils';
import { listDirectory, readFile, type DirEntryInfo } from './fs';

export function slugifyFileName(text: string, fallback = 'untitled'): string {
  const slug = text
    .normalize('NFKC')
    .trim()
    .replace(/\s+/g, '-')
    .replace(/[\\/:*?"<>|]/g, '-')
    .replace(/[^\p{L}\p{N}._-]/gu, '')
    .replace(/-+/g, '-')
    .replace(/^-/, '')
    .replace(/-$/, '');
  const cut = [...slug].slice(0, 80).join('');
  return cut || fallback;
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

export function chapterFileName(title: string, number?: number | null): string {
  if (typeof number === 'number' && Number.isFinite(number) && number > 0) {
    const rest = stripChapterPrefix(title);
    return rest ? `第${number}章-${slugifyFileName(rest)}.md` : `第${number}章.md`;
  }
  return `${slugifyFileName(title)}.md`;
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
  const d = /[0-9]+/.exec(title);
  return d ? Number(d[0]) : null;
}

export function countChapterWords(text: string): number {
  let body = parseFrontmatter(text).body;
  body = body.replace(/^\s*# [^\n]*(?:\n|$)/, '');
  return [...body.replace(/[\s\u3000]/g, '')].length;
}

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
  const files = await listMarkdownFiles(`${normalizePath(projectPath).replace(/\/$/, '')}/wiki/chapters`);
  let highest = 0;
  for (const f of files) {
    const byName = /第([0-9]+)[章节回]/.exec(f.name) ?? /[0-9]+/.exec(f.name);
    if (byName) highest = Math.max(highest, Number(byName[1] ?? byName[0]));
    try {
      const text = await readFile(f.path);
      const numberLine = /^chapter_number:\s*["']?([0-9]+)/m.exec(text);
      if (numberLine) highest = Math.max(highest, Number(numberLine[1]));
      else {
        const titleLine = /^title:\s*(.+)$/m.exec(text);
        const n = titleLine ? numberInTitle(titleLine[1]) : null;
        if (n) highest = Math.max(highest, n);
      }
    } catch {
      // An unreadable chapter counts by its name only.
    }
  }
  return highest + 1;
}
