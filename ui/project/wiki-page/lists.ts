// Front-matter lists in either form (inline "[a, b]" or a block of indented "- item" lines), their
// rewrite in the inline form, and the merge that keeps an earlier page version's items when a page
// is regenerated. Everything outside the rewritten lines stays byte for byte.
import { escapeRegExp, frontBlock } from './frontmatter';

const QUOTE = /^["']|["']$/g;

interface ListSpan {
  /** Offsets of the replaced lines in the page (line start to the end of the last line). */
  from: number;
  to: number;
  items: string[];
}

interface KeyPatterns {
  block: RegExp;
  whole: RegExp;
  inline: RegExp;
}

// The patterns of a key, made once: every page of a knowledge folder is read for the same few keys.
const patterns = new Map<string, KeyPatterns>();

function patternsOf(key: string): KeyPatterns {
  let p = patterns.get(key);
  if (!p) {
    const k = escapeRegExp(key);
    p = {
      block: new RegExp(`^${k}:[ \\t\\r]*\\n((?:[ \\t]+-[ \\t]+.*(?:\\n|$))+)`, 'm'),
      // A line that ends in "]" closes at that last bracket, so items that hold brackets themselves
      // (the "[[page]]" links that merges and deletions write into `related`) read back whole.
      whole: new RegExp(`^${k}:[ \\t]*\\[([^\\n]*)\\][ \\t\\r]*$`, 'm'),
      inline: new RegExp(`^${k}:[ \\t]*\\[([^\\]\\n]*)\\].*$`, 'm'),
    };
    if (patterns.size >= 64) patterns.clear();
    patterns.set(key, p);
  }
  return p;
}

function blockSpan(text: string, key: string, b = frontBlock(text)): ListSpan | null {
  if (!b) return null;
  const m = patternsOf(key).block.exec(b.text);
  if (!m) return null;
  const body = m[1].replace(/\n$/, '');
  const items = body
    .split('\n')
    .map((l) => l.replace(/^[ \t]+-[ \t]+/, '').trim().replace(QUOTE, '').trim())
    .filter(Boolean);
  const from = b.start + m.index;
  return { from, to: from + m[0].replace(/\n$/, '').length, items };
}

function inlineSpan(text: string, key: string, b = frontBlock(text)): ListSpan | null {
  if (!b) return null;
  const { whole, inline } = patternsOf(key);
  const m = whole.exec(b.text) ?? inline.exec(b.text);
  if (!m) return null;
  const inside = m[1];
  const items = inside.trim()
    ? inside
        .split(',')
        .map((p) => p.trim().replace(QUOTE, '').trim())
        .filter(Boolean)
    : [];
  const from = b.start + m.index;
  return { from, to: from + m[0].length, items };
}

export function readFrontmatterList(text: string, key: string): string[] {
  const b = frontBlock(text);
  // Either form starts a line with "{key}:": a block that never names the key holds no such list.
  if (!b || !b.text.includes(`${key}:`)) return [];
  return (blockSpan(text, key, b) ?? inlineSpan(text, key, b))?.items ?? [];
}

const listLine = (key: string, values: readonly string[]) => `${key}: [${values.map((v) => JSON.stringify(v)).join(', ')}]`;

export function setFrontmatterList(text: string, key: string, values: readonly string[]): string {
  const b = frontBlock(text);
  if (!b) return text;
  const line = listLine(key, values);
  const span = inlineSpan(text, key) ?? blockSpan(text, key);
  if (span) return text.slice(0, span.from) + line + text.slice(span.to);
  return `${text.slice(0, b.end)}\n${line}${text.slice(b.end)}`;
}

/** Items of the first list, then of the second, the first of items equal ignoring case kept. */
export function unionIgnoringCase(first: readonly string[], second: readonly string[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const v of [...first, ...second]) {
    const k = v.toLowerCase();
    if (seen.has(k)) continue;
    seen.add(k);
    out.push(v);
  }
  return out;
}

/** The old version's items come first; a key is rewritten only when its list changes. */
export function mergeFrontmatterLists(newText: string, oldText: string, keys: readonly string[]): string {
  if (!oldText || !oldText.startsWith('---\n')) return newText;
  let out = newText;
  for (const key of keys) {
    const old = readFrontmatterList(oldText, key);
    if (!old.length) continue;
    const current = readFrontmatterList(out, key);
    const merged = unionIgnoringCase(old, current);
    if (merged.length === current.length && merged.every((v, i) => v === current[i])) continue;
    out = setFrontmatterList(out, key, merged);
  }
  return out;
}

export const readSources = (text: string) => readFrontmatterList(text, 'sources');
export const setSources = (text: string, values: readonly string[]) => setFrontmatterList(text, 'sources', values);
