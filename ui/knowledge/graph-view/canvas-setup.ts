// The graph canvas's sigma instance as it is set up: its programs, label and edge settings, the
// reducer that draws each node's emphasis, the skin's colours (read again when the skin changes),
// and the state the canvas's interactions and drawing share with it. It is made over a few tasks:
// in software WebGL its contexts and each shader program cost tens of milliseconds, about 100 ms
// together, which in one task held the page up.
import Graph from 'graphology';
import Sigma from 'sigma';
import { EdgeArrowProgram, EdgeClampedProgram, EdgeLineProgram, NodeCircleProgram, NodePointProgram } from 'sigma/rendering';
import EdgeCurveProgram from '@sigma/edge-curve';
import type { GraphEdgeStyle } from '../../project/wiki-store';
import { pictureNode, type CanvasPrograms, type Emphasis, type LabelMode } from './graph-draw';
import { redrawOnBareRefresh, yieldTask } from './hand-over';

export const EDGE_TYPES: Record<GraphEdgeStyle, string> = { curve: 'curved', arrow: 'arrow', line: 'line' };
export const EDGE_PROGRAMS = { curved: EdgeCurveProgram, arrow: EdgeArrowProgram, line: EdgeClampedProgram, thin: EdgeLineProgram };
export const NODE_PROGRAMS = { circle: NodeCircleProgram, point: NodePointProgram };
const LABEL_DENSITY: Record<LabelMode, [number, number]> = { all: [1, 0], focused: [0.25, 8], auto: [0.4, 6] };

export function skinColour(el: HTMLElement, name: string, fallback: string): string {
  return getComputedStyle(el).getPropertyValue(name).trim() || fallback;
}

/** What the canvas's parts share for the life of one sigma instance. */
export interface CanvasState {
  sigma: Sigma;
  container: HTMLElement;
  /** The graph sigma draws now (replaced whole when new drawing data arrives). */
  graph: () => Graph;
  /** Hover, drag and highlight as the writer sees them. */
  emphasis: Emphasis;
  /** What the WebGL picture shows: the hover is drawn on the hover layer only. */
  picture: Emphasis;
  /** Where the dragged node is while it is dragged. */
  drag: { pos: { x: number; y: number } | null };
  /** The programs registered: the only ones its graphs may be drawn with. */
  programs: CanvasPrograms;
  /** The skin's colours as the hover layer draws with them. */
  colours: { ink: string; paper: string; corner: number };
}

/** The parts of sigma that register its programs. */
interface ProgramsInside {
  webGLContexts: Record<string, WebGLRenderingContext>;
  frameBuffers: Record<string, WebGLFramebuffer>;
  nodePrograms: Record<string, unknown>;
  nodeHoverPrograms: Record<string, unknown>;
  registerNodeProgram(...args: unknown[]): unknown;
  registerEdgeProgram(key: string, program: unknown): unknown;
}
type ProgramClass = new (gl: WebGLRenderingContext, frameBuffer: WebGLFramebuffer | null, sigma: Sigma) => unknown;

/** The parts of sigma that make its layers. */
interface LayersInside {
  elements: Record<string, HTMLElement>;
  container: HTMLElement;
  createCanvas(id: string, options?: unknown): HTMLCanvasElement;
}

/** Sigma's WebGL layers, in the order it makes them. */
const GL_LAYERS = ['edges', 'nodes', 'hoverNodes'];

/**
 * The canvas of sigma's WebGL layer `id` as sigma makes it (its class, its place, its size on the
 * container), with its context already made: sigma asking the canvas for one then gets it back
 * at once, and each context is made in a task of its own.
 */
function glLayer(size: { width: number; height: number }, id: string): HTMLCanvasElement {
  const canvas = document.createElement('canvas');
  canvas.style.position = 'absolute';
  canvas.style.visibility = 'hidden';
  canvas.setAttribute('class', `sigma-${id}`);
  const ratio = window.devicePixelRatio || 1;
  canvas.setAttribute('width', `${(size.width || 1) * ratio}px`);
  canvas.setAttribute('height', `${(size.height || 1) * ratio}px`);
  // The nodes' and edges' canvases keep their drawing between frames, so a new picture's nodes
  // and edges can be drawn over several (see drawInLayers); sigma clears them before each frame
  // of its own.
  const options = { preserveDrawingBuffer: id === 'nodes' || id === 'edges', antialias: false };
  if (!canvas.getContext('webgl2', options)) canvas.getContext('webgl', options);
  return canvas;
}

const loseContexts = (layers: Record<string, HTMLCanvasElement>) => {
  for (const canvas of Object.values(layers)) (canvas.getContext('webgl2') ?? canvas.getContext('webgl'))?.getExtension('WEBGL_lose_context')?.loseContext();
};

/**
 * WebGL layers made before there is a canvas to put them in, while the graph's model is still
 * being built: their contexts are most of a new canvas's cost (25–30 ms each in software GL) and
 * depend on nothing of the graph. One set at most; the next canvas made takes it (sigma sizes its
 * layers to its container as it is made).
 */
