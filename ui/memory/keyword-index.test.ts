import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { closeCatalogue, ensureCatalogue, knowledgeEntries } from '../project/catalogue';
import { forceSliceBudget } from '../lib/test-support/slices';
import { writeFileAtomic } from '../project/fs';
import { holdBackgroundTurns } from '../project/test-support/background-turns';
import { installFakeFiles } from '../project/test-support/fake-files';
import { indexedFacts, invertShard } from './keyword-grams';
import { answerIndexRequest, decodeShard, encodeRow, invertPageOf, shardOf, shardText, SHARD_FORMAT, type IndexRequest, type PageVersion } from './keyword-index-work';
import { flushKeywordIndexes, followInversions, keywordIndex, resetKeywordIndexesForTests, setKeywordIndexWorkerForTests, shardInversions, warmKeywordIndex, type IndexedPage } from './keyword-index';
import { clearSearchCache, searchWiki } from './search';

const P = '/书/长夜';
const page = (rel: string) => `${P}/${rel}`;

/**
 * The index worker as the page runs it, answering a moment later with its messages cloned and its
 * buffers transferred as a real worker's are; `hold` keeps the answer for one saved shard back.
 */
class FakeIndexWorker {
  static made: FakeIndexWorker[] = [];
  onmessage: ((ev: MessageEvent) => void) | null = null;
  onerror: ((ev: ErrorEvent) => void) | null = null;
  asked: IndexRequest[] = [];
  private held: Array<() => void> = [];
  constructor(
    private hold: number | null = null,
    private failLoads = false,
  ) {
    FakeIndexWorker.made.push(this);
  }
  postMessage(message: IndexRequest, transfer: Transferable[] = []): void {
    // What the page hands over is gone from it, as with a real worker.
    const req = structuredClone(message, { transfer });
    this.asked.push(req);
    const answer = () => {
      if (this.failLoads && 'load' in req) {
        this.onmessage?.({ data: { id: req.id, error: 'out of memory' } } as MessageEvent);
        return;
      }
      const { answer, transfer } = answerIndexRequest(req);
      const data = structuredClone(answer, { transfer });
      this.onmessage?.({ data } as MessageEvent);
    };
    if ('load' in req && req.load.shard === this.hold) this.held.push(answer);
    else setTimeout(answer, 0);
  }
  release(): void {
    this.hold = null;
    for (const a of this.held.splice(0)) setTimeout(a, 0);
  }
  terminate(): void {}
}

const loads = () => FakeIndexWorker.made.flatMap((w) => w.asked).filter((r) => 'load' in r).length;

type Mode = 'worker' | 'page' | 'failing worker';

async function newSession(worker: Mode, hold: number | null = null): Promise<void> {
  await flushKeywordIndexes();
  resetKeywordIndexesForTests();
  clearSearchCache();
  closeCatalogue();
  setKeywordIndexWorkerForTests(worker === 'page' ? () => null : () => new FakeIndexWorker(hold, worker === 'failing worker') as unknown as Worker);
  await ensureCatalogue(P);
}

async function currentIndex(): Promise<ReadonlyMap<string, IndexedPage>> {
  const data = await ensureCatalogue(P);
  return keywordIndex(P, knowledgeEntries(data));
}

const plain = (p: IndexedPage) => ({ size: p.size, mtimeMs: p.mtimeMs, title: p.title, exact: p.grams.exact, keys: [...p.grams.keys], counts: [...p.grams.counts], words: p.grams.words, wordCounts: [...p.grams.wordCounts] });

/** Pages whose grams take every form a shard row has: no runs, many runs, U+FFFF, empty, titled by front matter. */
function writePages(bridge: FakeBridge): void {
  for (let i = 1; i <= 40; i++) bridge.put(page(`wiki/entities/人物${i}.md`), `# 人物${i}\n\n${i % 3 === 0 ? '北门的守城人' : '路人'}，见过[[人物${(i % 40) + 1}]]。`);
  bridge.put(page('wiki/concepts/英文.md'), Array.from({ length: 400 }, (_, i) => `word${i}`).join(' '));
  bridge.put(page('wiki/concepts/怪字.md'), '北门\uffff之外');
  bridge.put(page('wiki/concepts/空.md'), '');
  bridge.put(page('wiki/chapters/第1章.md'), '---\ntitle: "第一章 北门"\n---\n\n\u3000\u3000林渊走到北门，Lin Yuan 回头。');
}

