// Bundled into the served page by graph.bench.ts: a bare sigma instance with default settings,
// drawing a graph exported from the view's canvas, as the peer of the graph view's frame times.
import Graph from 'graphology';
import Sigma from 'sigma';

export function mount(container: HTMLElement, data: ReturnType<Graph['export']>) {
  const graph = new Graph({ type: 'directed', multi: false });
  graph.import(data);
  // The view's own program choices are left out: the peer draws with sigma's defaults.
  graph.forEachNode((n) => graph.removeNodeAttribute(n, 'type'));
  graph.forEachEdge((e) => graph.removeEdgeAttribute(e, 'type'));
  const sigma = new Sigma(graph, container);
  return {
    position: (key: string) => sigma.graphToViewport(graph.getNodeAttributes(key) as { x: number; y: number }),
    kill: () => sigma.kill(),
  };
}
