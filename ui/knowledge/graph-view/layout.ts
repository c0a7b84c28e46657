// Positions of the open novel's graph: the cache by node id (at most one position per page of
// that novel), the signature of the last laid-out graph, and the layout run in its web worker (in
// the page only where workers are unavailable). All of it goes with the novel's graph model.
import { onGraphModelDropped } from '../graph-source';
import type { DrawEdge, DrawNode } from './graph-draw';
import type { LayoutRequest } from './fa2-run';

export const positionCache = new Map<string, { x: number; y: number }>();
let lastSignature = '';
let layouts = 0;
/** Holds on the layout's helpers (see holdLayoutHelpers); the novel's closing lets go of them all. */
let holds = 0;
let holdEra = 0;

/** Changes whenever a layout (or the novel's closing) replaced the cached positions; a drag does not. */
export const positionsVersion = () => layouts;

onGraphModelDropped(() => {
  positionCache.clear();
  layouts++;
  lastSignature = '';
  for (const w of waiting.values()) w.reject(new Error('图谱已关闭。'));
  waiting.clear();
  holds = 0;
  holdEra++;
  worker?.terminate();
  worker = null;
});

/** Whether a graph of this signature and size still has to be laid out. */
export const layoutNeeded = (signature: string, nodeCount: number) => signature !== lastSignature && nodeCount >= 2;

let worker: Worker | null = null;
let nextId = 1;
const waiting = new Map<number, { resolve: (xy: Float64Array) => void; reject: (e: unknown) => void }>();

function layoutWorker(): Worker | null {
  if (worker) return worker;
  if (typeof Worker === 'undefined') return null;
  try {
    worker = new Worker(new URL('./fa2.worker.ts', import.meta.url), { type: 'module' });
  } catch {
    return null;
  }
  if (holds > 0) worker.postMessage({ type: 'hold', payload: true });
  worker.onmessage = (ev: MessageEvent<{ id: number; type: string; payload: unknown }>) => {
    const w = waiting.get(ev.data.id);
    if (!w) return;
    waiting.delete(ev.data.id);
    if (ev.data.type === 'done') w.resolve(ev.data.payload as Float64Array);
    else w.reject(new Error(String(ev.data.payload)));
  };
  worker.onerror = (ev) => {
    for (const w of waiting.values()) w.reject(new Error(ev.message || 'layout worker failed'));
    waiting.clear();
    worker?.terminate();
    worker = null;
  };
  return worker;
}

/**
 * Holds the layout's helpers back until the answered function is called (once; later calls do
 * nothing): the layout goes on in its worker alone, leaving the machine's other cores to the
 * page's main thread and the GPU process while the page hands a graph to sigma and draws it.
 */
export function holdLayoutHelpers(): () => void {
  if (holds++ === 0) worker?.postMessage({ type: 'hold', payload: true });
  const era = holdEra;
  let released = false;
  return () => {
    if (released || era !== holdEra) return;
    released = true;
    if (--holds === 0) worker?.postMessage({ type: 'hold', payload: false });
  };
}

async function runLayout(req: LayoutRequest): Promise<Float64Array> {
  const w = layoutWorker();
  if (w) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      waiting.set(id, { resolve, reject });
      w.postMessage({ id, type: 'layout', payload: req }, [req.xy.buffer, req.sizes.buffer, req.edges.buffer]);
    });
  }
  const { layoutPositions } = await import('./fa2-run');
  return layoutPositions(req);
}

/**
 * Lays the nodes out when the signature differs from the last laid-out graph and there are at
 * least two nodes; fills the position cache and answers true when positions changed.
 */
export async function layoutIfChanged(signature: string, nodes: readonly DrawNode[], edges: readonly DrawEdge[]): Promise<boolean> {
  if (!layoutNeeded(signature, nodes.length)) return false;
  const index = new Map(nodes.map((n, i) => [n.key, i]));
  const xy = new Float64Array(nodes.length * 2);
  const sizes = new Float64Array(nodes.length);
  nodes.forEach((n, i) => {
    xy[2 * i] = n.x;
    xy[2 * i + 1] = n.y;
    sizes[i] = n.size;
  });
  const triples = new Float64Array(edges.length * 3);
  let n = 0;
  for (const e of edges) {
    const a = index.get(e.source);
    const b = index.get(e.target);
    if (a === undefined || b === undefined) continue;
    triples[n++] = a;
    triples[n++] = b;
    triples[n++] = e.weight;
  }
  const pairs = triples.subarray(0, n);
  // Marks let a profile (and the benchmark) tell the layout's stretch of main-thread work apart.
  performance.mark('kv-graph-layout-start');
  const out = await runLayout({ keys: nodes.map((n) => n.key), xy, sizes, edges: pairs });
  performance.mark('kv-graph-layout-end');
  nodes.forEach((n, i) => {
    const x = out[2 * i];
    const y = out[2 * i + 1];
    if (Number.isFinite(x) && Number.isFinite(y)) positionCache.set(n.key, { x, y });
  });
  lastSignature = signature;
  layouts++;
  return true;
}
