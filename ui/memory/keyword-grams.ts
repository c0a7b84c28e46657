// What the keyword search needs to know of a page without its text: every character and every pair
// of neighbouring characters of the lower-cased page (UTF-16 code units, as `includes` compares
// them), each with how often it occurs, counted the way the phrase count counts (non-overlapping,
// at most PHRASE_CAP). A query word of one or two code units is then answered from these alone; a
// longer one only rules pages out (a page lacking one of its pairs cannot hold it), and the pages
// left are read. Pure, so the index worker builds it off the page's main thread.

/** How many occurrences of the phrase count toward a page's score. */
export const PHRASE_CAP = 10;

/** The second half of a single character's key: U+FFFF is no character a page holds. */
const SINGLE = 0xffff;

export interface PageGrams {
  /** Sorted keys: (first << 16) | second for a pair, (char << 16) | 0xffff for a single character. */
  keys: Uint32Array;
  /** Occurrences of each key, capped at PHRASE_CAP. */
  counts: Uint8Array;
  /** False when the page holds U+FFFF itself: its keys could then be mistaken, so it is always read. */
  exact: boolean;
  /**
   * The page's distinct runs of ASCII letters and digits, blank-separated, each with how often it
   * occurs (capped) in `wordCounts`; null when there are too many to keep (the page is read).
   */
  words: string | null;
  wordCounts: Uint8Array;
}

/** Past this many characters of runs a page keeps none: a page of English prose is read instead. */
const WORDS_LIMIT = 2048;

const isWordUnit = (c: number) => (c >= 0x61 && c <= 0x7a) || (c >= 0x30 && c <= 0x39);

/** Whether a query word is made of ASCII letters and digits alone, which a page's runs answer. */
export function isRunWord(text: string): boolean {
  if (text.length === 0) return false;
  for (let i = 0; i < text.length; i++) if (!isWordUnit(text.charCodeAt(i))) return false;
  return true;
}

/** The distinct runs of ASCII letters and digits of a lower-cased text, with their counts. */
function pageWords(lower: string): { words: string | null; wordCounts: Uint8Array } {
  const seen = new Map<string, number>();
  let chars = 0;
  for (let i = 0; i < lower.length; ) {
    if (!isWordUnit(lower.charCodeAt(i))) {
      i++;
      continue;
    }
    let j = i + 1;
    while (j < lower.length && isWordUnit(lower.charCodeAt(j))) j++;
    const run = lower.slice(i, j);
    const n = seen.get(run);
    if (n === undefined) {
      chars += run.length + 1;
      if (chars > WORDS_LIMIT) return { words: null, wordCounts: new Uint8Array(0) };
      seen.set(run, 1);
    } else if (n < PHRASE_CAP) seen.set(run, n + 1);
    i = j;
  }
  return { words: [...seen.keys()].join(' '), wordCounts: Uint8Array.from(seen.values()) };
}

/**
 * How often a word of ASCII letters and digits occurs on the page, counted as the text scorer
 * counts (non-overlapping, capped): an occurrence never crosses a run's ends, so the page's runs
 * answer it. Null when the page had too many runs to keep.
 */
export function runCount(g: PageGrams, word: string): number | null {
  if (g.words === null) return null;
  let n = 0;
  let at = 0;
  for (let r = 0; r < g.wordCounts.length; r++) {
    const end = g.words.indexOf(' ', at);
    const run = end < 0 ? g.words.slice(at) : g.words.slice(at, end);
    at = end + 1;
    if (run.length < word.length) continue;
    let inRun = 0;
    for (let i = run.indexOf(word); i >= 0; i = run.indexOf(word, i + word.length)) inRun++;
    n += inRun * g.wordCounts[r];
    if (n >= PHRASE_CAP) return PHRASE_CAP;
  }
  return n;
}

export const singleKey = (c: number) => ((c << 16) | SINGLE) >>> 0;
export const pairKey = (a: number, b: number) => ((a << 16) | b) >>> 0;

