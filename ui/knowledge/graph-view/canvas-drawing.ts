// New drawing data on the canvas: a fresh graph from the cached positions, built and handed to
// sigma a slice at a time between tasks, so a graph of thousands of pages never holds the page up
// while it is put together. Large graphs move without their edges and labels and draw them again,
// in the writer's style, once they stop.
import Graph from 'graphology';
import type { GraphEdgeStyle } from '../../project/wiki-store';
import { drawnEdgeStyle, type DrawEdge, type DrawNode } from './graph-draw';
import { handOverInSlices, setDrawTimeSettings } from './hand-over';
import { positionCache } from './layout';
import { EDGE_TYPES, type CanvasState } from './canvas-setup';

const EDGES_HIDDEN_ON_MOVE = 5000;
const DRAW_SLICE = 4000;
const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

type Probe = HTMLElement & { kvGraph?: Graph };

/** Answers false when `alive` turned false on the way (the canvas then keeps its old picture). */
export async function drawOnCanvas(c: CanvasState, nodes: readonly DrawNode[], edges: readonly DrawEdge[], edgeStyle: GraphEdgeStyle, setGraph: (g: Graph) => void, alive: () => boolean): Promise<boolean> {
  const graph = new Graph({ type: 'directed', multi: false });
  const type = EDGE_TYPES[drawnEdgeStyle(edgeStyle, edges.length)];
  for (let i = 0; i < nodes.length; i++) {
    if (i > 0 && i % DRAW_SLICE === 0 && (await nextTask(), !alive())) return false;
    const n = nodes[i];
    const pos = positionCache.get(n.key);
    graph.addNode(n.key, { x: pos?.x ?? n.x, y: pos?.y ?? n.y, size: n.size, color: n.color, label: n.label, showLabel: n.showLabel });
  }
  for (let i = 0; i < edges.length; i++) {
    if (i > 0 && i % DRAW_SLICE === 0 && (await nextTask(), !alive())) return false;
    const ed = edges[i];
    if (!graph.hasNode(ed.source) || !graph.hasNode(ed.target) || graph.hasEdge(ed.source, ed.target)) continue;
    // `label` is what sigma draws with the picture; `text` what the hover layer shows.
    graph.addEdgeWithKey(ed.key, ed.source, ed.target, { size: ed.size, color: ed.color, label: ed.showLabel ? ed.label : null, text: ed.label, curvature: ed.curvature, type });
  }
  if (!alive()) return false;
  const e = c.emphasis;
  if (e.hovered && !graph.hasNode(e.hovered)) e.hovered = null;
  setGraph(graph);
  (c.container as Probe).kvGraph = graph;
  // Edge labels are looked for only when some are always shown (the hover layer draws the
  // hovered ones itself).
  const large = graph.size >= EDGES_HIDDEN_ON_MOVE;
  const edgeLabels = graph.someEdge((_k, a) => a.label != null);
  setDrawTimeSettings(c.sigma, { hideEdgesOnMove: large, hideLabelsOnMove: large, renderEdgeLabels: edgeLabels });
  if (!(await handOverInSlices(c.sigma, graph, alive))) return false;
  // In the frame sigma draws the graph in; the mark lets a profile find that frame.
  requestAnimationFrame(() => {
    performance.mark('kv-graph-drawn');
    if (alive()) c.container.setAttribute('data-layout', 'done');
  });
  return true;
}
