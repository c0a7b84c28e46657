// Chapter text rules: the title line of a body, the paragraph layout of 一键排版 and the one
// normal form chapters are compared and saved in.
import { parseFrontmatter } from '../lib/frontmatter';
import { syncTitleFromHeading } from '../project/chapter-frontmatter';

export interface TitleSplit {
  title: string;
  body: string;
}

export function splitTitle(text: string): TitleSplit {
  const at = text.startsWith('# ') ? 0 : text.indexOf('\n# ') + 1;
  if (at === 0 && !text.startsWith('# ')) return { title: '', body: text };
  const end = text.indexOf('\n', at);
  const title = text.slice(at + 2, end < 0 ? text.length : end).trim();
  // Without a line after the heading, the line break before it goes with it.
  const body = end < 0 ? text.slice(0, Math.max(0, at - 1)) : text.slice(0, at) + text.slice(end + 1);
  return { title, body: body.replace(/^(?:\r?\n)+/, '') };
}

export function joinTitle(title: string, body: string): string {
  return title ? `# ${title}\n\n${body}` : body;
}

export interface DocumentSplit {
  block: string;
  body: string;
}

/** The front-matter block kept verbatim (with its "---" lines) and the body after it. */
export function splitDocument(text: string): DocumentSplit {
  const { rawBlock, body } = parseFrontmatter(text);
  if (!rawBlock) return { block: '', body: text };
  const at = text.indexOf(rawBlock);
  return { block: text.slice(0, at + rawBlock.length), body };
}

// --- 一键排版 -----------------------------------------------------------------------------------

const HAN = '\\p{Script=Han}';
const LATIN = 'A-Za-z0-9';
const HAN_THEN_LATIN = new RegExp(`(${HAN})([${LATIN}])`, 'gu');
const LATIN_THEN_HAN = new RegExp(`([${LATIN}])(${HAN})`, 'gu');
const HAS_LATIN = new RegExp(`[${LATIN}]`);

/**
 * A space between Han text and adjacent Latin letters or digits. Middle dots and the hyphen of a
 * code such as "A1-号" are left exactly as written.
 */
export function spaceCjkLatin(line: string): string {
  // Most lines of a Chinese chapter hold no Latin letter or digit: the two Unicode-aware
  // replacements, most of what 一键排版 and every chapter comparison cost, are then skipped.
  if (!HAS_LATIN.test(line)) return line;
  return line.replace(HAN_THEN_LATIN, '$1 $2').replace(LATIN_THEN_HAN, '$1 $2');
}


const STRUCTURAL = /^(?:#{1,6} |> |[-*+] |\d+\. |\||-{3,}$)/;
const IDEOGRAPHIC_INDENT = '\u3000\u3000';

export function formatChapterParagraphs(markdown: string): string {
  const { block, body } = splitDocument(markdown);
  const out: string[] = [];
  let pending = false;
  let last: 'fence' | 'structural' | 'normal' | null = null;
  let inFence = false;
  const separate = (allowAfterParagraph: boolean) => {
    if (out.length && pending && out[out.length - 1] !== '' && (allowAfterParagraph || last !== 'normal')) out.push('');
  };
  for (const raw of body.split(/\r?\n/)) {
    const line = raw.replace(/[ \t]+$/, '');
    const trimmed = line.trim();
    if (trimmed.startsWith('```')) {
      separate(true);
      out.push(trimmed);
      inFence = !inFence;
      pending = false;
      last = 'fence';
      continue;
    }
    if (inFence) {
      out.push(line);
      continue;
    }
    if (!trimmed) {
      if (out.length) pending = true;
      continue;
    }
    if (STRUCTURAL.test(trimmed)) {
      separate(true);
      out.push(trimmed);
      pending = true;
      last = 'structural';
      continue;
    }
    separate(false);
    out.push(IDEOGRAPHIC_INDENT + spaceCjkLatin(line.replace(/^[\u3000 ]+/, '')));
    pending = true;
    last = 'normal';
  }
  while (out.length && out[out.length - 1] === '') out.pop();
  return block + out.join('\n');
}

export function normalizeChapterMarkdown(text: string): string {
  return formatChapterParagraphs(syncTitleFromHeading(text));
}

function firstHeadingLine(body: string): { heading: string; rest: string } {
  const m = /^# (.*)$/m.exec(body);
  if (!m) return { heading: '', rest: body };
  const rest = (body.slice(0, m.index) + body.slice(m.index + m[0].length + 1)).replace(/^(?:\r?\n)+/, '');
  return { heading: m[1].trim(), rest };
}

/** The current file's front matter and heading around the candidate's body. */
export function mergeChapterBody(current: string, candidate: string): string {
  const cur = splitDocument(current);
  const { heading } = firstHeadingLine(cur.body);
  const { rest } = firstHeadingLine(splitDocument(candidate).body);
  return normalizeChapterMarkdown(cur.block + (heading ? `# ${heading}\n\n${rest}` : rest));
}
