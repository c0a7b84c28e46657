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

interface NamedMarker extends Marker {
  name: ProtocolName;
}

// The markers of the last text asked about, found in one pass: a reply is read by several parsers
// and strip functions in a row, and a hostile one may hold thousands of markers.
let indexedText: string | null = null;
let indexedMarkers: Record<ProtocolName, Marker[]> | null = null;

// White space inside a marker comment: ASCII blanks and the wide ones a model may write.
function isBlank(code: number): boolean {
  return code === 32 || (code >= 9 && code <= 13) || code === 0xa0 || code === 0x3000 || code === 0xfeff;
}

/** The protocol a marker starting at `at` names ("<!--" stands there), without letter case. */
function markerAt(text: string, at: number): NamedMarker | null {
  let i = at + 4;
  while (i < text.length && isBlank(text.charCodeAt(i))) i++;
  let closing = false;
  if (text.charCodeAt(i) === 47 /* / */) {
    closing = true;
    i++;
    while (i < text.length && isBlank(text.charCodeAt(i))) i++;
  }
  // The first letter (and the ninth, for the two outline names) tells which name to compare.
  const first = text.charCodeAt(i) | 0x20;
  const name: ProtocolName | null =
    first === 0x6f ? ((text.charCodeAt(i + 8) | 0x20) === 0x64 ? 'outline_discuss' : 'outline_plan') : first === 0x69 ? 'intent_clarity' : first === 0x6e ? 'next_step' : null;
  if (!name) return null;
  for (let k = 0; k < name.length; k++, i++) {
    const c = text.charCodeAt(i);
    if (c !== name.charCodeAt(k) && (c | 0x20) !== name.charCodeAt(k)) return null;
  }
  while (i < text.length && isBlank(text.charCodeAt(i))) i++;
  if (text.charCodeAt(i) !== 45 || text.charCodeAt(i + 1) !== 45 || text.charCodeAt(i + 2) !== 62) return null;
  return { start: at, end: i + 3, closing, name };
}

// A streamed reply is a chain of joined pieces; reading it character by character walks that chain
// every time, so the passes below read one flat copy of the last text.
let flatSource: string | null = null;
let flatCopy = '';

function flat(text: string): string {
  if (flatSource !== text) {
    flatSource = text;
    // A copy with lone surrogates replaced keeps every position, which is all the passes read.
    const wellFormed = (text as { toWellFormed?: () => string }).toWellFormed;
    flatCopy = typeof wellFormed === 'function' ? wellFormed.call(text) : text.replace(/^/, '');
  }
  return flatCopy;
}

function markersOf(text: string, name: ProtocolName): Marker[] {
  if (indexedText !== text || !indexedMarkers) {
    const found = { outline_discuss: [], outline_plan: [], intent_clarity: [], next_step: [] } as Record<ProtocolName, Marker[]>;
    const src = flat(text);
    let at = src.indexOf('<!--');
    while (at >= 0) {
      const m = markerAt(src, at);
      if (m) found[m.name].push(m);
      at = src.indexOf('<!--', m ? m.end : at + 4);
    }
    indexedText = text;
    indexedMarkers = found;
  }
  return indexedMarkers[name];
}

/** The next marker of the name from `from`; only closing or only opening ones when asked. */
export function nextMarker(text: string, name: ProtocolName, from = 0, closing?: boolean): Marker | null {
  if (text.indexOf('<!--', from) < 0) return null;
  const list = markersOf(text, name);
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid].start < from) lo = mid + 1;
    else hi = mid;
  }
  for (let i = lo; i < list.length; i++) {
    if (closing === undefined || list[i].closing === closing) return list[i];
  }
  return null;
}

/** Every marker of the name, in order: any white space inside the comment around the name (and
 * after the "/"), any letter case. */
export function scanMarkers(text: string, name: ProtocolName): Marker[] {
  return text.includes('<!--') ? markersOf(text, name) : [];
}