/** The grams of a page's lower-cased text. */
export function pageGrams(lower: string): PageGrams {
  const n = lower.length;
  // Every occurrence's key, then sorted and counted: faster than a map over a long chapter.
  const all = new Uint32Array(2 * n);
  let m = 0;
  // Whether the pair just before was a doubled pair ("哈哈") that counted: "哈哈哈" holds it once.
  let doubledBefore = false;
  for (let i = 0; i < n; i++) {
    const c = lower.charCodeAt(i);
    all[m++] = singleKey(c);
    if (i + 1 >= n) break;
    const d = lower.charCodeAt(i + 1);
    if (c === d) {
      if (doubledBefore && lower.charCodeAt(i - 1) === c) {
        doubledBefore = false;
        continue;
      }
      doubledBefore = true;
    } else doubledBefore = false;
    all[m++] = pairKey(c, d);
  }
  const sorted = all.subarray(0, m).sort();
  let unique = 0;
  for (let i = 0; i < m; i++) if (i === 0 || sorted[i] !== sorted[i - 1]) unique++;
  const keys = new Uint32Array(unique);
  const counts = new Uint8Array(unique);
  let at = -1;
  for (let i = 0; i < m; i++) {
    if (i === 0 || sorted[i] !== sorted[i - 1]) {
      at++;
      keys[at] = sorted[i];
      counts[at] = 1;
    } else if (counts[at] < PHRASE_CAP) counts[at]++;
  }
  return { keys, counts, exact: !lower.includes('\uffff'), ...pageWords(lower) };
}

/** How often a key occurs in the page (0: not at all). */
export function gramCount(g: Pick<PageGrams, 'keys' | 'counts'>, key: number): number {
  const keys = g.keys;
  let lo = 0;
  let hi = keys.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >>> 1;
    const k = keys[mid];
    if (k === key) return g.counts[mid];
    if (k < key) lo = mid + 1;
    else hi = mid - 1;
  }
  return 0;
}

/** A query word as the grams can answer it: its own key when it is one or two code units long,
 * else the pairs every page holding it must hold. */
export interface GramProbe {
  text: string;
  key: number | null;
  pairs: number[];
}

export function gramProbe(text: string): GramProbe {
  if (text.length === 1) return { text, key: singleKey(text.charCodeAt(0)), pairs: [] };
  if (text.length === 2) return { text, key: pairKey(text.charCodeAt(0), text.charCodeAt(1)), pairs: [] };
  const pairs: number[] = [];
  for (let i = 0; i + 1 < text.length; i++) pairs.push(pairKey(text.charCodeAt(i), text.charCodeAt(i + 1)));
  return { text, key: null, pairs };
}

/** How often the word occurs (capped), or null when only the page's text can tell. */
export function probeCount(g: PageGrams, probe: GramProbe): number | null {
  if (probe.text.length === 0) return null;
  if (probe.key !== null) return gramCount(g, probe.key);
  for (const p of probe.pairs) if (gramCount(g, p) === 0) return 0;
  return isRunWord(probe.text) ? runCount(g, probe.text) : null;
}

/** Page title: the first "title:" line after a line of three hyphens, else the first level-1
 * heading, else the file name without ".md" with hyphens as blanks. */
