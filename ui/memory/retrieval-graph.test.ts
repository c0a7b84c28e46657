import { describe, expect, it } from 'vitest';
import { getRelatedNodes, graphFromPages, relatedByFullPass, type RawPage, type RetrievalGraph } from './retrieval-graph';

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
  const r = random(seed);
  const pick = <T,>(xs: readonly T[]) => xs[Math.floor(r() * xs.length)];
  const pages: RawPage[] = [];
  for (let i = 0; i < count; i++) {
    // Some names repeat in another folder: one id, links of both.
    const id = r() < 0.05 && i > 0 ? `p${Math.floor(r() * i)}` : `p${i}`;
    const links = Array.from({ length: Math.floor(r() * 4) }, () => `p${Math.floor(r() * count)}`);
    const relations = Array.from({ length: r() < 0.3 ? 1 + Math.floor(r() * 2) : 0 }, () => ({ target: `p${Math.floor(r() * count)}`, relation: pick(RELATIONS) }));
    const sources = r() < 0.25 ? [`s${Math.floor(r() * 12)}`, ...(r() < 0.3 ? [`s${Math.floor(r() * 12)}`] : [])] : [];
    pages.push({ id, title: id, type: pick(TYPES), path: `/n/wiki/x/${i}/${id}.md`, sources, links, relations });
  }
  return graphFromPages(pages, seed);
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