let spare: { layers: Record<string, HTMLCanvasElement>; making: boolean } | null = null;

/**
 * Makes the spare layers over a task each, unless a set is made or being made already, at the
 * size the canvas is expected to have (a layer of another size is sized again as sigma is made,
 * which costs its drawing buffer's making again).
 */
export async function prepareSpareLayers(size: { width: number; height: number } = { width: window.innerWidth, height: window.innerHeight }): Promise<void> {
  if (spare || typeof document === 'undefined') return;
  const own = { layers: {} as Record<string, HTMLCanvasElement>, making: true };
  spare = own;
  for (const id of GL_LAYERS) {
    await yieldTask();
    // Taken or let go meanwhile: what was made is the taker's, or was let go with the set.
    if (spare !== own) return;
    own.layers[id] = glLayer(size, id);
  }
  own.making = false;
}

/** Lets the spare layers go (the novel's graph closed). */
export function dropSpareLayers(): void {
  const s = spare;
  spare = null;
  if (s) loseContexts(s.layers);
}

/** The spare layers, now the caller's: whole, or with the layers still missing left for the caller to make. */
function takeSpareLayers(): Record<string, HTMLCanvasElement> {
  const s = spare;
  spare = null;
  return s ? { ...s.layers } : {};
}

/**
 * A sigma instance over the WebGL layers made beforehand, and with no program: sigma registers
 * its own default programs (circle, arrow, rectangle) beside the ones asked for, which this canvas
 * never draws with.
 */
function sigmaWithoutPrograms(layers: Record<string, HTMLCanvasElement>, ...args: ConstructorParameters<typeof Sigma>): Sigma {
  const proto = Sigma.prototype as unknown as ProgramsInside & LayersInside;
  const { registerNodeProgram, registerEdgeProgram, createCanvas } = proto;
  proto.registerNodeProgram = proto.registerEdgeProgram = function (this: unknown) {
    return this;
  };
  proto.createCanvas = function (this: LayersInside, id, options) {
    const canvas = layers[id];
    if (!canvas) return createCanvas.call(this, id, options);
    this.elements[id] = canvas;
    this.container.appendChild(canvas);
    return canvas;
  };
  try {
    const sigma = new Sigma(...args);
    // Every layer stays hidden until a picture's frame first draws it (see drawInLayers): in
    // software GL each canvas shown is read back for the compositor, empty or not, and a new
    // canvas's seven of them in one frame held the page up for 70 ms and more.
    for (const el of Object.values((sigma as unknown as LayersInside).elements)) el.style.visibility = 'hidden';
    return sigma;
  } finally {
    proto.registerNodeProgram = registerNodeProgram;
    proto.registerEdgeProgram = registerEdgeProgram;
    proto.createCanvas = createCanvas;
  }
}

/** A program of sigma's as far as one item is drawn with it. */
interface DrawingProgram {
  reallocate(capacity: number): void;
  process(index: number, offset: number, ...data: Array<Record<string, unknown>>): void;
  render(params: unknown): void;
}

/**
 * Draws one transparent item with each program on the still hidden canvas (see
 * sigmaWithoutPrograms), and the nodes' picking pass, and reads a pixel of each canvas into a
 * buffer of the GPU's. Software GL compiles a program's drawing routines at its first draw, and
 * its copying ones at a canvas's first read-back, and the first frames of a new picture then
 * waited 20–40 ms more for them; done here, they are compiled in the GPU process while the graph
 * is handed over, and nothing on the page waits for it (the pixel read into a GPU buffer is not
 * waited for either).
 */
function warmUp(sigma: Sigma, programs: CanvasPrograms): void {
  const inside = sigma as unknown as { nodePrograms: Record<string, DrawingProgram>; nodeHoverPrograms: Record<string, DrawingProgram>; edgePrograms: Record<string, DrawingProgram>; getRenderParams(): unknown; webGLContexts: Record<string, WebGLRenderingContext> };
  const node = { x: 0, y: 0, size: 1, color: 'rgba(0,0,0,0)', hidden: false };
  const params = inside.getRenderParams();
  const draw = (p: DrawingProgram | undefined, ...data: Array<Record<string, unknown>>) => {
    if (!p) return;
    p.reallocate(1);
    p.process(1, 0, ...data);
    p.render(params);
    p.reallocate(0);
  };
  draw(inside.nodePrograms.node, node);
  draw(inside.nodeHoverPrograms.node, node);
  draw(inside.edgePrograms[programs.edge], node, { ...node, x: 1, y: 1 }, { size: 1, color: 'rgba(0,0,0,0)', hidden: false, curvature: 0 });
  for (const gl of Object.values(inside.webGLContexts)) {
    if (typeof WebGL2RenderingContext !== 'undefined' && gl instanceof WebGL2RenderingContext) {
      const pbo = gl.createBuffer();
      gl.bindFramebuffer(gl.FRAMEBUFFER, null);
      gl.bindBuffer(gl.PIXEL_PACK_BUFFER, pbo);
      gl.bufferData(gl.PIXEL_PACK_BUFFER, 4, gl.STREAM_READ);
      gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, 0);
      gl.bindBuffer(gl.PIXEL_PACK_BUFFER, null);
      gl.deleteBuffer(pbo);
    }
    // Sent on now rather than with the next frame's commands.
    gl.flush();
  }
}

