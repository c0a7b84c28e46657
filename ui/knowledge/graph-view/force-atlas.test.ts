import { describe, expect, it, vi } from 'vitest';
import Graph from 'graphology';
import forceAtlas2 from 'graphology-layout-forceatlas2';
import { ForceAtlasLayout, inferForceAtlasSettings, type ForceAtlasSettings } from './force-atlas';
import { LATE_ITERATIONS, layoutEdges, layoutPositions, layoutSettings, repulseShare, shares, type LayoutRequest, type RepulsionHelper } from './fa2-run';

/** A clustered graph with some long links, from a fixed seed: the shape of a novel's pages. */
function fixture(order: number, seed = 7): LayoutRequest {
  let s = seed;
  const rand = () => ((s = (Math.imul(s, 1103515245) + 12345) >>> 0) / 2 ** 32);
  const keys = Array.from({ length: order }, (_, i) => `n${i}`);
  const xy = new Float64Array(order * 2);
  const sizes = new Float64Array(order);
  for (let i = 0; i < order; i++) {
    const c = i % 9;
    xy[2 * i] = Math.cos(c * 2.4) * (25 + c * 6) + (rand() - 0.5) * 20;
    xy[2 * i + 1] = Math.sin(c * 2.4) * (25 + c * 6) + (rand() - 0.5) * 20;
    sizes[i] = 4 + Math.floor(rand() * 10);
  }
  const edges: number[] = [];
  for (let i = 0; i < order; i++) {
    edges.push(i, (i + 9) % order, 1 + Math.floor(rand() * 3));
    if (rand() < 0.4) edges.push(i, Math.floor(rand() * order), 1);
  }
  return { keys, xy, sizes, edges: new Float64Array(edges) };
}

/** graphology's ForceAtlas2 on the same request: the reference picture. */
function reference(req: LayoutRequest, settings: Partial<ForceAtlasSettings>, iterations: number): number[] {
  const g = new Graph({ type: 'undirected', multi: false });
  req.keys.forEach((k, i) => g.addNode(k, { x: req.xy[2 * i], y: req.xy[2 * i + 1], size: req.sizes[i] }));
  for (let i = 0; i + 2 < req.edges.length; i += 3) {
    const a = req.keys[req.edges[i]];
    const b = req.keys[req.edges[i + 1]];
    if (a !== b && !g.hasEdge(a, b)) g.addEdge(a, b, { weight: req.edges[i + 2] });
  }
  const pos = forceAtlas2(g, { iterations, settings, getEdgeWeight: 'weight' });
  return req.keys.flatMap((k) => [pos[k].x, pos[k].y]);
}

function ours(req: LayoutRequest, settings: Partial<ForceAtlasSettings>, iterations: number): number[] {
  const layout = new ForceAtlasLayout(req.xy, req.sizes, layoutEdges(req), settings);
  for (let i = 0; i < iterations; i++) layout.step();
  return [...layout.positions()];
}

describe('ForceAtlas2 over typed arrays', () => {
  it.each<[string, number, Partial<ForceAtlasSettings>]>([
    ['the view’s settings with Barnes–Hut', 400, layoutSettings(400)],
    ['the view’s settings without Barnes–Hut', 40, layoutSettings(40)],
    ['plain repulsion and gravity', 60, {}],
    ['lin-log, outbound distribution, strong gravity', 120, { linLogMode: true, outboundAttractionDistribution: true, strongGravityMode: true, gravity: 0.5 }],
    ['Barnes–Hut without size adjustment, weights damped', 300, { barnesHutOptimize: true, edgeWeightInfluence: 0.5, scalingRatio: 2 }],
    ['size adjustment with lin-log, no Barnes–Hut', 50, { adjustSizes: true, linLogMode: true, outboundAttractionDistribution: true }],
  ])('lays out as graphology does: %s', (_name, order, settings) => {
    const req = fixture(order);
    expect(ours(req, settings, 30)).toEqual(reference(req, settings, 30));
  });

  it('answers the settings graphology infers, by size', () => {
    for (const order of [10, 101, 2001, 10_000]) expect(inferForceAtlasSettings(order)).toEqual(forceAtlas2.inferSettings(order));
  });

  it('keeps every position finite when nodes share a place', () => {
    const req = fixture(200);
    for (let i = 0; i < 20; i++) {
      req.xy[2 * i] = 5;
      req.xy[2 * i + 1] = 5;
    }
    const pos = ours(req, layoutSettings(200), 20);
    expect(pos.every(Number.isFinite)).toBe(true);
    expect(pos).toEqual(reference(req, layoutSettings(200), 20));
  });
});

