// One ForceAtlas2 run over plain arrays: 220 iterations with settings inferred from the graph and
// the view's overrides, Barnes–Hut above 50 nodes. Shared by the worker and the in-page fallback.
// On a large graph the repulsion, nearly all of an iteration's work, is shared with helpers that
// each compute it for a range of the nodes on their own copy of the positions; a helper that fails
// leaves its range to the run, which goes on without it.
import { ForceAtlasLayout, inferForceAtlasSettings, type ForceAtlasSettings } from './force-atlas';

export const LAYOUT_ITERATIONS = 220;

/** From this many nodes on, the repulsion is shared with helpers (below it they cost more than they save). */
export const HELPERS_FROM = 1500;

export interface LayoutRequest {
  keys: string[];
  /** x, y pairs, then sizes. */
  xy: Float64Array;
  sizes: Float64Array;
  /** Source index, target index and weight of each edge, one after the other (moved, not copied, to the worker). */
  edges: Float64Array;
}

export function layoutSettings(order: number): Partial<ForceAtlasSettings> {
  return { ...inferForceAtlasSettings(order), gravity: 0.2, scalingRatio: 4.6, slowDown: 2.2, adjustSizes: true, strongGravityMode: false, barnesHutOptimize: order > 50 };
}

/** The request's edges, each pair of nodes once in the order first met, without loops or ends out of range. */
export function layoutEdges(req: Pick<LayoutRequest, 'keys' | 'edges'>): Float64Array {
  const n = req.keys.length;
  const seen = new Set<number>();
  const out = new Float64Array(req.edges.length);
  let k = 0;
  for (let i = 0; i + 2 < req.edges.length; i += 3) {
    const a = req.edges[i];
    const b = req.edges[i + 1];
    if (a === b || !(a >= 0 && a < n && b >= 0 && b < n) || !Number.isInteger(a) || !Number.isInteger(b)) continue;
    const pair = a < b ? a * n + b : b * n + a;
    if (seen.has(pair)) continue;
    seen.add(pair);
    out[k++] = a;
    out[k++] = b;
    out[k++] = req.edges[i + 2];
  }
  return out.slice(0, k);
}

/**
 * A helper is let go after this many iterations in a row whose shares came later than the run's
 * own share took, and later than LATE_MS, down to MIN_HELPERS: on a machine whose cores are all
 * taken, helpers beyond its free cores only slow the page and each other.
 */
export const LATE_ITERATIONS = 3;
export const LATE_MS = 4;
export const MIN_HELPERS = 1;

/** What a helper is given once: the whole graph, so it can build the tree of any positions. */
export interface HelperSetup {
  xy: Float64Array;
  sizes: Float64Array;
  edges: Float64Array;
  settings: Partial<ForceAtlasSettings>;
}

/** A helper computing the repulsion of nodes from…to-1 for the positions it is handed. */
export interface RepulsionHelper {
  repulse(x: Float32Array, y: Float32Array, from: number, to: number): Promise<{ dx: Float32Array; dy: Float32Array }>;
  close(): void;
}

/** Splits 0…order-1 into `parts` ranges of nearly equal length. */
export function shares(order: number, parts: number): Array<[number, number]> {
  const out: Array<[number, number]> = [];
  for (let p = 0; p < parts; p++) out.push([Math.floor((order * p) / parts), Math.floor((order * (p + 1)) / parts)]);
  return out;
}

/** The answer of a helper's share: its own layout, fed the positions, builds the tree and repulses. */
export function repulseShare(layout: ForceAtlasLayout, x: Float32Array, y: Float32Array, from: number, to: number): { dx: Float32Array; dy: Float32Array } {
  layout.x.set(x);
  layout.y.set(y);
  layout.begin();
  layout.repulse(from, to);
  return { dx: layout.dx.slice(from, to), dy: layout.dy.slice(from, to) };
}

/**
 * The page's say over a run's helpers. While the page's main thread hands a graph to sigma and
 * draws it, the run goes on alone: with the helpers taking their shares, on a machine whose cores
 * were all busy the page's tasks ran 100–170 ms for 4–25 ms of their own work, waiting for a core.
 */
export interface LayoutPace {
  /** Whether the helpers wait: the run does this iteration alone. */
  held(): boolean;
  /** Ends the run's task, so a word from the page is heard (after each iteration done alone while held). */
  listen(): Promise<void>;
}

/**
 * Lays the request out; with helpers, each iteration's repulsion is split between this run and
 * them. The result is the same either way: every node's repulsion comes from the same tree.
 * Helpers given as a function are started the first time they may take a share; helpers that keep
 * answering late are let go (see LATE_ITERATIONS).
 */
export async function layoutPositions(req: LayoutRequest, helpers: RepulsionHelper[] | (() => RepulsionHelper[]) = [], iterations = LAYOUT_ITERATIONS, pace?: LayoutPace): Promise<Float64Array> {
  const settings = layoutSettings(req.keys.length);
  const layout = new ForceAtlasLayout(req.xy, req.sizes, layoutEdges(req), settings);
  let late = 0;
  let working: RepulsionHelper[] | null = !settings.barnesHutOptimize ? [] : Array.isArray(helpers) ? [...helpers] : null;
  try {
    for (let it = 0; it < iterations; it++) {
      if (pace?.held() && working?.length !== 0) {
        layout.step();
        await pace.listen();
        continue;
      }
      working ??= (helpers as () => RepulsionHelper[])();
      if (working.length === 0) {
        layout.step();
        continue;
      }
      const parts = shares(layout.order, working.length + 1);
      const started = performance.now();
      const answeredAt = working.map(() => Infinity);
      const asked = working.map((h, i) => h.repulse(layout.x, layout.y, parts[i + 1][0], parts[i + 1][1]).then((v) => ((answeredAt[i] = performance.now()), v)));
      layout.begin();
      layout.repulse(parts[0][0], parts[0][1]);
      const ownEnd = performance.now();
      const answers = await Promise.allSettled(asked);
      const failed: RepulsionHelper[] = [];
      answers.forEach((a, i) => {
        const [from, to] = parts[i + 1];
        if (a.status === 'fulfilled' && a.value.dx.length === to - from && a.value.dy.length === to - from) layout.setRepulsion(from, a.value.dx, a.value.dy);
        else {
          layout.repulse(from, to);
          failed.push(working![i]);
        }
      });
      // Helpers whose shares, as long as the run's own, keep coming much later than it ended
      // are waiting for cores: the machine has fewer free than the helpers, and each one more
      // takes a core from the page and the other programs. The last to answer goes.
      const waited = performance.now() - ownEnd;
      late = failed.length === 0 && waited > Math.max(ownEnd - started, LATE_MS) ? late + 1 : 0;
      if (late >= LATE_ITERATIONS && working.length > MIN_HELPERS) {
        failed.push(working[answeredAt.indexOf(Math.max(...answeredAt))]);
        late = 0;
      }
      for (const h of failed) {
        h.close();
        working.splice(working.indexOf(h), 1);
      }
      layout.finish();
    }
  } finally {
    for (const h of working ?? []) h.close();
  }
  return layout.positions();
}
