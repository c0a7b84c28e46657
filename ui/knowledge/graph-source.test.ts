// The knowledge graph built from the catalogue's facts must be the graph the page texts give, and a
// catalogue change must reach the kept model as that page alone.
import { beforeEach, describe, expect, it } from 'vitest';
import { forceSliceBudget } from '../lib/test-support/slices';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { ensureCatalogue, useCatalogueStore, type CatalogueData } from '../project/catalogue';
import { installFakeFiles } from '../project/test-support/fake-files';
import { clearGraphCache, graphFromPages, parsePage, retrievalGraphOf, type RetrievalGraph } from '../memory/graph-relevance';
import { graphFromTexts, type WikiGraph } from './graph-model';
import { dropGraphModel, graphModelFor, keptWithModel, lastGraphUpdate, prepareGraphModel } from './graph-source';
import { positionCache } from './graph-view/layout';

const P = '/书/长夜';
const W = `${P}/wiki`;
let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeFiles();
  dropGraphModel();
  clearGraphCache();
});

const fm = (lines: string, body = '') => `---\n${lines}\n---\n\n${body}`;

// Every way a page reaches the graph: relation lines by label and by name, related lists in both
// forms, aliases and titles as link targets, snapshot keys and snapshot sources, entity tags as
// kinds, chapter and outline kinds by number, outline type and folder, a query page (left out),
// a historical page (left out of the weights), shared sources (weights), and one slug twice.
const FIXTURE: Record<string, string> = {
  'entities/林风.md': fm('title: 林风\ntype: entity\ntags: [主角, character]\naliases: [小林, "Lin Feng"]\nsources: ["001.snapshot.json", raw/a.md]', '# 林风\n\n- [[张三]] — 敌对\n- [[苏晴|晴儿]]：ALLY_OF\n- [[师父]] — 邻居\n与[[青云宗]]渊源颇深，[[无此页]]。\n'),
  'entities/张三.md': fm('title: "张三"\ntype: character\nrelated:\n  - "[[林风]]"\n  - 王五\nsources:\n  - raw/a.md', '- [[林风]] — 敌对\n见[[小林]]。\n'),
  'entities/王五.md': fm('title: 王五\ntype: character\nsnapshot_id: s1', '王五卖药。\n'),
  'entities/苏晴.md': fm('title: 苏晴\ntype: entity\ntags: [location]\nrelated: [林风, "[[lin feng]]"]', '- [[林风]] — 盟友\n'),
  'entities/灯.md': fm('type: item\nsnapshotId: s1'),
  'concepts/青云宗.md': fm('title: 青云宗\ntype: organization\nis_historical: true', '[[林风]] [[张三]]\n'),
  'concepts/张三.md': fm('title: 旧张三\ntype: concept', '[[王五]]\n'),
  'chapters/第1章.md': fm('title: 第1章 风起\nchapter_number: 1\nsnapshot: s1', '# 第1章\n\n[[林风]]出场。\n'),
  'chapters/第2章.md': fm('title: 第2章\nsources: ["S1.SNAPSHOT.JSON"]', '正文。\n'),
  'chapters/第3章.md': '# 第3章 无前言\n\n正文。\n',
  'outlines/卷一.md': fm('outline_type: volume', '# 卷一大纲\n\n[[第1章]]\n'),
  'outlines/卷二.md': '# 卷二\n\n[[卷一]]\n',
  'queries/问题.md': fm('type: query', '[[林风]]\n'),
  'index.md': '# 索引\n\n[[林风]] [[张三]] [[王五]]\n',
  'sources/来源-甲.md': fm('type: source', '[[林风]]\n'),
};

function putFixture(): void {
  for (const [rel, text] of Object.entries(FIXTURE)) bridge.put(`${W}/${rel}`, text);
}

/** The pages' texts in the catalogue's order (by path), as the reference reading takes them. */
const textsInPathOrder = () =>
  Object.entries(FIXTURE)
    .map(([rel, text]) => ({ path: `${W}/${rel}`, text }))
    .sort((a, b) => (a.path < b.path ? -1 : 1));

const retrievalRows = (g: RetrievalGraph) =>
  [...g.nodes.values()].map((n) => ({ id: n.id, title: n.title, type: n.type, path: n.path, sources: [...n.sources], out: [...n.outLinks], in: [...n.inLinks], relations: n.relationEdges.map((r) => `${r.relation} ${r.target}`), frozen: Object.isFrozen(n) }));

