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
// passed over without a pattern run.
const HEADING_LINE = new RegExp(`(?:第[${N}]+卷[^。！？!?\\n]{0,32}?)?(第[${N}]+章[^\\n]*)`, 'uy');
const DI = 0x7b2c; // 第

export const EMPTY_NOVEL = '小说文件内容为空';

function isIndent(c: number): boolean {
  return c === 0x20 || c === 0x09 || c === 0x3000;
}

/** Line endings are made LF first, so a Windows file counts and hashes like the same text written here. */
export function splitNovelIntoChapters(source: string): SplitChapter[] {
  let text = source.includes('\r') ? source.replaceAll('\r\n', '\n') : source;
  if (text.includes('\r')) text = text.replaceAll('\r', '\n');
  if (!text.trim()) throw new Error(EMPTY_NOVEL);
  const heads: Array<{ start: number; title: string }> = [];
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
  if (!heads.length) return [{ title: '全文', content: text.trim(), order: 1 }];
  return heads.map((h, i) => ({
    title: h.title,
    content: text.slice(h.start, i + 1 < heads.length ? heads[i + 1].start : text.length).trim(),
    order: i + 1,
  }));
}