describe('the saved keyword index, loaded in the index worker or on the page', () => {
  let bridge: FakeBridge;
  beforeEach(async () => {
    bridge = installFakeFiles();
    FakeIndexWorker.made = [];
    resetKeywordIndexesForTests();
    clearSearchCache();
    writePages(bridge);
    setKeywordIndexWorkerForTests(() => null);
    await ensureCatalogue(P);
  });
  afterEach(() => setKeywordIndexWorkerForTests(null));

  it('gives back the pages as indexed and reads none of them, decoded in the worker, on the page, or on the page after the worker fails; the worker inverts each shard it loads', async () => {
    const built = new Map([...(await currentIndex())].map(([rel, p]) => [rel, plain(p)]));
    expect(built.size).toBe(44);
    const shards = new Set([...built.keys()].map(shardOf));
    for (const mode of ['worker', 'page', 'failing worker'] as const) {
      await newSession(mode);
      bridge.calls.length = 0;
      const loaded = await currentIndex();
      expect(new Map([...loaded].map(([rel, p]) => [rel, plain(p)])), mode).toEqual(built);
      expect(bridge.commands('read_files'), mode).toEqual([]);
      expect(bridge.commands('read_file').map((c) => String(c.args.path)).filter((p) => !p.includes('/.kavi/')), mode).toEqual([]);
      const located = [...loaded].filter(([rel, p]) => shardInversions.locate(p, rel.slice(rel.lastIndexOf('/') + 1))).length;
      // Shards the page decoded itself are inverted only later, once a worker turns them round.
      expect(located, mode).toBe(mode === 'worker' ? loaded.size : 0);
    }
    expect(loads()).toBe(2 * shards.size);
  });

  it('inverts every shard a build changed, a few shards a request, as each shard\'s pages inverted in one go; a page indexed since is left to its own grams', async () => {
    await newSession('worker');
    const index = await currentIndex();
    const name = (rel: string) => rel.slice(rel.lastIndexOf('/') + 1);
    const everyPage = () => [...index].every(([rel, p]) => shardInversions.locate(p, name(rel)) !== undefined);
    await expect.poll(everyPage, { timeout: 5000 }).toBe(true);
    const byShard = new Map<number, Array<[string, IndexedPage]>>();
    for (const [rel, p] of index) byShard.set(shardOf(rel), [...(byShard.get(shardOf(rel)) ?? []), [rel, p]]);
    // More shards than one request carries, so the build's inversions came in several.
    expect(byShard.size).toBeGreaterThan(8);
    const requests = FakeIndexWorker.made.flatMap((w) => w.asked).filter((r) => 'shards' in r);
    expect(requests.length).toBeGreaterThan(1);
    // Each request carries its pages' grams and no more: not the buffers a build's step shares.
    for (const r of requests) {
      const sent = r.shards.flat();
      const buffers = new Set(sent.flatMap((p) => [p.keys.buffer, p.counts.buffer]));
      expect([...buffers].reduce((n, b) => n + b.byteLength, 0)).toBe(sent.reduce((n, p) => n + p.keys.byteLength + p.counts.byteLength, 0));
    }
    for (const pages of byShard.values()) {
      const whole = invertShard(pages.map(([rel, p]) => invertPageOf(rel, p)));
      pages.forEach(([rel, p], slot) => {
        const at = shardInversions.locate(p, name(rel))!;
        expect(at.slot).toBe(slot);
        expect(at.inv).toEqual(whole);
      });
    }
    // Changed after its shard was inverted: found on its own grams until the shard is inverted again.
    // A page of a shard with others, which the shard's next inversion places again.
    const rel = [...byShard.values()].find((g) => g.length >= 2 && g.some(([r]) => r.startsWith('wiki/entities/')))!.find(([r]) => r.startsWith('wiki/entities/'))![0];
    const before = shardInversions.version;
    const oldInversion = shardInversions.locate(index.get(rel)!, name(rel))!.inv;
    // The round that turns the shard round names the novel once it ends, with the page placed.
    const named: Array<[string, boolean]> = [];
    const stopFollowing = followInversions((project) => named.push([project, shardInversions.locate(changed, name(rel)) !== undefined]));
    await writeFileAtomic(page(rel), '# 人物\n\n南门。');
    const changed = (await currentIndex()).get(rel)!;
    expect(shardInversions.locate(changed, name(rel))).toBeUndefined();
    expect(named).toEqual([]);
    await expect.poll(() => shardInversions.locate(changed, name(rel))?.inv.size, { timeout: 5000 }).toBe(byShard.get(shardOf(rel))!.length);
    await expect.poll(() => named, { timeout: 5000 }).toEqual([[P, true]]);
    stopFollowing();
    // What was replaced since is that shard's inversion alone: a search's postings find its pages
    // again and leave the rest where they are.
    expect([...shardInversions.replacedSince!(before)!]).toEqual([oldInversion]);
    expect(shardInversions.replacedSince!(shardInversions.version)!.size).toBe(0);
    // A novel loaded from its saved shards starts afresh: what was replaced before cannot be told.
    await newSession('worker');
    await currentIndex();
    expect(shardInversions.replacedSince!(before)).toBeNull();
  });

  it('writes the same shards whether the novel was indexed in the background, a few hundred pages a step, or by a search in larger steps', async () => {
    for (let i = 1; i <= 450; i++) bridge.put(page(`wiki/entities/路人${i}.md`), `# 路人${i}\n\n${i % 5 ? '北门' : '南门'}的路人，第${i}个。`);
    const saved = () =>
      [...bridge.files.keys()]
        .filter((p) => p.includes('/.kavi/keyword-index/'))
        .sort()
        .map((p) => [p, bridge.text(p)]);
    await newSession('worker');
    await warmKeywordIndex(P);
    await flushKeywordIndexes();
    const warmed = saved();
    expect(warmed.flatMap(([, text]) => JSON.parse(text!).pages)).toHaveLength(494);
    for (const [p] of warmed) bridge.files.delete(p!);
    await newSession('worker');
    await currentIndex();
    await flushKeywordIndexes();
    expect(saved()).toEqual(warmed);
    // Written a row a task, as a slow machine would, each shard is still exactly its rows' text.
    for (const [p] of warmed) bridge.files.delete(p!);
    forceSliceBudget(0);
    try {
      await newSession('worker');
      await currentIndex();
      await flushKeywordIndexes();
    } finally {
      forceSliceBudget(null);
    }
    expect(saved()).toEqual(warmed);
    for (const [, text] of warmed) expect(text).toBe(shardText(JSON.parse(text!).pages));
  });

  it('encodes the changed shards in the worker and writes them in the background one at a time, each step only in a turn the page is idle; the same text as the page encodes without a worker', async () => {
    const saved = () =>
      [...bridge.files.keys()]
        .filter((p) => p.includes('/.kavi/keyword-index/'))
        .sort()
        .map((p) => [p, bridge.text(p)]);
    await newSession('page');
    await currentIndex();
    await flushKeywordIndexes();
    const onPage = saved();
    expect(onPage.length).toBeGreaterThan(5);
    for (const [p] of onPage) bridge.files.delete(p!);

    await newSession('worker');
    bridge.calls.length = 0;
    const encodes = () => FakeIndexWorker.made.flatMap((w) => w.asked).filter((r) => 'encode' in r);
    const writes = () => bridge.commands('write_file_atomic').filter((c) => String(c.args.path).includes('/.kavi/keyword-index/')).length;
    const turns = holdBackgroundTurns();
    try {
      await currentIndex();
      // Past the quiet time before a write: nothing is encoded or written while the page is busy.
      await new Promise((r) => setTimeout(r, 3400));
      expect(encodes()).toHaveLength(0);
      expect(writes()).toBe(0);
      for (let turn = 0; writes() < onPage.length; turn++) {
        expect(turn).toBeLessThan(20 * onPage.length);
        const before = encodes().length + writes();
        await turns.release();
        // A turn takes one step (an encoding or a write, or an inversion), and a shard is written before the next is encoded.
        expect(encodes().length + writes() - before).toBeLessThanOrEqual(1);
        expect(encodes().length - writes()).toBeGreaterThanOrEqual(0);
        expect(encodes().length - writes()).toBeLessThanOrEqual(1);
      }
    } finally {
      turns.restore();
    }
    expect(saved()).toEqual(onPage);
    // One request a shard, carrying each of its pages, their grams in buffers of its own.
    const asked = encodes() as Array<Extract<IndexRequest, { encode: unknown }>>;
    expect(asked).toHaveLength(onPage.length);
    expect(asked.reduce((n, r) => n + r.encode.length, 0)).toBe(44);
    for (const r of asked) expect(new Set(r.encode.map(([, p]) => p.grams.keys.buffer)).size).toBe(1);
  });

  describe('a background build of a few hundred pages, two hundred a step', () => {
    const savedShards = () =>
      [...bridge.files.keys()]
        .filter((p) => p.includes('/.kavi/keyword-index/'))
        .sort()
        .map((p) => [p, bridge.text(p)]);
    const readPaths = () => bridge.commands('read_files').flatMap((c) => c.args.paths as string[]);
    /** The shards a search's one-go build writes of the folder as it stands now, from no saved index. */
    async function oneGoShards(): Promise<Array<Array<string | undefined>>> {
      const kept = savedShards();
      for (const [p] of kept) bridge.files.delete(p!);
      await newSession('worker');
      await currentIndex();
      await flushKeywordIndexes();
      const shards = savedShards();
      for (const [p, text] of kept) bridge.put(p!, text!);
      return shards;
    }
    beforeEach(() => {
      for (let i = 1; i <= 450; i++) bridge.put(page(`wiki/entities/路人${i}.md`), `# 路人${i}\n\n${i % 5 ? '北门' : '南门'}的路人，第${i}个。`);
    });

    it('stops once its novel is closed, keeps what it indexed, and the next open reads only the rest', async () => {
      await newSession('worker');
      bridge.calls.length = 0;
      // The novel is let go while the build's first step is reading its pages.
      let closed = false;
      bridge.failWhen('read_file', ({ path }) => {
        if (!closed && !String(path).includes('/.kavi/')) {
          closeCatalogue();
          closed = true;
        }
        return null;
      });
      await warmKeywordIndex(P);
      const first = readPaths();
      expect(first).toHaveLength(200);
      bridge.clearFailures();

      await ensureCatalogue(P);
      bridge.calls.length = 0;
      await warmKeywordIndex(P);
      const rest = readPaths();
      expect(rest).toHaveLength(494 - 200);
      expect(rest.filter((p) => first.includes(p))).toEqual([]);
      await flushKeywordIndexes();
      const warmed = savedShards();
      expect(warmed.flatMap(([, text]) => JSON.parse(text!).pages)).toHaveLength(494);
      expect(warmed).toEqual(await oneGoShards());
    });

    it('takes each later step, and each request of inversions, only in a turn the page has nothing else for, and ends with every page indexed and inverted', async () => {
      await newSession('worker');
      const turns = holdBackgroundTurns();
      try {
        bridge.calls.length = 0;
        const warm = warmKeywordIndex(P);
        await expect.poll(() => turns.waiting, { timeout: 5000 }).toBe(1);
        expect(readPaths()).toHaveLength(200);
        // Timers and the bridge's answers go on meanwhile; the build does not.
        await new Promise((r) => setTimeout(r, 20));
        expect(readPaths()).toHaveLength(200);
        await turns.release();
        expect(readPaths()).toHaveLength(400);
        const inversions = () => FakeIndexWorker.made.flatMap((w) => w.asked).filter((r) => 'shards' in r).length;
        // Past the inversions' quiet time: the last step's turn given, the first request waits for its own.
        await turns.release();
        await warm;
        expect(readPaths()).toHaveLength(494);
        await new Promise((r) => setTimeout(r, 400));
        expect(inversions()).toBe(0);
        expect(turns.waiting).toBe(1);
        await turns.drain(400);
        expect(inversions()).toBeGreaterThan(1);
        const name = (rel: string) => rel.slice(rel.lastIndexOf('/') + 1);
        const index = await currentIndex();
        expect(index.size).toBe(494);
        expect([...index].filter(([rel, p]) => shardInversions.locate(p, name(rel)) === undefined)).toEqual([]);
      } finally {
        turns.restore();
      }
    });

    it('indexes again a page written behind its last step', async () => {
      await newSession('worker');
      bridge.calls.length = 0;
      let rewritten: string | null = null;
      // Once the second step reads, a page the first step indexed is written by the page.
      bridge.failWhen('read_file', () => {
        if (rewritten === null && bridge.count('read_files') === 2) {
          rewritten = (bridge.commands('read_files')[0].args.paths as string[])[0];
          void writeFileAtomic(rewritten, '# 改写\n\n西门的更夫。');
        }
        return null;
      });
      await warmKeywordIndex(P);
      bridge.clearFailures();
      expect(rewritten).not.toBeNull();
      expect(readPaths().filter((p) => p === rewritten)).toHaveLength(2);
      expect((await currentIndex()).get(rewritten!.slice(P.length + 1))?.title).toBe('改写');
      await flushKeywordIndexes();
      // A page indexed again comes last in its shard; the rows are the same.
      const rowsOf = (shards: Array<Array<string | undefined>>) => shards.map(([p, text]) => [p, (JSON.parse(text!).pages as unknown[][]).map((r) => JSON.stringify(r)).sort()]);
      expect(rowsOf(savedShards())).toEqual(rowsOf(await oneGoShards()));
    });
  });

  it('answers every search the same from shards loaded in the worker as from shards decoded on the page', async () => {
    await currentIndex();
    const queries = ['北门', '守城人', '人物7', 'word12', 'lin yuan', '第一章', '北门\uffff', '路人 北门'];
    const answers = async () => Promise.all(queries.map((q) => searchWiki(P, q, { includeVector: false, topK: 100 })));
    await newSession('page');
    const onPage = await answers();
    await newSession('worker');
    const inWorker = await answers();
    expect(inWorker).toEqual(onPage);
    expect(onPage.flat().length).toBeGreaterThan(queries.length);
  });

  it('takes a page written while its shard is loading from its new text, even with the same size and time', async () => {
    const rel = 'wiki/entities/人物3.md';
    await currentIndex();
    await newSession('worker', shardOf(rel));
    const before = bridge.mtimes.get(page(rel))!;
    const search = searchWiki(P, '南门', { includeVector: false });
    const worker = () => FakeIndexWorker.made[FakeIndexWorker.made.length - 1];
    await expect.poll(() => worker()?.asked.some((r) => 'load' in r && r.load.shard === shardOf(rel))).toBe(true);
    // As long as the text it replaces, and the clock left where it was: only the write itself tells.
    await writeFileAtomic(page(rel), '# 人物3\n\n南门的守城人，见过[[人物4]]。');
    bridge.mtimes.set(page(rel), before);
    worker().release();
    expect((await search).map((h) => h.path)).toEqual([page(rel)]);
  });

  it('indexes a page of an unchanged listing again after the page writes it, even with the same size and time, and reads nothing otherwise', async () => {
    const rel = 'wiki/entities/人物3.md';
    const listed = knowledgeEntries(await ensureCatalogue(P));
    await keywordIndex(P, listed);
    bridge.calls.length = 0;
    expect((await keywordIndex(P, listed)).get(rel)?.title).toBe('人物3');
    expect(bridge.commands('read_files')).toEqual([]);
    const before = bridge.mtimes.get(page(rel))!;
    await writeFileAtomic(page(rel), '# 人物X\n\n南门的守城人，见过[[人物4]]。');
    bridge.mtimes.set(page(rel), before);
    // The listing from before the write, as a search still holding it asks with.
    expect((await keywordIndex(P, listed)).get(rel)?.title).toBe('人物X');
    expect(bridge.commands('read_files').flatMap((c) => c.args.paths as string[])).toEqual([page(rel)]);
  });

  it('lets go of the pages a new listing no longer holds, also when as many others came in, and writes their shards without them', async () => {
    await currentIndex();
    const cases: Array<[string, string[], string[]]> = [
      ['one page gone', ['wiki/entities/人物2.md'], []],
      ['one gone and one come', ['wiki/entities/人物9.md'], ['wiki/entities/新人.md']],
      ['one renamed', ['wiki/entities/人物11.md'], ['wiki/entities/人物十一.md']],
    ];
    for (const [label, gone, come] of cases) {
      for (const rel of gone) bridge.files.delete(page(rel));
      for (const rel of come) bridge.put(page(rel), `# ${rel}\n\n北门。`);
      bridge.emitCatalogueChange(P);
      await expect.poll(async () => knowledgeEntries(await ensureCatalogue(P)).some((e) => e.rel === gone[0])).toBe(false);
      const index = await currentIndex();
      const listed = knowledgeEntries(await ensureCatalogue(P)).map((e) => e.rel);
      expect([...index.keys()].sort(), label).toEqual([...listed].sort());
      await flushKeywordIndexes();
      for (const rel of gone) expect(decodeShard(bridge.text(`${P}/.kavi/keyword-index/${String(shardOf(rel)).padStart(2, '0')}.json`) ?? '', shardOf(rel))!.map(([r]) => r), label).not.toContain(rel);
    }
  });

  it('rebuilds a shard the worker cannot read as one, and only its pages are read again', async () => {
    const rel = 'wiki/entities/人物7.md';
    await currentIndex();
    await flushKeywordIndexes();
    const shard = `${P}/.kavi/keyword-index/${String(shardOf(rel)).padStart(2, '0')}.json`;
    bridge.put(shard, '{"format":2,"pages":[["wiki/entities/人物7.md",1,');
    await newSession('worker');
    bridge.calls.length = 0;
    expect((await currentIndex()).has(rel)).toBe(true);
    const reread = bridge.commands('read_files').flatMap((c) => c.args.paths as string[]).map((p) => p.slice(P.length + 1));
    expect(reread.length).toBeGreaterThan(0);
    expect(reread.every((r) => shardOf(r) === shardOf(rel))).toBe(true);
    await flushKeywordIndexes();
    expect(decodeShard(bridge.text(shard) ?? '', shardOf(rel))?.map(([r]) => r)).toContain(rel);
  });
});