async function nextCatalogue(after: CatalogueData): Promise<CatalogueData> {
  bridge.emitCatalogueChange(P);
  for (let i = 0; i < 100; i++) {
    const now = useCatalogueStore.getState().data;
    if (now && now !== after) return now;
    await new Promise((r) => setTimeout(r, 0));
  }
  throw new Error('the catalogue never changed');
}

describe('the graph from the catalogue', () => {
  it('is the graph of the page texts: node order, kinds, links, relations, weights and communities', async () => {
    putFixture();
    const data = await ensureCatalogue(P);
    const fromFacts = (await graphModelFor(data)).graph;
    const fromTexts = graphFromTexts(textsInPathOrder());
    expect(fromFacts).toEqual(fromTexts);
    // The fixture reaches what it is there for: typed, plain and inferred edges, weights from the
    // retrieval graph, the later page of a slug, no query page.
    const ids = fromFacts.nodes.map((n) => n.id);
    expect(ids).not.toContain('问题');
    expect(ids.filter((id) => id === '张三')).toHaveLength(1);
    expect(fromFacts.nodes.find((n) => n.id === '林风')!.type).toBe('character');
    expect(fromFacts.nodes.find((n) => n.id === '苏晴')!.type).toBe('location');
    expect(fromFacts.nodes.find((n) => n.id === '卷一')!.type).toBe('outline');
    expect(fromFacts.edges.map((e) => e.relation ?? '')).toEqual(expect.arrayContaining(['ENEMY_OF', 'ALLY_OF', 'APPEARS_IN', '']));
    expect(fromFacts.edges.some((e) => e.weight !== 1 && e.weight !== 0.5)).toBe(true);
    expect(fromFacts.communities.length).toBeGreaterThan(1);
  });

  it('is the graph of the page texts when the catalogue is gone over in many short tasks', async () => {
    putFixture();
    // Enough pages for several slices, linked to each other and to the fixture's.
    const extra: Record<string, string> = {};
    for (let i = 0; i < 300; i++) extra[`entities/群/角色${i}.md`] = fm(`title: 角色${i}\ntype: character`, `[[角色${(i * 7 + 1) % 300}]] — 盟友\n见[[林风]]。\n`);
    for (const [rel, text] of Object.entries(extra)) bridge.put(`${W}/${rel}`, text);
    const data = await ensureCatalogue(P);
    forceSliceBudget(0);
    const sliced = await graphModelFor(data)
      .then((m) => m.graph)
      .finally(() => forceSliceBudget(null));
    const texts = [...Object.entries(FIXTURE), ...Object.entries(extra)].map(([rel, text]) => ({ path: `${W}/${rel}`, text })).sort((a, b) => (a.path < b.path ? -1 : 1));
    expect(sliced).toEqual(graphFromTexts(texts));
    expect(sliced.nodes.length).toBeGreaterThan(300);
    expect(lastGraphUpdate.upserts).toBe(texts.length);
  });

  it('gives the retrieval graph of the page texts: in-links, relations, historical pages left out, frozen nodes', async () => {
    putFixture();
    const data = await ensureCatalogue(P);
    const reference = graphFromPages(
      textsInPathOrder().flatMap(({ path, text }) => parsePage(path, path.slice(path.lastIndexOf('/') + 1), text) ?? []),
      0,
    );
    const rows = retrievalRows(retrievalGraphOf(data));
    expect(rows).toEqual(retrievalRows(reference));
    expect(rows.find((r) => r.id === '青云宗')).toBeUndefined();
    expect(rows.find((r) => r.id === '林风')!.in.length).toBeGreaterThan(2);
    expect(rows.every((r) => r.frozen)).toBe(true);
  });

  it('keeps the model between requests, and a changed page changes only its node', async () => {
    putFixture();
    const first = await ensureCatalogue(P);
    const model = await graphModelFor(first);
    expect(lastGraphUpdate.upserts).toBe(Object.keys(FIXTURE).length);
    const builds = lastGraphUpdate.builds;
    expect(await graphModelFor(first)).toBe(model);
    expect(lastGraphUpdate.builds).toBe(builds);

    bridge.put(`${W}/entities/王五.md`, fm('title: 王五（药师）\ntype: character\nsnapshot_id: s1', '王五卖药。\n'));
    const second = await nextCatalogue(first);
    const after = (await graphModelFor(second)).graph;
    expect(lastGraphUpdate).toMatchObject({ upserts: 1, removed: 0, builds: builds + 1 });
    const changed = (g: WikiGraph) => g.nodes.filter((n) => n.id === '王五');
    const rest = (g: WikiGraph) => g.nodes.filter((n) => n.id !== '王五');
    expect(rest(after)).toEqual(rest(model.graph));
    expect(after.edges).toEqual(model.graph.edges);
    expect(changed(after).map((n) => n.label)).toEqual(['王五（药师）']);
    expect(changed(model.graph).map((n) => n.label)).toEqual(['王五']);
    // The retrieval graph takes the same change.
    const rg = retrievalRows(retrievalGraphOf(second));
    const old = retrievalRows(retrievalGraphOf(first));
    expect(rg.filter((r) => r.id !== '王五')).toEqual(old.filter((r) => r.id !== '王五'));
    expect(rg.find((r) => r.id === '王五')!.title).toBe('王五（药师）');

    // A page whose text changed but not its facts (a chapter saved) leaves the model as it is.
    const kept = await graphModelFor(second);
    bridge.put(`${W}/chapters/第2章.md`, `${FIXTURE['chapters/第2章.md']}又写了一段。\n`);
    const saved = await nextCatalogue(second);
    expect(await graphModelFor(saved)).toBe(kept);
    expect(lastGraphUpdate.builds).toBe(builds + 1);

    // A page removed goes with its edges; the model equals the texts' again.
    bridge.files.delete(`${W}/entities/灯.md`);
    const third = await nextCatalogue(saved);
    const removed = (await graphModelFor(third)).graph;
    expect(lastGraphUpdate).toMatchObject({ upserts: 0, removed: 1 });
    expect(removed.nodes.map((n) => n.id)).not.toContain('灯');
    expect(removed.edges.some((e) => e.source === '灯' || e.target === '灯')).toBe(false);
    const texts = textsInPathOrder()
      .filter((t) => !t.path.endsWith('/灯.md'))
      .map((t) => (t.path.endsWith('/王五.md') ? { ...t, text: fm('title: 王五（药师）\ntype: character\nsnapshot_id: s1', '王五卖药。\n') } : t));
    expect(removed).toEqual(graphFromTexts(texts));
  });

  it('a model prepared ahead is fetched without handing the pages over again; a page changed meanwhile is', async () => {
    putFixture();
    const first = await ensureCatalogue(P);
    await prepareGraphModel(first);
    expect(lastGraphUpdate.upserts).toBe(Object.keys(FIXTURE).length);
    const builds = lastGraphUpdate.builds;
    const model = await graphModelFor(first);
    expect(lastGraphUpdate).toMatchObject({ upserts: 0, removed: 0, builds: builds + 1 });
    expect(model.graph).toEqual(graphFromTexts(textsInPathOrder()));

    // Prepared again on a later state, with a page changed before the view asks.
    dropGraphModel();
    await prepareGraphModel(first);
    bridge.put(`${W}/entities/王五.md`, fm('title: 王五（药师）\ntype: character\nsnapshot_id: s1', '王五卖药。\n'));
    const second = await nextCatalogue(first);
    const after = await graphModelFor(second);
    expect(lastGraphUpdate).toMatchObject({ upserts: 1, removed: 0 });
    expect(after.graph.nodes.find((n) => n.id === '王五')!.label).toBe('王五（药师）');
  });

  it('lets the model go when the novel closes, and builds the next novel from its own pages', async () => {
    putFixture();
    const data = await ensureCatalogue(P);
    const model = await graphModelFor(data);
    positionCache.set('林风', { x: 1, y: 2 });
    const drawn = keptWithModel('drawn', [model.graph], () => ({ nodes: model.graph.nodes.length }));
    expect(keptWithModel('drawn', [model.graph], () => ({ nodes: -1 }))).toBe(drawn);
    bridge.put('/书/短歌/wiki/entities/甲.md', fm('title: 甲', '[[乙]]'));
    bridge.put('/书/短歌/wiki/entities/乙.md', fm('title: 乙'));
    const other = await ensureCatalogue('/书/短歌');
    const next = await graphModelFor(other);
    expect(next).not.toBe(model);
    expect(next.graph.nodes.map((n) => n.id)).toEqual(['乙', '甲']);
    expect(lastGraphUpdate.upserts).toBe(2);
    // What the view kept beside the first novel's model went with it.
    expect(positionCache.size).toBe(0);
    expect(keptWithModel('drawn', [model.graph], () => ({ nodes: -1 }))).toEqual({ nodes: -1 });
  });
});
