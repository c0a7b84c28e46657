import Graph from 'graphology';
import Sigma from 'sigma';
import { resolveSettings } from 'sigma/settings';
import { describe, expect, it, vi } from 'vitest';
import { drawInLayers, handOverInSlices, redrawOnBareRefresh, setDrawTimeSettings } from './hand-over';

vi.hoisted(() => {
  // sigma reads WebGL constants as it loads; these tests never draw.
  const g = globalThis as Record<string, unknown>;
  g.WebGLRenderingContext ??= {};
  g.WebGL2RenderingContext ??= {};
});

type Inside = Record<string, unknown> & { clearNodeIndices(): void; clearEdgeIndices(): void; bindGraphHandlers(): void; process(): void; needToProcess: boolean; render: () => unknown };

/**
 * A sigma instance without a page: sigma's own methods over WebGL programs that note what they are
 * given, a fixed 800×600 stage, and a frame that only processes (as `render` does first).
 */
function headless() {
  const sigma = Object.create(Sigma.prototype) as Sigma;
  const inside = sigma as unknown as Inside;
  const seen = { nodes: [] as string[], edges: [] as string[], sizes: [] as string[] };
  const program = (kind: 'nodes' | 'edges', type: string) => ({
    reallocate: (n: number) => seen.sizes.push(`${type}:${n}`),
    process: (...args: unknown[]) => seen[kind].push(JSON.stringify(args)),
  });
  const captors = [{ enabled: true }, { enabled: true }];
  Object.assign(sigma, {
    graph: new Graph(),
    settings: resolveSettings({
      zIndex: true,
      stagePadding: 30,
      labelDensity: 1,
      labelRenderedSizeThreshold: 0,
      // A reducer with work in it: hidden nodes, a raised one, a label dropped.
      nodeReducer: (key: string, data: Record<string, unknown>) => ({ ...data, hidden: key === 'n7', zIndex: key === 'n3' ? 2 : 0, label: key === 'n5' ? null : String(data.label) }),
    }),
    activeListeners: {},
    width: 800,
    height: 600,
    pixelRatio: 1,
    customBBox: null,
    hoveredNode: null,
    hoveredEdge: null,
    renderFrame: null,
    renderHighlightedNodesFrame: null,
    checkEdgesEventsFrame: null,
    needToProcess: false,
    nodeProgramIndex: {},
    nodePrograms: { circle: program('nodes', 'circle'), square: program('nodes', 'square') },
    edgePrograms: { line: program('edges', 'line'), arrow: program('edges', 'arrow') },
    resize: () => sigma,
    scheduleRender: () => sigma,
    getMouseCaptor: () => captors[0],
    getTouchCaptor: () => captors[1],
  });
  inside.render = function (this: Inside) {
    if (this.needToProcess) this.process();
    this.needToProcess = false;
    return this;
  };
  inside.clearNodeIndices();
  inside.clearEdgeIndices();
  inside.bindGraphHandlers();
  return { sigma, inside, seen, captors };
}

function storyGraph(): Graph {
  const g = new Graph({ type: 'directed', multi: false });
  for (let i = 0; i < 600; i++) g.addNode(`n${i}`, { x: Math.cos(i) * i, y: Math.sin(i * 1.7) * 40, size: 3 + (i % 5), label: `人物${i}`, color: '#f472b6', type: i % 9 === 0 ? 'square' : 'circle' });
  for (let i = 0; i < 600; i++) {
    for (const j of [i + 1, i + 7, (i * 31 + 5) % 600]) {
      const t = `n${j % 600}`;
      if (t !== `n${i}` && !g.hasEdge(`n${i}`, t)) g.addEdgeWithKey(`n${i}->${t}`, `n${i}`, t, { size: 1, color: '#ccc', type: i % 4 === 0 ? 'arrow' : 'line', zIndex: i % 50 === 0 ? 1 : 0 });
    }
  }
  return g;
}

const state = ({ inside: s }: { inside: Inside }) =>
  JSON.stringify([s.nodeDataCache, s.edgeDataCache, s.itemIDsIndex, s.nodeIndices, s.edgeIndices, s.nodeExtent, s.labelGrid, s.nodeProgramIndex, s.edgeProgramIndex, [...(s.highlightedNodes as Set<string>)]]);

