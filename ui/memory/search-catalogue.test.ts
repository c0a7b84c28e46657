import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { ensureCatalogue, closeCatalogue } from '../project/catalogue';
import { writeFileAtomic } from '../project/fs';
import { disposeProjectScope, projectScope } from '../project/project-scope';
import { holdBackgroundTurns } from '../project/test-support/background-turns';
import { installFakeFiles } from '../project/test-support/fake-files';
import { flushKeywordIndexes, resetKeywordIndexesForTests, shardOf } from './keyword-index';
import { clearSearchCache, CONTEXT_SOURCE_QUERIES, INDEX_SEARCH_WORDS, keywordScore, QUERY_SEPARATORS, searchScope, SearchScope, searchWiki, tokenizeQuery, TURN_SEARCH_WORDS, warmSearchOfOpenNovel, warmTurnPostings, wikiPageTitle } from './search';
import { GramPostings } from './search-postings';

const P = '/书/长夜';
const page = (rel: string) => `${P}/${rel}`;

/** The page paths read since the last clear, in order; the index's own files left out. */
const pageReads = (bridge: FakeBridge) =>
  bridge
    .commands('read_files')
    .flatMap((c) => c.args.paths as string[])
    .concat(bridge.commands('read_file').map((c) => String(c.args.path)))
    .filter((p) => !p.includes('/.kavi/'));

/** A new session of the page: nothing kept in memory, the files (the index's shards too) stay. */
async function newSession(): Promise<void> {
  await flushKeywordIndexes();
  resetKeywordIndexesForTests();
  clearSearchCache();
  closeCatalogue();
  await ensureCatalogue(P);
}

/** Waits for the rewarm a change asked for: its quiet time, then the rewarm itself. */
async function rewarmSettled(search: SearchScope): Promise<void> {
  while (search.rewarmTimer) await new Promise((r) => setTimeout(r, 50));
  await search.rewarming;
}

