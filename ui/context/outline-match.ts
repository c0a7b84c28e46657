// How a chapter number is found in outline text: Chinese numerals, chapter headings and paths,
// ranges such as 第1-10章, planning-table rows, chapter lines, range statements, and the extract of
// one chapter out of a longer outline (following event codes such as EV-01 into other sections).

const DIGITS = '零一二三四五六七八九';

export function chineseNumeral(n: number): string {
  if (!Number.isInteger(n) || n < 0) return String(n);
  if (n < 10) return DIGITS[n];
  if (n === 10) return '十';
  if (n < 20) return `十${DIGITS[n % 10]}`;
  if (n < 100) return `${DIGITS[Math.floor(n / 10)]}十${n % 10 ? DIGITS[n % 10] : ''}`;
  if (n < 1000) {
    const rest = n % 100;
    const head = `${DIGITS[Math.floor(n / 100)]}百`;
    if (rest === 0) return head;
    return rest < 10 ? `${head}零${DIGITS[rest]}` : `${head}${chineseNumeral(rest)}`;
  }
  return String(n);
}

const squeeze = (s: string) => s.replace(/\s+/g, '');

function labels(n: number): string[] {
  return [`第${n}章`, `第${chineseNumeral(n)}章`, `Chapter ${n}`, `chapter ${n}`].map((l) => squeeze(l).toLowerCase());
}

export function headingNamesChapter(heading: string, n: number): boolean {
  const t = squeeze(heading).toLowerCase();
  if (new RegExp(`^第0*${n}章(?!\\d)`).test(t)) return true;
  for (const label of labels(n)) {
    if (t === label || t === `${label}章纲` || t === `${label}细纲`) return true;
    if (t.startsWith(label) && '：:-—'.includes(t.charAt(label.length)) && t.length > label.length) return true;
  }
  return false;
}

export function pathNamesChapter(relativePath: string, n: number): boolean {
  if (new RegExp(`第0*${n}章`).test(relativePath)) return true;
  if (relativePath.includes(`第${chineseNumeral(n)}章`)) return true;
  return new RegExp(`(?:chapter|ch)[-_\\s]*0*${n}(?!\\d)`, 'i').test(relativePath);
}

/** The chapter range a file name or first heading announces (第1-10章细纲 → [1, 10]). */
export function chapterRangeOf(text: string): [number, number] | null {
  let t = squeeze(text ?? '');
  t = t.replace(/^(?:章节细纲|章节大纲|章纲|细纲|chapter[-_]?outline)/i, '');
  t = t.replace(/^[-—–－~～:：、_]+/, '');
  const m = /^第0*(\d+)章?[-—–－~～至到]第?0*(\d+)章/.exec(t);
  if (!m) return null;
  const a = Number(m[1]);
  const b = Number(m[2]);
  return a > 0 && a < b ? [a, b] : null;
}

