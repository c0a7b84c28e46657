import { describe, expect, it } from 'vitest';
import type { CatalogueEntry } from '../project/catalogue';
import { gramCount, gramProbe, indexedFacts, invertGrams, invertShard, inversionRow, pageLabel, type PageGrams, type ShardInversion } from './keyword-grams';
import type { IndexedPage } from './keyword-index';
import { scoreIndexed, scoreListing, tokenizeQuery, type QueryProbes } from './search';
import { GramPostings, probePostings, type PageLocator } from './search-postings';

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

const QUERIES = ['人物', '你好 伏笔 人物 设定 时间线', '林风', '哈哈', '哈哈哈', 'a', 'AB', 'σ', 'ας', '😀', '时间线伏笔', '林风 人', '全无此字', '物人林风哈', ' 风 ', 'chapter', 'aab', 'ab1', 'Chapter 1 人物', 'chapter_1', '林\uffff',
  // The words every chat turn's searches add, around a task's own: their share is kept between queries.
  '林风 伏笔 人物 设定 时间线', '关键词索引 向量索引 哈哈', '伏笔 人物 设定 时间线', '关键词索引 向量索引 林风 伏笔', '人物 林\uffff 设定', '😀 时间线 全无此字'];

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
    // The words every turn adds leave a page and come to another: their kept share moves with them.
    const holding = c.indexed.findIndex((p) => p !== null && p.grams.exact && gramCount(p.grams, gramProbe('人物').key!) > 0);
    c.indexed[holding] = page(c.names[holding], '# 无\n林风', 3);
    const lacking = c.indexed.findIndex((p) => p !== null && p.grams.exact && gramCount(p.grams, gramProbe('设定').key!) === 0);
    c.indexed[lacking] = page(c.names[lacking], '# 有\n伏笔设定时间线人物', 3);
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

/**
 * Shards of a corpus inverted as the keyword index inverts them: a page's shard by its path, each
 * round turning some shards round and noting the page versions it placed, as the index does.
 */
class ShardLocator implements PageLocator {
  version = 0;
  /** When set, what was replaced is not known: the postings must locate every page again. */
  forgetful = false;
  private at = new Map<IndexedPage, { inv: ShardInversion; slot: number; name: string }>();
  private log: Array<{ version: number; replaced: ShardInversion[] }> = [];

  constructor(readonly shards: number) {}

  shardOf(rel: string): number {
    let h = 0;
    for (let i = 0; i < rel.length; i++) h = (h * 31 + rel.charCodeAt(i)) >>> 0;
    return h % this.shards;
  }

  invert(c: Corpus, shards: readonly number[]): void {
    const replaced = new Set<ShardInversion>();
    for (const shard of shards) {
      const members = c.indexed.flatMap((p, j) => (p && this.shardOf(c.listed[j].rel) === shard ? [{ p, name: c.names[j] }] : []));
      if (members.length === 0) continue;
      const inv = invertShard(members.map(({ p, name }) => ({ keys: p.grams.keys, counts: p.grams.counts, exact: p.grams.exact, title: p.title, name })));
      members.forEach(({ p, name }, slot) => {
        const before = this.at.get(p);
        if (before) replaced.add(before.inv);
        this.at.set(p, { inv, slot, name });
      });
    }
    this.version++;
    this.log.push({ version: this.version, replaced: [...replaced] });
  }

  locate(page: IndexedPage, name: string) {
    const found = this.at.get(page);
    return found && found.name === name ? found : undefined;
  }

  replacedSince(version: number): Set<ShardInversion> | null {
    if (this.forgetful) return null;
    return new Set(this.log.filter((m) => m.version > version).flatMap((m) => m.replaced));
  }
}

/** Everything a query reads off the postings: each word's counts and pages, its label's, the phrase's stem, the pages read. */
function postingsOf(table: GramPostings, query: string) {
  const q = probes(query);
  const words = q.phrase ? [q.phraseProbe, ...q.probes] : q.probes;
  return {
    probes: words.map((p) => {
      const { empty, own, held, pages } = probePostings(table, p);
      return { empty, own: own && [...own], held: held && [...held], pages: [...pages] };
    }),
    labels: (q.phrase ? [q.phrase, ...q.tokens] : q.tokens).map((w) => {
      const l = table.label(w);
      return { counts: [...l.counts], pages: [...l.pages] };
    }),
    stem: [...table.stem(q.phrase)].sort((a, b) => a - b),
    textOnly: [...table.textOnly()],
  };
}

