// Bundled into a blank page by frame-programs.bench.ts: sigma drawing one graph of 10,000 story
// pages with its default programs, or with the programs the graph canvas picks for that size.
import Graph from 'graphology';
import Sigma from 'sigma';
import { canvasPrograms } from '../../ui/knowledge/graph-view/graph-draw';
import { EDGE_PROGRAMS, NODE_PROGRAMS } from '../../ui/knowledge/graph-view/canvas-setup';

function storyGraph(n: number): Graph {
  const g = new Graph({ type: 'directed', multi: false });
  for (let i = 0; i < n; i++) {
    const c = i % 40;
    const a = c * 2.4;
    const b = (i / n) * 2 * Math.PI + a;
    const s = 8 + (i % 11) * 2.5;
    g.addNode(`人物${i}`, { x: Math.cos(a) * (25 + c * 6) + Math.cos(b) * s, y: Math.sin(a) * (25 + c * 6) + Math.sin(b) * s, size: 4 + (i % 10), color: '#f472b6', label: `人物${i}` });
  }
  for (let i = 0; i < n; i++) {
    for (const t of [(i * 7) % n, (i * 13) % n]) if (t !== i && !g.hasEdge(`人物${i}`, `人物${t}`)) g.addEdge(`人物${i}`, `人物${t}`, { size: 0.4 + (i % 5) * 0.4, color: 'rgba(127, 142, 163, 0.25)' });
  }
  return g;
}

/** The first frame and a repaint of the whole graph after its nodes moved, in ms. */
export function mount(container: HTMLElement, n: number, ours: boolean): Promise<{ first: number; again: number; programs: string }> {
  const g = storyGraph(n);
  const p = canvasPrograms('line', g.order, g.size);
  const settings = ours ? { nodeProgramClasses: { node: NODE_PROGRAMS[p.node] }, defaultNodeType: 'node', edgeProgramClasses: { [p.edge]: EDGE_PROGRAMS[p.edge] }, defaultEdgeType: p.edge } : {};
  const t0 = performance.now();
  const sigma = new Sigma(g, container, settings);
  const frame = () => new Promise<void>((done) => requestAnimationFrame(() => setTimeout(done, 0)));
  return frame().then(async () => {
    const first = performance.now() - t0;
    g.updateEachNodeAttributes((_k, a) => ({ ...a, x: a.x + 1 }));
    const t1 = performance.now();
    sigma.refresh();
    await frame();
    const again = performance.now() - t1;
    sigma.kill();
    return { first, again, programs: ours ? `${p.node}/${p.edge}` : 'sigma 默认' };
  });
}
