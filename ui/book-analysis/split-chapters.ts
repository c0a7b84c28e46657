// Cutting a novel's text into chapters at its "第…章" heading lines. A heading may carry a volume
// prefix on the same line ("第一卷 初入江湖 第一章 少年") and be indented with spaces, tabs or
// ideographic spaces; a "第三章" inside a sentence is no heading, because a heading starts its line.

export interface SplitChapter {
  title: string;
  content: string;
  order: number;
}

const N = '零〇一二三四五六七八九十百千万两0-9';
const HEADING = new RegExp(`^([ \\t\\u3000]*(?:第[${N}]+卷[^。！？!?\\n]{0,32}?)?)(第[${N}]+章[^\\n]*)$`, 'gmu');

export const EMPTY_NOVEL = '小说文件内容为空';

/** Line endings are made LF first, so a Windows file counts and hashes like the same text written here. */
export function splitNovelIntoChapters(source: string): SplitChapter[] {
  const text = source.replace(/\r\n?/g, '\n');
  if (!text.trim()) throw new Error(EMPTY_NOVEL);
  const heads: Array<{ start: number; title: string }> = [];
  for (const m of text.matchAll(HEADING)) {
    heads.push({ start: (m.index ?? 0) + m[1].length, title: m[2].trim() });
  }
  if (!heads.length) return [{ title: '全文', content: text.trim(), order: 1 }];
  return heads.map((h, i) => ({
    title: h.title,
    content: text.slice(h.start, i + 1 < heads.length ? heads[i + 1].start : text.length).trim(),
    order: i + 1,
  }));
}