/** A generated corpus with every one of its shards turned round once. */
function invertedCorpus(seed: number, pages: number, shards: number): { rand: () => number; c: Corpus; locator: ShardLocator } {
  const rand = random(seed);
  const c = corpus(rand, pages);
  const locator = new ShardLocator(shards);
  locator.invert(c, Array.from({ length: shards }, (_, s) => s));
  return { rand, c, locator };
}

describe('keeping the postings up to date as pages change', () => {
  it('answers after every change what postings made afresh from the same listing answer', () => {
    const { rand, c, locator } = invertedCorpus(4821, 500, 16);
    const kept = new GramPostings();
    let round = 0;
    const check = (when: string) => {
      round++;
      kept.sync(c.listed, c.names, c.indexed, locator);
      const fresh = new GramPostings();
      fresh.sync(c.listed, c.names, c.indexed, locator);
      for (const query of QUERIES) {
        expect(postingsOf(kept, query), `${when}: ${query}`).toEqual(postingsOf(fresh, query));
        expect(fromPostings(c, probes(query), locator), `${when}, scored: ${query}`).toEqual(pageByPage(c, probes(query)));
      }
    };
    const edit = (j: number, body: string) => {
      c.indexed[j] = page(c.names[j], body, 10 + round);
    };
    const shardsOf = (...places: number[]) => [...new Set(places.map((j) => locator.shardOf(c.listed[j].rel)))];
    check('as first inverted');

    // An autosave: one page indexed again, looked up on its own until its shard is turned round.
    edit(7, `# 林风\n人物伏笔设定时间线哈哈哈chapter 1`);
    check('after an edit');
    locator.invert(c, shardsOf(7));
    check('after its shard turned round');

    // Several edits between two syncs: one loses every word, one becomes inexact, one leaves the
    // index; two shards turned round at once, one of them twice before the next sync.
    edit(30, '# 空\n');
    edit(31, '人物\uffff林风');
    edit(32, `# 设定\n${text(rand, 250)}`);
    c.indexed[33] = null;
    check('after edits in several shards');
    locator.invert(c, shardsOf(30, 32));
    edit(32, `# 又改\n伏笔${text(rand, 100)}`);
    locator.invert(c, shardsOf(32));
    check('after two rounds of inversions');

    // A page back in the index, and an inexact page made exact again, without turning their shards round.
    edit(33, '# 回来\n人物林风');
    edit(31, '# 好了\n人物林风');
    check('after pages came back');

    // Pages added, renamed and deleted: the places after them move.
    const add = (j: number, rel: string, body: string) => {
      const name = rel.slice(rel.lastIndexOf('/') + 1);
      c.listed.splice(j, 0, { rel, path: `/n/${rel}` } as CatalogueEntry);
      c.names.splice(j, 0, name);
      c.indexed.splice(j, 0, page(name, body, 20 + round));
    };
    const remove = (j: number) => {
      c.listed.splice(j, 1);
      c.names.splice(j, 1);
      c.indexed.splice(j, 1);
    };
    add(100, 'wiki/p/新/林风传.md', '# 林风传\n人物时间线');
    check('after a page was added');
    add(c.listed.length, 'wiki/末页.md', '伏笔');
    check('after a page was added at the end');
    add(0, 'wiki/首页.md', '# 人物\n林风哈哈');
    check('after a page was added at the start');
    locator.invert(c, shardsOf(0, 101, c.listed.length - 1));
    check('after the added pages were inverted');
    // A renamed page is indexed again under its new path, as the index reads it: a new version.
    c.listed[200] = { rel: 'wiki/p/200/设定集.md', path: '/n/wiki/p/200/设定集.md' } as CatalogueEntry;
    c.names[200] = '设定集.md';
    if (c.indexed[200]) c.indexed[200] = page('设定集.md', `# ${c.indexed[200].title}\n林风`, 21);
    check('after a rename');
    for (const j of [400, 250, 12, 0]) {
      remove(j);
      check(`after deleting place ${j}`);
    }
    // Several pages added and deleted next to each other, one of them not yet indexed.
    remove(70);
    remove(70);
    add(71, 'wiki/p/新/甲.md', '人物伏笔');
    add(72, 'wiki/p/新/乙.md', '# 乙\n设定');
    c.indexed[72] = null;
    check('after neighbouring adds and deletes');
    // Pages edited after their places moved, behind and before the changes, then their shards turned round.
    const late = [c.listed.length - 5, c.listed.length - 40, 150, 90, 3];
    for (const j of late) edit(j, `# 后改\n${text(rand, 80)}人物`);
    check('after edits of moved places');
    locator.invert(c, shardsOf(...late));
    check('after the moved places\' shards turned round');
    // Changes far apart at once: the postings start afresh.
    remove(300);
    add(20, 'wiki/p/新/丙.md', '# 丙\n时间线');
    check('after changes far apart');
    edit(5, '# 删后\n人物');
    locator.invert(c, shardsOf(5, 200));
    check('after an edit and inversions following the deletes');

    // A locator that cannot say what it moved: every page is located again, to the same answers.
    edit(60, '# 忘\n林风');
    locator.invert(c, shardsOf(60, 61, 62));
    locator.forgetful = true;
    check('after inversions the locator forgot');
    locator.forgetful = false;

    // Many pages changed at once, most shards turned round (a build's end).
    for (let j = 0; j < c.indexed.length; j += 3) if (c.indexed[j]) edit(j, `# 批\n${text(rand, 120)}`);
    check('after a third of the pages changed');
    locator.invert(c, Array.from({ length: 16 }, (_, s) => s));
    check('after every shard turned round');
  });
});

