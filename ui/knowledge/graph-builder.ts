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
 * Nodes of an answer, a column a field: arrays of strings and numbers are copied between threads
 * many times faster than as many objects, which read in the page took 80 ms and more for a novel
 * of 10,000 pages. `sourceStarts` has one entry more than there are nodes: node i's sources are
 * `sources[sourceStarts[i]..sourceStarts[i + 1]]`.
 */
export interface PackedNodes {
  ids: string[];
  labels: string[];
  types: string[];
  paths: string[];
  linkCounts: Float64Array;
  communities: Float64Array;
  sourceStarts: Int32Array;
  sources: string[];
}

/**
 * Edges of an answer, a column a field. Their ends are indices of nodes in the whole answer;
 * `relations` indexes `relationNames` (-1: none), a confidence of NaN is none. An edge's sources
 * are its source page's (what the model gives every edge), `ownSources` then holds -1; else its
 * own list starts there in `sources`, `sourceCounts` long.
 */
export interface PackedEdges {
  ends: Int32Array;
  weights: Float64Array;
  relations: Int32Array;
  relationNames: string[];
  confidences: Float64Array;
  ownSources: Int32Array;
  sourceCounts: Int32Array;
  sources: string[];
}

/**
 * A build is answered in parts, then `done` with the last of the nodes and edges and the rest of
 * the model: each message is read on the page's main thread in a task of its own.
 */
export type GraphWorkerAnswer =
  | { id: number; type: 'part'; nodes: PackedNodes; edges: PackedEdges }
  | { id: number; type: 'done'; nodes: PackedNodes; edges: PackedEdges; communities: WikiGraph['communities']; surprising: SurprisingConnection[]; gaps: KnowledgeGap[] }
  | { id: number; type: 'error'; message: string };

/** Nodes and edges per message of an answer. */
export interface AnswerSlices {
  nodes: number;
  edges: number;
}
export const ANSWER_SLICES: AnswerSlices = { nodes: 4000, edges: 12000 };

function packNodes(nodes: readonly WikiGraphNode[]): PackedNodes {
  const n = nodes.length;
  const out: PackedNodes = { ids: new Array(n), labels: new Array(n), types: new Array(n), paths: new Array(n), linkCounts: new Float64Array(n), communities: new Float64Array(n), sourceStarts: new Int32Array(n + 1), sources: [] };
  for (let i = 0; i < n; i++) {
    const node = nodes[i];
    out.ids[i] = node.id;
    out.labels[i] = node.label;
    out.types[i] = node.type;
    out.paths[i] = node.path;
    out.linkCounts[i] = node.linkCount;
    out.communities[i] = node.community;
    out.sourceStarts[i] = out.sources.length;
    for (const src of node.sources) out.sources.push(src);
  }
  out.sourceStarts[n] = out.sources.length;
  return out;
}

function packEdges(edges: readonly WikiGraphEdge[], indexOf: ReadonlyMap<string, number>, nodeSources: ReadonlyArray<readonly string[]>): PackedEdges {
  const n = edges.length;
  const names = new Map<string, number>();
  const out: PackedEdges = { ends: new Int32Array(2 * n), weights: new Float64Array(n), relations: new Int32Array(n), relationNames: [], confidences: new Float64Array(n), ownSources: new Int32Array(n), sourceCounts: new Int32Array(n), sources: [] };
  for (let i = 0; i < n; i++) {
    const e = edges[i];
    const from = indexOf.get(e.source);
    const to = indexOf.get(e.target);
    if (from === undefined || to === undefined) throw new Error(`图谱的关系指向不存在的页面：${from === undefined ? e.source : e.target}`);
    out.ends[2 * i] = from;
    out.ends[2 * i + 1] = to;
    out.weights[i] = e.weight;
    let r = -1;
    if (e.relation !== undefined) {
      r = names.get(e.relation) ?? -1;
      if (r < 0) {
        r = out.relationNames.length;
        names.set(e.relation, r);
        out.relationNames.push(e.relation);
      }
    }
    out.relations[i] = r;
    out.confidences[i] = e.confidence ?? NaN;
    if (e.sources === nodeSources[from]) out.ownSources[i] = -1;
    else {
      out.ownSources[i] = out.sources.length;
      out.sourceCounts[i] = e.sources.length;
      for (const src of e.sources) out.sources.push(src);
    }
  }
  return out;
}

