import { describe, expect, it } from 'vitest';
import { calculateRelevance, getRelatedNodes, graphFromPages, graphFromPagesInSlices, prepareRelatedLookupsInSlices, relatedByFullPass, relevanceFrom, relevanceLookup, runInSlices, graphSteps, type RawPage, type RetrievalGraph, type Slicing } from './retrieval-graph';

/** A small deterministic generator, so a failing graph can be rebuilt from its seed. */
function random(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

const TYPES = ['entity', 'concept', 'source', 'query', 'synthesis', 'other', 'chapter'];
const RELATIONS = ['ENEMY_OF', 'ALLY_OF', 'KNOWS', 'LOCATED_AT', 'FRIEND_OF'];

/** Pages with sparse links, a few shared sources, relation lines and duplicate names. */
function randomGraph(seed: number, count: number): RetrievalGraph {
  return graphFromPages(randomPages(seed, count), seed);
}

/** As `randomGraph`'s pages; some links name their page in another case, which only folding finds. */
function randomPages(seed: number, count: number): RawPage[] {
  const r = random(seed);
  const pick = <T,>(xs: readonly T[]) => xs[Math.floor(r() * xs.length)];
  const pages: RawPage[] = [];
  for (let i = 0; i < count; i++) {
    // Some names repeat in another folder: one id, links of both.
    const id = r() < 0.05 && i > 0 ? `p${Math.floor(r() * i)}` : `p${i}`;
    const links = Array.from({ length: Math.floor(r() * 4) }, () => `${r() < 0.1 ? 'P' : 'p'}${Math.floor(r() * count)}`);
    const relations = Array.from({ length: r() < 0.3 ? 1 + Math.floor(r() * 2) : 0 }, () => ({ target: `p${Math.floor(r() * count)}`, relation: pick(RELATIONS) }));
    const sources = r() < 0.25 ? [`s${Math.floor(r() * 12)}`, ...(r() < 0.3 ? [`s${Math.floor(r() * 12)}`] : [])] : [];
    pages.push({ id, title: id, type: pick(TYPES), path: `/n/wiki/x/${i}/${id}.md`, sources, links, relations });
  }
  return pages;
}

/** Everything a graph holds, in its order: sets as lists, so a link added out of order shows. */
const rows = (g: RetrievalGraph) => [g.dataVersion, [...g.nodes].map(([key, n]) => [key, n.id, n.title, n.type, n.path, [...n.sources], [...n.outLinks], [...n.inLinks], n.relationEdges.map((r) => `${r.relation} ${r.target}`)])];

/** Gives the thread back after every step and counts how often. */
function everyStep(): Slicing & { yields: number } {
  const s = { budgetMs: 0, yields: 0, now: () => 0, yieldToPage: async () => void s.yields++ };
  return s;
}

describe('related pages', () => {
  it.each([
    ['a sparse graph, five related', 1, 400, 5],
    ['a sparse graph, one related', 2, 300, 1],
    ['a small graph, more asked than it holds', 3, 12, 40],
    ['a dense corner, ten related', 4, 60, 10],
    ['no related asked', 5, 50, 0],
  ])('%s: the look-up answers what scoring every page answers', (_, seed, count, limit) => {
    const graph = randomGraph(seed, count);
    for (const id of graph.nodes.keys()) {
      const got = getRelatedNodes(id, graph, limit).map((x) => [x.node.id, x.relevance]);
      const want = relatedByFullPass(id, graph, limit).map((x) => [x.node.id, x.relevance]);
      expect(got, id).toEqual(want);
    }
  });

  it.each([
    ['a hub page linking every page', (pages: RawPage[]) => [{ id: 'hub', title: '总览', type: 'overview', path: '/n/wiki/hub.md', sources: ['s1'], links: pages.map((p) => p.id), relations: [] }, ...pages]],
    ['every page linking one hub', (pages: RawPage[]) => [...pages.map((p) => ({ ...p, links: [...p.links, 'hub'] })), { id: 'hub', title: '总览', type: 'entity', path: '/n/wiki/hub.md', sources: [], links: [], relations: [] }]],
  ])('%s: the look-up answers what scoring every page answers', (_, withHub) => {
    const graph = graphFromPages(withHub(randomPages(31, 1500)), 31);
    for (const id of ['hub', ...[...graph.nodes.keys()].filter((_k, i) => i % 37 === 0)]) {
      expect(getRelatedNodes(id, graph, 8).map((x) => [x.node.id, x.relevance]), id).toEqual(relatedByFullPass(id, graph, 8).map((x) => [x.node.id, x.relevance]));
    }
  });

  it('a graph whose links name pages it does not hold still answers as scoring every page does', () => {
    const graph = randomGraph(41, 200);
    const [first, second] = [...graph.nodes.values()];
    // Made by hand rather than built: a link to a page that is not there.
    const outLinks = new Set([...first.outLinks, '不存在的页']);
    graph.nodes.set(first.id, { ...first, outLinks });
    (second.inLinks as Set<string>).add('不存在的页');
    for (const id of [first.id, second.id, ...[...graph.nodes.keys()].slice(2, 40)]) {
      expect(getRelatedNodes(id, graph, 5).map((x) => [x.node.id, x.relevance]), id).toEqual(relatedByFullPass(id, graph, 5).map((x) => [x.node.id, x.relevance]));
    }
  });

  it('pages that share nothing fill the list by type affinity, equal scores in graph order', () => {
    const page = (id: string, type: string, links: string[] = []): RawPage => ({ id, title: id, type, path: `/n/wiki/${id}.md`, sources: [], links, relations: [] });
    // 甲 links only 乙; of the rest, concepts score 1.2 against an entity, sources 1, others 0.5.
    const graph = graphFromPages(
      [page('甲', 'entity', ['乙']), page('丙', 'other'), page('丁', 'source'), page('乙', 'entity'), page('戊', 'concept'), page('己', 'concept'), page('庚', 'source')],
      0,
    );
    expect(getRelatedNodes('甲', graph, 5).map((x) => [x.node.id, x.relevance])).toEqual([
      ['乙', 3 + 0.8],
      ['戊', 1.2],
      ['己', 1.2],
      ['丁', 1],
      ['庚', 1],
    ]);
    expect(getRelatedNodes('无此页', graph)).toEqual([]);
  });
});

describe('a graph built in slices', () => {
  it.each([
    ['a sparse graph with folded links', 11, 900],
    ['a graph smaller than one step', 12, 20],
    ['a dense graph', 13, 300],
    ['no pages', 14, 0],
  ])('%s: the same graph as the build at once, and the same related pages', async (_, seed, count) => {
    const pages = randomPages(seed, count);
    const slicing = everyStep();
    const sliced = (await graphFromPagesInSlices(pages, seed, slicing))!;
    const whole = graphFromPages(pages, seed);
    expect(rows(sliced)).toEqual(rows(whole));
    // Ten pages per step or more: a big graph is cut up, a small one is not held up.
    if (count > 640) expect(slicing.yields).toBeGreaterThan(10);
    expect(await prepareRelatedLookupsInSlices(sliced, everyStep())).toBe(true);
    for (const id of sliced.nodes.keys()) {
      expect(getRelatedNodes(id, sliced, 5).map((x) => [x.node.id, x.relevance]), id).toEqual(relatedByFullPass(id, whole, 5).map((x) => [x.node.id, x.relevance]));
    }
  });

  it('keeps each slice within its budget and ends with nothing when abandoned between slices', async () => {
    const pages = randomPages(21, 2000);
    // The clock moves 1 ms for every step taken; a slice may run up to its budget of 5.
    let clock = 0;
    let stepsInSlice = 0;
    let longest = 0;
    const steps = graphSteps(pages, 1);
    const counted = (function* () {
      for (;;) {
        const r = steps.next();
        if (r.done) return r.value;
        clock++;
        longest = Math.max(longest, ++stepsInSlice);
        yield;
      }
    })();
    const graph = await runInSlices(counted, { budgetMs: 5, now: () => clock, yieldToPage: async () => void (stepsInSlice = 0) });
    expect(longest).toBe(5);
    expect(rows(graph!)).toEqual(rows(graphFromPages(pages, 1)));

    let asked = 0;
    const abandoned = await graphFromPagesInSlices(pages, 1, { ...everyStep(), abandon: () => ++asked === 3 });
    expect([abandoned, asked]).toEqual([null, 3]);
  });
});

describe('relevance over many pairs', () => {
  const page = (id: string, type: string, links: string[] = [], sources: string[] = []): RawPage => ({ id, title: id, type, path: `/n/wiki/${id}.md`, sources, links, relations: [] });

  it('works out a hub page linking 10,000 pages once, and answers as the pairwise relevance does', () => {
    const ids = Array.from({ length: 10_000 }, (_, i) => `p${i}`);
    const pages = [page('index', 'overview', ids), ...ids.map((id, i) => page(id, i % 2 ? 'character' : 'location', i ? [`p${i - 1}`] : [], [`s${i % 7}`]))];
    const graph = graphFromPages(pages, 1);
    const made: string[] = [];
    const lookup = relevanceLookup(graph, (a, g) => (made.push(a.id), relevanceFrom(a, g)));
    for (const id of ids) lookup('index', id);
    for (let i = 1; i < 50; i++) lookup(`p${i}`, `p${i - 1}`);
    expect(made.filter((id) => id === 'index')).toHaveLength(1);
    expect(made).toHaveLength(50);
    for (const [s, t] of [['index', 'p0'], ['index', 'p9999'], ['p7', 'p6'], ['p3', 'index']]) {
      expect(lookup(s, t)).toBe(calculateRelevance(graph.nodes.get(s)!, graph.nodes.get(t)!, graph));
    }
    expect(lookup('index', 'missing')).toBeNull();
  });
});
