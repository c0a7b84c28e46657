import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { installFakeFiles } from '../project/test-support/fake-files';
import { initialWikiState } from '../project/wiki-store';
import { buildWikiGraph } from './graph-source';
import { detectKnowledgeGaps, filterGraph, filterGraphSteps, findSurprisingConnections, graphFromParsedPages, GRAPH_MODE_PRESETS, isStructuralNode, parseGraphPage, type WikiGraphNode } from './graph-model';

const retrieval = vi.hoisted(() => ({ ids: new Set<string>(), fail: false }));
vi.mock('../memory/retrieval-graph', async (load) => ({
  ...(await load<typeof import('../memory/retrieval-graph')>()),
  graphFromPages: (pages: Array<{ id: string }>) => {
    if (retrieval.fail) throw new Error('no graph');
    return { dataVersion: 0, nodes: new Map(pages.filter((p) => retrieval.ids.has(p.id)).map((p) => [p.id, { id: p.id }])) };
  },
  relevanceLookup: (g: { nodes: Map<string, unknown> }) => (s: string, t: string) => (g.nodes.has(s) && g.nodes.has(t) ? s.length + t.length + 0.25 : null),
}));

const P = '/书/长夜';
const W = `${P}/wiki`;
let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeFiles();
  retrieval.ids = new Set();
  retrieval.fail = false;
});

const page = (fm: string, body = '') => `---\n${fm}\n---\n\n${body}`;
const parsed = (files: Array<[string, string]>) => files.map(([path, text]) => parseGraphPage(`${W}/${path}`, path.split('/').pop()!, text));
const edgesOf = (g: { edges: Array<{ source: string; target: string; relation?: string; weight: number }> }) => g.edges.map((e) => `${e.source}>${e.target}:${e.relation ?? ''}:${e.weight}`);