/** Cuts a built model into the messages of its answer. */
export function answerInParts(id: number, model: GraphModel, slices: AnswerSlices = ANSWER_SLICES): GraphWorkerAnswer[] {
  const { nodes, edges } = model.graph;
  const indexOf = new Map<string, number>();
  nodes.forEach((n, i) => indexOf.set(n.id, i));
  const nodeSources = nodes.map((n) => n.sources);
  const count = Math.max(1, Math.ceil(nodes.length / slices.nodes), Math.ceil(edges.length / slices.edges));
  const part = (i: number) => ({ nodes: packNodes(nodes.slice(i * slices.nodes, (i + 1) * slices.nodes)), edges: packEdges(edges.slice(i * slices.edges, (i + 1) * slices.edges), indexOf, nodeSources) });
  const out: GraphWorkerAnswer[] = [];
  for (let i = 0; i < count - 1; i++) out.push({ id, type: 'part', ...part(i) });
  out.push({ id, type: 'done', ...part(count - 1), communities: model.graph.communities, surprising: model.surprising, gaps: model.gaps });
  return out;
}

/**
 * Puts an answer's parts back together as they arrive; `done` answers the whole model. The edges
 * are made once every node is in (an edge's ends may come in a later part than the edge).
 */
export function modelAssembler(): (a: Extract<GraphWorkerAnswer, { type: 'part' | 'done' }>) => GraphModel | null {
  const nodes: WikiGraphNode[] = [];
  const packed: PackedEdges[] = [];
  const take = (p: PackedNodes) => {
    for (let i = 0; i < p.ids.length; i++) {
      nodes.push({ id: p.ids[i], label: p.labels[i], type: p.types[i], path: p.paths[i], linkCount: p.linkCounts[i], community: p.communities[i], sources: p.sources.slice(p.sourceStarts[i], p.sourceStarts[i + 1]) });
    }
  };
  return (a) => {
    take(a.nodes);
    packed.push(a.edges);
    if (a.type === 'part') return null;
    const edges: WikiGraphEdge[] = [];
    for (const p of packed) {
      for (let i = 0; i < p.weights.length; i++) {
        const source = nodes[p.ends[2 * i]];
        const target = nodes[p.ends[2 * i + 1]];
        const own = p.ownSources[i];
        const e: WikiGraphEdge = { source: source.id, target: target.id, weight: p.weights[i], sources: own < 0 ? source.sources : p.sources.slice(own, own + p.sourceCounts[i]) };
        if (p.relations[i] >= 0) e.relation = p.relationNames[p.relations[i]];
        if (!Number.isNaN(p.confidences[i])) e.confidence = p.confidences[i];
        edges.push(e);
      }
    }
    return { graph: { nodes, edges, communities: a.communities }, surprising: a.surprising, gaps: a.gaps };
  };
}

export function createGraphBuilder(slices: AnswerSlices = ANSWER_SLICES): (req: GraphWorkerRequest) => GraphWorkerAnswer[] {
  const pages = new Map<string, GraphFacts>();
  // The model of the pages as they stand, until a page changes. The data version is not part of
  // it: nothing of the model depends on it (the relevance weights read the pages alone).
  let kept: GraphModel | null = null;
  // Its answer, cut and packed once (the id of each request is set on its messages).
  let answer: GraphWorkerAnswer[] | null = null;
  const answerOf = (dataVersion: number) => {
    const model = build(dataVersion);
    answer ??= answerInParts(0, model, slices);
    return answer;
  };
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
      if (req.removed.length || req.upserts.length) kept = answer = null;
      for (const path of req.removed) pages.delete(path);
      for (const [path, facts] of req.upserts) pages.set(path, facts);
      return [];
    }
    if (req.type === 'prepare') {
      try {
        answerOf(req.dataVersion);
      } catch {
        // The build the view asks for later fails again and answers why.
      }
      return [];
    }
    try {
      const id = req.id;
      return answerOf(req.dataVersion).map((a) => ({ ...a, id }));
    } catch (err) {
      return [{ id: req.id, type: 'error', message: err instanceof Error ? err.message : String(err) }];
    }
  };
}
