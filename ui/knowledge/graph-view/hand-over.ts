// Hands sigma a new graph a slice at a time. `setGraph` indexes every node and edge, fills the
// WebGL buffers and draws, all in one task: on a graph of 10,000 pages and 30,000 links that held
// the page up for more than half a second. This does the same steps, in the same order and with
// the same results, between tasks, and lets sigma draw the finished picture at its next frame.
// It leans on sigma's internals (version pinned in the lock file); `graph-view.test.ts` checks
// the display data and buffers it leaves against those of `setGraph`.
import type Graph from 'graphology';
import type Sigma from 'sigma';
import { createNormalizationFunction, graphExtent, matrixFromCamera, zIndexOrdering } from 'sigma/utils';

/** The parts of a sigma instance `setGraph` and its indexing touch. */
interface SigmaInside {
  graph: Graph;
  settings: Record<string, unknown> & { autoRescale: boolean; zIndex: boolean; labelGridCellSize: number };
  hoveredNode: string | null;
  hoveredEdge: string | null;
  renderFrame: number | null;
  renderHighlightedNodesFrame: number | null;
  checkEdgesEventsFrame: number | null;
  needToProcess: boolean;
  customBBox: { x: [number, number]; y: [number, number] } | null;
  nodeExtent: { x: [number, number]; y: [number, number] };
  normalizationFunction: ReturnType<typeof createNormalizationFunction>;
  labelGrid: { resizeAndClear(d: { width: number; height: number }, cell: number): void; add(key: string, size: number, pos: { x: number; y: number }): void; organize(): void };
  nodeDataCache: Record<string, { x: number; y: number; size: number; type: string; label?: string | null; hidden: boolean; zIndex: number }>;
  edgeDataCache: Record<string, { type: string; zIndex: number }>;
  nodeZExtent: [number, number];
  edgeZExtent: [number, number];
  nodePrograms: Record<string, { reallocate(n: number): void }>;
  edgePrograms: Record<string, { reallocate(n: number): void }>;
  itemIDsIndex: Record<number, { type: 'node' | 'edge'; id: string }>;
  nodeIndices: Record<string, number>;
  edgeIndices: Record<string, number>;
  unbindGraphHandlers(): void;
  bindGraphHandlers(): void;
  clearNodeIndices(): void;
  clearEdgeIndices(): void;
  addNode(key: string): void;
  addEdge(key: string): void;
  addNodeToProgram(key: string, fingerprint: number, position: number): void;
  addEdgeToProgram(key: string, fingerprint: number, position: number): void;
  getDimensions(): { width: number; height: number };
  getGraphDimensions(): { width: number; height: number };
  getStagePadding(): number;
  framedGraphToViewport(p: { x: number; y: number }, o: { matrix: Float32Array }): { x: number; y: number };
  emit(event: string): void;
  render(): unknown;
}

import { SLICE_MS, yieldTask } from './slices';

export { SLICE_MS, yieldTask };

/** Settings sigma reads only when it draws: changed without `setSetting`'s re-indexing of the graph. */
export type DrawTimeSettings = { hideEdgesOnMove: boolean; hideLabelsOnMove: boolean; renderEdgeLabels: boolean };

/** Sets draw-time settings; answers whether any changed (the next frame shows them). */
export function setDrawTimeSettings(sigma: Sigma, wanted: DrawTimeSettings): boolean {
  const settings = (sigma as unknown as SigmaInside).settings;
  let changed = false;
  for (const [key, value] of Object.entries(wanted)) {
    if (settings[key] === value) continue;
    settings[key] = value;
    changed = true;
  }
  return changed;
}

const noFrame = function (this: SigmaInside) {
  return this;
};

/**
 * Installs `graph` in `sigma` like `setGraph`, in tasks of about SLICE_MS, and schedules the
 * first frame. Sigma neither draws nor answers the pointer meanwhile (its state is half-built);
 * the picture on screen stays the old one until that frame. Answers false when `alive` turned
 * false on the way: the instance then stays still until another graph is handed over or it is
 * killed.
 */