describe('the layout run', () => {
  it('keeps each pair of nodes once, in first-met order, without loops or ends out of range', () => {
    const req = { keys: ['a', 'b', 'c'], edges: new Float64Array([0, 1, 2, 1, 0, 5, 2, 2, 1, 1, 2, 3, 0, 3, 1, 0, 1.5, 1, 2, 1, 4]) };
    expect([...layoutEdges(req)]).toEqual([0, 1, 2, 1, 2, 3]);
  });

  it.each([
    [10, 1],
    [10, 3],
    [7, 8],
    [10_000, 8],
  ])('splits %i nodes into %i ranges that cover each node once', (order, parts) => {
    const ranges = shares(order, parts);
    expect(ranges).toHaveLength(parts);
    expect(ranges[0][0]).toBe(0);
    expect(ranges.at(-1)![1]).toBe(order);
    for (let i = 1; i < ranges.length; i++) expect(ranges[i][0]).toBe(ranges[i - 1][1]);
    const lengths = ranges.map(([a, b]) => b - a);
    expect(Math.max(...lengths) - Math.min(...lengths)).toBeLessThanOrEqual(1);
  });

  /** A helper in this thread, with its own copy of the graph, as a helper worker has. */
  function localHelper(req: LayoutRequest, failOnCall = -1): RepulsionHelper & { calls: number; close: ReturnType<typeof vi.fn> } {
    const layout = new ForceAtlasLayout(req.xy, req.sizes, layoutEdges(req), layoutSettings(req.keys.length));
    const h = {
      calls: 0,
      close: vi.fn(),
      repulse: async (x: Float32Array, y: Float32Array, from: number, to: number) => {
        if (h.calls++ === failOnCall) throw new Error('helper went away');
        return repulseShare(layout, x, y, from, to);
      },
    };
    return h;
  }

  it('gives the same picture with helpers, and with a helper that fails half-way', async () => {
    const req = fixture(500);
    const alone = await layoutPositions(fixture(500), [], 25);
    const helpers = [localHelper(req), localHelper(req), localHelper(req)];
    expect([...(await layoutPositions(fixture(500), helpers, 25))]).toEqual([...alone]);
    expect(helpers.every((h) => h.calls === 25 && h.close.mock.calls.length === 1)).toBe(true);

    const failing = localHelper(req, 10);
    const steady = localHelper(req);
    expect([...(await layoutPositions(fixture(500), [failing, steady], 25))]).toEqual([...alone]);
    expect(failing.calls).toBe(11);
    expect(failing.close).toHaveBeenCalledTimes(1);
    expect(steady.calls).toBe(25);
  });

  it('gives the same picture when the page holds the helpers back, starting them only once let go', async () => {
    const req = fixture(500);
    const alone = await layoutPositions(fixture(500), [], 25);
    // Held for the first 5 iterations, let go for 10, held again for 5, let go for the last 5.
    const heldAt = (it: number) => it < 5 || (it >= 15 && it < 20);
    const cases: Array<{ name: string; held: (it: number) => boolean; helped: number }> = [
      { name: 'held, let go, held again', held: heldAt, helped: 15 },
      { name: 'held throughout', held: () => true, helped: 0 },
    ];
    for (const c of cases) {
      let it = 0;
      const listened: number[] = [];
      const made: Array<ReturnType<typeof localHelper>> = [];
      const start = vi.fn(() => {
        made.push(localHelper(req), localHelper(req));
        return made;
      });
      const pace = { held: () => c.held(it++), listen: async () => void listened.push(it - 1) };
      expect([...(await layoutPositions(fixture(500), start, 25, pace))], c.name).toEqual([...alone]);
      expect(listened, c.name).toEqual([...Array(25).keys()].filter(c.held));
      expect(start.mock.calls.length, c.name).toBe(c.helped > 0 ? 1 : 0);
      expect(made.map((h) => h.calls), c.name).toEqual(c.helped > 0 ? [c.helped, c.helped] : []);
      expect(made.every((h) => h.close.mock.calls.length === 1), c.name).toBe(true);
    }
  });

  it('lets go of helpers that keep answering late, the latest first, down to one, with the same picture', async () => {
    const req = fixture(500);
    const alone = await layoutPositions(fixture(500), [], 25);
    // Helpers waiting for a core: each share comes tens of milliseconds after the run's own.
    const waiting = [20, 30, 25].map((ms) => {
      const h = localHelper(req);
      const repulse = h.repulse;
      h.repulse = async (...args) => {
        const v = await repulse(...args);
        await new Promise((r) => setTimeout(r, ms));
        return v;
      };
      return h;
    });
    expect([...(await layoutPositions(fixture(500), waiting, 25))]).toEqual([...alone]);
    // Three late iterations let the 30 ms helper go, three more the 25 ms one; the last stays.
    expect(waiting.map((h) => h.calls)).toEqual([25, LATE_ITERATIONS, 2 * LATE_ITERATIONS]);
    expect(waiting.every((h) => h.close.mock.calls.length === 1)).toBe(true);
  });

  it('lays out the view’s 220 iterations like graphology', async () => {
    const req = fixture(120);
    expect([...(await layoutPositions(fixture(120)))]).toEqual(reference(req, layoutSettings(120), 220));
  });
});