/**
 * Makes the canvas in `container` over eight tasks, the first after the caller's: its three WebGL
 * contexts (those the spare layers do not bring), the instance, then the node program, its hover twin and the edge program, one a task
 * (each waits on the GPU process: a context's creation, a program's compilation), then a first
 * draw with each (see warmUp). Answers null when `alive` turned false on the way; what was made
 * is then let go.
 */
export async function createCanvas(container: HTMLElement, graph: () => Graph, emphasis: Emphasis, programs: CanvasPrograms, labelMode: LabelMode, alive: () => boolean): Promise<{ state: CanvasState; dispose: () => void } | null> {
  const layers = takeSpareLayers();
  // Contexts of a canvas never made are let go at once rather than when collected.
  const letGo = () => {
    loseContexts(layers);
    return null;
  };
  for (const id of GL_LAYERS) {
    if (layers[id]) continue;
    await yieldTask();
    if (!alive()) return letGo();
    layers[id] = glLayer({ width: container.offsetWidth, height: container.offsetHeight }, id);
  }
  await yieldTask();
  if (!alive()) return letGo();
  const picture: Emphasis = { hovered: null, dragged: emphasis.dragged, highlighted: emphasis.highlighted, neighbours: new Set() };
  const drag: CanvasState['drag'] = { pos: null };
  const [density, threshold] = LABEL_DENSITY[labelMode];
  const NodeProgram = NODE_PROGRAMS[programs.node] as unknown as ProgramClass;
  const sigma = sigmaWithoutPrograms(layers, graph(), container, {
    renderEdgeLabels: true,
    defaultEdgeType: programs.edge,
    defaultNodeType: 'node',
    edgeProgramClasses: { [programs.edge]: EDGE_PROGRAMS[programs.edge] },
    nodeProgramClasses: { node: NODE_PROGRAMS[programs.node] },
    defaultNodeColor: '#94a3b8',
    labelSize: 13,
    labelWeight: 'bold',
    edgeLabelSize: 14,
    edgeLabelWeight: '600',
    labelColor: { color: skinColour(container, '--ui-ink', '#1e293b') },
    edgeLabelColor: { color: skinColour(container, '--ui-muted', '#334155') },
    labelDensity: density,
    labelRenderedSizeThreshold: threshold,
    stagePadding: 30,
    zIndex: true,
    allowInvalidContainer: true,
    nodeReducer: (key, data) => pictureNode(key, data as typeof data & { size: number; color: string }, picture, emphasis.dragged === key && drag.pos ? drag.pos : null),
  });
  const inside = sigma as unknown as ProgramsInside;
  const registrations = [
    () => (inside.nodePrograms.node = new NodeProgram(inside.webGLContexts.nodes, inside.frameBuffers.nodes, sigma)),
    () => (inside.nodeHoverPrograms.node = new NodeProgram(inside.webGLContexts.hoverNodes, null, sigma)),
    () => inside.registerEdgeProgram(programs.edge, EDGE_PROGRAMS[programs.edge]),
  ];
  for (const register of registrations) {
    await yieldTask();
    if (!alive()) {
      sigma.kill();
      return null;
    }
    register();
  }
  await yieldTask();
  if (!alive()) {
    sigma.kill();
    return null;
  }
  warmUp(sigma, programs);
  redrawOnBareRefresh(sigma);
  const colours = { ink: '', paper: '', corner: 0 };
  const readColours = () => {
    colours.ink = skinColour(container, '--ui-ink', '#1e293b');
    colours.paper = skinColour(container, '--ui-paper', '#ffffff');
    // The stage does not clip the canvases (see graph.css): the dimming keeps its round corners.
    const stage = container.closest('.kv-graph-stage') ?? container.parentElement;
    colours.corner = stage ? parseFloat(getComputedStyle(stage).borderTopLeftRadius) || 0 : 0;
  };
  readColours();
  // A skin change recolours the labels in place.
  const skinWatch = new MutationObserver(() => {
    readColours();
    sigma.setSetting('labelColor', { color: skinColour(container, '--ui-ink', '#1e293b') });
    sigma.setSetting('edgeLabelColor', { color: skinColour(container, '--ui-muted', '#334155') });
  });
  skinWatch.observe(document.documentElement, { attributes: true, attributeFilter: ['data-ui-test-skin', 'class', 'style'] });
  return {
    state: { sigma, container, graph, emphasis, picture, drag, programs, colours },
    dispose: () => {
      skinWatch.disconnect();
      sigma.kill();
    },
  };
}
