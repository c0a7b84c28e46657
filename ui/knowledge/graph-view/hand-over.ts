// Hands sigma a new graph a slice at a time. `setGraph` indexes every node and edge, fills the
// WebGL buffers and draws, all in one task: on a graph of 10,000 pages and 30,000 links that held
// the page up for more than half a second. This does the same steps, in the same order and with
// the same results, between tasks; the finished picture is then drawn a layer a frame.
// It leans on sigma's internals (version pinned in the lock file); `hand-over.test.ts` checks
// the display data and buffers it leaves against those of `setGraph`, and the layers drawn.
import type Graph from 'graphology';
import type Sigma from 'sigma';
import { createNormalizationFunction, graphExtent, matrixFromCamera, zIndexOrdering } from 'sigma/utils';

/** The parts of a sigma instance `setGraph` and its indexing touch. */
interface SigmaInside {
  graph: Graph;
  settings: Record<string, unknown> & { autoRescale: boolean; zIndex: boolean; labelGridCellSize: number };
  hoveredNode: string | null;
  hoveredEdge: string | null;
  highlightedNodes?: Set<string>;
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
  edgePrograms: Record<string, { reallocate(n: number): void; render(params: unknown): void }>;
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
  renderLabels(): unknown;
  renderEdgeLabels(): unknown;
  renderHighlightedNodes(): unknown;
  getRenderParams(): unknown;
  clear(): unknown;
  width: number;
  height: number;
  webGLContexts: Record<string, WebGLRenderingContext>;
  canvasContexts: Record<string, CanvasRenderingContext2D>;
  elements?: Record<string, HTMLElement>;
}

import { sliceBudget } from '../../lib/yield-to-browser';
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
 * Installs `graph` in `sigma` like `setGraph`, in tasks of about SLICE_MS; the caller draws it
 * (`drawInLayers`). Sigma neither draws nor answers the pointer meanwhile (its state is
 * half-built); the picture on screen stays the old one until then. Answers false when `alive`
 * turned false on the way: the instance then stays still until another graph is handed over or
 * it is killed. `moved` says the graph is the one sigma was last handed whole, with only its
 * nodes' positions changed since (silently, by their attributes): the display data each node and
 * edge has through the reducers is kept, and only the positions, the label grid and the buffers
 * are made again.
 */
