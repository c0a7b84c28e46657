// The strict front-matter block the knowledge-base readers use: the page must begin with "---" and a
// line feed, and the block runs to the first line feed followed by "---". Single fields are read
// with line patterns, never through the YAML parser, so a page whose YAML is broken still shows
// its title and kind.

export interface FrontBlock {
  /** The block's text, without the opening line and without the closing line feed. */
  text: string;
  /** Offset of the block's first character in the page. */
  start: number;
  /** Offset of the line feed that precedes the closing "---". */
  end: number;
}

export function frontBlock(text: string): FrontBlock | null {
  if (!text.startsWith('---\n')) return null;
  const end = text.indexOf('\n---', 3);
  if (end < 0) return null;
  return { text: end > 3 ? text.slice(4, end) : '', start: 4, end };
}

export const escapeRegExp = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/** One pair of enclosing single or double quotes removed. */
export function stripQuotes(value: string): string {
  const v = value.trim();
  return v.length >= 2 && (v[0] === '"' || v[0] === "'") && v[v.length - 1] === v[0] ? v.slice(1, -1).trim() : v;
}

/**
 * The value of the first line starting with "{key}:" after the page's first line (the field
 * readers of the graph look past the block; `inBlock` confines the search to the block).
 */
export function readLineField(text: string, key: string, inBlock = false): string | undefined {
  const re = new RegExp(`^${escapeRegExp(key)}:[ \\t]*(.*?)[ \\t\\r]*$`, 'm');
  let scope: string;
  if (inBlock) {
    const b = frontBlock(text);
    if (!b) return undefined;
    scope = b.text;
  } else {
    const nl = text.indexOf('\n');
    if (nl < 0) return undefined;
    scope = text.slice(nl + 1);
  }
  const m = re.exec(scope);
  return m ? stripQuotes(m[1]) : undefined;
}