describe('finding the pages in the inversions after a change', () => {
  it('looks up again only the changed pages and the pages of the inversions replaced since', () => {
    const { c, locator } = invertedCorpus(77, 640, 32);
    let lookups = 0;
    const locate = locator.locate.bind(locator);
    locator.locate = (p, name) => {
      lookups++;
      return locate(p, name);
    };
    const table = new GramPostings();
    table.sync(c.listed, c.names, c.indexed, locator);
    const first = lookups;
    expect(first).toBe(c.indexed.filter((p) => p !== null).length);
    table.label('林风');
    // An autosave: the page indexed again, then its shard turned round.
    const j = 101;
    c.indexed[j] = page(c.names[j], '# 林风\n人物', 5);
    lookups = 0;
    table.sync([...c.listed], c.names, [...c.indexed], locator);
    expect(lookups).toBe(1);
    locator.invert(c, [locator.shardOf(c.listed[j].rel)]);
    const shardPages = c.indexed.filter((p, k) => p && locator.shardOf(c.listed[k].rel) === locator.shardOf(c.listed[j].rel)).length;
    lookups = 0;
    table.sync(c.listed, c.names, c.indexed, locator);
    expect(lookups).toBe(shardPages);
    expect(shardPages).toBeLessThan(first / 8);
    // Without word of what moved, every page is looked up again.
    locator.invert(c, [0]);
    locator.forgetful = true;
    lookups = 0;
    table.sync(c.listed, c.names, c.indexed, locator);
    expect(lookups).toBe(first);
    expect([...table.label('林风').pages]).toEqual(c.indexed.flatMap((p, k) => (p && pageLabel(p.title, c.names[k]).includes('林风') ? [k] : [])));
    // A page added among the others: only it is looked up, the places after it are moved.
    locator.forgetful = false;
    c.listed.splice(300, 0, { rel: 'wiki/p/新/林风.md', path: '/n/wiki/p/新/林风.md' } as CatalogueEntry);
    c.names.splice(300, 0, '林风.md');
    c.indexed.splice(300, 0, page('林风.md', '人物', 6));
    lookups = 0;
    table.sync(c.listed, c.names, c.indexed, locator);
    expect(lookups).toBe(1);
    expect([...table.label('林风').pages]).toEqual(c.indexed.flatMap((p, k) => (p && pageLabel(p.title, c.names[k]).includes('林风') ? [k] : [])));
  });
});
