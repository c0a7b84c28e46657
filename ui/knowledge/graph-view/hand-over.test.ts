import Graph from 'graphology';
import Sigma from 'sigma';
import { resolveSettings } from 'sigma/settings';
import { describe, expect, it, vi } from 'vitest';
import { handOverInSlices, redrawOnBareRefresh, setDrawTimeSettings } from './hand-over';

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
