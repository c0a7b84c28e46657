// Postings of the keyword index for the grams queries ask about: per gram, how often it occurs on
// each indexed page (by the page's place in the listing) and which pages hold it, and per query
// word, which page labels hold it. A gram's postings are made the first time a query asks for it
// and kept while the listing stands, so the eight searches of a chat turn (which share most of
// their words: 人物, 伏笔, 设定, the task's own) and the turns after them look each gram up once,
// not once per page per search; a page indexed again is looked up again alone. Every index key
// of every page is never inverted at once: a long novel holds about a million distinct pairs.
import type { CatalogueEntry } from '../project/catalogue';
import type { IndexedPage } from './keyword-index';
import { gramCount, type GramProbe } from './keyword-grams';

/** One gram's counts on every page (0 for a page not indexed or not exact) and the pages above 0. */
interface Posting {
  counts: Uint8Array;
  pages: Uint32Array;
}

/** Grams and label words kept per listing (each at most five bytes a page); past this many the oldest half is let go. */
const KEPT = 128;

function labelOf(page: IndexedPage, name: string): string {
  return (page.label ??= `${page.title} ${name}`.toLowerCase());
}

export class GramPostings {
  private rels: string[] = [];
  private names: string[] = [];
  private pages: Array<IndexedPage | null> = [];
  private grams = new Map<number, Posting>();
  /** Per query word of three or more code units, the pages holding every one of its pairs. */
  private holders = new Map<string, { pairs: number[]; posting: Posting }>();
  private labels = new Map<string, Posting>();
  /** Pages whose grams cannot answer (they hold U+FFFF): always scored from their text. */
  private inexact: number[] = [];
  private stems: Map<string, number[]> | null = null;

  get size(): number {
    return this.pages.length;
  }

  /**
   * Takes the listing and its index entries (by place). The same pages in the same places keep
   * every posting, only the places whose entry changed are looked up again; another listing
   * starts afresh.
   */
  sync(listed: readonly CatalogueEntry[], names: readonly string[], indexed: ReadonlyArray<IndexedPage | null>): void {
    const same = listed.length === this.rels.length && listed.every((e, j) => e.rel === this.rels[j]);
    if (!same) {
      this.rels = listed.map((e) => e.rel);
      this.names = [...names];
      this.pages = [...indexed];
      this.grams.clear();
      this.holders.clear();
      this.labels.clear();
      this.stems = null;
      this.inexact = [];
      this.pages.forEach((p, j) => {
        if (p && !p.grams.exact) this.inexact.push(j);
      });
      return;
    }
    const changed: number[] = [];
    for (let j = 0; j < indexed.length; j++) if (indexed[j] !== this.pages[j]) changed.push(j);
    if (changed.length === 0) return;
    for (const j of changed) this.pages[j] = indexed[j];
    this.inexact = [];
    this.pages.forEach((p, j) => {
      if (p && !p.grams.exact) this.inexact.push(j);
    });
    for (const [key, posting] of this.grams) this.grams.set(key, this.patched(posting, changed, (p) => (p.grams.exact ? gramCount(p.grams, key) : 0)));
    for (const held of this.holders.values()) held.posting = this.patched(held.posting, changed, (p) => holdsPairs(p, held.pairs));
    for (const [word, posting] of this.labels) this.labels.set(word, this.patched(posting, changed, (p, j) => (labelOf(p, this.names[j]).includes(word) ? 1 : 0)));
  }

  private patched(posting: Posting, changed: number[], value: (p: IndexedPage, j: number) => number): Posting {
    const counts = posting.counts;
    for (const j of changed) {
      const p = this.pages[j];
      counts[j] = p ? value(p, j) : 0;
    }
    return { counts, pages: nonZero(counts) };
  }

  private made(value: (p: IndexedPage, j: number) => number): Posting {
    const counts = new Uint8Array(this.pages.length);
    for (let j = 0; j < this.pages.length; j++) {
      const p = this.pages[j];
      if (p) counts[j] = value(p, j);
    }
    return { counts, pages: nonZero(counts) };
  }

