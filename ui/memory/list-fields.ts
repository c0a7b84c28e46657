// List fields of knowledge-page front matter (`sources`, `tags`, `related`), written either inline
// in square brackets or as a block of "- item" lines, and the merge of an incoming page's lists
// into an existing page.
import { mergeFrontmatterLists, readFrontmatterList, setFrontmatterList } from '../project/wiki-page';

interface Block {
  lines: string[];
  /** Index of the opening and closing "---" lines. */
  start: number;
  end: number;
}

function frontBlock(text: string): Block | null {
  const lines = text.split('\n');
  if (lines[0]?.trim() !== '---') return null;
  for (let i = 1; i < lines.length; i++) if (lines[i].trim() === '---') return { lines, start: 0, end: i };
  return null;
}

const unquote = (v: string) => v.trim().replace(/^(["'])(.*)\1$/, '$2').trim();
const keyLine = (key: string) => new RegExp(`^${key.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}:[ \\t]*(.*)$`);

// The list functions themselves live with the page format; these names keep memory's callers and
// their item order (the incoming page's items first: the incoming text's lists are merged in as
// the "old" side, written into the existing page).
export const readListField = readFrontmatterList;
export const writeListField = setFrontmatterList;
export function mergeListFields(existing: string, incoming: string, keys: string[]): string {
  return mergeFrontmatterLists(existing, incoming, keys);
}

/** Sets a scalar front-matter key, inserting it before the closing "---" when missing. */
export function setFrontField(text: string, key: string, value: string): string {
  const b = frontBlock(text);
  if (!b) return text;
  const lines = [...b.lines];
  const re = keyLine(key);
  const at = lines.findIndex((l, i) => i > b.start && i < b.end && re.test(l));
  if (at >= 0) lines[at] = `${key}: ${value}`;
  else lines.splice(b.end, 0, `${key}: ${value}`);
  return lines.join('\n');
}

/** The scalar value of a front-matter key, quotes removed; undefined when absent. */
export function frontField(text: string, key: string): string | undefined {
  const b = frontBlock(text);
  if (!b) return undefined;
  const re = keyLine(key);
  for (let i = b.start + 1; i < b.end; i++) {
    const m = re.exec(b.lines[i]);
    if (m) return unquote(m[1]);
  }
  return undefined;
}
