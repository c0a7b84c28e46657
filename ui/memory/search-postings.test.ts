import { describe, expect, it } from 'vitest';
import type { CatalogueEntry } from '../project/catalogue';
import { gramCount, gramProbe, indexedFacts, invertGrams, invertShard, inversionRow, type PageGrams, type ShardInversion } from './keyword-grams';
import type { IndexedPage } from './keyword-index';
import { scoreIndexed, scoreListing, tokenizeQuery, type QueryProbes } from './search';
import type { PageLocator } from './search-postings';

// A small generator with a fixed seed: the same corpus every run.
function random(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

// Characters that make the scoring's corners: common and rare ideographs, doubled runs, Latin in
// both cases and in runs with digits, full-width marks, an emoji (two code units) and U+FFFF (a page
// the grams cannot answer).
const ALPHABET = ['人', '物', '伏', '笔', '设', '定', '时', '间', '线', '林', '风', '哈', '哈', '哈', 'A', 'a', 'b', 'Σ', '　', '，', '😀', '\n', ' ', 'chapter', 'Ch', '1', '_'];

function text(rand: () => number, length: number): string {
  let out = '';
  for (let i = 0; i < length; i++) out += rand() < 0.002 ? '\uffff' : ALPHABET[Math.floor(rand() * ALPHABET.length)];
  return out;
}

interface Corpus {
  listed: CatalogueEntry[];
  names: string[];
  indexed: Array<IndexedPage | null>;
}

function page(name: string, body: string, version: number): IndexedPage {
  return { size: body.length, mtimeMs: version, ...indexedFacts(name, body) };
}

function corpus(rand: () => number, pages: number): Corpus {
  const listed: CatalogueEntry[] = [];
  const names: string[] = [];
  const indexed: Array<IndexedPage | null> = [];
  for (let i = 0; i < pages; i++) {
    const name = i % 7 === 0 ? '林风.md' : i % 11 === 0 ? 'ΑΣ.md' : `${text(rand, 3).replace(/\s|\n/g, '')}${i}.md`;
    const body = i % 5 === 0 ? `---\ntitle: ${text(rand, 4)}\n---\n${text(rand, 200)}` : `# ${text(rand, 3)}\n${text(rand, Math.floor(rand() * 400))}`;
    listed.push({ rel: `wiki/p/${i}/${name}`, path: `/n/wiki/p/${i}/${name}` } as CatalogueEntry);
    names.push(name);
    // A few pages are listed but not indexed yet.
    indexed.push(i % 53 === 0 ? null : page(name, body, 1));
  }
  return { listed, names, indexed };
}

function probes(query: string): QueryProbes {
  const phrase = query.trim().toLowerCase();
  const tokens = tokenizeQuery(query);
  return { phrase, phraseProbe: gramProbe(phrase), tokens, probes: tokens.map(gramProbe) };
}

/** What scoring every page one by one answers: the scores that count, and the pages to read. */
function pageByPage(c: Corpus, q: QueryProbes) {
  const scores: Array<{ score: number; titleMatch: boolean; title: string } | null> = [];
  const textFor: number[] = [];
  c.indexed.forEach((p, j) => {
    scores.push(null);
    if (!p) return;
    const s = scoreIndexed(p, c.names[j], q);
    if (!s) textFor.push(j);
    else if (s.score > 0) scores[j] = { ...s, title: p.title };
  });
  return { scores, textFor };
}

function fromPostings(c: Corpus, q: QueryProbes, locator: PageLocator | null = null) {
  const { scores, titleMatch, hits, textFor } = scoreListing(c.listed, c.names, c.indexed, q, locator);
  // Every place above 0 is a hit, in listing order, and no other.
  expect([...hits]).toEqual(c.indexed.flatMap((_, j) => (scores[j] > 0 ? [j] : [])));
  const shown = c.indexed.map((p, j) => (p && scores[j] > 0 ? { score: scores[j], titleMatch: titleMatch[j] === 1, title: p.title } : null));
  return { scores: shown, textFor: [...textFor].sort((a, b) => a - b) };
}

const QUERIES = ['人物', '你好 伏笔 人物 设定 时间线', '林风', '哈哈', '哈哈哈', 'a', 'AB', 'σ', 'ας', '😀', '时间线伏笔', '林风 人', '全无此字', '物人林风哈', ' 风 ', 'chapter', 'aab', 'ab1', 'Chapter 1 人物', 'chapter_1', '林\uffff'];

describe('scoring the keyword index from its postings', () => {
  it('answers every query as scoring each page does, also after pages change and the listing changes', () => {
    const rand = random(48);
    const c = corpus(rand, 600);
    const check = () => {
      for (const query of QUERIES) expect(fromPostings(c, probes(query)), query).toEqual(pageByPage(c, probes(query)));
    };
    check();
    // Pages indexed again (one into a page U+FFFF makes unanswerable, one out of the index): the
    // postings kept are patched at those places only.
    for (const j of [3, 40, 41, 300]) c.indexed[j] = page(c.names[j], `# 新\n${text(rand, 300)}`, 2);
    c.indexed[8] = page(c.names[8], '人物\uffff', 2);
    c.indexed[9] = null;
    check();
    // Another listing: a page gone, another added at the end.
    c.listed.splice(10, 1);
    c.names.splice(10, 1);
    c.indexed.splice(10, 1);
    c.listed.push({ rel: 'wiki/新页.md', path: '/n/wiki/新页.md' } as CatalogueEntry);
    c.names.push('新页.md');
    c.indexed.push(page('新页.md', '林风在时间线上', 3));
    check();
  });

  it('looks only at the pages that can score', () => {
    const rand = random(7);
    const c = corpus(rand, 300);
    const rare = [5, 120, 250];
    for (const j of rare) c.indexed[j] = page(c.names[j], `# 页\n人物林风夔龙`, 2);
    const { scores, hits, textFor } = scoreListing(c.listed, c.names, c.indexed, probes('夔龙'));
    const looked = [...hits, ...textFor];
    // The three pages holding it, and those only their text can answer (they hold U+FFFF).
    const inexact = c.indexed.flatMap((p, j) => (p && !p.grams.exact ? [j] : []));
    expect(looked.sort((a, b) => a - b)).toEqual([...new Set([...rare, ...inexact])].sort((a, b) => a - b));
    expect(rare.map((j) => scores[j])).toEqual([21, 21, 21]);
  });
});

/**
 * Inverts the corpus's pages as the index worker inverts a shard (groups of `per` pages by place),
 * skipping the groups `skip` names: a locator over the page versions inverted now.
 */
function invertCorpus(c: Corpus, per: number, skip: (group: number) => boolean = () => false): PageLocator & { version: number } {
  const at = new Map<IndexedPage, { inv: ShardInversion; slot: number; name: string }>();
  const pages = c.indexed.flatMap((p, j) => (p ? [{ p, name: c.names[j] }] : []));
  for (let g = 0; g * per < pages.length; g++) {
    if (skip(g)) continue;
    const group = pages.slice(g * per, (g + 1) * per);
    const inv = invertShard(group.map(({ p, name }) => ({ keys: p.grams.keys, counts: p.grams.counts, exact: p.grams.exact, title: p.title, name })));
    group.forEach(({ p, name }, slot) => at.set(p, { inv, slot, name }));
  }
  return {
    version: 1,
    locate(page, name) {
      const found = at.get(page);
      return found && found.name === name ? found : undefined;
    },
  };
}

describe('scoring from the shards\' inverted grams', () => {
  it('answers what looking every page up answers, however much of the listing is inverted', () => {
    const rand = random(2026);
    const c = corpus(rand, 700);
    const cases: Array<[string, () => PageLocator | null]> = [
      ['nothing inverted', () => null],
      ['every page inverted', () => invertCorpus(c, 64)],
      ['some shards not yet inverted', () => invertCorpus(c, 50, (g) => g % 3 === 1)],
      ['one page per shard', () => invertCorpus(c, 1)],
    ];
    for (const [label, locator] of cases) {
      const l = locator();
      for (const query of QUERIES) expect(fromPostings(c, probes(query), l), `${label}: ${query}`).toEqual(pageByPage(c, probes(query)));
    }
  });

  it('looks up the pages indexed since their shard was inverted, and pages under another name, on their own', () => {
    const rand = random(99);
    const c = corpus(rand, 400);
    const locator = invertCorpus(c, 40);
    const check = (when: string) => {
      for (const query of QUERIES) expect(fromPostings(c, probes(query), locator), `${when}: ${query}`).toEqual(pageByPage(c, probes(query)));
    };
    check('as inverted');
    // New versions the inversion never saw: one gains the words, one loses them, one becomes inexact.
    c.indexed[12] = page(c.names[12], '# 人物\n伏笔设定时间线林风哈哈哈', 2);
    c.indexed[13] = page(c.names[13], '# 空\n', 2);
    c.indexed[14] = page(c.names[14], '林风\uffff', 2);
    c.indexed[15] = null;
    check('after pages changed');
    // The same page version listed under another file name: its label is not the one inverted.
    c.names[20] = '林风设定.md';
    c.listed[20] = { rel: 'wiki/p/20/林风设定.md', path: '/n/wiki/p/20/林风设定.md' } as CatalogueEntry;
    check('after a rename');
    // More inversions arrive (the version moves): the postings kept still answer the same.
    const again = invertCorpus(c, 40);
    check('before the new inversions');
    for (const query of QUERIES) expect(fromPostings(c, probes(query), again), `re-inverted: ${query}`).toEqual(pageByPage(c, probes(query)));
  });

  it('inverts grams to the counts each page holds, keys at the ends of the range included', () => {
    const rand = random(5);
    const grams: Array<PageGrams | null> = [];
    for (let i = 0; i < 40; i++) grams.push(i % 9 === 4 ? null : indexedFacts('p.md', text(rand, Math.floor(rand() * 300))).grams);
    // The largest and smallest keys, and a count at the cap.
    grams.push({ keys: Uint32Array.from([0, 0xffffffff]), counts: Uint8Array.from([10, 1]), exact: true, words: '', wordCounts: new Uint8Array(0) });
    const inv = invertGrams(grams);
    const keys = new Set<number>(grams.flatMap((g) => (g ? [...g.keys] : [])));
    keys.add(0x12345678);
    for (const key of keys) {
      const row = inversionRow(inv, key);
      const fromInversion = new Map<number, number>();
      if (row >= 0) for (let e = inv.starts[row]; e < inv.starts[row + 1]; e++) fromInversion.set(inv.slots[e], inv.counts[e]);
      const expected = new Map<number, number>();
      grams.forEach((g, slot) => {
        const n = g ? gramCount(g, key) : 0;
        if (n > 0) expected.set(slot, n);
      });
      expect(fromInversion, `key ${key.toString(16)}`).toEqual(expected);
    }
  });
});
