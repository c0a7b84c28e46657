// The retrieval graph of the open novel, as searches and the context engine ask for it: built
// from the catalogue's facts of the knowledge pages (no page text is read), once per catalogue
// state; a change re-derives only the pages it touched. It is first built a moment after a novel
// opens, so the session's first chat turn finds it made.
import { normalizePath } from '../lib/path-utils';
import { catalogueOf, knowledgeEntries, useCatalogueStore, type CatalogueData, type CatalogueEntry } from '../project/catalogue';
import { graphFromPages, prepareRelatedLookups, retrievalPageFromFacts, type RawPage, type RetrievalGraph } from './retrieval-graph';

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
  const hit = graphs.get(data);
  if (hit) return hit;
  const list: RawPage[] = [];
  for (const e of knowledgeEntries(data)) {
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
  const graph =
    kept && kept.projectPath === data.projectPath && kept.list.length === list.length && kept.list.every((p, i) => samePage(p, list[i]))
      ? kept.graph
      : graphFromPages(list, dataVersion);
  last = { projectPath: data.projectPath, list, graph };
  graphs.set(data, graph);
  return graph;
}

export async function buildRetrievalGraph(projectPath: string, dataVersion = 0): Promise<RetrievalGraph> {
  return retrievalGraphOf(await catalogueOf(normalizePath(projectPath).replace(/\/+$/, '')), dataVersion);
}

export function clearGraphCache(): void {
  graphs = new WeakMap();
  pages = new WeakMap();
  last = null;
  // Opening a novel clears the cache, also when its catalogue was already loaded.
  if (useCatalogueStore.getState().status === 'ready') warmSoon();
}

/** Time after a novel's catalogue arrives before its graph is first built, the tree drawn first. */
const WARM_DELAY_MS = 1000;
let warmTimer: ReturnType<typeof setTimeout> | null = null;

/** Builds the graph of the novel open then, a moment from now. */
function warmSoon(): void {
  if (warmTimer) clearTimeout(warmTimer);
  warmTimer = setTimeout(() => {
    warmTimer = null;
    const now = useCatalogueStore.getState();
    if (now.status !== 'ready' || !now.data) return;
    const graph = retrievalGraphOf(now.data);
    // In a task of its own: the page answers the writer in between.
    setTimeout(() => prepareRelatedLookups(graph), 0);
  }, WARM_DELAY_MS);
}

/** Builds the open novel's graph a moment after each novel opens. */
function followOpenNovel(): () => void {
  return useCatalogueStore.subscribe((s, before) => {
    if (s.status !== 'ready' || !s.data || !s.projectPath) return;
    if (before.status === 'ready' && before.projectPath === s.projectPath) return;
    warmSoon();
  });
}

followOpenNovel();
