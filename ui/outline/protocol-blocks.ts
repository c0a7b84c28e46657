// The comment-marker blocks a model writes into its reply ("<!-- name -->" JSON "<!-- /name -->"):
// finding them, reading the JSON of the first one, and removing them for display. Every pass walks
// the reply once, so a reply full of unclosed markers and braces costs no more than a plain one.

export type ProtocolName = 'outline_discuss' | 'outline_plan' | 'intent_clarity' | 'next_step';

export const openMarker = (name: ProtocolName) => `<!-- ${name} -->`;
export const closeMarker = (name: ProtocolName) => `<!-- /${name} -->`;

export interface Marker {
  start: number;
  end: number;
  closing: boolean;
}

const WS = /\s/;

/** Every marker of the name, in order: any white space inside the comment around the name (and
 * after the "/"), any letter case. */
export function scanMarkers(text: string, name: ProtocolName): Marker[] {
  const out: Marker[] = [];
  const lower = name.toLowerCase();
  let at = text.indexOf('<!--');
  while (at >= 0) {
    let i = at + 4;
    while (i < text.length && WS.test(text[i])) i++;
    let closing = false;
    if (text[i] === '/') {
      closing = true;
      i++;
      while (i < text.length && WS.test(text[i])) i++;
    }
    if (text.slice(i, i + lower.length).toLowerCase() === lower) {
      let j = i + lower.length;
      while (j < text.length && WS.test(text[j])) j++;
      if (text.startsWith('-->', j)) {
        out.push({ start: at, end: j + 3, closing });
        at = text.indexOf('<!--', j + 3);
        continue;
      }
    }
    at = text.indexOf('<!--', at + 4);
  }
  return out;
}

/** The first balanced JSON object at or after `from`: braces inside double-quoted strings do not
 * count, a backslash escapes the next character inside a string. Null when none closes. */
export function findBalancedObject(text: string, from = 0): { start: number; end: number } | null {
  const start = text.indexOf('{', from);
  if (start < 0) return null;
  let depth = 0;
  let inString = false;
  for (let i = start; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (c === 92 /* \ */) i++;
      else if (c === 34 /* " */) inString = false;
      continue;
    }
    if (c === 34) inString = true;
    else if (c === 123 /* { */) depth++;
    else if (c === 125 /* } */) {
      depth--;
      if (depth === 0) return { start, end: i + 1 };
    }
  }
  return null;
}

export type BlockJson =
  | { kind: 'none' }
  | { kind: 'no_json'; closed: boolean }
  | { kind: 'trailing'; }
  | { kind: 'unparsable'; closed: boolean }
  | { kind: 'not_object'; closed: boolean }
  | { kind: 'object'; value: Record<string, unknown>; closed: boolean };

/** The first block's JSON, as every protocol reads it. */
export function readBlockJson(text: string, name: ProtocolName): BlockJson {
  const markers = scanMarkers(text, name);
  const open = markers.find((m) => !m.closing);
  if (!open) return { kind: 'none' };
  const close = markers.find((m) => m.closing && m.start >= open.end);
  let json: string;
  if (close) {
    json = text.slice(open.end, close.start).trim();
    if (!json) return { kind: 'no_json', closed: true };
  } else {
    const found = findBalancedObject(text, open.end);
    if (!found) return { kind: 'no_json', closed: false };
    if (text.slice(found.end).trim() !== '') return { kind: 'trailing' };
    json = text.slice(found.start, found.end);
  }
  let value: unknown;
  try {
    value = JSON.parse(json);
  } catch {
    return { kind: 'unparsable', closed: !!close };
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return { kind: 'not_object', closed: !!close };
  return { kind: 'object', value: value as Record<string, unknown>, closed: !!close };
}

/**
 * Removes every complete block of the name, then an opening marker left without its closing one
 * together with everything after it, then stray closing markers.
 */
export function stripBlocks(text: string, name: ProtocolName): string {
  const markers = scanMarkers(text, name);
  if (markers.length === 0) return text;
  const parts: string[] = [];
  let pos = 0;
  let i = 0;
  while (i < markers.length) {
    const m = markers[i];
    if (m.closing) {
      // A closing marker with no opening one before it.
      parts.push(text.slice(pos, m.start));
      pos = m.end;
      i++;
      continue;
    }
    let j = i + 1;
    while (j < markers.length && !markers[j].closing) j++;
    if (j >= markers.length) {
      // Unclosed: the rest of the reply is the unfinished block.
      parts.push(text.slice(pos, m.start));
      pos = text.length;
      break;
    }
    parts.push(text.slice(pos, m.start));
    pos = markers[j].end;
    i = j + 1;
  }
  parts.push(text.slice(pos));
  return parts.join('');
}

/** Removes the stray closing markers only. */
export function stripClosingMarkers(text: string, name: ProtocolName): string {
  const markers = scanMarkers(text, name).filter((m) => m.closing);
  if (markers.length === 0) return text;
  let out = '';
  let pos = 0;
  for (const m of markers) {
    out += text.slice(pos, m.start);
    pos = m.end;
  }
  return out + text.slice(pos);
}
