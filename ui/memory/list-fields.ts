// List fields of knowledge-page front matter (`sources`, `tags`, `related`), written either inline
// in square brackets or as a block of "- item" lines, and the merge of an incoming page's lists
// into an existing page.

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

/** The field's line and the block-list lines that follow it. */
function fieldSpan(b: Block, key: string): { at: number; to: number; inline: string } | null {
  const re = keyLine(key);
  for (let i = b.start + 1; i < b.end; i++) {
    const m = re.exec(b.lines[i]);
    if (!m) continue;
    let to = i + 1;
    if (!m[1].trim()) while (to < b.end && /^\s*-\s/.test(b.lines[to])) to++;
    return { at: i, to, inline: m[1].trim() };
  }
  return null;
}

export function readListField(text: string, key: string): string[] {
  const b = frontBlock(text);
  if (!b) return [];
  const span = fieldSpan(b, key);
  if (!span) return [];
  const raw = span.inline
    ? span.inline.replace(/^\[/, '').replace(/\]$/, '').split(',')
    : b.lines.slice(span.at + 1, span.to).map((l) => l.replace(/^\s*-\s*/, ''));
  return raw.map(unquote).filter(Boolean);
}

export function writeListField(text: string, key: string, values: string[]): string {
  const b = frontBlock(text);
  if (!b) return text;
  const line = `${key}: [${values.map((v) => JSON.stringify(v)).join(', ')}]`;
  const span = fieldSpan(b, key);
  const lines = [...b.lines];
  if (span) lines.splice(span.at, span.to - span.at, line);
  else lines.splice(b.end, 0, line);
  return lines.join('\n');
}

/** Incoming values first, then the existing ones, equal values (ignoring case) once; a field is
 * rewritten only when its list changes. */
export function mergeListFields(existing: string, incoming: string, keys: string[]): string {
  let out = existing;
  for (const key of keys) {
    const add = readListField(incoming, key);
    if (!add.length) continue;
    const old = readListField(out, key);
    const seen = new Set<string>();
    const merged = [...add, ...old].filter((v) => {
      const k = v.toLowerCase();
      if (seen.has(k)) return false;
      seen.add(k);
      return true;
    });
    if (merged.length !== old.length || merged.some((v, i) => v !== old[i])) out = writeListField(out, key, merged);
  }
  return out;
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
