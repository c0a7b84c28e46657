// Wiki links ("[[target|label]]"), relation lines ("- [[target]] — 敌对") and the reference key by
// which deletion decides that two names point at the same page.

export interface WikiLinkMatch {
  /** The whole "[[...]]" text. */
  raw: string;
  target: string;
  /** The label after the first bar, or undefined. */
  label?: string;
  index: number;
}

// The target is one or more characters other than "]" and "|"; the label may hold further bars.
const LINK_SOURCE = String.raw`\[\[([^\]|]+)(?:\|([^\]]+))?\]\]`;

export function wikiLinkPattern(): RegExp {
  return new RegExp(LINK_SOURCE, 'g');
}

export function parseWikiLinks(text: string): WikiLinkMatch[] {
  const out: WikiLinkMatch[] = [];
  for (const m of text.matchAll(wikiLinkPattern())) out.push({ raw: m[0], target: m[1], label: m[2], index: m.index ?? 0 });
  return out;
}

/** The trimmed targets of every link in the text, in order. */
export function wikiLinkTargets(text: string): string[] {
  const out: string[] = [];
  for (const m of text.matchAll(wikiLinkPattern())) {
    const t = m[1].trim();
    if (t) out.push(t);
  }
  return out;
}

export interface RelationLine {
  target: string;
  label?: string;
  /** The relation text as written, trimmed (a type name or its Chinese label). */
  relation: string;
}

const RELATION_LINE = new RegExp(String.raw`^[ \t]*-[ \t]*${LINK_SOURCE}[ \t]*(?:—|-|:|：)[ \t]*(.+?)[ \t\r]*$`);

/** A body line of the form "- [[target]] — relation"; the caller decides whether the relation is known. */
export function parseRelationLine(line: string): RelationLine | null {
  const m = RELATION_LINE.exec(line);
  if (!m) return null;
  const target = m[1].trim();
  const relation = m[3].trim();
  return target && relation ? { target, label: m[2], relation } : null;
}

/**
 * Zhang-San, zhang_san and ZhangSan.md share one key: last path segment, ".md" dropped, lower
 * case, without white space, "-" and "_".
 */
export function referenceKey(name: string): string {
  const segs = name.trim().replace(/\\/g, '/').split('/');
  return segs[segs.length - 1].replace(/\.md$/i, '').toLowerCase().replace(/[\s\-_]/g, '');
}