export function wikiPageTitle(content: string, fileName: string): string {
  const lines = content.split(/\r?\n/);
  const dashes = lines.findIndex((l) => l.trim() === '---');
  if (dashes >= 0) {
    const line = lines.slice(dashes + 1).find((l) => l.startsWith('title:'));
    if (line) {
      const v = line.slice(6).trim().replace(/^["']|["']$/g, '');
      if (v) return v;
    }
  }
  const h1 = lines.find((l) => l.startsWith('# '));
  if (h1) return h1.slice(2).trim();
  return fileName.replace(/\.md$/i, '').replace(/-/g, ' ');
}

/** What the index keeps of one page version, made from its name and text. */
export interface IndexedFacts {
  title: string;
  grams: PageGrams;
}

export function indexedFacts(name: string, text: string): IndexedFacts {
  return { title: wikiPageTitle(text, name), grams: pageGrams(text.toLowerCase()) };
}

// --- inverted grams ------------------------------------------------------------------------------

/**
 * The grams of a group of pages turned round: per key, the pages (by slot in the group) holding it
 * and how often. A query word's pages are then read off in one step instead of looking the word up
 * on every page. Made by the index worker for each shard of the keyword index.
 */
export interface GramInversion {
  /** Sorted distinct keys. */
  keys: Uint32Array;
  /** Key i's entries are [starts[i], starts[i + 1]). */
  starts: Uint32Array;
  /** Each entry's slot, ascending within a key. */
  slots: Uint32Array;
  counts: Uint8Array;
}

/** A shard's inversion: the pages' text grams (exact pages only) and the grams of their labels. */
export interface ShardInversion {
  /** How many pages (slots) the shard had. */
  size: number;
  /** Each slot's file name without ".md", lower-cased, as a query phrase is compared with it. */
  stems: string[];
  text: GramInversion;
  label: GramInversion;
}

// Entries are packed into one float64 to sort them natively: key (32 bits), slot, count (4 bits).
const SLOT_BITS = 17;
/** Groups of more pages than this are never inverted (their pages are looked up one by one). */
export const MAX_INVERTED_SLOTS = 2 ** SLOT_BITS;
const COUNT_SCALE = 16;
const KEY_SCALE = MAX_INVERTED_SLOTS * COUNT_SCALE;

/** Inverts the grams of `pages` by slot; a null slot contributes nothing. */
export function invertGrams(pages: ReadonlyArray<Pick<PageGrams, 'keys' | 'counts'> | null>): GramInversion {
  if (pages.length > MAX_INVERTED_SLOTS) throw new RangeError('too many pages to invert');
  let total = 0;
  for (const p of pages) if (p) total += p.keys.length;
  const packed = new Float64Array(total);
  let m = 0;
  pages.forEach((p, slot) => {
    if (!p) return;
    for (let i = 0; i < p.keys.length; i++) packed[m++] = p.keys[i] * KEY_SCALE + slot * COUNT_SCALE + p.counts[i];
  });
  packed.sort();
  let distinct = 0;
  let before = -1;
  for (let e = 0; e < total; e++) {
    const key = Math.floor(packed[e] / KEY_SCALE);
    if (key !== before) distinct++;
    before = key;
  }
  const keys = new Uint32Array(distinct);
  const starts = new Uint32Array(distinct + 1);
  const slots = new Uint32Array(total);
  const counts = new Uint8Array(total);
  let k = -1;
  before = -1;
  for (let e = 0; e < total; e++) {
    const v = packed[e];
    const key = Math.floor(v / KEY_SCALE);
    const rest = v - key * KEY_SCALE;
    if (key !== before) {
      keys[++k] = key;
      starts[k] = e;
      before = key;
    }
    slots[e] = Math.floor(rest / COUNT_SCALE);
    counts[e] = rest % COUNT_SCALE;
  }
  starts[distinct] = total;
  return { keys, starts, slots, counts };
}

/** Key i of the inversion, or -1. */
export function inversionRow(inv: GramInversion, key: number): number {
  const keys = inv.keys;
  let lo = 0;
  let hi = keys.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >>> 1;
    const k = keys[mid];
    if (k === key) return mid;
    if (k < key) lo = mid + 1;
    else hi = mid - 1;
  }
  return -1;
}

/**
 * Where a page version sits in the inversion of its shard. `version` moves whenever more
 * inversions are at hand; a page it cannot locate is looked up on its own grams.
 */
export interface PageLocator<Page> {
  readonly version: number;
  locate(page: Page, name: string): { inv: ShardInversion; slot: number } | undefined;
  /**
   * The inversions whose pages were given a place in another since `version`, or null when that is
   * not known: every page is then located again. A page placed for the first time was in none.
   */
  replacedSince?(version: number): ReadonlySet<ShardInversion> | null;
}

/** What the index worker is given of one page to invert its shard. */
export interface InvertPage {
  keys: Uint32Array;
  counts: Uint8Array;
  exact: boolean;
  title: string;
  /** The page's file name. */
  name: string;
}

/** A page's file name without ".md", lower-cased: a query phrase equal to it scores most. */
export const pageStem = (name: string) => name.replace(/\.md$/i, '').toLowerCase();

/** The text a query word is looked for in besides the page: its title and file name, lower-cased. */
export const pageLabel = (title: string, name: string) => `${title} ${name}`.toLowerCase();

export function invertShard(pages: readonly InvertPage[]): ShardInversion {
  return {
    size: pages.length,
    stems: pages.map((p) => pageStem(p.name)),
    text: invertGrams(pages.map((p) => (p.exact ? p : null))),
    label: invertGrams(pages.map((p) => pageGrams(pageLabel(p.title, p.name)))),
  };
}
