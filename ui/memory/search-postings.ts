// Postings of the keyword index for the grams queries ask about: per gram, how often it occurs on
// each indexed page (by the page's place in the listing) and which pages hold it, and per query
// word, which page labels hold it. A gram's postings are made the first time a query asks for it
// and kept while the listing stands, so the eight searches of a chat turn (which share most of
// their words: 人物, 伏笔, 设定, the task's own) and the turns after them look each gram up once,
// not once per page per search; a page indexed again is looked up again alone. Every index key
// of every page is never inverted at once: a long novel holds about a million distinct pairs.
import type { CatalogueEntry } from '../project/catalogue';
import type { IndexedPage } from './keyword-index';
import { gramCount, inversionRow, isRunWord, pageLabel, pageStem, pairKey, runCount, singleKey, type GramProbe, type PageLocator as Locator, type ShardInversion } from './keyword-grams';

export type PageLocator = Locator<IndexedPage>;

/** An inversion some listed pages are found in, with each of its slots' place in the listing (-1: none). */
interface Covered {
  inv: ShardInversion;
  places: Int32Array;
  /** How many of its slots hold a listed place. */
  held: number;
}

/** One gram's counts on every page (0 for a page not indexed or not exact) and the pages above 0. */
interface Posting {
  counts: Uint8Array;
  pages: Uint32Array;
}

/** Grams and label words kept per listing (each at most five bytes a page); past this many the oldest half is let go. */
const KEPT = 128;
/** A new listing whose differing run is longer than this, in either listing, starts afresh. */
const SHIFT_SPAN = 64;

function labelOf(page: IndexedPage, name: string): string {
  return (page.label ??= pageLabel(page.title, name));
}

