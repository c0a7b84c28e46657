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
  return { keys, counts, exact: !lower.includes('\uffff') };
}

/** How often a key occurs in the page (0: not at all). */
export function gramCount(g: PageGrams, key: number): number {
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
  return null;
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