describe('reading pages into a graph', () => {
  it('lets a later page of the same slug win, drops query pages and reads kinds', async () => {
    bridge.put(`${W}/concepts/甲.md`, page('title: "早的甲"\ntype: concept'));
    bridge.put(`${W}/entities/甲.md`, page('title: "晚的甲"\ntype: entity\ntags: [人物, character]', '[[问题]]'));
    bridge.put(`${W}/queries/问题.md`, page('type: query', '[[甲]]'));
    bridge.put(`${W}/chapters/第1章.md`, page('chapter_number: 1'));
    bridge.put(`${W}/outlines/卷一.md`, '# 卷一大纲\n');
    const g = await buildWikiGraph(P);
    expect(g.nodes.map((n) => [n.id, n.label, n.type])).toEqual([
      ['第1章', '第1章', 'chapter'],
      ['甲', '晚的甲', 'character'],
      ['卷一', '卷一大纲', 'outline'],
    ]);
    expect(g.nodes.find((n) => n.id === '甲')!.path).toBe(`${W}/entities/甲.md`);
    expect(g.edges).toEqual([]);
  });

  it.each([
    ['the id', [['entities/zhang-san.md', page('title: "张三"')]]],
    ['the title', [['entities/zs.md', page('title: "zhang san"')]]],
    ['an alias', [['entities/zs.md', page('title: "张三"\naliases:\n  - "Zhang  San"')]]],
  ])('a link to Zhang San reaches the page by %s', (_how, files) => {
    const g = graphFromParsedPages(parsed([...(files as Array<[string, string]>), ['entities/李四.md', page('title: 李四', '认识[[Zhang San]]。')]]), null);
    expect(g.edges.map((e) => e.source)).toEqual(['李四']);
    expect(g.edges[0].target).toBe(g.nodes[0].id);
  });

  it('gives one typed edge for a relation line and a plain link to the same target, and counts after de-duplication', () => {
    const g = graphFromParsedPages(
      parsed([
        ['entities/张三.md', page('title: 张三\nrelated: ["[[李四]]", 王五]', '- [[李四]] — 敌对\n又见[[李四]]，[[王五]]和[[王五|老王]]。')],
        ['entities/李四.md', page('title: 李四')],
        ['entities/王五.md', page('title: 王五')],
      ]),
      null,
    );
    expect(edgesOf(g)).toEqual(['张三>李四:ENEMY_OF:1', '张三>王五::1']);
    expect(g.nodes.map((n) => n.linkCount)).toEqual([2, 1, 1]);
  });

  it('counts a relation written on the pages at both its ends once, and a different relation both ways twice', () => {
    const g = graphFromParsedPages(
      parsed([
        ['entities/甲.md', page('title: 甲\nrelated: [乙, 丙]', '- [[乙]] — 知道\n- [[丙]] — 敌对')],
        ['entities/乙.md', page('title: 乙\nrelated: [甲]', '- [[甲]] — 知道')],
        ['entities/丙.md', page('title: 丙\nrelated: [甲]', '- [[甲]] — 合作')],
      ]),
      null,
    );
    expect(edgesOf(g)).toEqual(['甲>乙:KNOWS:1', '甲>丙:ENEMY_OF:1', '丙>甲:ALLY_OF:1']);
    expect(g.nodes.map((n) => [n.id, n.linkCount])).toEqual([['甲', 3], ['乙', 1], ['丙', 2]]);
  });

  it('infers appearances of unlinked novel pages in the chapters of their snapshot', () => {
    const g = graphFromParsedPages(
      parsed([
        ['chapters/c1.md', page('chapter_number: 1\nsnapshot_id: "s1"')],
        ['chapters/c2.md', page('type: chapter\nsources: ["S1.SNAPSHOT.JSON"]')],
        ['chapters/c3.md', page('chapter_number: 3\nsnapshot: s1')],
        ['entities/灯.md', page('type: item\nsnapshotId: s1')],
        ['entities/linked.md', page('type: item\nsnapshot_id: s1', '[[c2]]')],
      ]),
      null,
    );
    // A chapter is a novel kind too, so an unlinked chapter is tied to the other chapters of its snapshot.
    expect(edgesOf(g)).toEqual(['linked>c2::1', 'c1>c3:APPEARS_IN:0.5', '灯>c1:APPEARS_IN:0.5', '灯>c3:APPEARS_IN:0.5']);
    expect(g.edges[2].confidence).toBe(0.5);
  });

  it('replaces weights only where both ends are in the retrieval graph', async () => {
    bridge.put(`${W}/entities/a.md`, page('title: a', '[[b]] [[c]]'));
    bridge.put(`${W}/entities/b.md`, page('title: b'));
    bridge.put(`${W}/entities/c.md`, page('title: c'));
    retrieval.ids = new Set(['a', 'b']);
    expect(edgesOf(await buildWikiGraph(P))).toEqual(['a>b::2.25', 'a>c::1']);
    retrieval.fail = true;
    expect(edgesOf(await buildWikiGraph(P))).toEqual(['a>b::1', 'a>c::1']);
  });

  it('numbers communities by size and measures cohesion; a single node has cohesion 0', () => {
    const g = graphFromParsedPages(
      parsed([
        ['a.md', page('title: a', '[[b]] [[c]]')],
        ['b.md', page('title: b', '[[c]] [[a]]')],
        ['c.md', page('title: c')],
        ['solo.md', page('title: solo')],
      ]),
      null,
    );
    expect(g.communities.map((c) => [c.nodeCount, c.cohesion])).toEqual([
      [3, 1],
      [1, 0],
    ]);
    expect(g.communities[0].topNodes).toEqual(['a', 'b', 'c']);
    expect(g.nodes.find((n) => n.id === 'solo')!.community).toBe(1);
    expect(detectKnowledgeGaps(g.nodes, g.edges, g.communities).map((x) => x.type)).toEqual(['isolated-node']);
  });

  it('answers an empty graph when the folder cannot be listed', async () => {
    expect(await buildWikiGraph('/nowhere')).toEqual({ nodes: [], edges: [], communities: [] });
  });
});

const node = (id: string, over: Partial<WikiGraphNode> = {}): WikiGraphNode => ({ id, label: id, type: 'character', path: `${W}/entities/${id}.md`, linkCount: 1, community: 0, sources: [], ...over });