describe('handing sigma a graph in slices', () => {
  it('leaves the same display data, indices, label grid and WebGL buffers as setGraph', async () => {
    const ref = headless();
    ref.sigma.setGraph(storyGraph());
    const ours = headless();
    let pauses = 0;
    const done = await handOverInSlices(ours.sigma, storyGraph(), () => (pauses++, true), 0);
    expect(done).toBe(true);
    expect(pauses).toBeGreaterThan(20);
    expect(state(ours)).toBe(state(ref));
    expect(ours.seen).toEqual(ref.seen);
    expect(ours.seen.nodes).toHaveLength(600);
    expect(ours.sigma.getGraph().order).toBe(600);
    // Drawing and the pointer are back once the graph is in.
    expect(ours.captors.map((c) => c.enabled)).toEqual([true, true]);
    expect(ours.inside.needToProcess).toBe(false);
    expect(Object.hasOwn(ours.inside, 'render')).toBe(false);
  });

  it('stops where the caller drops the graph, and a later hand-over completes from there', async () => {
    const ours = headless();
    let left = 5;
    expect(await handOverInSlices(ours.sigma, storyGraph(), () => left-- > 0, 0)).toBe(false);
    // Half-built: no frame, no pointer.
    expect(ours.captors.map((c) => c.enabled)).toEqual([false, false]);
    expect(ours.inside.render()).toBe(ours.sigma);
    const ref = headless();
    ref.sigma.setGraph(storyGraph());
    expect(await handOverInSlices(ours.sigma, storyGraph(), () => true, 0)).toBe(true);
    expect(state(ours)).toBe(state(ref));
    expect(ours.captors.map((c) => c.enabled)).toEqual([true, true]);
  });

  it('changes draw-time settings without re-indexing the graph', () => {
    const { sigma } = headless();
    sigma.setGraph(storyGraph());
    const addNode = vi.spyOn(sigma as unknown as { addNode(k: string): void }, 'addNode');
    expect(setDrawTimeSettings(sigma, { hideEdgesOnMove: true, hideLabelsOnMove: true, renderEdgeLabels: false })).toBe(true);
    expect(setDrawTimeSettings(sigma, { hideEdgesOnMove: true, hideLabelsOnMove: true, renderEdgeLabels: false })).toBe(false);
    expect(sigma.getSetting('hideEdgesOnMove')).toBe(true);
    expect(sigma.getSetting('renderEdgeLabels')).toBe(false);
    expect(addNode).not.toHaveBeenCalled();
  });

  it('draws again instead of re-indexing when a pan ends, and keeps partial repaints', () => {
    const { sigma, inside } = headless();
    sigma.setGraph(storyGraph());
    redrawOnBareRefresh(sigma);
    const addNode = vi.spyOn(inside as unknown as { addNode(k: string): void }, 'addNode');
    const scheduleRender = vi.spyOn(inside as unknown as { scheduleRender(): unknown }, 'scheduleRender');
    expect(sigma.refresh()).toBe(sigma);
    expect(addNode).not.toHaveBeenCalled();
    expect(scheduleRender).toHaveBeenCalledTimes(1);
    sigma.refresh({ partialGraph: { nodes: ['n1', 'n2'] }, schedule: true });
    expect(addNode.mock.calls.map((c) => c[0])).toEqual(['n1', 'n2']);
  });
});

/**
 * A headless sigma whose frame draws the way sigma's does (every node program with its picking
 * pass, every edge program, the node labels, edge labels and hover layer, then "afterRender"),
 * noting each drawing in the frame or task it happened in; frames are run by hand.
 */
