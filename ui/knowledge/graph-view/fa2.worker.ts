// Runs the ForceAtlas2 layout off the page's main thread, so a large graph lays out while the
// writer keeps scrolling and clicking. Message in: {id, type: 'layout', payload}; out: {id, type, payload}.
import Graph from 'graphology';
import forceAtlas2 from 'graphology-layout-forceatlas2';
import { layoutPositions, type LayoutRequest } from './fa2-run';

self.onmessage = (ev: MessageEvent<{ id: number; type: string; payload: LayoutRequest }>) => {
  const { id, payload } = ev.data;
  try {
    const xy = layoutPositions(payload, Graph, forceAtlas2);
    (self as unknown as Worker).postMessage({ id, type: 'done', payload: xy }, [xy.buffer]);
  } catch (err) {
    (self as unknown as Worker).postMessage({ id, type: 'error', payload: String(err) });
  }
};
