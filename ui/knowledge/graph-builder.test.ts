// The model a build answers in parts must come back whole: every node and edge once, in order,
// with the rest of the model, whatever the sizes of the parts.
import { describe, expect, it } from 'vitest';
import { answerInParts, createGraphBuilder, modelAssembler, type GraphModel } from './graph-builder';
import type { WikiGraphEdge, WikiGraphNode } from './graph-model';

function model(nodeCount: number, edgeCount: number): GraphModel {
  const nodes: WikiGraphNode[] = Array.from({ length: nodeCount }, (_, i) => ({ id: `n${i}`, label: `人物${i}`, type: 'character', path: `/书/wiki/n${i}.md`, linkCount: i % 5, community: i % 3, sources: [] }));
  const edges: WikiGraphEdge[] = Array.from({ length: edgeCount }, (_, i) => ({ source: `n${i % Math.max(nodeCount, 1)}`, target: `n${(i * 7 + 1) % Math.max(nodeCount, 1)}`, weight: 1 + (i % 4), sources: [] }));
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
      const g = a.type === 'part' ? a : a.type === 'done' ? a.model.graph : null;
      expect(a.id).toBe(7);
      expect(g!.nodes.length).toBeLessThanOrEqual(slices.nodes);
      expect(g!.edges.length).toBeLessThanOrEqual(slices.edges);
    }
    const assemble = modelAssembler();
    const got = answers.map((a) => (a.type === 'error' ? null : assemble(a)));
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
