// The model a build answers in parts must come back whole: every node and edge once, in order,
// with the rest of the model, whatever the sizes of the parts.
import { describe, expect, it, vi } from 'vitest';
import { answerInParts, createGraphBuilder, modelAssembler, type GraphModel } from './graph-builder';
import { graphFromFacts, type GraphFacts, type WikiGraphEdge, type WikiGraphNode } from './graph-model';

// The real build, counted.
vi.mock('./graph-model', async (original) => {
  const real = await original<typeof import('./graph-model')>();
  return { ...real, graphFromFacts: vi.fn(real.graphFromFacts) };
});
const builds = () => vi.mocked(graphFromFacts).mock.calls.length;

function model(nodeCount: number, edgeCount: number): GraphModel {
  const nodes: WikiGraphNode[] = Array.from({ length: nodeCount }, (_, i) => ({ id: `n${i}`, label: `人物${i}`, type: i % 2 ? 'character' : 'chapter', path: `/书/wiki/n${i}.md`, linkCount: i % 5, community: i % 3, sources: i % 3 ? [] : [`raw/${i}.md`, `${i}.snapshot.json`] }));
  // Every form an edge takes: with a relation or none, a confidence or none, its source page's
  // sources or a list of its own.
  const edges: WikiGraphEdge[] = Array.from({ length: edgeCount }, (_, i) => {
    const source = nodes[i % Math.max(nodeCount, 1)];
    const e: WikiGraphEdge = { source: `n${i % Math.max(nodeCount, 1)}`, target: `n${(i * 7 + 1) % Math.max(nodeCount, 1)}`, weight: 1 + (i % 4) / 3, sources: i % 5 === 4 ? ['其他.md'] : source.sources };
    if (i % 3 === 1) e.relation = i % 2 ? 'ALLY_OF' : 'APPEARS_IN';
    if (i % 4 === 2) e.confidence = 0.5;
    return e;
  });
  return { graph: { nodes, edges, communities: [{ id: 0, nodeCount, cohesion: 0.5, topNodes: ['n0'] }] }, surprising: [], gaps: [] };
}

describe('a built model answered in parts', () => {
  it.each([
    ['all in one message', 10, 20, { nodes: 100, edges: 100 }, 1],
    ['nodes need the most messages', 25, 20, { nodes: 10, edges: 100 }, 3],
    ['edges need the most messages', 5, 95, { nodes: 10, edges: 10 }, 10],
    ['exact multiples', 20, 40, { nodes: 10, edges: 20 }, 2],
    ['an empty graph', 0, 0, { nodes: 10, edges: 10 }, 1],
  ])('%s: %i nodes and %i edges come back whole', (_what, n, e, slices, messages) => {
    const whole = model(n, e);
    const answers = answerInParts(7, whole, slices);
    expect(answers).toHaveLength(messages);
    expect(answers.map((a) => a.type)).toEqual([...Array(messages - 1).fill('part'), 'done']);
    for (const a of answers) {
      if (a.type === 'error') throw new Error(a.message);
      expect(a.id).toBe(7);
      expect(a.nodes.ids.length).toBeLessThanOrEqual(slices.nodes);
      expect(a.edges.weights.length).toBeLessThanOrEqual(slices.edges);
    }
    const assemble = modelAssembler();
    // Read as the page reads the worker's messages: copied between threads.
    const got = answers.map((a) => structuredClone(a)).map((a) => (a.type === 'error' ? null : assemble(a)));
    expect(got.slice(0, -1).every((m) => m === null)).toBe(true);
    expect(got.at(-1)).toEqual(whole);
  });

  it('answers a build that fails with its error alone', () => {
    const handle = createGraphBuilder({ nodes: 1, edges: 1 });
    expect(handle({ type: 'pages', upserts: [['/书/wiki/坏.md', null as never]], removed: [] })).toEqual([]);
    const answers = handle({ type: 'build', id: 3, dataVersion: 0 });
    expect(answers).toHaveLength(1);
    expect(answers[0]).toMatchObject({ id: 3, type: 'error' });
  });
});

const facts = (title: string, links: string[] = []): GraphFacts => ({ title, type: 'character', tags: [], aliases: [], sources: [], links, relations: [], related: [], outlineType: null, snapshot: null, historical: null, chapterNumber: null });

/** The model a builder's build answers, put back together. */
function built(handle: ReturnType<typeof createGraphBuilder>, id: number): GraphModel {
  const assemble = modelAssembler();
  let model: GraphModel | null = null;
  for (const a of handle({ type: 'build', id, dataVersion: 0 })) {
    if (a.type === 'error') throw new Error(a.message);
    model = assemble(a) ?? model;
  }
  return model!;
}

describe('the model a builder keeps until a page changes', () => {
  const pages: Array<[string, GraphFacts]> = [
    ['/书/wiki/甲.md', facts('甲', ['乙'])],
    ['/书/wiki/乙.md', facts('乙', ['丙'])],
    ['/书/wiki/丙.md', facts('丙')],
  ];

  it('answers a build after a prepare, and a second build, from the model built once', () => {
    const handle = createGraphBuilder();
    handle({ type: 'pages', upserts: pages, removed: [] });
    const before = builds();
    expect(handle({ type: 'prepare', dataVersion: 0 })).toEqual([]);
    expect(builds()).toBe(before + 1);
    const first = built(handle, 1);
    expect(builds()).toBe(before + 1);
    // The same community objects: the model was not built again.
    expect(built(handle, 2).graph.communities).toBe(first.graph.communities);
    // A message that changes nothing keeps it too.
    handle({ type: 'pages', upserts: [], removed: [] });
    expect(built(handle, 3).graph.communities).toBe(first.graph.communities);
    expect(builds()).toBe(before + 1);
    expect(first.graph.nodes.map((n) => n.id).sort()).toEqual(['丙', '乙', '甲']);
  });

  it.each([
    ['a page changed', { upserts: [['/书/wiki/丙.md', facts('丙（改）', ['甲'])]] as Array<[string, GraphFacts]>, removed: [] as string[] }, ['丙（改）', '乙', '甲'], 3],
    ['a page added', { upserts: [['/书/wiki/丁.md', facts('丁', ['甲'])]] as Array<[string, GraphFacts]>, removed: [] as string[] }, ['丁', '丙', '乙', '甲'], 3],
    ['a page removed', { upserts: [] as Array<[string, GraphFacts]>, removed: ['/书/wiki/丙.md'] }, ['乙', '甲'], 1],
  ])('builds again once %s after the prepare', (_what, change, labels, edges) => {
    const handle = createGraphBuilder();
    handle({ type: 'pages', upserts: pages, removed: [] });
    handle({ type: 'prepare', dataVersion: 0 });
    const before = built(handle, 1);
    const count = builds();
    handle({ type: 'pages', ...change });
    const after = built(handle, 2);
    expect(builds()).toBe(count + 1);
    expect(after.graph.communities).not.toBe(before.graph.communities);
    expect(after.graph.nodes.map((n) => n.label).sort()).toEqual([...labels].sort());
    expect(after.graph.edges).toHaveLength(edges);
  });

  it('a prepare that fails answers nothing, and the build asked for later answers the error', () => {
    const handle = createGraphBuilder();
    handle({ type: 'pages', upserts: [['/书/wiki/坏.md', null as never]], removed: [] });
    expect(handle({ type: 'prepare', dataVersion: 0 })).toEqual([]);
    expect(handle({ type: 'build', id: 4, dataVersion: 0 })).toMatchObject([{ id: 4, type: 'error' }]);
  });
});