describe('filtering and insights', () => {
  it('shows isolated nodes again when hiding them would leave nothing', () => {
    const nodes = [node('a', { linkCount: 0 }), node('b', { linkCount: 0 })];
    expect(filterGraph(nodes, [], { hideIsolated: true }).nodes.map((n) => n.id)).toEqual(['a', 'b']);
    const mixed = [...nodes, node('c', { linkCount: 0, type: 'query' })];
    expect(filterGraph(mixed, [], { hideIsolated: true, hiddenTypes: new Set(['query']) }).nodes.map((n) => n.id)).toEqual(['a', 'b']);
  });

  it('applies the first hiding rule in order and keeps edges by weight', () => {
    const nodes = [node('index', { type: 'other', path: `${W}/index.md` }), node('a', { linkCount: 5 }), node('b'), node('o', { type: 'outline' }), node('lone', { linkCount: 0 })];
    const edges = [
      { source: 'a', target: 'b', weight: 3, sources: [] },
      { source: 'b', target: 'a', weight: 1, sources: [] },
    ];
    const p = GRAPH_MODE_PRESETS.overview;
    const r = filterGraph(nodes, edges, { hideStructural: p.hideStructural, hideIsolated: p.hideIsolated, allowedNodeTypes: p.allowedNodeTypes, hiddenTypes: p.hiddenTypes, minimumEdgeWeight: p.minimumEdgeWeight });
    expect(r.nodes.map((n) => n.id)).toEqual(['a', 'b']);
    expect(r.edges).toEqual([edges[0]]);
    expect(filterGraph(nodes, edges, { maxLinks: 2, hideStructural: false }).nodes.map((n) => n.id)).toEqual(['index', 'b', 'o', 'lone']);
    expect(isStructuralNode(node('x', { path: 'D:\\书\\purpose.md' }))).toBe(true);
  });

  it.each([
    ['INDEX', 'character', `${W}/entities/INDEX.md`, true],
    ['人物1', 'overview', `${W}/entities/人物1.md`, true],
    ['总览', 'other', 'D:\\书\\wiki\\Overview.MD', true],
    ['p', 'other', '/书/长夜/PURPOSE.md', true],
    ['l', 'other', `${W}/log.md`, true],
    ['catalog', 'other', `${W}/catalog.md`, false],
    ['myindex', 'other', `${W}/entities/index.md`, false],
    ['人物2', 'character', 'D:\\书\\KZ\\entities\\人物2.md', false],
    ['overviews', 'concept', `${W}/concepts/overviews.md`, false],
  ])('page %s (%s) at %s is structural: %s', (id, type, path, structural) => {
    expect(isStructuralNode(node(id, { type, path }))).toBe(structural);
  });

  it('filters a large graph in pauses that come back to the same result', () => {
    // Every third page is a query, hidden with its links; the rest keep theirs.
    const nodes = Array.from({ length: 5000 }, (_, i) => node(`n${i}`, { type: i % 3 === 0 ? 'query' : 'character' }));
    const edges = nodes.map((n, i) => ({ source: n.id, target: nodes[(i + 1) % nodes.length].id, weight: 1 + (i % 4), sources: [] }));
    const options = { hiddenTypes: new Set(['query']), minimumEdgeWeight: 2 };
    const steps = filterGraphSteps(nodes, edges, options);
    let pauses = 0;
    let r = steps.next();
    for (; !r.done; r = steps.next()) pauses++;
    // Its three passes (hiding, keeping the nodes, keeping the edges) pause every thousand items or
    // so: no slice of the caller's runs over the whole graph.
    expect(pauses).toBeGreaterThanOrEqual(3 * Math.floor(nodes.length / 1024));
    expect(r.value).toEqual(filterGraph(nodes, edges, options));
    expect(r.value.nodes).toHaveLength(3333);
    expect(r.value.edges.every((e) => e.weight >= 2 && !r.value.hiddenNodeIds.has(e.source) && !r.value.hiddenNodeIds.has(e.target))).toBe(true);
    expect(r.value.edges).toHaveLength(edges.filter((e, i) => e.weight >= 2 && i % 3 !== 0 && ((i + 1) % nodes.length) % 3 !== 0).length);
  });

  it('scores surprising connections and leaves out hub pages', () => {
    const nodes = [node('a', { community: 0, linkCount: 1, type: 'source' }), node('b', { community: 1, linkCount: 8, type: 'concept' }), node('index', { community: 1, linkCount: 8 })];
    const edges = [
      { source: 'a', target: 'b', weight: 1.5, sources: [] },
      { source: 'a', target: 'index', weight: 1, sources: [] },
    ];
    expect(findSurprisingConnections(nodes, edges, [])).toEqual([
      { source: nodes[0], target: nodes[1], score: 8, reasons: ['跨社群关联', '素材连接到概念', '边缘节点连接到核心节点', '弱关联但已形成连接'], key: 'a:::b' },
    ]);
  });

  it('reads stored edge preferences with their fallbacks', () => {
    window.localStorage.setItem('lk-graph-edge-color', 'red');
    window.localStorage.setItem('lk-graph-edge-strength', '400');
    const s = initialWikiState();
    expect([s.graphEdgeColorHex, s.graphEdgeStrengthPercent]).toEqual(['#7f8ea3', 260]);
    window.localStorage.clear();
  });
});
