import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { ensureCatalogue, closeCatalogue, useCatalogueStore, type CatalogueData } from '../project/catalogue';
import { installFakeFiles } from '../project/test-support/fake-files';
import { buildRetrievalGraph, clearGraphCache, getRelatedNodes, graphFromPages, parsePage, relatedByFullPass, retrievalGraphOf, graphSlicing, warmNow, type RetrievalGraph } from './graph-relevance';
import { pageScope } from '../lib/scope';

const P = '/books/长夜';
const COUNT = 1200;
let bridge: FakeBridge;

const name = (i: number) => `人物${i}`;
const text = (i: number, extra = '') => `---\ntype: entity\ntitle: ${name(i)}\n---\n# ${name(i)}\n与[[${name((i * 7) % COUNT)}]]相识${extra}。\n- [[${name((i * 13) % COUNT)}]] — 敌对\n`;

/** The graph of the pages on disk, parsed from their text and built at once: the reference. */
function wholeGraph(): RetrievalGraph {
  const files = [...bridge.files.entries()].filter(([p]) => p.startsWith(`${P}/wiki/`)).sort(([a], [b]) => (a < b ? -1 : 1));
  return graphFromPages(
    files.flatMap(([path, bytes]) => parsePage(path, path.split('/').pop()!, new TextDecoder().decode(bytes)) ?? []),
    0,
  );
}

const rows = (g: RetrievalGraph) => [...g.nodes].map(([k, n]) => [k, n.title, n.type, n.path, [...n.sources], [...n.outLinks], [...n.inLinks], n.relationEdges.map((r) => `${r.relation} ${r.target}`)]);

/** Slices of one step each; `atYield` runs at the first few places the build gives the thread back. */
function slicing(atYield: (n: number) => Promise<void> | void) {
  let n = 0;
  pageScope.current().set(graphSlicing.slot, { budgetMs: 0, now: () => 0, yieldToPage: async () => atYield(++n) });
  return () => n;
}

beforeEach(async () => {
  bridge = installFakeFiles();
  for (let i = 0; i < COUNT; i++) bridge.put(`${P}/wiki/entities/${name(i)}.md`, text(i));
  closeCatalogue();
  clearGraphCache();
  await ensureCatalogue(P);
});

afterEach(() => pageScope.renew());

describe('the open novel’s graph built in slices', () => {
  it('a catalogue change during the build is not lost: the build starts again on the new state', async () => {
    const first = useCatalogueStore.getState().data!;
    let changed: CatalogueData | null = null;
    const yields = slicing(async (n) => {
      if (n !== 2) return;
      bridge.put(`${P}/wiki/entities/${name(5)}.md`, text(5, `，又见[[${name(9)}]]`));
      bridge.put(`${P}/wiki/concepts/新页.md`, '---\ntype: concept\n---\n[[人物1]]');
      bridge.emitCatalogueChange(P);
      await vi.waitFor(() => expect(useCatalogueStore.getState().data).not.toBe(first));
      changed = useCatalogueStore.getState().data;
    });
    await warmNow();
    expect(changed).not.toBeNull();
    // The build was cut up, and what it left made is the graph of the novel after the change.
    expect(yields()).toBeGreaterThan(10);
    // Made already: a chat turn now builds nothing.
    const before = yields();
    const graph = await buildRetrievalGraph(P);
    expect(yields()).toBe(before);
    expect(retrievalGraphOf(changed!)).toBe(graph);
    expect(rows(graph)).toEqual(rows(wholeGraph()));
    expect(graph.nodes.get(name(5))!.outLinks.has(name(9))).toBe(true);
    expect(graph.nodes.get(name(1))!.inLinks.has('新页')).toBe(true);
  });

  it.each([
    ['waits for the build in slices', 'await'],
    ['takes the graph a build at once made', 'at once'],
  ])('a chat turn during the build %s, and never sees it half made', async (_, how) => {
    let asked: Promise<RetrievalGraph> | RetrievalGraph | null = null;
    slicing((n) => {
      if (n !== 3) return;
      const data = useCatalogueStore.getState().data!;
      asked = how === 'await' ? buildRetrievalGraph(P) : retrievalGraphOf(data);
    });
    await warmNow();
    const got = await asked!;
    expect(rows(got)).toEqual(rows(wholeGraph()));
    // One graph for one catalogue state: the warm-up kept the one the turn was given.
    expect(await buildRetrievalGraph(P)).toBe(got);
    const id = name(7);
    expect(getRelatedNodes(id, got).map((x) => [x.node.id, x.relevance])).toEqual(relatedByFullPass(id, got).map((x) => [x.node.id, x.relevance]));
  });
});
