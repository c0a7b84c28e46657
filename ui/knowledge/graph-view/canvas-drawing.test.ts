import { describe, expect, it } from 'vitest';
import { buildGraph } from './canvas-drawing';
import type { DrawEdge, DrawNode } from './graph-draw';

const node = (key: string): DrawNode => ({ key, x: 0, y: 0, size: 4, color: '#94a3b8', label: key, showLabel: true, linkCount: 1, kind: 'character' });
const edge = (key: string, source: string, target: string): DrawEdge => ({ key, source, target, size: 1, color: 'rgba(127, 142, 163, 0.5)', weight: 1, label: `${source} ↔ ${target}`, showLabel: false, curvature: 0.25 });

describe("the canvas's graph", () => {
  it('leaves out an edge to a page not drawn and a second edge between the same pages or under the same key, and keeps the rest', async () => {
    const nodes = [node('a'), node('b'), node('c')];
    const edges = [edge('a->b', 'a', 'b'), edge('b->x', 'b', 'x'), edge('again', 'a', 'b'), edge('a->b', 'b', 'c'), edge('b->a', 'b', 'a'), edge('b->c', 'b', 'c')];
    const graph = await buildGraph(nodes, edges, 'line', 0, () => true);
    expect(graph?.order).toBe(3);
    expect(graph?.edges().map((k) => [k, graph.source(k), graph.target(k)])).toEqual([
      ['a->b', 'a', 'b'],
      ['b->a', 'b', 'a'],
      ['b->c', 'b', 'c'],
    ]);
    expect(graph?.getEdgeAttributes('b->c')).toMatchObject({ type: 'line', label: null, text: 'b ↔ c', color: 'rgba(64, 71, 82, 0.5)' });
  });
});
