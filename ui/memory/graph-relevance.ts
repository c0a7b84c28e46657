// The retrieval graph of the open novel, as searches and the context engine ask for it: built
// from the catalogue's facts of the knowledge pages (no page text is read), once per catalogue
// state; a change re-derives only the pages it touched. It is first built a moment after a novel
// opens, so the session's first chat turn finds it made, and built in slices: on a novel of ten
// thousand pages one build at once would hold the page for a tenth of a second.
import { pageState } from '../lib/scope';
import { normalizePath } from '../lib/path-utils';
import { catalogueOf, knowledgeEntries, useCatalogueStore, type CatalogueData, type CatalogueEntry } from '../project/catalogue';
import {
  graphSteps,
  PAGE_SLICING,
  prepareRelatedLookupsInSlices,
  retrievalPageFromFacts,
  runAtOnce,
  runInSlices,
  type BuildSteps,
  type RawPage,
  type RetrievalGraph,
  type RetrievalGraphNode,
  type Slicing,
} from './retrieval-graph';

export * from './retrieval-graph';

// Both keyed weakly by what the catalogue holds: a catalogue state that is let go takes its graph
// with it, so at most the open novel's current graph (and one being replaced) is kept.
let graphs = new WeakMap<CatalogueData, RetrievalGraph>();
let pages = new WeakMap<CatalogueEntry, RawPage | null>();

// The pages the last graph was built from: a catalogue change that leaves every page as the graph
// reads it (a chapter's autosave changes its size and time, not its links) keeps that graph. One
// graph is kept, the open novel's.
let last: { projectPath: string; list: RawPage[]; graph: RetrievalGraph } | null = null;

const sameTexts = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((x, i) => x === b[i]);

/** Whether the graph reads the two pages alike. */
function samePage(a: RawPage, b: RawPage): boolean {
  if (a === b) return true;
  return (
    a.id === b.id &&
    a.title === b.title &&
    a.type === b.type &&
    a.path === b.path &&
    sameTexts(a.sources, b.sources) &&
    sameTexts(a.links, b.links) &&
    a.relations.length === b.relations.length &&
    a.relations.every((r, i) => r.target === b.relations[i].target && r.relation === b.relations[i].relation)
  );
}

/** The retrieval graph of one catalogue state; pages whose entry did not change are not derived again. */
export function retrievalGraphOf(data: CatalogueData, dataVersion = 0): RetrievalGraph {
  return graphs.get(data) ?? runAtOnce(graphOfSteps(data, dataVersion));
}

/** Pages derived between two places the build may stop at. */
const STEP = 256;

function* graphOfSteps(data: CatalogueData, dataVersion: number): BuildSteps<RetrievalGraph> {
  const list: RawPage[] = [];
  let n = 0;
  for (const e of knowledgeEntries(data)) {
    if (++n % STEP === 0) yield;
    if (e.unreadable || !e.rel.endsWith('.md')) continue;
    let p = pages.get(e);
    if (p === undefined) {
      p = retrievalPageFromFacts(e.path, e);
      pages.set(e, p);
    }
    if (p) list.push(p);
  }
  const kept = last;
  // The graph is made of the pages alone: a data version that moved over the same pages keeps it.
  let same = !!kept && kept.projectPath === data.projectPath && kept.list.length === list.length;
  for (let i = 0; same && i < list.length; i++) {
    same = samePage(kept!.list[i], list[i]);
    if (i % STEP === 0) yield;
  }
  // A build at once may have made this state's graph while a slice of this one waited.
  const made = graphs.get(data);
  if (made) return made;
  const graph = same ? kept!.graph : yield* graphSteps(list, dataVersion);
  const raced = graphs.get(data);
  if (raced) return raced;
  last = { projectPath: data.projectPath, list, graph };
  graphs.set(data, graph);
  return graph;
}

/**
 * A graph's nodes in order with their titles and ids as the searches look a turn's words up in
 * them. Joined with line breaks (which no query word holds), the texts tell at once whether any
 * node holds a word at all. Made once per graph, by the warm-up after the graph itself: on a long
 * novel that is twelve thousand nodes' strings, which the session's first chat turn would
 * otherwise make before its request.
 */
export interface GraphNodeTexts {
  nodes: RetrievalGraphNode[];
  /** Per node, `${title} ${id}` lower-cased. */
  lower: string[];
  allLower: string;
  /** Every title and id line by line. */
  all: string;
}

const nodeTextsOf = new WeakMap<RetrievalGraph, GraphNodeTexts>();

