// Runs the ForceAtlas2 layout off the page's main thread, so a large graph lays out while the
// writer keeps scrolling and clicking; a large graph's repulsion is shared with helper workers
// (two fewer than the machine's cores, at most seven, so with this worker one core is left to the
// page), which wait while the page says it needs the cores (a graph handed to sigma and drawn).
// Message in: {id, type: 'layout', payload} or {type: 'hold', payload: boolean}; out: {id, type, payload}.
import { HELPERS_FROM, layoutEdges, layoutPositions, layoutSettings, type LayoutPace, type LayoutRequest, type RepulsionHelper } from './fa2-run';

const MAX_HELPERS = 7;
/** A share is a few milliseconds' work: a helper this late is taken as gone. */
const SHARE_TIMEOUT_MS = 15_000;

function helperCount(order: number): number {
  if (order < HELPERS_FROM || typeof Worker === 'undefined') return 0;
  const cores = typeof navigator !== 'undefined' && navigator.hardwareConcurrency ? navigator.hardwareConcurrency : 2;
  // This worker computes a share too. Taking every core starved the page's main thread and the
  // GPU process while the seeded picture was handed over and drawn: on four cores its frames and
  // the collector's pauses in it reached 100 ms.
  return Math.max(0, Math.min(MAX_HELPERS, cores - 2));
}

/** A helper worker; its answers come back in the order asked. A helper that cannot start fails its requests. */
function spawnHelper(req: LayoutRequest, edges: Float64Array): RepulsionHelper | null {
  let w: Worker;
  try {
    w = new Worker(new URL('./fa2-helper.worker.ts', import.meta.url), { type: 'module' });
  } catch {
    return null;
  }
  const pending: Array<{ resolve: (v: { dx: Float32Array; dy: Float32Array }) => void; reject: (e: unknown) => void }> = [];
  let broken: Error | null = null;
  const failAll = (e: Error) => {
    broken = e;
    for (const p of pending.splice(0)) p.reject(e);
  };
  w.onmessage = (ev: MessageEvent<{ dx?: Float32Array; dy?: Float32Array; error?: string }>) => {
    const p = pending.shift();
    if (!p) return;
    if (ev.data.dx && ev.data.dy) p.resolve({ dx: ev.data.dx, dy: ev.data.dy });
    else p.reject(new Error(ev.data.error ?? 'helper failed'));
  };
  w.onerror = (ev) => {
    ev.preventDefault();
    failAll(new Error(ev.message || 'helper failed'));
  };
  w.postMessage({ type: 'setup', payload: { xy: req.xy, sizes: req.sizes, edges, settings: layoutSettings(req.keys.length) } });
  return {
    repulse: (x, y, from, to) =>
      new Promise((resolve, reject) => {
        if (broken) return reject(broken);
        const timer = setTimeout(() => failAll(new Error('helper timed out')), SHARE_TIMEOUT_MS);
        pending.push({
          resolve: (v) => (clearTimeout(timer), resolve(v)),
          reject: (e) => (clearTimeout(timer), reject(e)),
        });
        w.postMessage({ type: 'repulse', x, y, from, to });
      }),
    close: () => {
      failAll(new Error('closed'));
      w.terminate();
    },
  };
}

/** Whether the page holds the helpers back; the layout goes on alone meanwhile. */
let held = false;
const pace: LayoutPace = { held: () => held, listen: () => new Promise((resolve) => setTimeout(resolve, 0)) };

async function layOut(id: number, payload: LayoutRequest) {
  try {
    // Started when first let go: each copies the graph and builds its own layout of it.
    const startHelpers = () => {
      const count = helperCount(payload.keys.length);
      const edges = count > 0 ? layoutEdges(payload) : payload.edges;
      const helpers: RepulsionHelper[] = [];
      for (let i = 0; i < count; i++) {
        const h = spawnHelper(payload, edges);
        if (h) helpers.push(h);
      }
      return helpers;
    };
    const xy = await layoutPositions(payload, startHelpers, undefined, pace);
    (self as unknown as Worker).postMessage({ id, type: 'done', payload: xy }, [xy.buffer]);
  } catch (err) {
    (self as unknown as Worker).postMessage({ id, type: 'error', payload: String(err) });
  }
}

// One layout at a time, in the order asked, as the page expects its answers.
let queue: Promise<void> = Promise.resolve();
self.onmessage = (ev: MessageEvent<{ id: number; type: 'layout'; payload: LayoutRequest } | { type: 'hold'; payload: boolean }>) => {
  const m = ev.data;
  if (m.type === 'hold') {
    held = m.payload;
    return;
  }
  queue = queue.then(() => layOut(m.id, m.payload));
};
