// Bundled into the served page by graph.bench.ts: a bare sigma instance drawing a graph exported
// from the view's canvas with the same drawing programs the view picked for it, and nothing else of
// the view (no reducers, labels settings or hand-over), as the peer of the view's frame times.
import Graph from 'graphology';
import Sigma from 'sigma';
import { EDGE_PROGRAMS, NODE_PROGRAMS } from '../../ui/knowledge/graph-view/canvas-setup';
import { canvasPrograms } from '../../ui/knowledge/graph-view/graph-draw';

type Programs = Record<string, (typeof EDGE_PROGRAMS)[keyof typeof EDGE_PROGRAMS] | (typeof NODE_PROGRAMS)[keyof typeof NODE_PROGRAMS]>;

/** `programs` as the view picked them; without it, the ones it picks for this graph in a new
 * novel's edge style (curves). */
export function mount(container: HTMLElement, data: ReturnType<Graph['export']>, given?: { node: keyof typeof NODE_PROGRAMS; edge: keyof typeof EDGE_PROGRAMS }) {
  const graph = new Graph({ type: 'directed', multi: false });
  graph.import(data);
  const programs = given ?? canvasPrograms('curve', graph.order, graph.size);
  // Every node and edge drawn by the one program of its kind the view uses.
  graph.forEachNode((n) => graph.setNodeAttribute(n, 'type', 'node'));
  graph.forEachEdge((e) => graph.setEdgeAttribute(e, 'type', programs.edge));
  const sigma = new Sigma(graph, container, {
    defaultNodeType: 'node',
    defaultEdgeType: programs.edge,
    nodeProgramClasses: { node: NODE_PROGRAMS[programs.node] } as Programs as never,
    edgeProgramClasses: { [programs.edge]: EDGE_PROGRAMS[programs.edge] } as Programs as never,
  });
  return {
    position: (key: string) => sigma.graphToViewport(graph.getNodeAttributes(key) as { x: number; y: number }),
    kill: () => sigma.kill(),
  };
}