  /**
   * Makes the postings a query will ask for in one pass over the pages, each page's grams looked
   * up for every missing key while they are at hand: gram by gram, every pass would touch
   * thousands of pages' arrays again.
   */
  prepare(keys: readonly number[], words: readonly string[], longs: ReadonlyArray<{ text: string; pairs: number[] }>): void {
    const newKeys = [...new Set(keys)].filter((k) => !this.grams.has(k));
    const newWords = [...new Set(words)].filter((w) => !this.labels.has(w));
    const seen = new Set<string>();
    const newLongs = longs.filter((l) => !this.holders.has(l.text) && !seen.has(l.text) && seen.add(l.text));
    if (newKeys.length + newWords.length + newLongs.length === 0) return;
    if (this.grams.size + newKeys.length > KEPT) this.grams.clear();
    if (this.labels.size + newWords.length > KEPT) this.labels.clear();
    if (this.holders.size + newLongs.length > KEPT) this.holders.clear();
    const pages = this.pages;
    const n = pages.length;
    const keyCounts = newKeys.map(() => new Uint8Array(n));
    const wordCounts = newWords.map(() => new Uint8Array(n));
    const longCounts = newLongs.map(() => new Uint8Array(n));
    for (let j = 0; j < n; j++) {
      const p = pages[j];
      if (p === null) continue;
      if (p.grams.exact) {
        for (let i = 0; i < newKeys.length; i++) keyCounts[i][j] = gramCount(p.grams, newKeys[i]);
        for (let i = 0; i < newLongs.length; i++) longCounts[i][j] = holdsPairs(p, newLongs[i].pairs);
      }
      if (newWords.length > 0) {
        const label = labelOf(p, this.names[j]);
        for (let i = 0; i < newWords.length; i++) wordCounts[i][j] = label.includes(newWords[i]) ? 1 : 0;
      }
    }
    newKeys.forEach((k, i) => this.grams.set(k, { counts: keyCounts[i], pages: nonZero(keyCounts[i]) }));
    newWords.forEach((w, i) => this.labels.set(w, { counts: wordCounts[i], pages: nonZero(wordCounts[i]) }));
    newLongs.forEach((l, i) => this.holders.set(l.text, { pairs: l.pairs, posting: { counts: longCounts[i], pages: nonZero(longCounts[i]) } }));
  }

  /** How often a gram key occurs on each page. */
  gram(key: number): Posting {
    let posting = this.grams.get(key);
    if (!posting) {
      trim(this.grams);
      // One loop of its own, not `made`: this is the look-up a first search pays for every page.
      const pages = this.pages;
      const counts = new Uint8Array(pages.length);
      for (let j = 0; j < pages.length; j++) {
        const p = pages[j];
        if (p !== null && p.grams.exact) counts[j] = gramCount(p.grams, key);
      }
      posting = { counts, pages: nonZero(counts) };
      this.grams.set(key, posting);
    }
    return posting;
  }

  /** 1 for the pages holding every pair of a longer word (only their text can tell whether they hold it). */
  pairHolders(text: string, pairs: number[]): Posting {
    let held = this.holders.get(text);
    if (!held) {
      if (this.holders.size >= KEPT) this.holders.clear();
      held = { pairs, posting: this.made((p) => holdsPairs(p, pairs)) };
      this.holders.set(text, held);
    }
    return held.posting;
  }

  /** Which pages' lower-cased title and file name hold a word. */
  label(word: string): Posting {
    let posting = this.labels.get(word);
    if (!posting) {
      trim(this.labels);
      posting = this.made((p, j) => (labelOf(p, this.names[j]).includes(word) ? 1 : 0));
      this.labels.set(word, posting);
    }
    return posting;
  }

  /** The places of the pages whose file name without ".md", lower-cased, is this text. */
  stem(text: string): readonly number[] {
    if (!this.stems) {
      this.stems = new Map();
      this.names.forEach((name, j) => {
        const stem = name.replace(/\.md$/i, '').toLowerCase();
        const list = this.stems!.get(stem);
        if (list) list.push(j);
        else this.stems!.set(stem, [j]);
      });
    }
    return this.stems.get(text) ?? [];
  }

  /** Pages always scored from their text. */
  textOnly(): readonly number[] {
    return this.inexact;
  }
}

/** As `probeCount` rules pages out: the first pair a page lacks settles it. */
function holdsPairs(p: IndexedPage, pairs: number[]): number {
  if (!p.grams.exact) return 0;
  for (const k of pairs) if (gramCount(p.grams, k) === 0) return 0;
  return 1;
}

function nonZero(counts: Uint8Array): Uint32Array {
  let n = 0;
  for (let j = 0; j < counts.length; j++) if (counts[j] !== 0) n++;
  const out = new Uint32Array(n);
  n = 0;
  for (let j = 0; j < counts.length; j++) if (counts[j] !== 0) out[n++] = j;
  return out;
}

function trim<K>(map: Map<K, Posting>): void {
  if (map.size < KEPT) return;
  let drop = map.size >> 1;
  for (const key of map.keys()) {
    if (drop-- <= 0) break;
    map.delete(key);
  }
}

/** A query word's grams as postings: its own counts, or which pages hold all of its pairs. */
export interface ProbePostings {
  empty: boolean;
  own: Uint8Array | null;
  held: Uint8Array | null;
  /** The pages that may hold the word. */
  pages: Uint32Array;
}

export function probePostings(table: GramPostings, probe: GramProbe): ProbePostings {
  if (probe.text.length === 0) return { empty: true, own: null, held: null, pages: new Uint32Array(0) };
  if (probe.key !== null) {
    const p = table.gram(probe.key);
    return { empty: false, own: p.counts, held: null, pages: p.pages };
  }
  const p = table.pairHolders(probe.text, probe.pairs);
  return { empty: false, own: null, held: p.counts, pages: p.pages };
}

/** As `probeCount` answers it for the page at place j: a count, or null when only the text can tell. */
export function probeCountAt(p: ProbePostings, j: number): number | null {
  if (p.empty) return null;
  if (p.own) return p.own[j];
  return p.held![j] === 1 ? null : 0;
}