// Where the braces of the last text close, from one string-aware pass that starts at its first "{"
// and goes only as far as the questions asked so far needed: every parser of a reply asks about the
// same text, and an unclosed block would otherwise be walked to its end once per question. A brace
// still open is settled early when more braces are open above it than closing ones are left in the
// text, so a long hostile reply (thousands of "{", a few or a thousand "}" at its end) is walked
// only until its open braces outnumber its closing ones.
const NEVER = -1;
const OPEN = -2;

/** Where the string that opens with the quote at `at` ends: its closing quote, or `n` when none does.
 * A quote preceded by an odd run of backslashes is escaped. */
function stringEnd(src: string, at: number, n: number): number {
  for (let from = at + 1; ; ) {
    const q = src.indexOf('"', from);
    if (q < 0) return n;
    let slashes = 0;
    for (let b = q - 1; b > at && src.charCodeAt(b) === 92 /* \ */; b--) slashes++;
    if ((slashes & 1) === 0) return q;
    from = q + 1;
  }
}

interface BracePass {
  text: string;
  src: string;
  n: number;
  /** Every "}" of the text, inside strings or not: how many are left bounds how many braces can close. */
  closers: number[];
  /** Closing braces before `pos`. */
  passed: number;
  /** The opening braces met outside strings, in order, and where each closes (or OPEN, NEVER). */
  opens: number[];
  ends: number[];
  /** Indexes into `opens` of the braces still open. */
  stack: number[];
  /** Everything before `pos` is read; the next brace or quote at or after it. */
  pos: number;
  open: number;
  shut: number;
  quote: number;
}

let pass: BracePass | null = null;

/** The next `ch` at or after `from`, or `n` when none comes. */
function nextOf(src: string, n: number, ch: string, from: number): number {
  const at = from < n ? src.indexOf(ch, from) : -1;
  return at < 0 ? n : at;
}

function bracePass(text: string): BracePass {
  if (pass && pass.text === text) return pass;
  const src = flat(text);
  const n = src.length;
  const closers: number[] = [];
  for (let at = src.indexOf('}'); at >= 0; at = src.indexOf('}', at + 1)) closers.push(at);
  const first = nextOf(src, n, '{', 0);
  pass = { text, src, n, closers, passed: 0, opens: [], ends: [], stack: [], pos: first, open: first, shut: nextOf(src, n, '}', first), quote: nextOf(src, n, '"', first) };
  return pass;
}

/** Reads the pass's next brace or quote (the engine's own search jumps over the prose between);
 * false once the text is read to its end. */
function step(p: BracePass): boolean {
  const { src, n } = p;
  const next = (ch: string, from: number) => nextOf(src, n, ch, from);
  const at = Math.min(p.open, p.shut, p.quote);
  if (at >= n) {
    p.pos = n;
    for (const i of p.stack) p.ends[i] = NEVER;
    p.stack.length = 0;
    return false;
  }
  if (at === p.quote) {
    const after = stringEnd(src, at, n) + 1;
    p.quote = next('"', after);
    if (p.open < after) p.open = next('{', after);
    if (p.shut < after) p.shut = next('}', after);
    p.pos = after;
  } else if (at === p.open) {
    p.stack.push(p.opens.length);
    p.opens.push(at);
    p.ends.push(OPEN);
    p.open = next('{', at + 1);
    p.pos = at + 1;
  } else {
    const i = p.stack.pop();
    if (i !== undefined) p.ends[i] = at + 1;
    p.shut = next('}', at + 1);
    p.pos = at + 1;
  }
  while (p.passed < p.closers.length && p.closers[p.passed] < p.pos) p.passed++;
  return true;
}

/** The first index of `list` (ascending) whose value is at least `x`. */
function lowerBound(list: readonly number[], x: number): number {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid] < x) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** Where the brace at `start` closes as the shared pass reads it; null when the pass meets it
 * inside a string, where it has to be read on its own. */