export async function handOverInSlices(sigma: Sigma, graph: Graph, alive: () => boolean, sliceMs = SLICE_MS, moved = false): Promise<boolean> {
  const s = sigma as unknown as SigmaInside;
  unfinished.add(sigma);
  nodesAhead.delete(sigma);
  // Layers still to come belong to the graph being replaced.
  layersLeft.get(sigma)?.();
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
  const budget = sliceBudget(sliceMs, { pause: yieldTask });
  // The clock is read every 64 items: reading it costs more than most items.
  const due = (i: number) => (i & 63) === 63 && budget.due();
  const goOn = async () => {
    await budget.next();
    return alive();
  };

  // setGraph
  if (s.hoveredNode && !graph.hasNode(s.hoveredNode)) s.hoveredNode = null;
  if (s.hoveredEdge && !graph.hasEdge(s.hoveredEdge)) s.hoveredEdge = null;
  s.unbindGraphHandlers();
  s.graph = graph;
  s.bindGraphHandlers();
  // refresh(): the display data of every node and edge, through the reducers.
  const nodes = graph.nodes();
  const edges = graph.edges();
  if (!moved) {
    s.clearEdgeIndices();
    s.clearNodeIndices();
    for (let i = 0; i < nodes.length; i++) {
      s.addNode(nodes[i]);
      if (due(i) && !(await goOn())) return false;
    }
    for (let i = 0; i < edges.length; i++) {
      s.addEdge(edges[i]);
      if (due(i) && !(await goOn())) return false;
    }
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
  // The nodes' buffers are whole: on a canvas never shown yet they are drawn now, so the GPU
  // process draws them while this thread fills the edges' buffers (see drawNodesAhead).
  if (drawNodesAhead(s)) nodesAhead.add(sigma);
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
  return true;
}

/**
 * Instances whose nodes' canvas, still hidden, already holds the nodes of the graph being handed
 * over (see drawNodesAhead): their first frame shows it and draws the edges instead.
 */
const nodesAhead = new WeakSet<Sigma>();

/**
 * Draws the nodes of a graph whose nodes' buffers are filled, on a nodes' canvas never shown yet,
 * as the nodes' layer of drawInLayers would draw them in its first frame, and sends the commands
 * on. In software WebGL the first frame's commit waited 30–40 ms for the GPU process to draw
 * 12,000 nodes; drawn here, they are drawn while the page fills the edges' buffers, and the
 * edges are drawn in the frame that shows them, one commit fewer before the picture is whole.
 * Only when every node program's items fit one frame's share, and the canvas is hidden (a new
 * canvas): a canvas shown keeps the picture before until a frame draws the new one whole.
 */
function drawNodesAhead(s: SigmaInside): boolean {
  if (s.elements?.nodes?.style.visibility !== 'hidden' || !s.webGLContexts?.nodes) return false;
  const programs = Object.values(s.nodePrograms) as unknown as ProgramInside[];
  if (rangeFrames(splittable(programs), NODES_A_FRAME).length > 1) return false;
  // Sigma's own frame, its nodes only, without processing again what the hand-over made.
  const noFrameHere = s.render;
  const process = s.needToProcess;
  Reflect.deleteProperty(s, 'render');
  s.needToProcess = false;
  try {
    drawNodeLayer(s, programs, undefined);
  } finally {
    s.render = noFrameHere;
    s.needToProcess = process;
  }
  s.webGLContexts.nodes.flush?.();
  return true;
}

/**
 * Sigma's own frame with its nodes only: no edges, labels, hover layer or picking pass, clearing
 * the nodes' canvas only; of a split program only the items of `first` (the first frame's share).
 */
function drawNodeLayer(s: SigmaInside, picking: ProgramInside[], first: Map<ProgramInside, [number, number]> | undefined): void {
  const edges = s.edgePrograms;
  const picks = picking.map((p) => p.pickProgram);
  const counts = picking.map((p) => p.verticesCount);
  s.edgePrograms = {};
  for (const p of picking) p.pickProgram = null;
  for (const [p, [, to]] of first ?? []) p.verticesCount = to;
  s.renderLabels = s.renderEdgeLabels = s.renderHighlightedNodes = skip;
  s.clear = () => {
    const gl = s.webGLContexts.nodes;
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    gl.clear(gl.COLOR_BUFFER_BIT);
  };
  try {
    s.render();
  } finally {
    s.edgePrograms = edges;
    picking.forEach((p, i) => ((p.pickProgram = picks[i]), (p.verticesCount = counts[i])));
    for (const k of ['renderLabels', 'renderEdgeLabels', 'renderHighlightedNodes', 'clear']) Reflect.deleteProperty(s, k);
  }
}

/** Drops the layers a picture being drawn still had to come (see drawInLayers). */
const layersLeft = new WeakMap<Sigma, () => void>();

/**
 * Instances whose canvases may not hold the whole picture of their graph: handed a graph, or
 * drawing one a layer a frame, and not yet done.
 */
const unfinished = new WeakSet<Sigma>();

/**
 * Whether the instance's canvases hold the whole picture of the graph it was last handed, as its
 * last frame drew it: a canvas kept while the view was closed shows it again as it stands. A layer
 * whose WebGL context was lost meanwhile (the browser reclaims them under memory pressure) holds
 * nothing, so the picture is drawn again.
 */
export const pictureStands = (sigma: Sigma): boolean =>
  !unfinished.has(sigma) && !Object.values((sigma as unknown as SigmaInside).webGLContexts ?? {}).some((gl) => gl.isContextLost?.());

/**
 * Draws only the hover layer, in the next frame (clearing what a hover left on it): a kept
 * canvas shown again, whose picture stands, needs nothing else. Answers false when another
 * picture took its place meanwhile.
 */
export function redrawHoverLayer(sigma: Sigma): Promise<boolean> {
  const s = sigma as unknown as SigmaInside;
  return new Promise((resolve) => {
    const frame = requestAnimationFrame(() => {
      sigma.off('kill', drop);
      if (unfinished.has(sigma)) return resolve(false);
      s.renderHighlightedNodes();
      resolve(true);
    });
    const drop = () => {
      cancelAnimationFrame(frame);
      resolve(false);
    };
    sigma.on('kill', drop);
  });
}

const skip = function (this: SigmaInside) {
  return this;
};

/** A WebGL program of sigma's and the parts of it that draw its picking pass or part of its items. */
interface ProgramInside {
  pickProgram?: { gl: WebGLRenderingContext } | null;
  normalProgram?: { gl: WebGLRenderingContext; program: WebGLProgram; frameBuffer: WebGLFramebuffer | null };
  isInstanced?: boolean;
  verticesCount: number;
  METHOD: number;
  bindProgram(p: unknown): void;
  renderProgram(params: unknown, p: unknown): void;
  setUniforms(params: unknown, p: unknown): void;
  unbindProgram(p: unknown): void;
}
type RenderParams = { width: number; height: number; pixelRatio: number; downSizingRatio: number };

/** The node programs' picking passes, as `Program.render` draws them before the picture. */
function drawPicking(s: SigmaInside, programs: ProgramInside[]): void {
  const params = s.getRenderParams() as RenderParams;
  for (const p of programs) {
    const pick = p.pickProgram;
    if (!pick) continue;
    pick.gl.viewport(0, 0, (params.width * params.pixelRatio) / params.downSizingRatio, (params.height * params.pixelRatio) / params.downSizingRatio);
    p.bindProgram(pick);
    p.renderProgram({ ...params, pixelRatio: params.pixelRatio / params.downSizingRatio }, pick);
    p.unbindProgram(pick);
  }
}

/**
 * The programs whose items can be drawn a part in one frame and the rest in the next ones: one
 * vertex list each (not instanced), on a canvas that keeps its drawing between frames. The graph
 * canvas makes its nodes' and edges' canvases so (see canvas-setup); on any other the items are
 * drawn whole.
 */
function splittable(programs: ProgramInside[]): ProgramInside[] {
  return programs.filter((p) => p.normalProgram && !p.isInstanced && p.verticesCount > 1 && p.normalProgram.gl.getContextAttributes()?.preserveDrawingBuffer === true);
}

/**
 * The most items of one kind a frame draws of a new picture. In software WebGL a frame waits for
 * its canvas's drawing and read-back, and the read-back is most of it whatever the canvas holds:
 * a 10,000-page graph's 12,000 point sprites took 40–50 ms in one frame, and its edges about 40,
 * where a fifth of them a frame took 15–30 ms a frame, so the picture was whole twice as late.
 * Larger graphs are still drawn over several frames.
 */
export const NODES_A_FRAME = 15_000;
export const EDGES_A_FRAME = 50_000;

/** Vertex ranges [from, to) of a program's items, at most `perFrame` items in each, as even as can be. */
function piecesOf(p: ProgramInside, perFrame: number): Array<[number, number]> {
  const per = Math.max(1, (p as unknown as { VERTICES?: number }).VERTICES ?? 1);
  const items = Math.ceil(p.verticesCount / per);
  const size = Math.ceil(items / Math.ceil(items / perFrame)) * per;
  const out: Array<[number, number]> = [];
  for (let from = 0; from < p.verticesCount; from += size) out.push([from, Math.min(p.verticesCount, from + size)]);
  return out;
}

/** The items of each program in its range, as `Program.render` draws its picture. */
function drawRanges(s: SigmaInside, ranges: Map<ProgramInside, [number, number]>): void {
  const params = s.getRenderParams() as RenderParams;
  for (const [p, [from, to]] of ranges) {
    const normal = p.normalProgram!;
    const gl = normal.gl;
    if (from >= to) continue;
    gl.viewport(0, 0, params.width * params.pixelRatio, params.height * params.pixelRatio);
    p.bindProgram(normal);
    gl.enable(gl.BLEND);
    gl.useProgram(normal.program);
    p.setUniforms(params, normal);
    gl.bindFramebuffer(gl.FRAMEBUFFER, normal.frameBuffer);
    gl.drawArrays(p.METHOD, from, to - from);
    p.unbindProgram(normal);
  }
}

/** The frames of split programs' items: the k-th frame draws each program's k-th range. */
function rangeFrames(programs: ProgramInside[], perFrame: number): Array<Map<ProgramInside, [number, number]>> {
  const frames: Array<Map<ProgramInside, [number, number]>> = [];
  for (const p of programs) {
    piecesOf(p, perFrame).forEach((range, k) => (frames[k] ??= new Map()).set(p, range));
  }
  return frames;
}

/**
 * Draws sigma's whole picture a layer a frame: the nodes (sigma's own frame without its edges,
 * labels, hover layer and picking pass, clearing the nodes' canvas only; on a canvas that keeps
 * its drawing, NODES_A_FRAME of them a frame), the edges with that frame's camera (EDGES_A_FRAME a
 * frame on a canvas that keeps its drawing) and the node labels with their last part, the edge
 * labels, the hover layer;
 * the picking pass the pointer is looked up in is drawn in a task after them all (drawn before,
 * the next frame waited for it in the GPU process: 20–40 ms more on a loaded machine), so a
 * pointer finds no node until the picture is whole.
 * In software WebGL one frame of a 10,000-page graph held the page up for 150–250 ms: each canvas
 * a frame changes is read back for the compositor (20–30 ms each on a loaded machine, six of
 * them), and the frame waits for its 10,000 nodes, drawn twice, and its 30,000 edges. Each layer
 * is a canvas of its own that keeps what it was last given, so the picture at the end is the one
 * sigma's single frame draws; until a layer's frame comes, its canvas still shows the picture
 * before (nothing, on a first open; the same, on a view opened again). A frame sigma draws itself
 * meanwhile (the camera moved, a repaint, a resize) draws the whole picture, and the layers left
 * are dropped. Nodes the hand-over drew already on a canvas not yet shown (see drawNodesAhead)
 * are shown in the frame of the first layer after them, which is then the first frame. Answers
 * true once the whole picture is drawn (in the picking pass's task), false when another hand-over
 * or picture took its place.
 */
export function drawInLayers(sigma: Sigma): Promise<boolean> {
  const s = sigma as unknown as SigmaInside;
  layersLeft.get(sigma)?.();
  if (s.renderFrame !== null) cancelAnimationFrame(s.renderFrame);
  s.renderFrame = null;
  unfinished.add(sigma);
  return new Promise((resolve) => {
    let frame: number | null = null;
    let over = false;
    let ours = false;
    // A new canvas's layers are hidden until drawn (see canvas-setup): each is shown in the
    // frame that first draws it, so no frame reads back a canvas it leaves empty.
    const show = (...ids: string[]) => {
      for (const id of ids) {
        const el = s.elements?.[id];
        if (el && el.style.visibility === 'hidden') el.style.visibility = '';
      }
    };
    const end = (whole: boolean) => {
      over = true;
      if (whole) {
        show(...Object.keys(s.elements ?? {}));
        unfinished.delete(sigma);
      }
      if (frame !== null) cancelAnimationFrame(frame);
      frame = null;
      sigma.off('afterRender', sigmasOwn);
      sigma.off('kill', drop);
      if (layersLeft.get(sigma) === drop) layersLeft.delete(sigma);
      resolve(whole);
    };
    const sigmasOwn = () => {
      if (!ours) end(true);
    };
    const drop = () => end(false);
    const picking = Object.values(s.nodePrograms) as unknown as ProgramInside[];
    const edgePrograms = Object.values(s.edgePrograms) as unknown as ProgramInside[];
    const [firstNodes, ...moreNodes] = rangeFrames(splittable(picking), NODES_A_FRAME);
    // An edge program that draws a picking pass too is drawn whole, with it.
    const splitEdges = splittable(edgePrograms).filter((p) => !p.pickProgram);
    const edgeFrames = rangeFrames(splitEdges, EDGES_A_FRAME);
    const wholeEdges = s.edgePrograms;
    const clearGL = (id: string) => {
      const gl = s.webGLContexts[id];
      gl.bindFramebuffer(gl.FRAMEBUFFER, null);
      gl.clear(gl.COLOR_BUFFER_BIT);
    };
    const clear2D = (id: string) => s.canvasContexts[id].clearRect(0, 0, s.width, s.height);
    const nodes = () => {
      show('nodes');
      ours = true;
      try {
        drawNodeLayer(s, picking, firstNodes);
      } finally {
        ours = false;
      }
    };
    const edgesWhole = () => {
      const params = s.getRenderParams();
      for (const type in wholeEdges) {
        if (!splitEdges.includes(wholeEdges[type] as unknown as ProgramInside)) wholeEdges[type].render(params);
      }
    };
    // A layer that would draw nothing on a canvas never shown yet (a new canvas: no edge labels
    // shown, nothing hovered or highlighted) takes no frame of its own: the canvas is shown
    // empty with the others at the end.
    const unshown = (...ids: string[]) => ids.every((id) => s.elements?.[id]?.style.visibility === 'hidden');
    const noEdgeLabels = s.settings.renderEdgeLabels !== true && unshown('edgeLabels');
    const noHover = s.hoveredNode === null && (s.highlightedNodes?.size ?? 0) === 0 && unshown('hoverNodes', 'hovers');
    const firstEdges = () => {
      clearGL('edges');
      edgesWhole();
      if (edgeFrames[0]) drawRanges(s, edgeFrames[0]);
    };
    const edgeLayers = [
      () => {
        show('edges');
        firstEdges();
      },
      ...edgeFrames.slice(1).map((ranges) => () => drawRanges(s, ranges)),
    ];
    // The node labels come in the frame of the edges' last part: drawing them on their 2D canvas
    // takes a few milliseconds, and a frame of their own 15–20 ms more (its commit).
    const lastEdges = edgeLayers[edgeLayers.length - 1];
    const nodeLabels = () => {
      show('labels');
      clear2D('labels');
      s.renderLabels();
    };
    edgeLayers[edgeLayers.length - 1] = () => {
      lastEdges();
      nodeLabels();
    };
    const layers = [
      ...moreNodes.map((ranges) => () => drawRanges(s, ranges)),
      ...edgeLayers,
      ...(noEdgeLabels
        ? []
        : [
            () => {
              // Sigma clears the edge labels' canvas only when it draws edge labels.
              show('edgeLabels');
              clear2D('edgeLabels');
              s.renderEdgeLabels();
            },
          ]),
      ...(noHover
        ? []
        : [
            () => {
              show('hoverNodes', 'hovers');
              s.renderHighlightedNodes();
            },
          ]),
    ];
    const inFrame = (draw: () => void, then: () => void) => {
      frame = requestAnimationFrame(() => {
        frame = null;
        draw();
        then();
      });
    };
    const next = (i: number) => () => {
      if (i < layers.length) inFrame(layers[i], next(i + 1));
      else
        void yieldTask().then(() => {
          if (over) return;
          drawPicking(s, picking);
          end(true);
        });
    };
    layersLeft.set(sigma, drop);
    sigma.on('afterRender', sigmasOwn);
    sigma.on('kill', drop);
    // Nodes drawn during the hand-over are shown with the first of the layers after them. When
    // that is the edges whole, on a canvas not shown yet, they are drawn now too: the GPU process
    // draws them while this task ends and the frame comes, and the frame only shows them with the
    // node labels (drawn in it, 30–40 ms less waiting in its commit).
    if (nodesAhead.delete(sigma) && layers.length > 0) {
      if (moreNodes.length === 0 && edgeLayers.length === 1 && unshown('edges')) {
        firstEdges();
        s.webGLContexts.edges?.flush?.();
        inFrame(() => {
          show('nodes', 'edges');
          nodeLabels();
        }, next(1));
      } else
        inFrame(() => {
          show('nodes');
          layers[0]();
        }, next(1));
    } else inFrame(nodes, next(0));
  });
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
