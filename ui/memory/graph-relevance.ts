// The retrieval graph of the open novel, as searches and the context engine ask for it: built
// from the catalogue's facts of the knowledge pages (no page text is read), once per catalogue
// state; a change re-derives only the pages it touched.
import { normalizePath } from '../lib/path-utils';
import { catalogueOf, knowledgeEntries, type CatalogueData, type CatalogueEntry } from '../project/catalogue';
import { graphFromPages, retrievalPageFromFacts, type RawPage, type RetrievalGraph } from './retrieval-graph';

export * from './retrieval-graph';

// Both keyed weakly by what the catalogue holds: a catalogue state that is let go takes its graph
// with it, so at most the open novel's current graph (and one being replaced) is kept.
let graphs = new WeakMap<CatalogueData, RetrievalGraph>();
let pages = new WeakMap<CatalogueEntry, RawPage | null>();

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
  const graph = graphFromPages(list, dataVersion);
  graphs.set(data, graph);
  return graph;
}

export async function buildRetrievalGraph(projectPath: string, dataVersion = 0): Promise<RetrievalGraph> {
  return retrievalGraphOf(await catalogueOf(normalizePath(projectPath).replace(/\/+$/, '')), dataVersion);
}

export function clearGraphCache(): void {
  graphs = new WeakMap();
  pages = new WeakMap();
}