function closeByPass(text: string, start: number): number | null {
  const p = bracePass(text);
  while (p.pos <= start && step(p));
  const i = lowerBound(p.opens, start);
  if (p.opens[i] !== start) return null;
  if (p.ends[i] === OPEN) {
    const slot = lowerBound(p.stack, i);
    // It closes once the braces above it and itself have closed, each needing a "}" still ahead.
    while (p.ends[i] === OPEN && p.stack.length - slot <= p.closers.length - p.passed && step(p));
    if (p.ends[i] === OPEN) return NEVER;
  }
  return p.ends[i];
}

function scanBalanced(text: string, start: number, limit = text.length): number {
  let depth = 0;
  let inString = false;
  for (let i = start; i < limit; i++) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (c === 92) i++;
      else if (c === 34) inString = false;
      continue;
    }
    if (c === 34) inString = true;
    else if (c === 123) depth++;
    else if (c === 125) {
      depth--;
      if (depth === 0) return i + 1;
    }
  }
  return NEVER;
}

/** The first balanced JSON object at or after `from`: braces inside double-quoted strings do not
 * count, a backslash escapes the next character inside a string. Null when none closes. */
export function findBalancedObject(text: string, from = 0): { start: number; end: number } | null {
  const start = text.indexOf('{', from);
  if (start < 0) return null;
  // Without a closing brace after it nothing can balance (a reply cut off inside its JSON).
  if (text.indexOf('}', start) < 0) return null;
  // A brace the shared pass met inside a string is read on its own.
  const end = closeByPass(text, start) ?? scanBalanced(text, start);
  return end === NEVER ? null : { start, end };
}

/** The first balanced object that starts and ends between `from` and `to`, read on its own. */
export function findBalancedObjectWithin(text: string, from: number, to: number): { start: number; end: number } | null {
  const start = text.indexOf('{', from);
  if (start < 0 || start >= to) return null;
  const end = scanBalanced(text, start, to);
  return end === NEVER ? null : { start, end };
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
  const open = nextMarker(text, name, 0, false);
  if (!open) return { kind: 'none' };
  const close = nextMarker(text, name, open.end, true);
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

type Interval = [number, number];

function insideAny(pos: number, intervals: readonly Interval[]): boolean {
  // Few intervals in practice; a hostile reply is cut at its first unclosed block.
  for (const [a, b] of intervals) if (pos >= a && pos < b) return true;
  return false;
}

/** What stripping one protocol's blocks removes, in the text's own positions. */
function blockIntervals(markers: readonly Marker[], removed: readonly Interval[], end: number): Interval[] {
  const live = removed.length === 0 ? markers : markers.filter((m) => !insideAny(m.start, removed));
  const out: Interval[] = [];
  let i = 0;
  while (i < live.length) {
    const m = live[i];
    if (m.closing) {
      // A closing marker with no opening one before it.
      out.push([m.start, m.end]);
      i++;
      continue;
    }
    let j = i + 1;
    while (j < live.length && !live[j].closing) j++;
    if (j >= live.length) {
      // Unclosed: the rest of the reply is the unfinished block.
      out.push([m.start, end]);
      break;
    }
    out.push([m.start, live[j].end]);
    i = j + 1;
  }
  return out;
}

/**
 * Removes the blocks of each name in turn — every complete block, then an opening marker left
 * without its closing one together with everything after it, then stray closing markers — as if
 * each name were stripped from the result of the one before, in one pass over the text.
 */
export function stripBlocksOf(text: string, names: readonly ProtocolName[]): string {
  if (!text.includes('<!--')) return text;
  let removed: Interval[] = [];
  for (const name of names) {
    const markers = markersOf(text, name);
    if (markers.length === 0) continue;
    removed = removed.concat(blockIntervals(markers, removed, text.length));
  }
  if (removed.length === 0) return text;
  removed.sort((a, b) => a[0] - b[0]);
  let out = '';
  let pos = 0;
  for (const [a, b] of removed) {
    if (a > pos) out += text.slice(pos, a);
    if (b > pos) pos = b;
  }
  return pos < text.length ? out + text.slice(pos) : out;
}

export function stripBlocks(text: string, name: ProtocolName): string {
  return stripBlocksOf(text, [name]);
}
