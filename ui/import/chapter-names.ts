// How an imported file's name becomes a chapter number and title: "第十二章 风起.txt",
// "Chapter_07-Return.md" and "003 旧梦.docx" all name their chapter, and files without a number are
// placed after the numbered ones in the order a Chinese reader expects.
import { getFileName, getFileStem } from '../lib/path-utils';
import { parseChineseNumeral } from '../project/chapter-naming';

const NUMERALS = '零〇一二三四五六七八九十百千万两';
// Separators a chapter mark may follow (or the start of the stem) and those skipped after it.
const BEFORE = String.raw`(?:^|[-_—–\s/\\])`;
const AFTER = /^[-_:：，、.。\s]*/;
const MARKED = new RegExp(`${BEFORE}第\\s*([0-9]+|[${NUMERALS}]+)\\s*[章节回]`, 'iu');
const CHAPTER_WORD = new RegExp(`${BEFORE}chapter\\s*[-_ ]*0*(\\d+)`, 'iu');

export interface ParsedChapterName {
  chapterNumber: number;
  titleSuffix: string;
}

/** NFKC already turns full-width digits into ASCII ones. */
function normalized(text: string): string {
  return text.normalize('NFKC');
}

export function cleanTitleSuffix(text: string): string {
  return text
    .replace(/\.(txt|md|mdx|doc|docx|rtf)$/i, '')
    .replace(/^[-_—–\s:：，、.。]+/, '')
    .trim();
}

function numberOf(run: string): number | null {
  const n = /^[0-9]+$/.test(run) ? Number(run) : parseChineseNumeral(run);
  return n !== null && n > 0 ? n : null;
}

/** The chapter mark of a file name (第N章/节/回 or Chapter N) with the title after it. */
export function parseChapterFileName(nameOrPath: string): ParsedChapterName | null {
  const stem = normalized(getFileStem(getFileName(nameOrPath)));
  for (const pattern of [MARKED, CHAPTER_WORD]) {
    const m = pattern.exec(stem);
    if (!m) continue;
    const n = numberOf(m[1]);
    if (n === null) continue;
    const rest = stem.slice(m.index + m[0].length).replace(AFTER, '');
    return { chapterNumber: n, titleSuffix: cleanTitleSuffix(rest) };
  }
  return null;
}

/** The number an imported file names: its chapter mark, a "chapter" word, or leading digits.
 * Kept apart from the chapter list's own reading of names, which takes any first number. */
export function importedChapterNumber(text: string): number | null {
  const parsed = parseChapterFileName(text);
  if (parsed) return parsed.chapterNumber;
  const plain = normalized(text);
  const word = /chapter\s*[-_ ]*0*(\d+)/i.exec(plain);
  if (word) return numberOf(word[1]);
  const lead = /^0*(\d{1,5})(?!\d)/.exec(plain);
  return lead ? numberOf(lead[1]) : null;
}

export function chapterTitleSuffix(text: string): string {
  const parsed = parseChapterFileName(text);
  if (parsed) return parsed.titleSuffix;
  const rest = normalized(text).replace(new RegExp(`^第\\s*(?:[0-9]+|[${NUMERALS}]+)\\s*[章节回][-_:：，、.。\\s]?`, 'u'), '');
  return cleanTitleSuffix(rest);
}

/** "第{n}章 {suffix}", the suffix from the file's chapter mark or else from its whole stem. */
export function importedChapterTitle(fileName: string, n: number): string {
  const fromMark = parseChapterFileName(fileName)?.titleSuffix ?? '';
  const suffix = fromMark || chapterTitleSuffix(getFileStem(fileName)).trim();
  return suffix ? `第${n}章 ${suffix}` : `第${n}章`;
}

export interface ChapterSource {
  path: string;
  name: string;
}

const collator = new Intl.Collator('zh-Hans-CN', { numeric: true });

export function sourceNumber(source: ChapterSource): number | null {
  return importedChapterNumber(source.name) ?? importedChapterNumber(source.path);
}

/** Numbered sources by number, then the unnumbered by name. */
export function sortChapterSources<T extends ChapterSource>(sources: readonly T[]): T[] {
  const keyed = sources.map((s) => ({ s, n: sourceNumber(s) }));
  keyed.sort((a, b) => {
    if (a.n !== null && b.n !== null && a.n !== b.n) return a.n - b.n;
    if (a.n !== null && b.n === null) return -1;
    if (a.n === null && b.n !== null) return 1;
    return collator.compare(a.s.name, b.s.name);
  });
  return keyed.map((k) => k.s);
}

export const CHAPTER_IMPORT_EXTENSIONS = ['txt', 'md', 'mdx', 'doc', 'docx'] as const;
export const OUTLINE_IMPORT_EXTENSIONS = ['md', 'mdx', 'txt', 'docx', 'pptx', 'xlsx', 'odt', 'ods', 'odp', 'xls', 'csv', 'json', 'html', 'htm', 'rtf', 'xml', 'yaml', 'yml'] as const;

export function isImportable(path: string, extensions: readonly string[]): boolean {
  const name = getFileName(path);
  if (!name || name.startsWith('.')) return false;
  const dot = name.lastIndexOf('.');
  if (dot < 0) return false;
  return extensions.includes(name.slice(dot + 1).toLowerCase());
}