export async function handOverInSlices(sigma: Sigma, graph: Graph, alive: () => boolean, sliceMs = SLICE_MS): Promise<boolean> {
  const s = sigma as unknown as SigmaInside;
  const captors = [sigma.getMouseCaptor(), sigma.getTouchCaptor()];
  const cancelFrames = () => {
    if (s.renderFrame !== null) cancelAnimationFrame(s.renderFrame);
    if (s.renderHighlightedNodesFrame !== null) cancelAnimationFrame(s.renderHighlightedNodesFrame);
    if (s.checkEdgesEventsFrame !== null) cancelAnimationFrame(s.checkEdgesEventsFrame);
    s.renderFrame = s.renderHighlightedNodesFrame = s.checkEdgesEventsFrame = null;
  };
  // No frame and no pointer event may see the half-built state.
  s.render = noFrame;
  for (const c of captors) c.enabled = false;
  cancelFrames();
  let deadline = performance.now() + sliceMs;
  // The clock is read every 64 items: reading it costs more than most items.
  const due = (i: number) => (i & 63) === 63 && performance.now() > deadline;
  const goOn = async () => {
    await yieldTask();
    deadline = performance.now() + sliceMs;
    return alive();
  };

  // setGraph
  if (s.hoveredNode && !graph.hasNode(s.hoveredNode)) s.hoveredNode = null;
  if (s.hoveredEdge && !graph.hasEdge(s.hoveredEdge)) s.hoveredEdge = null;
  s.unbindGraphHandlers();
  s.graph = graph;
  s.bindGraphHandlers();
  // refresh(): the display data of every node and edge, through the reducers.
  s.clearEdgeIndices();
  s.clearNodeIndices();
  const nodes = graph.nodes();
  const edges = graph.edges();
  for (let i = 0; i < nodes.length; i++) {
    s.addNode(nodes[i]);
    if (due(i) && !(await goOn())) return false;
  }
  for (let i = 0; i < edges.length; i++) {
    s.addEdge(edges[i]);
    if (due(i) && !(await goOn())) return false;
  }
  // render() sizes the stage before it processes.
  sigma.resize();
  // process(): positions normalised, the label grid, the WebGL buffers.
  s.emit('beforeProcess');
  const settings = s.settings;
  const dimensions = s.getDimensions();
  s.nodeExtent = graphExtent(graph);
  if (!settings.autoRescale) {
    const { x, y } = s.nodeExtent;
    s.nodeExtent = {
      x: [(x[0] + x[1]) / 2 - dimensions.width / 2, (x[0] + x[1]) / 2 + dimensions.width / 2],
      y: [(y[0] + y[1]) / 2 - dimensions.height / 2, (y[0] + y[1]) / 2 + dimensions.height / 2],
    };
  }
  s.normalizationFunction = createNormalizationFunction(s.customBBox || s.nodeExtent);
  // The camera at rest, as sigma's `new Camera().getState()`.
  const nullCameraMatrix = matrixFromCamera({ x: 0.5, y: 0.5, angle: 0, ratio: 1 }, dimensions, s.getGraphDimensions(), s.getStagePadding());
  s.labelGrid.resizeAndClear(dimensions, settings.labelGridCellSize);
  const nodesPerProgram: Record<string, number> = {};
  for (let i = 0; i < nodes.length; i++) {
    const node = nodes[i];
    const data = s.nodeDataCache[node];
    const attrs = graph.getNodeAttributes(node);
    data.x = attrs.x;
    data.y = attrs.y;
    s.normalizationFunction.applyTo(data);
    if (typeof data.label === 'string' && !data.hidden) s.labelGrid.add(node, data.size, s.framedGraphToViewport(data, { matrix: nullCameraMatrix }));
    nodesPerProgram[data.type] = (nodesPerProgram[data.type] || 0) + 1;
    if (due(i) && !(await goOn())) return false;
  }
  s.labelGrid.organize();
  for (const type in s.nodePrograms) {
    s.nodePrograms[type].reallocate(nodesPerProgram[type] || 0);
    nodesPerProgram[type] = 0;
  }
  const nodeOrder = settings.zIndex && s.nodeZExtent[0] !== s.nodeZExtent[1] ? zIndexOrdering(s.nodeZExtent, (n: string) => s.nodeDataCache[n].zIndex, nodes) : nodes;
  const nodeIndices: Record<string, number> = {};
  const edgeIndices: Record<string, number> = {};
  const itemIDsIndex: Record<number, { type: 'node' | 'edge'; id: string }> = {};
  let id = 1;
  for (let i = 0; i < nodeOrder.length; i++) {
    const node = nodeOrder[i];
    nodeIndices[node] = id;
    itemIDsIndex[id] = { type: 'node', id: node };
    s.addNodeToProgram(node, id++, nodesPerProgram[s.nodeDataCache[node].type]++);
    if (due(i) && !(await goOn())) return false;
  }
  const edgesPerProgram: Record<string, number> = {};
  for (const edge of edges) {
    const type = s.edgeDataCache[edge].type;
    edgesPerProgram[type] = (edgesPerProgram[type] || 0) + 1;
  }
  const edgeOrder = settings.zIndex && s.edgeZExtent[0] !== s.edgeZExtent[1] ? zIndexOrdering(s.edgeZExtent, (e: string) => s.edgeDataCache[e].zIndex, edges) : edges;
  for (const type in s.edgePrograms) {
    s.edgePrograms[type].reallocate(edgesPerProgram[type] || 0);
    edgesPerProgram[type] = 0;
  }
  for (let i = 0; i < edgeOrder.length; i++) {
    const edge = edgeOrder[i];
    edgeIndices[edge] = id;
    itemIDsIndex[id] = { type: 'edge', id: edge };
    s.addEdgeToProgram(edge, id++, edgesPerProgram[s.edgeDataCache[edge].type]++);
    if (due(i) && !(await goOn())) return false;
  }
  s.itemIDsIndex = itemIDsIndex;
  s.nodeIndices = nodeIndices;
  s.edgeIndices = edgeIndices;
  s.emit('afterProcess');

  // Whatever was scheduled meanwhile was meant for the half-built state.
  cancelFrames();
  s.needToProcess = false;
  Reflect.deleteProperty(s, 'render');
  for (const c of captors) c.enabled = true;
  sigma.scheduleRender();
  return true;
}

/**
 * When a pan that hid the edges ends, sigma calls `refresh()` to bring them back, which indexes
 * the whole graph again (half a second on 10,000 pages) although only the camera moved. Here a
 * bare `refresh()` draws the next frame instead; the frame still processes whatever data changed.
 * Calls with options (partial repaints, scheduled refreshes) are sigma's own.
 */
export function redrawOnBareRefresh(sigma: Sigma): void {
  const refresh = sigma.refresh.bind(sigma);
  sigma.refresh = ((opts?: Parameters<Sigma['refresh']>[0]) => (opts ? refresh(opts) : sigma.scheduleRender())) as Sigma['refresh'];
}

/** Forgets the node sigma last saw the pointer on: a canvas shown again starts with no hover. */
export function forgetHover(sigma: Sigma): void {
  const s = sigma as unknown as SigmaInside;
  s.hoveredNode = null;
  s.hoveredEdge = null;
}