describe('the keyword search over the catalogue and its index', () => {
  let bridge: FakeBridge;
  // The novel's search scope, this case's own: nothing of an earlier case's shares or rewarm.
  let search: SearchScope;
  beforeEach(async () => {
    bridge = installFakeFiles();
    disposeProjectScope();
    search = new SearchScope();
    projectScope().set(searchScope.slot, search);
    resetKeywordIndexesForTests();
    clearSearchCache();
    for (let i = 1; i <= 30; i++) bridge.put(page(`wiki/entities/人物${i}.md`), `# 人物${i}\n\n${i === 7 ? '北门的守城人' : '路人'}`);
    bridge.put(page('wiki/.trash/旧.md'), '北门的守城人');
    await ensureCatalogue(P);
  });

  it('reads each page once to index it, then after a write only the page written', async () => {
    const first = await searchWiki(P, '北门', { includeVector: false });
    expect(first.map((r) => r.path)).toEqual([page('wiki/entities/人物7.md')]);
    expect(first[0].snippet).toContain('北门的守城人');
    expect(bridge.count('list_directory')).toBe(0);
    const reads = pageReads(bridge);
    expect(new Set(reads).size).toBe(30);
    expect(reads.filter((p) => p.endsWith('/人物7.md')).length).toBeLessThanOrEqual(2);

    await writeFileAtomic(page('wiki/entities/人物8.md'), '# 人物8\n\n也到过北门');
    bridge.calls.length = 0;
    const second = await searchWiki(P, '北门', { includeVector: false });
    expect(second.map((r) => r.path).sort()).toEqual([page('wiki/entities/人物7.md'), page('wiki/entities/人物8.md')]);
    expect(pageReads(bridge)).toEqual([page('wiki/entities/人物8.md')]);
  });

  it('starts a later session from the saved index: only the pages shown are read', async () => {
    await searchWiki(P, '北门', { includeVector: false });
    await newSession();
    bridge.calls.length = 0;
    const hits = await searchWiki(P, '北门', { includeVector: false });
    expect(hits.map((r) => [r.path, r.snippet])).toEqual([[page('wiki/entities/人物7.md'), '# 人物7  北门的守城人']]);
    expect(pageReads(bridge)).toEqual([page('wiki/entities/人物7.md')]);
    // A page changed by another program while the program was closed is read again.
    bridge.put(page('wiki/entities/人物9.md'), '# 人物9\n\n北门外');
    await newSession();
    bridge.calls.length = 0;
    const later = await searchWiki(P, '北门外', { includeVector: false });
    expect(later.map((h) => h.path)).toEqual([page('wiki/entities/人物9.md'), page('wiki/entities/人物7.md')]);
    // The changed page once (its text serves its snippet too), and the other page shown.
    expect(pageReads(bridge).sort()).toEqual(later.map((h) => h.path).sort());
  });

  it("gathers the words every turn searches for before a turn asks, and the turn's hits stay as a cold search finds them", async () => {
    bridge.put(page('wiki/entities/人物3.md'), '# 人物3\n\n伏笔：北门的灯。设定在时间线第一年。');
    await searchWiki(P, '北门', { includeVector: false });
    const query = `北门的灯 ${TURN_SEARCH_WORDS}`;
    await newSession();
    const cold = await searchWiki(P, query, { includeVector: false, topK: 100 });
    const coldSource = await searchWiki(P, CONTEXT_SOURCE_QUERIES.foreshadowing, { includeVector: false });
    // Another session, its saved shards answered from their inversions as on a long novel.
    await newSession();
    // The label words each gathering had not yet made (the postings' own table, looked at as it is asked).
    const gathered: string[][] = [];
    const prepare = GramPostings.prototype.prepare;
    const spy = vi.spyOn(GramPostings.prototype, 'prepare').mockImplementation(function (this: GramPostings, keys, words, longs) {
      const made = (this as unknown as { labels: Map<string, unknown> }).labels;
      gathered.push([...new Set(words)].filter((w) => !made.has(w)));
      return prepare.call(this, keys, words, longs);
    });
    await warmTurnPostings(P);
    // The turn's standing words, and each context source's own search: its phrase and its words.
    const sources = Object.values(CONTEXT_SOURCE_QUERIES).flatMap((q) => [q.toLowerCase(), ...tokenizeQuery(q)]);
    const standing = [...new Set([...tokenizeQuery(TURN_SEARCH_WORDS), ...tokenizeQuery(INDEX_SEARCH_WORDS), ...sources])];
    expect(gathered.flat().sort()).toEqual([...standing].sort());
    gathered.length = 0;
    const warmSource = await searchWiki(P, CONTEXT_SOURCE_QUERIES.foreshadowing, { includeVector: false });
    expect(gathered.flat()).toEqual([]);
    expect(warmSource).toEqual(coldSource);
    const warm = await searchWiki(P, query, { includeVector: false, topK: 100 });
    // Only the turn's own words are gathered now.
    expect(gathered.flat().length).toBeGreaterThan(0);
    expect(gathered.flat().filter((w) => standing.includes(w))).toEqual([]);
    spy.mockRestore();
    expect(warm).toEqual(cold);
    expect(warm.map((h) => h.path)).toContain(page('wiki/entities/人物3.md'));
  });

  it('leaves the postings synced by the warm-up for the searches of the same index state, and still sees an edit made just before', async () => {
    bridge.put(page('wiki/entities/人物3.md'), '# 人物3\n\n伏笔：北门的灯。');
    await searchWiki(P, '北门', { includeVector: false });
    await newSession();
    const sync = vi.spyOn(GramPostings.prototype, 'sync');
    try {
      await warmTurnPostings(P);
      expect(sync).toHaveBeenCalledTimes(1);
      // The warm-up added up the standing words' share of each of a turn's two searches.
      const made = [...search.standingShares.values()];
      expect(made).toHaveLength(2);
      const sameShares = () => {
        const now = [...search.standingShares.values()];
        return now.length === made.length && now.every((share, i) => share === made[i]);
      };
      const first = await searchWiki(P, `北门的灯 ${TURN_SEARCH_WORDS}`, { includeVector: false });
      // Nothing changed since the warm-up: every place stands as it found it, and the standing
      // words' share of the scores is the one the warm-up added up, not one made again.
      expect(sync).toHaveBeenCalledTimes(1);
      expect(sameShares()).toBe(true);
      await searchWiki(P, `${INDEX_SEARCH_WORDS} 北门的灯`, { includeVector: false });
      expect(sameShares()).toBe(true);
      expect(first.map((h) => h.path)).toContain(page('wiki/entities/人物3.md'));
      // A writer's edit just before the send is seen by that send's search.
      await writeFileAtomic(page('wiki/entities/人物5.md'), '# 人物5\n\n北门的灯又亮了');
      await ensureCatalogue(P);
      const after = await searchWiki(P, `北门的灯 ${TURN_SEARCH_WORDS}`, { includeVector: false });
      expect(after.map((h) => h.path)).toContain(page('wiki/entities/人物5.md'));
    } finally {
      sync.mockRestore();
    }
  });

  it('indexes the pages the writer saves in the background once the saves are quiet, so the next search reads nothing for them', async () => {
    await warmTurnPostings(P);
    const stop = warmSearchOfOpenNovel();
    const sync = vi.spyOn(GramPostings.prototype, 'sync');
    // Each rewarm gathers the turn's words and each context source's search.
    const prepare = vi.spyOn(GramPostings.prototype, 'prepare');
    const gatheringsPerRewarm = 1 + Object.keys(CONTEXT_SOURCE_QUERIES).length;
    try {
      await writeFileAtomic(page('wiki/entities/人物5.md'), '# 人物5\n\n北门的灯又亮了');
      await ensureCatalogue(P);
      await writeFileAtomic(page('wiki/entities/人物6.md'), '# 人物6\n\n北门的灯下');
      await ensureCatalogue(P);
      // Two saves in a row: the rewarm waits for quiet, then finds the postings again once.
      expect(search.rewarmTimer).not.toBeNull();
      expect(sync).not.toHaveBeenCalled();
      await rewarmSettled(search);
      // Past the first save's quiet time too: no second rewarm comes after.
      await new Promise((r) => setTimeout(r, 450));
      await search.rewarming;
      expect(sync).toHaveBeenCalledTimes(1);
      expect(prepare).toHaveBeenCalledTimes(gatheringsPerRewarm);
      prepare.mockRestore();
      bridge.calls.length = 0;
      const hits = await searchWiki(P, `北门的灯 ${TURN_SEARCH_WORDS}`, { includeVector: false });
      expect(hits.map((h) => h.path)).toEqual(expect.arrayContaining([page('wiki/entities/人物5.md'), page('wiki/entities/人物6.md')]));
      // Indexed, their texts kept for the snippets, before the search asked.
      expect(pageReads(bridge)).toEqual([]);
      expect(sync).toHaveBeenCalledTimes(1);
    } finally {
      prepare.mockRestore();
      sync.mockRestore();
      stop();
    }
  });

  it('drops a rewarm still waiting when the novel is left', async () => {
    await warmTurnPostings(P);
    const stop = warmSearchOfOpenNovel();
    const sync = vi.spyOn(GramPostings.prototype, 'sync');
    try {
      await writeFileAtomic(page('wiki/entities/人物5.md'), '# 人物5\n\n北门的灯又亮了');
      await ensureCatalogue(P);
      expect(search.rewarmTimer).not.toBeNull();
      disposeProjectScope();
      expect(search.rewarmTimer).toBeNull();
      expect(search.standingShares.size).toBe(0);
      // Past the quiet time: nothing of the novel left was found again.
      await new Promise((r) => setTimeout(r, 500));
      await search.rewarming;
      expect(sync).not.toHaveBeenCalled();
      expect(searchScope()).not.toBe(search);
    } finally {
      sync.mockRestore();
      stop();
    }
  });

  it("gathers the turn's words only in the page's background turns, and all of them once the turns come", async () => {
    await searchWiki(P, '北门', { includeVector: false });
    await newSession();
    let asked = 0;
    const prepare = GramPostings.prototype.prepare;
    const spy = vi.spyOn(GramPostings.prototype, 'prepare').mockImplementation(function (this: GramPostings, keys, words, longs) {
      asked++;
      return prepare.call(this, keys, words, longs);
    });
    const held = holdBackgroundTurns();
    try {
      let done = false;
      const warming = warmTurnPostings(P).then(() => void (done = true));
      for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
      // A busy page: no gathering yet, and the warm-up waits for its turn instead of giving up.
      expect(asked).toBe(0);
      expect(held.waiting).toBeGreaterThan(0);
      expect(done).toBe(false);
      // A released step may wait on the index's worker before it asks for its next turn.
      for (let i = 0; i < 200 && !done; i++) await held.drain(5);
      await warming;
      // The turn's own words and each context source's search: one gathering each.
      expect(asked).toBe(1 + Object.keys(CONTEXT_SOURCE_QUERIES).length);
    } finally {
      held.restore();
      spy.mockRestore();
    }
  });

  it('rebuilds a damaged shard from its pages and writes it whole again', async () => {
    await searchWiki(P, '北门', { includeVector: false });
    await flushKeywordIndexes();
    const shard = `${P}/.kavi/keyword-index/${String(shardOf('wiki/entities/人物7.md')).padStart(2, '0')}.json`;
    expect(bridge.text(shard)).toContain('人物7.md');
    bridge.put(shard, '{"format":1,"pages":[["wiki/entities/人物7.md",1,');
    await newSession();
    bridge.calls.length = 0;
    const hits = await searchWiki(P, '北门', { includeVector: false });
    expect(hits.map((r) => r.path)).toEqual([page('wiki/entities/人物7.md')]);
    // The pages of that shard were read again; no page of another shard was.
    const reread = new Set(pageReads(bridge).map((p) => p.slice(P.length + 1)));
    expect([...reread].every((rel) => shardOf(rel) === shardOf('wiki/entities/人物7.md'))).toBe(true);
    expect(reread.has('wiki/entities/人物7.md')).toBe(true);
    await flushKeywordIndexes();
    expect(JSON.parse(bridge.text(shard) ?? '').pages.map((r: unknown[]) => r[0])).toContain('wiki/entities/人物7.md');
  });

  it('writes a changed page with its new row and the other pages of its shard as they were saved', async () => {
    await searchWiki(P, '北门', { includeVector: false });
    await flushKeywordIndexes();
    const rel = 'wiki/entities/人物7.md';
    const shard = `${P}/.kavi/keyword-index/${String(shardOf(rel)).padStart(2, '0')}.json`;
    const rowsOf = () => new Map<string, unknown[]>(JSON.parse(bridge.text(shard) ?? '').pages.map((r: unknown[]) => [r[0], r]));
    const before = rowsOf();
    expect(before.size).toBeGreaterThan(0);
    // A later session: the shard is loaded, then one of its pages changes.
    await newSession();
    await searchWiki(P, '北门', { includeVector: false });
    const text = '# 人物7\n\n南门的守城人，后来去了西山';
    await writeFileAtomic(page(rel), text);
    expect((await searchWiki(P, '南门', { includeVector: false })).map((r) => r.path)).toEqual([page(rel)]);
    await flushKeywordIndexes();
    const after = rowsOf();
    expect([...after.keys()].sort()).toEqual([...before.keys()].sort());
    for (const [other, row] of before) if (other !== rel) expect(after.get(other), other).toEqual(row);
    expect(after.get(rel)![1]).toBe(new TextEncoder().encode(text).length);
    expect(after.get(rel)).not.toEqual(before.get(rel));
  });

  it('answers a query asked again as a cold search does: with more hits asked for, and after a page changes', async () => {
    // Scores of a few sizes, many tied: the word in a title, one word or both in the text.
    for (let i = 1; i <= 30; i++) bridge.put(page(`wiki/entities/人物${i}.md`), `# ${i % 3 === 0 ? '北门' : ''}人物${i}\n\n北门${i % 2 ? '的守城人' : ''}`);
    bridge.emitCatalogueChange(P);
    await newSession();
    const cold = async (topK: number) => {
      await newSession();
      return searchWiki(P, '北门 守城', { includeVector: false, topK });
    };
    const wantFew = await cold(4);
    const wantMany = await cold(25);
    await newSession();
    const few = await searchWiki(P, '北门 守城', { includeVector: false, topK: 4 });
    expect(few).toEqual(wantFew);
    expect(await searchWiki(P, '北门 守城', { includeVector: false, topK: 4 })).toEqual(wantFew);
    // Asked for more than the first search kept.
    expect(await searchWiki(P, '北门 守城', { includeVector: false, topK: 25 })).toEqual(wantMany);
    expect(await searchWiki(P, '北门 守城', { includeVector: false, topK: 4 })).toEqual(wantFew);
    // A page last in the order becomes the best: the same query sees it at once.
    await writeFileAtomic(page('wiki/entities/人物4.md'), '# 北门守城\n\n北门守城');
    const after = await searchWiki(P, '北门 守城', { includeVector: false, topK: 4 });
    expect(after[0].path).toBe(page('wiki/entities/人物4.md'));
    expect(after).toEqual(await cold(4));
  });

  it("takes a page's own write that leaves its size, time and listing as they were", async () => {
    const rel = 'wiki/entities/人物7.md';
    expect((await searchWiki(P, '北门', { includeVector: false })).map((r) => r.path)).toEqual([page(rel)]);
    const mtime = bridge.mtimes.get(page(rel));
    // As many bytes and characters, the same title: the catalogue lists the page as before.
    await writeFileAtomic(page(rel), '# 人物7\n\n南门的守城人');
    bridge.mtimes.set(page(rel), mtime!);
    expect(await searchWiki(P, '北门', { includeVector: false })).toEqual([]);
    expect((await searchWiki(P, '南门', { includeVector: false })).map((r) => r.path)).toEqual([page(rel)]);
  });

  it('forgets a deleted page', async () => {
    await searchWiki(P, '北门', { includeVector: false });
    bridge.files.delete(page('wiki/entities/人物7.md'));
    bridge.emitCatalogueChange(P);
    await newSession();
    expect(await searchWiki(P, '北门', { includeVector: false })).toEqual([]);
  });
});

