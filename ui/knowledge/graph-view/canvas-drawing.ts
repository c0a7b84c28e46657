// New drawing data on the canvas: a fresh graph from the cached positions, built and handed to
// sigma a slice at a time between tasks, so a graph of thousands of pages never holds the page up
// while it is put together. Large graphs move without their edges and labels and draw them again,
// in the writer's style, once they stop.
import Graph from 'graphology';
import type Sigma from 'sigma';
import { sliceBudget } from '../../lib/yield-to-browser';
import { onGraphModelDropped } from '../graph-source';
import { premultipliedColour, type DrawEdge, type DrawNode } from './graph-draw';
import { drawInLayers, handOverInSlices, pictureStands, redrawHoverLayer, setDrawTimeSettings, SLICE_MS, yieldTask } from './hand-over';
import { positionCache, positionsVersion } from './layout';
import type { CanvasState } from './canvas-setup';

const EDGES_HIDDEN_ON_MOVE = 5000;


type Probe = HTMLElement & { kvGraph?: Graph };

/** The graph each canvas was last handed whole, at the size and with the positions it was handed over at. */
const handedOver = new WeakMap<Sigma, { graph: Graph; width: number; height: number; positions: number }>();

/**
 * The graph last built for sigma, kept for the view opened again on the same drawing data: a
 * canvas made anew hands it over without building 10,000 nodes and their edges again. Drags move
 * its nodes and the position cache together, so it stays what the cache would give; a layout or
 * the novel's closing makes it stale.
 */
let kept: { nodes: readonly DrawNode[]; edges: readonly DrawEdge[]; type: string; positions: number; graph: Graph } | null = null;

// One graph at most, let go with the novel's graph model.
onGraphModelDropped(() => {
  kept = null;
});

/**
 * The graphology graph sigma is handed for this drawing data (the one kept, when it is the same
 * data), built over tasks; null when `alive` turned false on the way.
 */
export async function buildGraph(nodes: readonly DrawNode[], edges: readonly DrawEdge[], type: string, positions: number, alive: () => boolean): Promise<Graph | null> {
  const same = kept && kept.nodes === nodes && kept.edges === edges && kept.type === type;
  if (same && kept!.positions === positions) return kept!.graph;

  // The clock is read every 128 items, and a task ends once it has had its share: a fixed count
  // per task took over 100 ms on a busy machine.
  const budget = sliceBudget(SLICE_MS, { pause: yieldTask });
  const due = (i: number) => (i & 127) === 127 && budget.due();
  const goOn = async () => {
    await budget.next();
    return alive();
  };
  if (same) {
    // Only a layout moved the nodes (the seeded picture's graph, laid out): they take their new
    // places in the same graph, without the graph's events, and sigma is handed only the
    // positions (see handOverInSlices). A second graph of 10,000 pages and its edges, beside the
    // first, doubled the work of this stretch and brought a major collection into it.
    const graph = kept!.graph;
    // Half moved, it is no graph of any layout.
    kept!.positions = -1;
    for (let i = 0; i < nodes.length; i++) {
      if (due(i) && !(await goOn())) return null;
      const n = nodes[i];
      const pos = positionCache.get(n.key);
      const attrs = graph.getNodeAttributes(n.key);
      attrs.x = pos?.x ?? n.x;
      attrs.y = pos?.y ?? n.y;
    }
    kept!.positions = positions;
    return graph;
  }

  const graph = new Graph({ type: 'directed', multi: false });
  for (let i = 0; i < nodes.length; i++) {
    if (due(i) && !(await goOn())) return null;
    const n = nodes[i];
    const pos = positionCache.get(n.key);
    graph.addNode(n.key, { x: pos?.x ?? n.x, y: pos?.y ?? n.y, size: n.size, color: n.color, label: n.label, showLabel: n.showLabel });
  }
  // A large graph's edges share a handful of colours (one per weight).
  const glColours = new Map<string, string>();
  for (let i = 0; i < edges.length; i++) {
    if (due(i) && !(await goOn())) return null;
    const ed = edges[i];
    let color = glColours.get(ed.color);
    if (color === undefined) {
      color = premultipliedColour(ed.color);
      glColours.set(ed.color, color);
    }
    // An edge whose ends are not both drawn, or a second one between the same two pages (or
    // under the same key), is left out: graphology refuses it, and letting it refuse costs less
    // than asking it first, three look-ups an edge that were a fifth of this build.
    try {
      // `label` is what sigma draws with the picture; `text` what the hover layer shows.
      graph.addEdgeWithKey(ed.key, ed.source, ed.target, { size: ed.size, color, label: ed.showLabel ? ed.label : null, text: ed.label, curvature: ed.curvature, type });
    } catch {
      continue;
    }
  }
  kept = { nodes, edges, type, positions, graph };
  return graph;
}

