// One ForceAtlas2 run over plain arrays: 220 iterations with settings inferred from the graph and
// the view's overrides, Barnes–Hut above 50 nodes. Shared by the worker and the in-page fallback.
import type GraphCtor from 'graphology';
import type forceAtlas2Fn from 'graphology-layout-forceatlas2';

export const LAYOUT_ITERATIONS = 220;

export interface LayoutRequest {
  keys: string[];
  /** x, y pairs, then sizes. */
  xy: Float64Array;
  sizes: Float64Array;
  /** Source index, target index and weight of each edge, one after the other (moved, not copied, to the worker). */
  edges: Float64Array;
}

export function layoutSettings(forceAtlas2: typeof forceAtlas2Fn, order: number) {
  return { ...forceAtlas2.inferSettings(order), gravity: 0.2, scalingRatio: 4.6, slowDown: 2.2, adjustSizes: true, strongGravityMode: false, barnesHutOptimize: order > 50 };
}

export function layoutPositions(req: LayoutRequest, Graph: typeof GraphCtor, forceAtlas2: typeof forceAtlas2Fn): Float64Array {
  const g = new Graph({ type: 'undirected', multi: false });
  req.keys.forEach((k, i) => g.addNode(k, { x: req.xy[2 * i], y: req.xy[2 * i + 1], size: req.sizes[i] }));
  for (let i = 0; i + 2 < req.edges.length; i += 3) {
    const s = req.keys[req.edges[i]];
    const t = req.keys[req.edges[i + 1]];
    if (s !== t && !g.hasEdge(s, t)) g.addEdge(s, t, { weight: req.edges[i + 2] });
  }
  const pos = forceAtlas2(g, { iterations: LAYOUT_ITERATIONS, settings: layoutSettings(forceAtlas2, g.order), getEdgeWeight: 'weight' });
  const out = new Float64Array(req.keys.length * 2);
  req.keys.forEach((k, i) => {
    out[2 * i] = pos[k].x;
    out[2 * i + 1] = pos[k].y;
  });
  return out;
}