describe('scores from the index are the scores of the text', () => {
  // Pages where the index could go wrong: doubled characters, words whose pairs a page holds
  // apart, emoji, case, U+FFFF, CRLF, titles in front matter, more than ten occurrences.
  const PAGES: Record<string, string> = {
    'wiki/entities/哈哈.md': '# 笑声\n\n哈哈哈哈哈，他笑了。',
    'wiki/entities/时间.md': '时间不多，间线断了。',
    'wiki/concepts/时间线.md': '---\ntitle: "年表"\n---\n时间线：第一年，时间线：第二年。',
    'wiki/concepts/表情.md': 'Emoji 😀 表情 😀😀',
    'wiki/entities/林风.md': '# LIN Feng\r\n\r\nThe Sword of 林风. SWORD sword.',
    'wiki/entities/怪字.md': '时间\uffff线 和 灵力',
    'wiki/concepts/灵力.md': `# 修炼体系\n\n${'灵力'.repeat(14)}`,
    'wiki/chapters/第1章.md': '---\ntype: chapter\ntitle: 第1章\n---\n\n林风推开门，时间线上第一年。',
    'wiki/sources/空.md': '',
  };
  const QUERIES = ['哈哈', '哈哈哈', '时间线', '😀', '😀😀', 'sword', 'SWORD of 林风', '灵力', '灵', '什么是灵力', '时间 线', '第一年', 'x'];

  const phraseOf = (q: string) => q.trim().toLowerCase().replace(new RegExp(`^(?:${QUERY_SEPARATORS.source})|(?:${QUERY_SEPARATORS.source})$`, 'g'), '');

  it.each(QUERIES)('%s', async (query) => {
    const bridge = installFakeFiles();
    resetKeywordIndexesForTests();
    clearSearchCache();
    for (const [rel, text] of Object.entries(PAGES)) bridge.put(page(rel), text);
    await ensureCatalogue(P);
    const hits = await searchWiki(P, query, { includeVector: false, topK: 100 });

    const tokens = tokenizeQuery(query.trim());
    const want = Object.entries(PAGES)
      .map(([rel, text]) => {
        const name = rel.slice(rel.lastIndexOf('/') + 1);
        return { path: page(rel), ...keywordScore(name, wikiPageTitle(text, name), text, phraseOf(query), tokens) };
      })
      .filter((w) => w.score > 0);
    const scoreOf = new Map(want.map((w) => [w.path, w.score]));
    expect(hits.map((h) => h.path).sort()).toEqual(want.map((w) => w.path).sort());
    // Best first by the text's own score; a tie may stand in either order.
    const scores = hits.map((h) => scoreOf.get(h.path) ?? -1);
    expect(scores).toEqual([...scores].sort((a, b) => b - a));
    expect(hits.map((h) => [h.path, h.titleMatch])).toEqual(hits.map((h) => [h.path, want.find((w) => w.path === h.path)?.titleMatch]));
  });
});

