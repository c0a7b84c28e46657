// The length of a chapter as the directory and the editor count it. Kept apart from chapter naming,
// which reads the catalogue, so the catalogue's page facts can count words without going round.
import { parseFrontmatter } from '../lib/frontmatter';

/** What `\s` matches above ASCII, tested without a regular expression per character. */
function isWideSpace(c: number): boolean {
  return c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) || c === 0x2028 || c === 0x2029 || c === 0x202f || c === 0x205f || c === 0x3000 || c === 0xfeff;
}

/** Characters of the body without front matter, its first heading and any whitespace (one pass, no copies). */
export function countChapterWords(text: string): number {
  let body = parseFrontmatter(text).body;
  body = body.replace(/^\s*# [^\n]*(?:\n|$)/, '');
  let n = 0;
  for (let i = 0; i < body.length; i += 1) {
    const c = body.charCodeAt(i);
    if (c >= 0xdc00 && c <= 0xdfff && i > 0 && body.charCodeAt(i - 1) >= 0xd800 && body.charCodeAt(i - 1) <= 0xdbff) continue;
    if (c === 0x20 || c === 0x0a || c === 0x3000 || (c < 0x80 ? c === 0x09 || c === 0x0d || c === 0x0b || c === 0x0c : isWideSpace(c))) continue;
    n += 1;
  }
  return n;
}