function* nodeTextsSteps(graph: RetrievalGraph): BuildSteps<GraphNodeTexts> {
  const nodes: RetrievalGraphNode[] = [];
  const lower: string[] = [];
  const plain: string[] = [];
  for (const node of graph.nodes.values()) {
    nodes.push(node);
    lower.push(`${node.title} ${node.id}`.toLowerCase());
    plain.push(`${node.title}\n${node.id}`);
    if (nodes.length % STEP === 0) yield;
  }
  const allLower = lower.join('\n');
  yield;
  const made: GraphNodeTexts = { nodes, lower, allLower, all: plain.join('\n') };
  // A search that asked meanwhile made the same texts: the first kept stays.
  const raced = nodeTextsOf.get(graph);
  if (raced) return raced;
  nodeTextsOf.set(graph, made);
  return made;
}

export function graphNodeTexts(graph: RetrievalGraph): GraphNodeTexts {
  return nodeTextsOf.get(graph) ?? runAtOnce(nodeTextsSteps(graph));
}

/** A build in slices of one catalogue state, and whether anyone but the warm-up waits for it. */
interface Job {
  data: CatalogueData;
  done: Promise<RetrievalGraph | null>;
  awaited: boolean;
}

let job: Job | null = null;

/**
 * The graph of one catalogue state, built in slices that give the page its turn: a caller during a
 * build of the same state waits for that build, never sees it half made. A build only the warm-up
 * waits for is given up when the novel's catalogue moved on.
 */
function graphInSlices(data: CatalogueData, dataVersion: number, awaited: boolean): Promise<RetrievalGraph | null> {
  const hit = graphs.get(data);
  if (hit) return Promise.resolve(hit);
  if (job && job.data === data) {
    job.awaited ||= awaited;
    return job.done;
  }
  const own: Job = { data, awaited, done: Promise.resolve(null) };
  const abandon = () => !own.awaited && useCatalogueStore.getState().data !== data;
  own.done = runInSlices(graphOfSteps(data, dataVersion), { ...graphSlicing(), abandon }).finally(() => {
    if (job === own) job = null;
  });
  job = own;
  return own.done;
}

export async function buildRetrievalGraph(projectPath: string, dataVersion = 0): Promise<RetrievalGraph> {
  const data = await catalogueOf(normalizePath(projectPath).replace(/\/+$/, ''));
  // Only the warm-up's own builds are abandoned; a build this waits for runs to its end.
  return (await graphInSlices(data, dataVersion, true)) ?? retrievalGraphOf(data, dataVersion);
}

export function clearGraphCache(): void {
  graphs = new WeakMap();
  pages = new WeakMap();
  last = null;
  job = null;
  // Opening a novel clears the cache, also when its catalogue was already loaded.
  if (useCatalogueStore.getState().status === 'ready') warmSoon();
}

/** How builds share the main thread; a test's page holds slicing that stops a build between slices. */
export const graphSlicing = pageState('graph slicing', (): Slicing => PAGE_SLICING);

/** Time after a novel's catalogue arrives before its graph is first built, the tree drawn first. */
const WARM_DELAY_MS = 1000;
let warmTimer: ReturnType<typeof setTimeout> | null = null;
let warming: Promise<void> | null = null;

/** Builds the graph of the novel open then, a moment from now. */
function warmSoon(): void {
  if (warmTimer) clearTimeout(warmTimer);
  warmTimer = setTimeout(() => {
    warmTimer = null;
    warming ??= warmNow().finally(() => (warming = null));
  }, WARM_DELAY_MS);
}

/**
 * Builds the open novel's graph and its look-up tables in slices; a catalogue change during the
 * build starts it again on the new state, so what is left made is the graph of the novel as it is.
 */
export async function warmNow(): Promise<void> {
  for (;;) {
    const now = useCatalogueStore.getState();
    if (now.status !== 'ready' || !now.data) return;
    const data = now.data;
    const graph = await graphInSlices(data, 0, false);
    const moved = () => useCatalogueStore.getState().data !== data;
    if (graph && (await prepareRelatedLookupsInSlices(graph, { ...graphSlicing(), abandon: moved })) && !nodeTextsOf.has(graph)) await runInSlices(nodeTextsSteps(graph), { ...graphSlicing(), abandon: moved });
    if (useCatalogueStore.getState().data === data) return;
  }
}
/** While the page is up, builds the open novel's graph a moment after each novel opens; the answer
 * stops following. */
export function warmGraphOfOpenNovel(): () => void {
  return useCatalogueStore.subscribe((s, before) => {
    if (s.status !== 'ready' || !s.data || !s.projectPath) return;
    if (before.status === 'ready' && before.projectPath === s.projectPath) return;
    warmSoon();
  });
}