describe('a query asked on every turn while the novel changes', () => {
  // Ordinary pages around the ones the index could go wrong on, so that a change leaves most of
  // the listing as it was scored.
  const START: Record<string, string> = {
    'wiki/entities/哈哈.md': '# 笑声\n\n哈哈哈哈哈，他笑了。人物',
    'wiki/concepts/时间线.md': '---\ntitle: "年表"\n---\n时间线：第一年，伏笔：第二年。',
    'wiki/entities/林风.md': '# LIN Feng\r\n\r\nThe Sword of 林风. SWORD sword.',
    'wiki/entities/怪字.md': '时间\uffff线 和 灵力 人物',
    'wiki/sources/空.md': '',
  };
  for (let i = 1; i <= 40; i++) START[`wiki/entities/人物${i}.md`] = `# 人物${i}\n\n${i % 4 === 0 ? '伏笔：北门的灯。' : '路人。'}${i % 5 === 0 ? '设定在时间线第一年。' : ''}`;
  const QUERIES = [`北门的灯 ${TURN_SEARCH_WORDS}`, CONTEXT_SOURCE_QUERIES.foreshadowing, CONTEXT_SOURCE_QUERIES.timeline, 'sword 林风', '人物20', '灵力'];
  const phraseOf = (q: string) => q.trim().toLowerCase().replace(new RegExp(`^(?:${QUERY_SEPARATORS.source})|(?:${QUERY_SEPARATORS.source})$`, 'g'), '');

  it('finds what the pages’ texts score after each edit, add, delete and rename', async () => {
    const bridge = installFakeFiles();
    resetKeywordIndexesForTests();
    clearSearchCache();
    const pages = new Map(Object.entries(START));
    for (const [rel, text] of pages) bridge.put(page(rel), text);
    await ensureCatalogue(P);
    const write = (rel: string, text: string) => writeFileAtomic(page(rel), text).then(() => void pages.set(rel, text));
    const outside = (f: () => void) => {
      f();
      bridge.emitCatalogueChange(P);
    };
    const add = (rel: string, text: string) => outside(() => (bridge.put(page(rel), text), pages.set(rel, text)));
    const remove = (rel: string) => outside(() => (bridge.files.delete(page(rel)), pages.delete(rel)));
    const rename = (from: string, to: string) => outside(() => {
      const text = pages.get(from)!;
      bridge.files.delete(page(from));
      pages.delete(from);
      bridge.put(page(to), text);
      pages.set(to, text);
    });
    const steps: Array<[string, () => unknown]> = [
      ['nothing changed', () => {}],
      ['a page gains the words', () => write('wiki/entities/人物7.md', '# 人物7\n\n伏笔：北门的灯，时间线上。')],
      ['a page loses them', () => write('wiki/entities/人物8.md', '# 人物8\n\n路人。')],
      ['a page of odd characters written', () => write('wiki/entities/怪字.md', '时间\uffff线 北门的灯')],
      ['a page made one the index cannot answer', () => write('wiki/entities/人物9.md', '# 人物9\n\n伏笔\uffff')],
      ['a title changed', () => write('wiki/entities/人物10.md', '---\ntitle: 北门的灯\n---\n正文')],
      ['a page added among the others', () => add('wiki/entities/人物20之二.md', '# 人物20之二\n\n伏笔 设定 灵力')],
      ['a page named as a query added', () => add('wiki/concepts/灵力.md', '修炼')],
      ['a page deleted', () => remove('wiki/entities/人物12.md')],
      [
        'a page added while pages before and after it are written',
        async () => {
          add('wiki/entities/人物30之二.md', '# 人物30之二\n\n北门的灯');
          for (const n of [2, 25, 33, 40]) await write(`wiki/entities/人物${n}.md`, `# 人物${n}\n\n${n % 2 ? '伏笔' : '设定 时间线'}`);
        },
      ],
      ['a page renamed', () => rename('wiki/entities/人物16.md', 'wiki/synthesis/人物16.md')],
      ['a page renamed to a name a query asks for', () => rename('wiki/entities/人物21.md', 'wiki/entities/sword 林风.md')],
      ['the first and the last page deleted', () => (remove('wiki/concepts/时间线.md'), remove('wiki/sources/空.md'))],
    ];
    for (const query of QUERIES) await searchWiki(P, query, { includeVector: false, topK: 100 });
    for (const [name, step] of steps) {
      await step();
      for (const query of QUERIES) {
        const hits = await searchWiki(P, query, { includeVector: false, topK: 100 });
        const tokens = tokenizeQuery(query.trim());
        const want = [...pages]
          .map(([rel, text]) => {
            const file = rel.slice(rel.lastIndexOf('/') + 1);
            return { path: page(rel), ...keywordScore(file, wikiPageTitle(text, file), text, phraseOf(query), tokens) };
          })
          .filter((w) => w.score > 0);
        const scoreOf = new Map(want.map((w) => [w.path, w.score]));
        const what = `${name}: ${query}`;
        expect(hits.map((h) => h.path).sort(), what).toEqual(want.map((w) => w.path).sort());
        const scores = hits.map((h) => scoreOf.get(h.path) ?? -1);
        expect(scores, what).toEqual([...scores].sort((a, b) => b - a));
        expect(hits.map((h) => [h.path, h.titleMatch]), what).toEqual(hits.map((h) => [h.path, want.find((w) => w.path === h.path)?.titleMatch]));
      }
    }
  });
});