function drawing() {
  const h = headless();
  const log: string[][] = [[]];
  const note = (what: string) => log[log.length - 1].push(what);
  const frames: Array<FrameRequestCallback | null> = [];
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
  vi.stubGlobal('cancelAnimationFrame', (id: number) => (frames[id - 1] = null));
  const program = (name: string, picking: boolean) => ({
    pickProgram: picking ? { gl: { viewport: () => undefined } } : null,
    render(this: { pickProgram: unknown }) {
      if (this.pickProgram) note(`pick ${name}`);
      note(name);
    },
    bindProgram: () => undefined,
    renderProgram: () => note(`pick ${name}`),
    unbindProgram: () => undefined,
  });
  const nodePrograms = { circle: program('circle', true), square: program('square', true) };
  const edgePrograms = { line: program('line', false), arrow: program('arrow', false) };
  type Drawing = { nodePrograms: Record<string, { render(): void }>; edgePrograms: Record<string, { render(): void }>; clear(): void; renderLabels(): void; renderEdgeLabels(): void; renderHighlightedNodes(): void; emit(e: string): void };
  const gl = (id: string) => ({ FRAMEBUFFER: 0, COLOR_BUFFER_BIT: 0, bindFramebuffer: () => undefined, clear: () => note(`clear ${id}`) });
  const context2D = (id: string) => ({ clearRect: () => note(`clear ${id}`) });
  // Sigma's drawing methods live on its prototype; these stand in for them there, clearing the
  // canvases sigma's own clear each does.
  const proto = Object.create(Sigma.prototype) as Record<string, unknown>;
  Object.assign(proto, {
    getRenderParams: () => ({ width: 800, height: 600, pixelRatio: 1, downSizingRatio: 2 }),
    clear: () => ['nodes', 'edges', 'hoverNodes', 'labels', 'hovers', 'edgeLabels'].forEach((id) => note(`clear ${id}`)),
    renderLabels: () => note('labels'),
    renderEdgeLabels: () => (note('clear edgeLabels'), note('edge labels')),
    renderHighlightedNodes: () => (note('clear hovers'), note('clear hoverNodes'), note('hover layer')),
    render(this: Drawing) {
      this.clear();
      for (const t in this.nodePrograms) this.nodePrograms[t].render();
      for (const t in this.edgePrograms) this.edgePrograms[t].render();
      this.renderLabels();
      this.renderEdgeLabels();
      this.renderHighlightedNodes();
      this.emit('afterRender');
      return this;
    },
  });
  Object.setPrototypeOf(h.sigma, proto);
  Reflect.deleteProperty(h.inside, 'render');
  Object.assign(h.inside, {
    nodePrograms,
    edgePrograms,
    webGLContexts: { nodes: gl('nodes'), edges: gl('edges'), hoverNodes: gl('hoverNodes') },
    canvasContexts: { labels: context2D('labels'), edgeLabels: context2D('edgeLabels'), hovers: context2D('hovers') },
  });
  const render = () => (h.sigma as unknown as Drawing & { render(): void }).render();
  /** Runs the frame callbacks queued so far, as one frame, then lets the tasks they posted run. */
  const frame = async () => {
    log.push([]);
    for (const cb of frames.splice(0)) cb?.(performance.now());
    log.push([]);
    await new Promise((r) => setTimeout(r, 5));
  };
  const drawn = () => log.filter((l) => l.length > 0);
  return { ...h, log, frame, drawn, render, nodePrograms, edgePrograms };
}

type Drawn = ReturnType<typeof drawing>;

const LAYERS = [
  ['clear nodes', 'circle', 'square'],
  ['pick circle', 'pick square'],
  ['clear edges', 'line', 'arrow'],
  ['clear labels', 'labels'],
  ['clear edgeLabels', 'clear edgeLabels', 'edge labels'],
  ['clear hovers', 'clear hoverNodes', 'hover layer'],
];
/** Every canvas sigma clears in its frame and everything it draws there, each named once. */
const CONTENT = (log: string[]) => [...new Set(log)].sort();

