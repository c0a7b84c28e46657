// A helper of the layout worker: holds its own copy of the graph and answers, for the positions of
// one iteration, the repulsion of the range of nodes it is asked for.
// In: {type: 'setup', payload: HelperSetup}, then {type: 'repulse', x, y, from, to}; out: {dx, dy} or {error}.
import { ForceAtlasLayout } from './force-atlas';
import { repulseShare, type HelperSetup } from './fa2-run';

let layout: ForceAtlasLayout | null = null;

type Message = { type: 'setup'; payload: HelperSetup } | { type: 'repulse'; x: Float32Array; y: Float32Array; from: number; to: number };

self.onmessage = (ev: MessageEvent<Message>) => {
  const m = ev.data;
  try {
    if (m.type === 'setup') {
      layout = new ForceAtlasLayout(m.payload.xy, m.payload.sizes, m.payload.edges, m.payload.settings);
      return;
    }
    if (!layout) throw new Error('helper not set up');
    const { dx, dy } = repulseShare(layout, m.x, m.y, m.from, m.to);
    (self as unknown as Worker).postMessage({ dx, dy }, [dx.buffer, dy.buffer]);
  } catch (err) {
    (self as unknown as Worker).postMessage({ error: String(err) });
  }
};