/** Where j is, or would go, in an ascending list of places. */
function placeOf(list: readonly number[], j: number): number {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (list[mid] < j) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** Puts j in an ascending list of places, or takes it out. */
function insertPlace(list: number[], j: number): void {
  const at = placeOf(list, j);
  if (list[at] !== j) list.splice(at, 0, j);
}

function removePlace(list: number[], j: number): void {
  const at = placeOf(list, j);
  if (list[at] === j) list.splice(at, 1);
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
  private locator: PageLocator | null = null;
  /** The locator's version the places were found at (-1: no locator). */
  private located = -1;
  /** The inversions holding listed pages, and the places of the pages none holds (ascending). */
  private groups = new Map<ShardInversion, Covered>();
  private covered: Covered[] = [];
  private direct: number[] = [];
  /** Per place: the inversion it is found in and its slot there, or whether it is looked up directly. */
  private groupAt: Array<Covered | null> = [];
  private slotAt = new Int32Array(0);
  private directAt = new Uint8Array(0);

  get size(): number {
    return this.pages.length;
  }

  /**
   * Takes the listing and its index entries (by place). The same pages in the same places keep
   * every posting, only the places whose entry changed are looked up again; another listing
   * starts afresh. Where each page is found moves for the changed places and the pages of the
   * inversions the locator replaced since the last sync, not for the whole listing.
   */
  sync(listed: readonly CatalogueEntry[], names: readonly string[], indexed: ReadonlyArray<IndexedPage | null>, locator: PageLocator | null = null): void {
    const moved = this.syncPages(listed, names, indexed);
    // The postings kept stand whatever answers them; only where a page is looked up moves.
    if (moved === null || locator !== this.locator) {
      this.locate(locator);
      return;
    }
    if (locator && locator.version !== this.located) {
      const replaced = locator.replacedSince?.(this.located) ?? null;
      if (replaced === null) {
        this.locate(locator);
        return;
      }
      // The pages of a replaced inversion are in its successor now, and a page looked up on its
      // own may be in one for the first time; every other place stays where it is.
      for (const inv of replaced) {
        const group = this.groups.get(inv);
        if (group) for (const j of group.places) if (j >= 0) moved.push(j);
      }
      for (const j of this.direct) moved.push(j);
      this.located = locator.version;
    }
    if (moved.length === 0) return;
    // A build's shards all turned round move most places: one pass over the listing is as quick.
    if (moved.length > this.pages.length >> 2) {
      this.locate(locator);
      return;
    }
    let regrouped = false;
    for (const j of moved) regrouped = this.place(j) || regrouped;
    if (regrouped) this.covered = [...this.groups.values()];
  }

  /** Where every place is found, worked out over the whole listing. */
  private locate(locator: PageLocator | null): void {
    this.locator = locator;
    this.located = locator ? locator.version : -1;
    const n = this.pages.length;
    this.groups = new Map();
    this.groupAt = new Array<Covered | null>(n).fill(null);
    this.slotAt = new Int32Array(n);
    this.directAt = new Uint8Array(n);
    const direct: number[] = [];
    for (let j = 0; j < n; j++) {
      const p = this.pages[j];
      if (p === null) continue;
      if (!this.put(j, locator?.locate(p, this.names[j]))) {
        direct.push(j);
        this.directAt[j] = 1;
      }
    }
    this.covered = [...this.groups.values()];
    this.direct = direct;
    this.stems = null;
  }

  /** Puts place j in its inversion's slot; false when it must be looked up on its own. */
  private put(j: number, at: { inv: ShardInversion; slot: number } | undefined): boolean {
    if (!at) return false;
    let group = this.groups.get(at.inv);
    if (!group) {
      group = { inv: at.inv, places: new Int32Array(at.inv.size).fill(-1), held: 0 };
      this.groups.set(at.inv, group);
    }
    // The same page version listed twice: the slot answers one place, the other is looked up.
    if (group.places[at.slot] >= 0) return false;
    group.places[at.slot] = j;
    group.held++;
    this.groupAt[j] = group;
    this.slotAt[j] = at.slot;
    return true;
  }

  /** Finds place j again for the page now there. Answers whether the inversions in use changed. */
  private place(j: number): boolean {
    const p = this.pages[j];
    const at = p && this.locator ? this.locator.locate(p, this.names[j]) : undefined;
    const was = this.groupAt[j];
    let regrouped = false;
    if (was) {
      const slot = this.slotAt[j];
      if (p && at && at.inv === was.inv && at.slot === slot) return false;
      was.places[slot] = -1;
      this.groupAt[j] = null;
      if (--was.held === 0) {
        this.groups.delete(was.inv);
        regrouped = true;
      }
    } else if (this.directAt[j] === 1) {
      if (p && !at) return false;
      this.directAt[j] = 0;
      removePlace(this.direct, j);
    }
    this.stems = null;
    if (p === null) return regrouped;
    const groups = this.groups.size;
    if (!this.put(j, at)) {
      this.directAt[j] = 1;
      insertPlace(this.direct, j);
    }
    return regrouped || this.groups.size !== groups;
  }

  /** The places whose entry changed, or null for another listing (every posting let go). */
  private syncPages(listed: readonly CatalogueEntry[], names: readonly string[], indexed: ReadonlyArray<IndexedPage | null>): number[] | null {
    const same = listed.length === this.rels.length && listed.every((e, j) => e.rel === this.rels[j]);
    if (!same) {
      const moved = this.shift(listed, names, indexed);
      if (moved) return moved;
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
      return null;
    }
    const changed: number[] = [];
    for (let j = 0; j < indexed.length; j++) if (indexed[j] !== this.pages[j]) changed.push(j);
    if (changed.length === 0) return changed;
    for (const j of changed) {
      const before = this.pages[j];
      const p = indexed[j];
      if (before && !before.grams.exact) removePlace(this.inexact, j);
      if (p && !p.grams.exact) insertPlace(this.inexact, j);
      this.pages[j] = p;
    }
    this.remakeAll((posting, value) => this.patched(posting, changed, value));
    return changed;
  }

  /** Every kept posting made again by `remake`, given how its kind counts a page. */
  private remakeAll(remake: (kept: Posting, value: (p: IndexedPage, j: number) => number) => Posting): void {
    for (const [key, posting] of this.grams) this.grams.set(key, remake(posting, (p) => (p.grams.exact ? gramCount(p.grams, key) : 0)));
    for (const held of this.holders.values()) held.posting = remake(held.posting, (p) => holdsPairs(p, held.pairs));
    for (const [word, posting] of this.labels) this.labels.set(word, remake(posting, (p, j) => (labelOf(p, this.names[j]).includes(word) ? 1 : 0)));
  }

  /**
   * Takes a listing that differs from the last one in a few places together (a page added, deleted
   * or renamed among its neighbours): every kept posting and place is moved to the new places and
   * only the places whose page is new or changed are worked out again. Answers those places, or
   * null when the listings differ in more places than that (every posting is then made afresh).
   */
  private shift(listed: readonly CatalogueEntry[], names: readonly string[], indexed: ReadonlyArray<IndexedPage | null>): number[] | null {
    const before = this.rels.length;
    const n = listed.length;
    const least = Math.min(before, n);
    let head = 0;
    while (head < least && listed[head].rel === this.rels[head]) head++;
    let tail = 0;
    while (tail < least - head && listed[n - 1 - tail].rel === this.rels[before - 1 - tail]) tail++;
    if (before - head - tail > SHIFT_SPAN || n - head - tail > SHIFT_SPAN) return null;
    // The old place of each new one (-1: a page new to the listing), and the new place of each old one.
    const from = new Int32Array(n);
    const to = new Int32Array(before).fill(-1);
    const delta = n - before;
    for (let j = 0; j < head; j++) from[j] = j;
    for (let j = n - tail; j < n; j++) from[j] = j - delta;
    const oldAt = new Map<string, number>();
    for (let o = head; o < before - tail; o++) oldAt.set(this.rels[o], o);
    for (let j = head; j < n - tail; j++) from[j] = oldAt.get(listed[j].rel) ?? -1;
    for (let j = 0; j < n; j++) if (from[j] >= 0) to[from[j]] = j;
    const changed: number[] = [];
    for (let j = 0; j < n; j++) if (from[j] < 0 || indexed[j] !== this.pages[from[j]]) changed.push(j);

    const moveList = (list: readonly number[]) => {
      const out: number[] = [];
      for (const o of list) if (to[o] >= 0) out.push(to[o]);
      return out.sort((x, y) => x - y);
    };
    this.rels = listed.map((e) => e.rel);
    this.names = [...names];
    const pages = [...indexed];
    // The pages kept their places' values; the changed ones are looked at below, as `patched` does.
    const oldPages = this.pages;
    this.pages = pages;
    this.inexact = moveList(this.inexact.filter((o) => to[o] >= 0 && pages[to[o]] === oldPages[o]));
    for (const j of changed) if (pages[j] && !pages[j]!.grams.exact) insertPlace(this.inexact, j);
    const moveCounts = (counts: Uint8Array) => {
      const out = new Uint8Array(n);
      out.set(counts.subarray(0, head), 0);
      out.set(counts.subarray(before - tail), n - tail);
      for (let j = head; j < n - tail; j++) out[j] = from[j] >= 0 ? counts[from[j]] : 0;
      return out;
    };
    const moved = (kept: Posting, value: (p: IndexedPage, j: number) => number): Posting => {
      const counts = moveCounts(kept.counts);
      for (const j of changed) {
        const p = pages[j];
        counts[j] = p ? value(p, j) : 0;
      }
      return posting(counts);
    };
    this.remakeAll(moved);

    // The places found so far, moved; a place whose page changed is found again by the caller.
    const groupAt = new Array<Covered | null>(n).fill(null);
    const slotAt = new Int32Array(n);
    const directAt = new Uint8Array(n);
    for (let j = 0; j < n; j++) {
      const o = from[j];
      if (o < 0) continue;
      groupAt[j] = this.groupAt[o];
      slotAt[j] = this.slotAt[o];
      directAt[j] = this.directAt[o];
    }
    for (const group of this.groups.values()) {
      const { places } = group;
      for (let slot = 0; slot < places.length; slot++) {
        const o = places[slot];
        if (o < 0) continue;
        places[slot] = to[o];
        if (to[o] < 0 && --group.held === 0) this.groups.delete(group.inv);
      }
    }
    this.covered = [...this.groups.values()];
    this.groupAt = groupAt;
    this.slotAt = slotAt;
    this.directAt = directAt;
    this.direct = moveList(this.direct);
    this.stems = null;
    return changed;
  }

  private patched(posting: Posting, changed: number[], value: (p: IndexedPage, j: number) => number): Posting {
    const counts = posting.counts;
    let moved = false;
    for (const j of changed) {
      const p = this.pages[j];
      const n = p ? value(p, j) : 0;
      if ((counts[j] === 0) !== (n === 0)) moved = true;
      counts[j] = n;
    }
    // An autosaved chapter seldom gains or loses a word every kept posting holds: the places of a
    // word on ten thousand pages are gone over again only when they moved. The posting is a new
    // one either way, as the run words' counts kept for it are.
    return { counts, pages: moved ? nonZero(counts) : posting.pages };
  }

  /**
   * 1 for the covered places holding every one of `keys` (distinct), read off the inversions (text
   * or label grams). The rarest key goes first and each later one is counted only on the places
   * still in: a query phrase's pairs include ones no page holds (its spaces), which settle it at
   * once, where counting every pair would walk the thousands of pages a common word is on.
   */
  private heldByAll(keys: readonly number[], side: 'text' | 'label'): Uint8Array {
    const all = new Uint8Array(this.pages.length);
    const rows = keys.map((key) => {
      let size = 0;
      const at = this.covered.map(({ inv }) => {
        const g = inv[side];
        const row = inversionRow(g, key);
        if (row >= 0) size += g.starts[row + 1] - g.starts[row];
        return row;
      });
      return { at, size };
    });
    rows.sort((a, b) => a.size - b.size);
    if (rows.length === 0 || rows[0].size === 0) return all;
    const seen = new Uint32Array(this.pages.length);
    for (let k = 0; k < rows.length; k++) {
      let still = 0;
      this.covered.forEach(({ inv, places }, c) => {
        const row = rows[k].at[c];
        if (row < 0) return;
        const g = inv[side];
        for (let e = g.starts[row]; e < g.starts[row + 1]; e++) {
          const j = places[g.slots[e]];
          if (j >= 0 && seen[j] === k) {
            seen[j] = k + 1;
            still++;
          }
        }
      });
      if (still === 0) return all;
    }
    for (let j = 0; j < seen.length; j++) if (seen[j] === rows.length) all[j] = 1;
    return all;
  }

  private gramCounts(key: number): Uint8Array {
    const counts = new Uint8Array(this.pages.length);
    for (const { inv, places } of this.covered) {
      const g = inv.text;
      const row = inversionRow(g, key);
      if (row < 0) continue;
      for (let e = g.starts[row]; e < g.starts[row + 1]; e++) {
        const j = places[g.slots[e]];
        if (j >= 0) counts[j] = g.counts[e];
      }
    }
    for (const j of this.direct) {
      const p = this.pages[j]!;
      if (p.grams.exact) counts[j] = gramCount(p.grams, key);
    }
    return counts;
  }

  private holderCounts(pairs: readonly number[]): Uint8Array {
    const counts = new Uint8Array(this.pages.length);
    const distinct = [...new Set(pairs)];
    if (this.covered.length > 0 && distinct.length > 0) counts.set(this.heldByAll(distinct, 'text'));
    for (const j of this.direct) counts[j] = holdsPairs(this.pages[j]!, pairs);
    return counts;
  }

  private labelCounts(word: string): Uint8Array {
    const counts = new Uint8Array(this.pages.length);
    const holds = (j: number) => (labelOf(this.pages[j]!, this.names[j]).includes(word) ? 1 : 0);
    if (word.length === 0) {
      for (let j = 0; j < this.pages.length; j++) if (this.pages[j]) counts[j] = 1;
      return counts;
    }
    if (this.covered.length > 0) {
      // The label grams only rule pages out: the pages holding every gram of the word are asked.
      const keys = word.length === 1 ? [singleKey(word.charCodeAt(0))] : [...new Set(wordPairs(word))];
      const held = this.heldByAll(keys, 'label');
      // A single character's key, or a pair's (unless its second half is U+FFFF, which a single
      // character's key shares), is held exactly when the label holds the word.
      const settled = word.length === 1 || (word.length === 2 && word.charCodeAt(1) !== 0xffff);
      for (let j = 0; j < held.length; j++) if (held[j] === 1) counts[j] = settled ? 1 : holds(j);
    }
    for (const j of this.direct) counts[j] = holds(j);
    return counts;
  }

  /**
   * Makes the postings a query will ask for. Pages found in an inversion are read off it; the
   * others are looked up in one pass over them, each page's grams asked for every missing key
   * while they are at hand: gram by gram, every pass would touch thousands of pages' arrays again.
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
    if (this.covered.length > 0) {
      for (const k of newKeys) this.grams.set(k, posting(this.gramCounts(k)));
      for (const w of newWords) this.labels.set(w, posting(this.labelCounts(w)));
      for (const l of newLongs) this.holders.set(l.text, { pairs: l.pairs, posting: posting(this.holderCounts(l.pairs)) });
      return;
    }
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
    newKeys.forEach((k, i) => this.grams.set(k, posting(keyCounts[i])));
    newWords.forEach((w, i) => this.labels.set(w, posting(wordCounts[i])));
    newLongs.forEach((l, i) => this.holders.set(l.text, { pairs: l.pairs, posting: posting(longCounts[i]) }));
  }

  /** How often a gram key occurs on each page. */
  gram(key: number): Posting {
    let p = this.grams.get(key);
    if (!p) {
      trim(this.grams);
      p = posting(this.gramCounts(key));
      this.grams.set(key, p);
    }
    return p;
  }

  /** 1 for the pages holding every pair of a longer word (only their text can tell whether they hold it). */
  pairHolders(text: string, pairs: number[]): Posting {
    let held = this.holders.get(text);
    if (!held) {
      if (this.holders.size >= KEPT) this.holders.clear();
      held = { pairs, posting: posting(this.holderCounts(pairs)) };
      this.holders.set(text, held);
    }
    return held.posting;
  }

  /** Which pages' lower-cased title and file name hold a word. */
  label(word: string): Posting {
    let p = this.labels.get(word);
    if (!p) {
      trim(this.labels);
      p = posting(this.labelCounts(word));
      this.labels.set(word, p);
    }
    return p;
  }

  /** The places of the indexed pages whose file name without ".md", lower-cased, is this text. */
  stem(text: string): readonly number[] {
    // The pages found in an inversion are looked up by its stems; only the others are worked out.
    if (!this.stems) {
      this.stems = new Map();
      for (const j of this.direct) {
        const stem = (this.pages[j]!.stem ??= pageStem(this.names[j]));
        const list = this.stems.get(stem);
        if (list) list.push(j);
        else this.stems.set(stem, [j]);
      }
    }
    const out = [...(this.stems.get(text) ?? [])];
    // A query asks for one stem: the inversions' stems are compared with it where they stand
    // rather than indexed, which a changed inversion would have to do again first.
    for (const { inv, places } of this.covered) {
      const stems = inv.stems;
      for (let slot = 0; slot < stems.length; slot++) if (stems[slot] === text && places[slot] >= 0) out.push(places[slot]);
    }
    return out;
  }

  /** A run word's count on the page at place j, from the page's runs (null: it kept none). */
  runCountAt(j: number, word: string): number | null {
    const p = this.pages[j];
    return p ? runCount(p.grams, word) : 0;
  }

  /** Pages always scored from their text. */
  textOnly(): readonly number[] {
    return this.inexact;
  }
}

/** As `probeCount` rules pages out: the first pair a page lacks settles it. */
function holdsPairs(p: IndexedPage, pairs: readonly number[]): number {
  if (!p.grams.exact) return 0;
  for (const k of pairs) if (gramCount(p.grams, k) === 0) return 0;
  return 1;
}

const posting = (counts: Uint8Array): Posting => ({ counts, pages: nonZero(counts) });

function wordPairs(word: string): number[] {
  const pairs: number[] = [];
  for (let i = 0; i + 1 < word.length; i++) pairs.push(pairKey(word.charCodeAt(i), word.charCodeAt(i + 1)));
  return pairs;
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
  /** The counts known (0 where no page holds it). */
  own: Uint8Array | null;
  /** 1 where only the page's text can tell. */
  held: Uint8Array | null;
  /** The pages that may hold the word. */
  pages: Uint32Array;
}

// A word of ASCII letters and digits is counted from the runs of the pages holding all its pairs,
// once per holders' posting (a posting is replaced, never changed, when its pages change).
const counted = new WeakMap<Posting, ProbePostings>();

export function probePostings(table: GramPostings, probe: GramProbe): ProbePostings {
  if (probe.text.length === 0) return { empty: true, own: null, held: null, pages: new Uint32Array(0) };
  if (probe.key !== null) {
    const p = table.gram(probe.key);
    return { empty: false, own: p.counts, held: null, pages: p.pages };
  }
  const p = table.pairHolders(probe.text, probe.pairs);
  if (!isRunWord(probe.text)) return { empty: false, own: null, held: p.counts, pages: p.pages };
  let answer = counted.get(p);
  if (!answer) {
    const own = new Uint8Array(p.counts.length);
    const held = new Uint8Array(p.counts.length);
    const may: number[] = [];
    for (const j of p.pages) {
      const n = table.runCountAt(j, probe.text);
      if (n === null) held[j] = 1;
      else own[j] = n;
      if (n !== 0) may.push(j);
    }
    answer = { empty: false, own, held, pages: Uint32Array.from(may) };
    counted.set(p, answer);
  }
  return answer;
}
