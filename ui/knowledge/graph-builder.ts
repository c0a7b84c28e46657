// The graph worker's state: the knowledge pages' facts by path, changed a page at a time, and the
// model built from them on request (graph, insights). The worker runs it off the page's main
// thread; where no worker can start, the page runs the same steps itself.
import { detectKnowledgeGaps, findSurprisingConnections, graphFromFacts, type GraphFacts, type KnowledgeGap, type SurprisingConnection, type WikiGraph, type WikiGraphEdge, type WikiGraphNode } from './graph-model';

export interface GraphModel {
  graph: WikiGraph;
  surprising: SurprisingConnection[];
  gaps: KnowledgeGap[];
}

export type GraphWorkerRequest =
  | { type: 'pages'; upserts: Array<[string, GraphFacts]>; removed: string[] }
  | { type: 'build'; id: number; dataVersion: number }
  /** Builds the model of the pages handed over so far and keeps it, answering nothing: a later `build` of the same pages answers it at once. */
  | { type: 'prepare'; dataVersion: number };

/**
 * A build is answered in parts, then `done` with the last of the nodes and edges and the rest of
 * the model: each message is read on the page's main thread in a task of its own, and the model
 * of a 10,000-page novel read in one message held the page up for over 100 ms.
 */
export type GraphWorkerAnswer =
  | { id: number; type: 'part'; nodes: WikiGraphNode[]; edges: WikiGraphEdge[] }
  | { id: number; type: 'done'; model: GraphModel }
  | { id: number; type: 'error'; message: string };

/** Nodes and edges per message of an answer: each reads in about 20 ms on a busy machine. */
export interface AnswerSlices {
  nodes: number;
  edges: number;
}
export const ANSWER_SLICES: AnswerSlices = { nodes: 1000, edges: 3000 };

/** Cuts a built model into the messages of its answer. */
export function answerInParts(id: number, model: GraphModel, slices: AnswerSlices = ANSWER_SLICES): GraphWorkerAnswer[] {
  const { nodes, edges } = model.graph;
  const count = Math.max(1, Math.ceil(nodes.length / slices.nodes), Math.ceil(edges.length / slices.edges));
  const out: GraphWorkerAnswer[] = [];
  for (let i = 0; i < count - 1; i++) out.push({ id, type: 'part', nodes: nodes.slice(i * slices.nodes, (i + 1) * slices.nodes), edges: edges.slice(i * slices.edges, (i + 1) * slices.edges) });
  const last = count - 1;
  out.push({ id, type: 'done', model: { ...model, graph: { ...model.graph, nodes: nodes.slice(last * slices.nodes), edges: edges.slice(last * slices.edges) } } });
  return out;
}

/** Puts an answer's parts back together as they arrive; `done` answers the whole model. */
export function modelAssembler(): (a: Extract<GraphWorkerAnswer, { type: 'part' | 'done' }>) => GraphModel | null {
  const nodes: WikiGraphNode[] = [];
  const edges: WikiGraphEdge[] = [];
  return (a) => {
    if (a.type === 'part') {
      for (const n of a.nodes) nodes.push(n);
      for (const e of a.edges) edges.push(e);
      return null;
    }
    for (const n of a.model.graph.nodes) nodes.push(n);
    for (const e of a.model.graph.edges) edges.push(e);
    return { ...a.model, graph: { ...a.model.graph, nodes, edges } };
  };
}

export function createGraphBuilder(slices: AnswerSlices = ANSWER_SLICES): (req: GraphWorkerRequest) => GraphWorkerAnswer[] {
  const pages = new Map<string, GraphFacts>();
  // The model of the pages as they stand, until a page changes. The data version is not part of
  // it: nothing of the model depends on it (the relevance weights read the pages alone).
  let kept: GraphModel | null = null;
  const build = (dataVersion: number): GraphModel => {
    if (kept) return kept;
    // Path order, as the catalogue lists a folder: the node order (and so the communities) never
    // depends on the order the changes came in.
    const paths = [...pages.keys()].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
    const graph = graphFromFacts(
      paths.map((path) => ({ path, facts: pages.get(path)! })),
      dataVersion,
    );
    kept = { graph, surprising: findSurprisingConnections(graph.nodes, graph.edges, graph.communities), gaps: detectKnowledgeGaps(graph.nodes, graph.edges, graph.communities) };
    return kept;
  };
  return (req) => {
    if (req.type === 'pages') {
      if (req.removed.length || req.upserts.length) kept = null;
      for (const path of req.removed) pages.delete(path);
      for (const [path, facts] of req.upserts) pages.set(path, facts);
      return [];
    }
    if (req.type === 'prepare') {
      try {
        build(req.dataVersion);
      } catch {
        // The build the view asks for later fails again and answers why.
      }
      return [];
    }
    try {
      return answerInParts(req.id, build(req.dataVersion), slices);
    } catch (err) {
      return [{ id: req.id, type: 'error', message: err instanceof Error ? err.message : String(err) }];
    }
  };
}