/**
 * Answers false when `alive` turned false on the way (the canvas then keeps its old picture).
 * `seeded` marks a picture drawn while the layout still runs: its frame is marked
 * "kv-graph-seeded" and the canvas stays `data-layout="running"`; otherwise the frame is marked
 * "kv-graph-drawn" and the canvas says "done".
 */
export async function drawOnCanvas(c: CanvasState, nodes: readonly DrawNode[], edges: readonly DrawEdge[], setGraph: (g: Graph) => void, alive: () => boolean, seeded = false): Promise<boolean> {
  // Each step starts a task of its own: its slices count their time from their own start, so a
  // step begun at the end of the task before (the canvas's last set-up step, the graph's last
  // slice) ran a whole slice more in it.
  await yieldTask();
  if (!alive()) return false;
  // The canvas was made with the programs of this graph's size and style (see canvasPrograms).
  const positions = positionsVersion();
  const graph = await buildGraph(nodes, edges, c.programs.edge, positions, alive);
  if (!graph || !alive()) return false;
  const e = c.emphasis;
  if (e.hovered && !graph.hasNode(e.hovered)) e.hovered = null;
  setGraph(graph);
  (c.container as Probe).kvGraph = graph;
  // Edge labels are looked for only when some are always shown (the hover layer draws the
  // hovered ones itself).
  const large = graph.size >= EDGES_HIDDEN_ON_MOVE;
  const edgeLabels = graph.someEdge((_k, a) => a.label != null);
  setDrawTimeSettings(c.sigma, { hideEdgesOnMove: large, hideLabelsOnMove: large, renderEdgeLabels: edgeLabels });
  // A kept canvas shown again with the graph it holds (see canvas-keep) only draws its picture.
  c.sigma.resize();
  const { width, height } = c.sigma.getDimensions();
  const had = handedOver.get(c.sigma);
  const sameGraph = had !== undefined && had.graph === graph && c.sigma.getGraph() === graph && had.width === width && had.height === height;
  if (!(sameGraph && had.positions === positions)) {
    handedOver.delete(c.sigma);
    await yieldTask();
    if (!alive() || !(await handOverInSlices(c.sigma, graph, alive, SLICE_MS, sameGraph))) return false;
    handedOver.set(c.sigma, { graph, width, height, positions });
    if (!(await drawInLayers(c.sigma))) return false;
  } else if (pictureStands(c.sigma)) {
    // A kept canvas shown again on the graph it holds, at the same size, its picture whole: its
    // canvases still hold that picture (the nodes' and edges' keep their drawing), so only the
    // hover layer is drawn again, where drawing the picture anew took a frame a layer.
    if (!(await redrawHoverLayer(c.sigma))) return false;
  } else if (!(await drawInLayers(c.sigma))) return false;
  // In the frame that completes the picture; the mark lets a profile find that frame.
  performance.mark(seeded ? 'kv-graph-seeded' : 'kv-graph-drawn');
  if (!alive()) return false;
  if (!seeded) c.container.setAttribute('data-layout', 'done');
  return true;
}