const HEADING_RE = /^(#{1,6})\s+(.*?)\s*#*\s*$/;

export function headingOf(line: string): { level: number; text: string } | null {
  const m = HEADING_RE.exec(line);
  return m ? { level: m[1].length, text: m[2] } : null;
}

const SEPARATOR_RE = /^\s*\|?\s*:?-{3,}/;

function cells(line: string): string[] {
  let t = line.trim();
  if (t.startsWith('|')) t = t.slice(1);
  if (t.endsWith('|')) t = t.slice(0, -1);
  return t.split('|').map((c) => c.trim());
}

function cellNamesChapter(cell: string, n: number): boolean {
  const c = cell.replace(/[*_`\s]/g, '');
  if (!c) return false;
  if (new RegExp(`^第?0*${n}章?$`).test(c)) return true;
  if (c === `第${chineseNumeral(n)}章`) return true;
  const r = /^第?0*(\d+)章?[-—–~至]第?0*(\d+)章?$/.exec(c);
  return !!r && Number(r[1]) <= n && n <= Number(r[2]);
}

/** Rows of the Markdown tables in a text that `keep` accepts, given the row's cells and the columns the header test picks. */
function tableRows(text: string, column: (header: string) => boolean, keep: (row: string[], columns: number[], line: string) => boolean): string[] {
  const lines = text.split(/\r?\n/);
  const out: string[] = [];
  for (let i = 0; i + 1 < lines.length; i++) {
    if (!lines[i].includes('|') || !SEPARATOR_RE.test(lines[i + 1])) continue;
    const columns = cells(lines[i])
      .map((h, k) => (column(h) ? k : -1))
      .filter((k) => k >= 0);
    let j = i + 2;
    for (; j < lines.length && lines[j].includes('|'); j++) {
      const row = cells(lines[j]);
      if (row.some((c) => c) && keep(row, columns, lines[j])) out.push(lines[j].trim());
    }
    i = j - 1;
  }
  return out;
}

const isChapterColumn = (h: string) => /章节|章号|实际章号/.test(h) || /chapter/i.test(h);
const columnNames = (row: string[], columns: number[], n: number) => columns.some((k) => row[k] !== undefined && cellNamesChapter(row[k], n));

export function tableRowsNamingChapter(text: string, n: number): string[] {
  return tableRows(text, isChapterColumn, (row, columns) => columnNames(row, columns, n));
}

/** Rows of foreshadowing plans: a chapter-like column names the chapter, or the row names one of `names`. */
export function foreshadowingRows(text: string, n: number, names: readonly string[]): string[] {
  const column = (h: string) => /章节|埋设|推进|回收/.test(h) || /resolve|chapter/i.test(h);
  return tableRows(text, column, (row, columns, line) => columnNames(row, columns, n) || names.some((name) => !!name && line.includes(name)));
}

export function chapterLines(text: string, n: number): string[] {
  const re = new RegExp(`^(?:[-*+]\\s*|\\d+[.)]\\s*)?#*\\s*第\\s*0*${n}\\s*章(?:[：:、\\-—\\s]|$)`);
  return text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => re.test(l));
}

export function rangeStatementCovers(text: string, n: number): boolean {
  const patterns = [/章节范围\D{0,12}?第?(\d+)章?\s*[-—–~至]\s*第?(\d+)章?/g, /章号\D{0,12}?(\d+)\s*[-—–~至]\s*(\d+)/g];
  for (const re of patterns) {
    for (const m of text.matchAll(re)) if (Number(m[1]) <= n && n <= Number(m[2])) return true;
  }
  return false;
}

/** The lines of a text under the heading at `index`, until a heading of the same or a higher level. */
function sectionAt(lines: string[], index: number, level: number): string {
  let end = index + 1;
  for (; end < lines.length; end++) {
    const h = headingOf(lines[end]);
    if (h && h.level <= level) break;
  }
  return lines.slice(index, end).join('\n').trim();
}

const CODE_RE = /[A-Z][A-Z0-9]*-\d{2,}/g;

export function chapterExtract(text: string, n: number): string {
  const lines = text.split(/\r?\n/);
  const pieces: string[] = [];
  const add = (piece: string) => {
    const p = piece.trim();
    if (p && !pieces.some((q) => q === p || q.split('\n').includes(p))) pieces.push(p);
  };
  for (let i = 0; i < lines.length; i++) {
    const h = headingOf(lines[i]);
    if (h && headingNamesChapter(h.text, n)) {
      add(sectionAt(lines, i, h.level));
      break;
    }
  }
  tableRowsNamingChapter(text, n).forEach(add);
  chapterLines(text, n).forEach(add);
  const codes = new Set<string>();
  for (const p of pieces) for (const m of p.matchAll(CODE_RE)) codes.add(m[0]);
  if (codes.size > 0) {
    const list = [...codes];
    for (let i = 0; i < lines.length; i++) {
      const h = headingOf(lines[i]);
      if (h && list.some((c) => h.text.includes(c))) add(sectionAt(lines, i, h.level));
    }
    for (const line of lines) if (list.some((c) => line.includes(c))) add(line);
  }
  return pieces.join('\n\n');
}

/** Whether a text mentions the chapter anywhere (used by the goal lines). */
export function mentionsChapter(text: string, n: number): boolean {
  const t = squeeze(text);
  return t.includes(`第${n}章`) || t.includes(`第${chineseNumeral(n)}章`) || new RegExp(`\\bchapter\\s+${n}\\b`, 'i').test(text);
}

