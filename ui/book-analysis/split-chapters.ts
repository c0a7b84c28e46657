// Cutting a novel's text into chapters at its "第…章" heading lines. A heading may carry a volume
// prefix on the same line ("第一卷 初入江湖 第一章 少年") and be indented with spaces, tabs or
// ideographic spaces; a "第三章" inside a sentence is no heading, because a heading starts its line.

export interface SplitChapter {
  title: string;
  content: string;
  order: number;
}

const N = '零〇一二三四五六七八九十百千万两0-9';
// Tried only on lines whose first non-indent character is "第": the rest of a novel's lines are
// passed over without a pattern run. The title part takes the rest of the line, so a CR before
// the line's LF lands in it and goes with the trim.
const HEADING_LINE = new RegExp(`(?:第[${N}]+卷[^。！？!?\\n]{0,32}?)?(第[${N}]+章[^\\n]*)`, 'uy');
const DI = 0x7b2c; // 第
const NOT_SPACE = /\S/;

export const EMPTY_NOVEL = '小说文件内容为空';

function isIndent(c: number): boolean {
  return c === 0x20 || c === 0x09 || c === 0x3000;
}

interface Heading {
  start: number;
  title: string;
}

function headingsOf(text: string): Heading[] {
  const heads: Heading[] = [];
  for (let at = 0; at < text.length; ) {
    const nl = text.indexOf('\n', at);
    const end = nl < 0 ? text.length : nl;
    let q = at;
    while (q < end && isIndent(text.charCodeAt(q))) q++;
    if (text.charCodeAt(q) === DI) {
      HEADING_LINE.lastIndex = q;
      const m = HEADING_LINE.exec(text);
      // The heading runs to the end of its line.
      if (m && m.index + m[0].length === end) heads.push({ start: end - m[1].length, title: m[1].trim() });
    }
    at = end + 1;
  }
  return heads;
}

/** `part` with every CR LF made LF, or null when it holds a CR on its own (a line end of its own,
 * which the heading scan over LF-only line ends would not have seen). */
function withoutCrlf(part: string): string | null {
  let cr = part.indexOf('\r');
  if (cr < 0) return part;
  let out = '';
  let from = 0;
  for (; cr >= 0; cr = part.indexOf('\r', from)) {
    if (part.charCodeAt(cr + 1) !== 0x0a) return null;
    out += part.slice(from, cr);
    from = cr + 1;
  }
  return out + part.slice(from);
}

// Windows line ends are taken out chapter by chapter rather than from the whole text first: a
// copy of a whole novel made LF-only costs more than the scan itself. A text that also ends lines
// with a lone CR is made LF-only first and cut again.
function cut(text: string, hasCr: boolean): SplitChapter[] | null {
  const heads = headingsOf(text);
  if (!heads.length) return hasCr ? null : [{ title: '全文', content: text.trim(), order: 1 }];
  if (hasCr && withoutCrlf(text.slice(0, heads[0].start)) === null) return null;
  const chapters: SplitChapter[] = [];
  for (let i = 0; i < heads.length; i++) {
    const part = text.slice(heads[i].start, i + 1 < heads.length ? heads[i + 1].start : text.length);
    const content = hasCr ? withoutCrlf(part) : part;
    if (content === null) return null;
    chapters.push({ title: heads[i].title, content: content.trim(), order: i + 1 });
  }
  return chapters;
}

/** Line endings count as LF, so a Windows file counts and hashes like the same text written here. */
export function splitNovelIntoChapters(source: string): SplitChapter[] {
  if (!NOT_SPACE.test(source)) throw new Error(EMPTY_NOVEL);
  const hasCr = source.indexOf('\r') >= 0;
  return cut(source, hasCr) ?? (cut(source.replace(/\r\n?/g, '\n'), false) as SplitChapter[]);
}
