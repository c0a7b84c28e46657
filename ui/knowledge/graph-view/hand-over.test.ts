import Graph from 'graphology';
import Sigma from 'sigma';
import { resolveSettings } from 'sigma/settings';
import { describe, expect, it, vi } from 'vitest';
import { drawInLayers, EDGES_A_FRAME, handOverInSlices, NODES_A_FRAME, pictureStands, redrawHoverLayer, redrawOnBareRefresh, setDrawTimeSettings } from './hand-over';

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

  it('hands over only the new positions of a graph whose nodes a layout moved, as setGraph would the moved graph', async () => {
    const moveAll = (g: Graph) => g.forEachNode((_k, a) => ((a.x = a.y * 2 + 5), (a.y = -a.x / 3)));
    const ref = headless();
    const movedCopy = storyGraph();
    moveAll(movedCopy);
    ref.sigma.setGraph(movedCopy);
    const ours = headless();
    const graph = storyGraph();
    expect(await handOverInSlices(ours.sigma, graph, () => true, 0)).toBe(true);
    const before = state(ours);
    // Moved in place, without the graph's events, as the laid-out picture's graph is.
    moveAll(graph);
    ours.seen.nodes.length = ours.seen.edges.length = ours.seen.sizes.length = 0;
    const addNode = vi.spyOn(ours.sigma as unknown as { addNode(k: string): void }, 'addNode');
    const addEdge = vi.spyOn(ours.sigma as unknown as { addEdge(k: string): void }, 'addEdge');
    let pauses = 0;
    expect(await handOverInSlices(ours.sigma, graph, () => (pauses++, true), 0, true)).toBe(true);
    expect(pauses).toBeGreaterThan(10);
    expect(addNode).not.toHaveBeenCalled();
    expect(addEdge).not.toHaveBeenCalled();
    expect(state(ours)).not.toBe(before);
    expect(state(ours)).toBe(state(ref));
    expect(ours.seen).toEqual(ref.seen);
    expect(ours.captors.map((c) => c.enabled)).toEqual([true, true]);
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
  ['clear edges', 'line', 'arrow', 'clear labels', 'labels'],
  ['clear edgeLabels', 'clear edgeLabels', 'edge labels'],
  ['clear hovers', 'clear hoverNodes', 'hover layer'],
  ['pick circle', 'pick square'],
];
/** Every canvas sigma clears in its frame and everything it draws there, each named once. */
const CONTENT = (log: string[]) => [...new Set(log)].sort();

describe('drawing a picture a layer a frame', () => {
  it('draws what one sigma frame draws, a canvas a frame: the nodes, the edges with the labels, the edge labels, the hover layer, then the picking pass in a task', async () => {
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
    expect(d.drawn()).toEqual([LAYERS[0]]);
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

  it.each([
    ['edge labels shown and a page highlighted: a frame for each canvas, the labels with the edges', true, ['n1'], [['nodes'], ['edges', 'nodes', 'labels'], ['edges', 'edgeLabels', 'nodes', 'labels']]],
    // Layers that would draw nothing on canvases never shown take no frame.
    ['no edge labels and nothing emphasised: the empty layers take no frame', false, [], [['nodes']]],
  ] as const)('shows each canvas of a new picture from the frame that first draws it, and all of them at the end (%s)', async (_what, edgeLabels, highlighted, frames) => {
    const d = drawing();
    const ids = ['edges', 'edgeLabels', 'nodes', 'labels', 'hovers', 'hoverNodes', 'mouse'];
    const elements = Object.fromEntries(ids.map((id) => [id, { style: { visibility: 'hidden' } }]));
    Object.assign(d.inside, { elements, highlightedNodes: new Set(highlighted) });
    (d.inside.settings as Record<string, unknown>).renderEdgeLabels = edgeLabels;
    const shown = () => ids.filter((id) => elements[id].style.visibility !== 'hidden');
    const seen: string[][] = [];
    let result: boolean | undefined;
    void drawInLayers(d.sigma).then((r) => (result = r));
    for (let i = 0; i < 8 && result === undefined; i++) {
      await d.frame();
      seen.push(shown());
    }
    expect(result).toBe(true);
    expect(seen).toEqual([...frames, ids]);
    // Whatever was left out is drawn by the next picture on the shown canvases.
    d.log.splice(0);
    result = undefined;
    void drawInLayers(d.sigma).then((r) => (result = r));
    for (let i = 0; i < 8 && result === undefined; i++) await d.frame();
    expect(d.drawn()).toEqual(LAYERS);
  });

  it.each([
    // A new canvas: its nodes are drawn while the edges' buffers are filled, its edges as the
    // hand-over ends (before any frame), and the one frame draws the node labels and shows them
    // all; the picture is whole after it.
    ['a new canvas, its layers hidden', 'hidden', [['clear nodes', 'circle', 'square']], [['clear edges', 'line', 'arrow'], ['clear labels', 'labels'], ['pick circle', 'pick square']], [['edges', 'edgeLabels', 'nodes', 'labels', 'hovers', 'hoverNodes']]],
    // A canvas showing the picture before keeps it whole until the frames of the new one, a layer a frame.
    ['a canvas shown with the picture before', '', [], [LAYERS[0], LAYERS[1], LAYERS[2], LAYERS[3], LAYERS[4]], [['edges', 'edgeLabels', 'nodes', 'labels', 'hovers', 'hoverNodes']]],
  ] as const)('handed a graph on %s, draws its nodes in the hand-over only while they cannot be seen', async (_what, visibility, inHandOver, frames, shownAfterFirst) => {
    const d = drawing();
    const ids = ['edges', 'edgeLabels', 'nodes', 'labels', 'hovers', 'hoverNodes'];
    const elements = Object.fromEntries(ids.map((id) => [id, { style: { visibility } }]));
    Object.assign(d.inside, { elements });
    // The drawing programs take the graph's items as sigma's programs do.
    for (const p of [...Object.values(d.nodePrograms), ...Object.values(d.edgePrograms)]) Object.assign(p, { reallocate: () => undefined, process: () => undefined });
    d.log.splice(0, d.log.length, []);
    expect(await handOverInSlices(d.sigma, storyGraph(), () => true, 1000)).toBe(true);
    expect(d.drawn()).toEqual(inHandOver);
    // Nothing drawn ahead is seen before its frame.
    expect(elements.nodes.style.visibility).toBe(visibility);
    d.log.splice(0, d.log.length, []);
    let result: boolean | undefined;
    const shown: string[][] = [];
    void drawInLayers(d.sigma).then((r) => (result = r));
    for (let i = 0; i < 8 && result === undefined; i++) {
      await d.frame();
      shown.push(ids.filter((id) => elements[id].style.visibility !== 'hidden'));
    }
    expect(result).toBe(true);
    expect(d.drawn()).toEqual(frames);
    expect(shown.slice(0, 1)).toEqual(shownAfterFirst);
    // The whole picture is what sigma's own frame draws, the nodes once.
    expect(CONTENT([...inHandOver.flat(), ...d.drawn().flat()]).filter((l) => !l.includes('edgeLabels') && !l.includes('hover') && l !== 'edge labels')).toEqual(CONTENT(LAYERS.flat()).filter((l) => !l.includes('edgeLabels') && !l.includes('hover') && l !== 'edge labels'));
    expect([...inHandOver.flat(), ...d.drawn().flat()].filter((l) => l === 'circle')).toHaveLength(1);
  });

  /** A program drawing one vertex list (sprites, one-pixel lines) on a canvas that keeps its drawing or not. */
  const vertexList = (d: Drawn, name: string, vertices: number, items: number, keeps: boolean) => ({
    pickProgram: null as unknown,
    normalProgram: {
      gl: {
        getContextAttributes: () => ({ preserveDrawingBuffer: keeps }),
        viewport: () => undefined,
        enable: () => undefined,
        useProgram: () => undefined,
        bindFramebuffer: () => undefined,
        drawArrays: (_m: number, first: number, count: number) => d.log[d.log.length - 1].push(`${name} ${first}+${count}`),
        BLEND: 0,
        FRAMEBUFFER: 0,
      },
      program: {},
      frameBuffer: null,
    },
    isInstanced: false,
    VERTICES: vertices,
    verticesCount: vertices * items,
    METHOD: 0,
    bindProgram: () => undefined,
    unbindProgram: () => undefined,
    setUniforms: () => undefined,
    render(this: { verticesCount: number }) {
      d.log[d.log.length - 1].push(`${name} 0+${this.verticesCount}`);
    },
  });
  /** The vertex ranges drawn of `name`, in the order drawn, and whether they cover [0, count) once. */
  const ranges = (log: string[][], name: string, count: number) => {
    const drawn = log.flat().flatMap((l) => (l.startsWith(`${name} `) ? [l.slice(name.length + 1).split('+').map(Number) as [number, number]] : []));
    let next = 0;
    const once = drawn.every(([from, n]) => from === next && (next = from + n) > from) && next === count;
    return { drawn, once };
  };

  it.each([
    // items of nodes and edges, whether their canvases keep their drawing, frames of each expected
    ['a large graph on canvases that keep their drawing', 2 * NODES_A_FRAME + 1, 3 * EDGES_A_FRAME + 2, true, 3, 4],
    ['a graph small enough for one frame of each', NODES_A_FRAME, EDGES_A_FRAME, true, 1, 1],
    ['a large graph on canvases that clear after each frame', 2 * NODES_A_FRAME + 1, 3 * EDGES_A_FRAME + 2, false, 1, 1],
  ])('draws %s a part a frame, each item once, in whole items', async (_what, nodeItems, edgeItems, keeps, nodeFrames, edgeFrames) => {
    const d = drawing();
    const sprites = Object.assign(d.nodePrograms.circle, vertexList(d, 'points', 1, nodeItems, keeps), { pickProgram: d.nodePrograms.circle.pickProgram });
    const lines = Object.assign(d.edgePrograms.line, vertexList(d, 'lines', 2, edgeItems, keeps));
    let result: boolean | undefined;
    void drawInLayers(d.sigma).then((r) => (result = r));
    for (let i = 0; i < 16 && result === undefined; i++) await d.frame();
    expect(result).toBe(true);
    const frames = d.drawn();
    const points = ranges(frames, 'points', nodeItems);
    const edges = ranges(frames, 'lines', edgeItems * 2);
    expect(points.once).toBe(true);
    expect(edges.once).toBe(true);
    expect(points.drawn).toHaveLength(nodeFrames);
    expect(edges.drawn).toHaveLength(edgeFrames);
    // No part over a frame's share where there are parts; an edge's two vertices never apart.
    const largest = (r: Array<[number, number]>) => Math.max(...r.map(([, n]) => n));
    expect([largest(points.drawn), largest(edges.drawn)]).toEqual(keeps ? [Math.ceil(nodeItems / nodeFrames), 2 * Math.ceil(edgeItems / edgeFrames)] : [nodeItems, 2 * edgeItems]);
    expect(largest(points.drawn) <= NODES_A_FRAME && largest(edges.drawn) <= 2 * EDGES_A_FRAME).toBe(keeps || nodeItems <= NODES_A_FRAME);
    expect(edges.drawn.every(([from, n]) => from % 2 === 0 && n % 2 === 0)).toBe(true);
    // One part a frame, the edges' canvas cleared once before its first part, the picking pass last.
    expect(frames[0].slice(0, 2)).toEqual(['clear nodes', `points 0+${points.drawn[0][1]}`]);
    expect(frames.at(-1)).toEqual(['pick circle', 'pick square']);
    expect(frames.every((f) => f.filter((l) => l.startsWith('points ') || l.startsWith('lines ')).length <= 1)).toBe(true);
    const edgeFrame = frames.findIndex((f) => f.includes('clear edges'));
    expect(frames[edgeFrame][0]).toBe('clear edges');
    // The node labels come with the edges' last part.
    const labels = ['clear labels', 'labels'];
    const lastEdges = frames[edgeFrame + edgeFrames - 1];
    expect(lastEdges.slice(-2)).toEqual(labels);
    const withoutLabels = frames.slice(edgeFrame, edgeFrame + edgeFrames).map((f) => f.filter((l) => !labels.includes(l)));
    expect(withoutLabels[0].slice(1).sort()).toEqual(['arrow', `lines 0+${edges.drawn[0][1]}`]);
    expect(withoutLabels.slice(1).map((f) => f.length)).toEqual(Array(edgeFrames - 1).fill(1));
    expect(frames.slice(edgeFrame + edgeFrames)).toEqual(LAYERS.slice(2));
    // The programs are left with all their items.
    expect([sprites.verticesCount, lines.verticesCount]).toEqual([nodeItems, edgeItems * 2]);
  });
});

describe('a kept picture shown again', () => {
  it('stands once its layers are all drawn, and then only the hover layer is drawn again', async () => {
    const d = drawing();
    let result: boolean | undefined;
    void drawInLayers(d.sigma).then((r) => (result = r));
    await d.frame();
    // Its nodes drawn, the rest still to come.
    expect(pictureStands(d.sigma)).toBe(false);
    for (let i = 0; i < 8 && result === undefined; i++) await d.frame();
    expect(result).toBe(true);
    expect(pictureStands(d.sigma)).toBe(true);

    d.log.splice(0);
    d.log.push([]);
    let again: boolean | undefined;
    void redrawHoverLayer(d.sigma).then((r) => (again = r));
    await d.frame();
    expect(again).toBe(true);
    expect(d.drawn()).toEqual([LAYERS[3]]);
  });

  it.each([
    ['its layers were dropped half drawn', async (d: Drawn) => {
      void drawInLayers(d.sigma);
      await d.frame();
      d.sigma.emit('kill');
      await d.frame();
    }],
    ['a graph was handed over after it', async (d: Drawn) => {
      await handOverInSlices(d.sigma, storyGraph(), () => false, 0);
    }],
    ['a layer lost its WebGL context while kept', async (d: Drawn) => {
      const edges = (d.inside as unknown as { webGLContexts: Record<string, object> }).webGLContexts.edges;
      Object.assign(edges, { isContextLost: () => true });
    }],
  ])('does not stand when %s', async (_what, act) => {
    const d = drawing();
    let result: boolean | undefined;
    void drawInLayers(d.sigma).then((r) => (result = r));
    for (let i = 0; i < 8 && result === undefined; i++) await d.frame();
    expect(pictureStands(d.sigma)).toBe(true);
    await act(d);
    expect(pictureStands(d.sigma)).toBe(false);
  });

  it('draws nothing when the canvas is let go before its frame', async () => {
    const d = drawing();
    let result: boolean | undefined;
    void redrawHoverLayer(d.sigma).then((r) => (result = r));
    d.sigma.emit('kill');
    await d.frame();
    expect(result).toBe(false);
    expect(d.drawn()).toEqual([]);
  });
});