describe('drawing a picture a layer a frame', () => {
  it('draws what one sigma frame draws, a canvas a frame: the nodes, their picking pass in a task, the edges, the labels, the edge labels, the hover layer', async () => {
    const whole = drawing();
    whole.render();
    const single = whole.drawn().flat();

    const d = drawing();
    let result: boolean | undefined;
    void drawInLayers(d.sigma).then((r) => (result = r));
    for (let i = 0; i < 8 && result === undefined; i++) await d.frame();
    expect(result).toBe(true);
    expect(d.drawn()).toEqual(LAYERS);
    expect(CONTENT(d.drawn().flat())).toEqual(CONTENT(single));
    // Sigma is left as it was: its programs, its picking passes, its own label drawing.
    expect(d.inside.edgePrograms).toBe(d.edgePrograms);
    expect(Object.values(d.nodePrograms).map((p) => p.pickProgram !== null)).toEqual([true, true]);
    expect(['renderLabels', 'renderEdgeLabels', 'renderHighlightedNodes', 'render', 'clear'].filter((k) => Object.hasOwn(d.inside, k))).toEqual([]);
    // A later frame of sigma's own is whole again.
    d.log.push([]);
    d.render();
    expect(d.log.at(-1)).toEqual(single);
  });

  it.each([
    // The frame sigma draws itself is the whole picture, in one frame.
    ['sigma draws a frame of its own', (d: Drawn): void => void d.render(), true, 'whole'],
    ['another graph is handed over', (d: Drawn): void => void handOverInSlices(d.sigma, storyGraph(), () => false, 0), false, []],
    ['the canvas is let go', (d: Drawn): void => void d.sigma.emit('kill'), false, []],
    ['another picture is drawn', (d: Drawn): void => void drawInLayers(d.sigma), false, LAYERS],
  ] as const)('drops the layers left when %s', async (_what, act, answer, after) => {
    const d = drawing();
    let result: boolean | undefined;
    void drawInLayers(d.sigma).then((r) => (result = r));
    await d.frame();
    expect(d.drawn()).toEqual([LAYERS[0], LAYERS[1]]);
    d.log.splice(0);
    d.log.push([]);
    act(d);
    for (let i = 0; i < 8; i++) await d.frame();
    expect(result).toBe(answer);
    if (after !== 'whole') expect(d.drawn()).toEqual(after);
    else {
      // The one frame sigma drew, and nothing of the layers after it.
      expect(d.drawn()).toHaveLength(1);
      expect(CONTENT(d.drawn()[0])).toEqual(CONTENT(LAYERS.flat()));
    }
  });

  it('draws the nodes of a canvas that keeps its drawing over two frames, each node once', async () => {
    const d = drawing();
    const points = (keeps: boolean) => ({
      getContextAttributes: () => ({ preserveDrawingBuffer: keeps }),
      viewport: () => undefined,
      enable: () => undefined,
      useProgram: () => undefined,
      bindFramebuffer: () => undefined,
      drawArrays: (_m: number, first: number, count: number) => d.log[d.log.length - 1].push(`points ${first}+${count}`),
      BLEND: 0,
      FRAMEBUFFER: 0,
    });
    // Point sprites, one vertex a node; the circles are instanced and drawn whole.
    const sprites = Object.assign(d.nodePrograms.circle, { normalProgram: { gl: points(true), program: {}, frameBuffer: null }, isInstanced: false, verticesCount: 601, METHOD: 0, setUniforms: () => undefined });
    sprites.render = function (this: typeof sprites) {
      d.log[d.log.length - 1].push(`points 0+${this.verticesCount}`);
    };
    Object.assign(d.nodePrograms.square, { normalProgram: { gl: points(true), program: {}, frameBuffer: null }, isInstanced: true, verticesCount: 40 });
    let result: boolean | undefined;
    void drawInLayers(d.sigma).then((r) => (result = r));
    for (let i = 0; i < 9 && result === undefined; i++) await d.frame();
    expect(result).toBe(true);
    expect(d.drawn()).toEqual([['clear nodes', 'points 0+300', 'square'], ['pick circle', 'pick square'], ['points 300+301'], ...LAYERS.slice(2)]);
    expect(sprites.verticesCount).toBe(601);
    // A canvas that clears its drawing after each frame gets its nodes in one.
    const plain = drawing();
    Object.assign(plain.nodePrograms.circle, { normalProgram: { gl: points(false), program: {}, frameBuffer: null }, isInstanced: false, verticesCount: 601 });
    void drawInLayers(plain.sigma);
    await plain.frame();
    expect(plain.drawn()[0]).toEqual(['clear nodes', 'circle', 'square']);
  });
});
