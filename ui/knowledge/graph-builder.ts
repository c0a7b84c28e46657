// The graph worker's state: the knowledge pages' facts by path, changed a page at a time, and the
// model built from them on request (graph, insights). The worker runs it off the page's main
// thread; where no worker can start, the page runs the same steps itself.
import { detectKnowledgeGaps, findSurprisingConnections, graphFromFacts, type GraphFacts, type KnowledgeGap, type SurprisingConnection, type WikiGraph } from './graph-model';

export interface GraphModel {
  graph: WikiGraph;
  surprising: SurprisingConnection[];
  gaps: KnowledgeGap[];
}

export type GraphWorkerRequest =
  | { type: 'pages'; upserts: Array<[string, GraphFacts]>; removed: string[] }
  | { type: 'build'; id: number; dataVersion: number };

export type GraphWorkerAnswer = { id: number; type: 'done'; model: GraphModel } | { id: number; type: 'error'; message: string };

export function createGraphBuilder(): (req: GraphWorkerRequest) => GraphWorkerAnswer | null {
  const pages = new Map<string, GraphFacts>();
  return (req) => {
    if (req.type === 'pages') {
      for (const path of req.removed) pages.delete(path);
      for (const [path, facts] of req.upserts) pages.set(path, facts);
      return null;
    }
    try {
      // Path order, as the catalogue lists a folder: the node order (and so the communities) never
      // depends on the order the changes came in.
      const paths = [...pages.keys()].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
      const graph = graphFromFacts(
        paths.map((path) => ({ path, facts: pages.get(path)! })),
        req.dataVersion,
      );
      return { id: req.id, type: 'done', model: { graph, surprising: findSurprisingConnections(graph.nodes, graph.edges, graph.communities), gaps: detectKnowledgeGaps(graph.nodes, graph.edges, graph.communities) } };
    } catch (err) {
      return { id: req.id, type: 'error', message: err instanceof Error ? err.message : String(err) };
    }
  };
}