describe('a saved shard row', () => {
  const version = (text: string, n: number): PageVersion => ({ size: text.length, mtimeMs: n, ...indexedFacts(`页${n}.md`, text) });
  // Three pages of one shard, found by path.
  const rels: string[] = [];
  for (let i = 0; rels.length < 3; i++) if (shardOf(`wiki/p${i}.md`) === 5) rels.push(`wiki/p${i}.md`);
  const other = Array.from({ length: 200 }, (_, i) => `wiki/q${i}.md`).find((r) => shardOf(r) !== 5)!;
  const texts = ['北门的守城人', 'alpha beta alpha', '\uffff怪'];
  const rows = rels.map((rel, i) => encodeRow(rel, version(texts[i], i + 1)));

  it('comes back as the page version it was made from', () => {
    const back = decodeShard(shardText(rows), 5)!;
    expect(back.map(([rel]) => rel)).toEqual(rels);
    back.forEach(([, p], i) => {
      const want = version(texts[i], i + 1);
      expect({ ...p, grams: { ...p.grams, keys: [...p.grams.keys], counts: [...p.grams.counts], wordCounts: [...p.grams.wordCounts] } }).toEqual({
        ...want,
        grams: { ...want.grams, keys: [...want.grams.keys], counts: [...want.grams.counts], wordCounts: [...want.grams.wordCounts] },
      });
      expect(encodeRow(rels[i], p)).toEqual(rows[i]);
    });
  });

  const cases: Array<[string, string, string[] | null]> = [
    ['no JSON', '{"format":2,"pages":[', null],
    ['another format', JSON.stringify({ format: SHARD_FORMAT + 1, pages: rows }), null],
    ['no page list', JSON.stringify({ format: SHARD_FORMAT }), null],
    ['a row of another shard', shardText([rows[0], encodeRow(other, version('x', 9)), rows[1]]), [rels[0], rels[1]]],
    ['a path met twice', shardText([rows[0], [...rows[1].slice(0, 1), ...rows[2].slice(1)] as typeof rows[0], rows[1]]), [rels[0], rels[1]]],
    ['keys and counts of other lengths', shardText([rows[0], [...rows[1].slice(0, 6), rows[2][6], ...rows[1].slice(7)] as typeof rows[0]]), [rels[0]]],
    ['keys out of order', shardText([[...rows[0].slice(0, 5), btoa('\u0002\0\0\0\u0001\0\0\0'), btoa('\u0001\u0001'), ...rows[0].slice(7)] as typeof rows[0], rows[2]]), [rels[2]]],
    ['runs without their counts', shardText([[...rows[1].slice(0, 8), btoa('')] as typeof rows[0]]), []],
    ['a row too short', shardText([rows[0].slice(0, 8) as unknown as typeof rows[0], rows[1]]), [rels[1]]],
  ];
  it.each(cases)('with %s: the shard is dropped (null) or keeps only its sound rows', (_, text, kept) => {
    const back = decodeShard(text, 5);
    expect(back === null ? null : back.map(([rel]) => rel)).toEqual(kept);
  });

  it('is loaded by the worker with every buffer handed over once', () => {
    const { answer, transfer } = answerIndexRequest({ id: 1, load: { text: shardText(rows), shard: 5 } });
    expect(answer.loaded?.pages.map(([rel]) => rel)).toEqual(rels);
    expect(answer.loaded?.inversion?.size).toBe(3);
    expect(new Set(transfer).size).toBe(transfer.length);
    // A real worker's post refuses a buffer listed twice; this is the same clone.
    expect(() => structuredClone(answer, { transfer })).not.toThrow();
    expect(answerIndexRequest({ id: 2, load: { text: 'nope', shard: 5 } }).answer).toEqual({ id: 2, loaded: null });
  });

  it('comes from pages the worker works out together in three shared buffers, the same row each page makes alone', () => {
    const pages: Array<[string, string]> = rels.map((rel, i) => [rel.slice(5), texts[i]]);
    pages.push(['空.md', ''], ['长.md', '林风'.repeat(3000) + ' word1 word2']);
    const { answer, transfer } = answerIndexRequest({ id: 3, pages });
    const back = structuredClone(answer, { transfer });
    expect(transfer).toHaveLength(3);
    expect(new Set(back.facts!.flatMap((f) => [f.grams.keys.buffer, f.grams.counts.buffer, f.grams.wordCounts.buffer])).size).toBe(3);
    back.facts!.forEach((f, i) => {
      const alone = indexedFacts(pages[i][0], pages[i][1]);
      const v = (g: typeof alone.grams) => ({ ...g, keys: [...g.keys], counts: [...g.counts], wordCounts: [...g.wordCounts] });
      expect(v(f.grams), pages[i][0]).toEqual(v(alone.grams));
      expect(encodeRow(`wiki/${pages[i][0]}`, { size: 1, mtimeMs: 2, ...f })).toEqual(encodeRow(`wiki/${pages[i][0]}`, { size: 1, mtimeMs: 2, ...alone }));
    });
    // Loaded shards share theirs the same way, and invert as the pages do alone.
    const loaded = answerIndexRequest({ id: 4, load: { text: shardText(rows), shard: 5 } });
    const shared = loaded.answer.loaded!.pages.map(([, p]) => p.grams.keys.buffer);
    expect(new Set(shared).size).toBe(1);
    expect(loaded.answer.loaded!.inversion).toEqual(invertShard(rels.map((rel, i) => invertPageOf(rel, version(texts[i], i + 1)))));
  });
});
