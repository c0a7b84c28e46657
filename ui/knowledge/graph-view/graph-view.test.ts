import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '../../platform/test-support/fake-bridge';
import { installFakeFiles } from '../../project/test-support/fake-files';
import type { WikiGraphEdge, WikiGraphNode } from '../graph-model';
import { filterDocNodes, groupNodes, mindMapTree, newProfileText, nextState, nodeState, profilePath, riskReportText, writeStatusLine } from './document-model';
import { canvasPrograms, drawGraph, drawnGraphSteps, layoutSignature, runSteps, drawnEdgeStyle, edgeEmphasised, emphasisedKeys, emphasiseNode, labelShown, pictureNode, premultipliedColour, withAlpha, type DrawOptions } from './graph-draw';
import { loadProfileDraft, saveProfile } from './profile';

const P = '/书/长夜';
const W = `${P}/wiki`;
const node = (id: string, over: Partial<WikiGraphNode> = {}): WikiGraphNode => ({ id, label: id, type: 'character', path: `${W}/entities/${id}.md`, linkCount: 1, community: 0, sources: [], ...over });
const edge = (source: string, target: string, weight = 1, relation?: string): WikiGraphEdge => ({ source, target, weight, relation, sources: [] });

const OPTIONS: DrawOptions = { colorMode: 'type', labelMode: 'all', graphMode: 'overview', edgeColorHex: '#7f8ea3', edgeStrengthPercent: 100, edgeLabelsAlwaysVisible: false, novelMode: true, positions: new Map() };

describe('drawing the graph', () => {
  it('draws A→B and B→A once, sized by weight and strength', () => {
    const d = drawGraph([node('a', { linkCount: 2 }), node('b', { linkCount: 2 })], [edge('a', 'b', 4, 'ENEMY_OF'), edge('b', 'a', 1)], { ...OPTIONS, edgeStrengthPercent: 200 });
    expect(d.edges).toHaveLength(1);
    expect(d.edges[0]).toMatchObject({ source: 'a', target: 'b', label: '敌对', showLabel: false, curvature: 0.25 });
    expect(d.edges[0].size).toBeCloseTo(4);
    expect(d.edges[0].color).toBe('rgba(127, 142, 163, 0.84)');
    expect(d.nodes.map((n) => n.size)).toEqual([20, 20]);
  });

  it('draws one edge per pair of pages, the first of the pair, in the order they came, an end outside the drawn nodes included', () => {
    const d = drawGraph([node('a'), node('b'), node('c')], [edge('c', 'a', 2), edge('a', 'x'), edge('a', 'c', 5), edge('x', 'a'), edge('b', 'b'), edge('a', 'b'), edge('b', 'a')], OPTIONS);
    expect(d.edges.map((e) => e.key)).toEqual(['c->a', 'a->x', 'b->b', 'a->b']);
    expect(d.edges[0].weight).toBe(2);
  });

  it('works out the same drawing data step by step over a graph larger than a step', () => {
    const nodes = Array.from({ length: 1300 }, (_, i) => node(`n${i}`, { linkCount: i % 7, community: i % 4 }));
    const edges = Array.from({ length: 2100 }, (_, i) => edge(`n${i % 1300}`, `n${(i * 31 + 5) % 1300}`, 1 + (i % 3)));
    const whole = drawGraph(nodes, edges, OPTIONS);
    const community = new Map(nodes.map((n) => [n.id, n.community]));
    const stepped = runSteps(drawnGraphSteps({ nodes, edges }, OPTIONS));
    expect(stepped).toEqual({ ...whole, signature: layoutSignature(nodes, whole.edges, (id) => community.get(id) ?? 0) });
    expect(stepped.nodes).toHaveLength(1300);
  });

  // The layout runs again exactly when its signature changes: an item's fields must stay apart in
  // it, so moving a character from an id into the next field is a change.
  it.each([
    ['an id character moved into the community', [node('a1', { community: 2 })], [], [node('a', { community: 12 })], []],
    ['a community digit moved into the link count', [node('a', { community: 12, linkCount: 3 })], [], [node('a', { community: 1, linkCount: 23 })], []],
    ['an edge end character moved across the arrow', [node('ab'), node('c')], [edge('ab', 'c')], [node('ab'), node('c')], [edge('a', 'bc')]],
    ['an edge target character moved into the weight', [], [edge('a', 'b1', 2)], [], [edge('a', 'b', 12)]],
    ['a fractional weight changed', [], [edge('a', 'b', 0.25)], [], [edge('a', 'b', 0.5)]],
    ['one node of two ids against two of one', [node('a;b')], [], [node('a'), node('b')], []],
    ['a page of a non-Latin title renamed', [node('人物:林夜')], [], [node('人物:林昼')], []],
  ])('gives another layout signature when %s', (_what, nodesA, edgesA, nodesB, edgesB) => {
    const sign = (nodes: WikiGraphNode[], edges: WikiGraphEdge[]) => layoutSignature(nodes, edges, (_id, i) => nodes[i].community);
    expect(sign(nodesA, edgesA)).not.toBe(sign(nodesB, edgesB));
  });

  it('gives the same layout signature to the drawing data as to the pages it was drawn from', () => {
    const nodes = [node('人物:林夜', { community: 3, linkCount: 2 }), node('地点:长安', { community: 1, linkCount: 2 })];
    const edges = [edge('人物:林夜', '地点:长安', 1.5)];
    const d = drawGraph(nodes, edges, OPTIONS);
    const community = (_id: string, i: number) => nodes[i].community;
    expect(layoutSignature(d.nodes, d.edges, community)).toBe(layoutSignature(nodes, edges, community));
  });

  it.each([
    ['all', 'overview', 0, true],
    ['focused', 'overview', 3, false],
    ['focused', 'overview', 4, true],
    ['auto', 'storyline', 3, false],
    ['auto', 'storyline', 4, true],
    ['auto', 'overview', 2, true],
    ['auto', 'overview', 1, false],
  ] as const)('label mode %s in %s with %d of 10 links shows: %s', (mode, graphMode, links, shown) => {
    expect(labelShown(links, 10, mode, graphMode)).toBe(shown);
  });

  it('lifts the hovered node, its neighbours and highlighted nodes above the dimming, and their edges', () => {
    const e = { hovered: 'a', dragged: null, highlighted: new Set<string>(), neighbours: new Set(['b']) };
    expect(emphasiseNode('a', { size: 10, color: '#f472b6', label: null }, e)).toMatchObject({ size: 14, forceLabel: true, highlighted: true });
    expect(emphasiseNode('b', { size: 10, color: '#f472b6', label: 'b' }, e)).toEqual({ size: 10, color: '#f472b6', label: 'b', highlighted: true });
    expect(emphasiseNode('c', { size: 10, color: '#000000', label: 'c' }, e)).toEqual({ size: 10, color: '#000000', label: 'c' });
    expect(emphasiseNode('d', { size: 10, color: '#000', label: null }, { ...e, dragged: 'd' })).toMatchObject({ size: 13.5, zIndex: 2 });
    expect(emphasiseNode('h', { size: 10, color: '#000', label: null }, { ...e, hovered: null, highlighted: new Set(['h']) })).toMatchObject({ size: 15, forceLabel: true });
    expect([...emphasisedKeys(e)].sort()).toEqual(['a', 'b']);
    expect([edgeEmphasised('b', 'a', e), edgeEmphasised('b', 'c', e)]).toEqual([true, false]);
    const lit = { ...e, hovered: null, neighbours: new Set<string>(), highlighted: new Set(['x', 'y']) };
    expect([edgeEmphasised('x', 'y', lit), edgeEmphasised('x', 'z', lit)]).toEqual([true, false]);
  });

  it("draws a node nothing emphasises as sigma's copy of it, its label hidden unless shown, and an emphasised one with its emphasis", () => {
    const e = { hovered: 'a', dragged: null, highlighted: new Set(['h']), neighbours: new Set(['b']) };
    const still = { hovered: null, dragged: null, highlighted: new Set<string>(), neighbours: new Set<string>() };
    const data = (key: string, showLabel: boolean) => ({ x: 1, y: 2, size: 10, color: '#000000', label: key, showLabel });
    const plain = data('c', false);
    const drawn = pictureNode('c', plain, e, null);
    expect(drawn).toBe(plain);
    expect(drawn).toEqual({ ...data('c', false), label: null });
    expect(pictureNode('c', data('c', true), still, null)).toEqual(data('c', true));
    // A neighbour is lifted only while its node is hovered.
    expect(pictureNode('b', data('b', false), { ...e, hovered: null }, null).label).toBeNull();
    expect.soft(pictureNode('a', data('a', false), e, null)).toMatchObject({ size: 14, label: 'a', forceLabel: true, highlighted: true });
    expect.soft(pictureNode('b', data('b', false), e, null)).toMatchObject({ size: 10, label: 'b', highlighted: true });
    expect.soft(pictureNode('h', data('h', false), e, null)).toMatchObject({ size: 15, label: 'h', forceLabel: true });
    expect.soft(pictureNode('d', data('d', false), { ...still, dragged: 'd' }, { x: 5, y: 6 })).toMatchObject({ x: 5, y: 6, size: 13.5, zIndex: 2, label: 'd' });
    // Dragged by the writer but not yet lifted in the picture: it still follows the pointer.
    expect.soft(pictureNode('p', data('p', true), still, { x: 7, y: 8 })).toMatchObject({ x: 7, y: 8, size: 10, label: 'p' });
  });

  it.each([
    ['curve', 4999, 'curve'],
    ['curve', 5000, 'line'],
    ['arrow', 30000, 'arrow'],
    ['line', 30000, 'line'],
  ] as const)('draws %s edges of a graph with %i edges as %s', (style, edges, drawn) => {
    expect(drawnEdgeStyle(style, edges)).toBe(drawn);
  });

  it.each([
    ['curve', 999, 4999, 'circle', 'curved'],
    ['curve', 1000, 5000, 'point', 'thin'],
    ['line', 200, 4999, 'circle', 'line'],
    ['line', 10_000, 20_000, 'point', 'thin'],
    ['arrow', 10_000, 20_000, 'point', 'arrow'],
    ['arrow', 10, 10, 'circle', 'arrow'],
  ] as const)('a %s graph of %i nodes and %i edges is drawn with the %s and %s programs', (style, nodes, edges, node, edge) => {
    expect(canvasPrograms(style, nodes, edges)).toEqual({ node, edge });
  });
});

describe('edge colours handed to WebGL', () => {
  // What the writer sees of one edge pixel: sigma's blend (ONE, ONE_MINUS_SRC_ALPHA) into the
  // cleared canvas, then the page compositing that premultiplied canvas over the paper.
  const shownOver = (colour: string, paper: [number, number, number]) => {
    const m = /rgba\((\d+), (\d+), (\d+), ([\d.]+)\)/.exec(colour)!;
    const a = Number(m[4]);
    return [1, 2, 3].map((i, j) => Math.min(255, Number(m[i]) + paper[j] * (1 - a)));
  };
  const meant = (hex: string, a: number, paper: [number, number, number]) =>
    [1, 3, 5].map((i, j) => parseInt(hex.slice(i, i + 2), 16) * a + paper[j] * (1 - a));

  it.each([
    ['#7f8ea3', 0.14, [255, 255, 255]],
    ['#7f8ea3', 0.14, [24, 26, 32]],
    ['#7f8ea3', 0.95, [24, 26, 32]],
    ['#ffffff', 0.25, [250, 246, 236]],
    ['#1e293b', 0.5, [15, 15, 20]],
  ] as const)('%s at alpha %d shows as that colour blended over paper %j', (hex, alpha, paper) => {
    const drawn = withAlpha(hex, alpha);
    const a = alpha;
    const shown = shownOver(premultipliedColour(drawn), [...paper]);
    meant(hex, a, [...paper]).forEach((v, i) => expect(Math.abs(shown[i] - v)).toBeLessThanOrEqual(1));
    // Handed over unscaled, the same edge comes out far brighter than meant on a dark paper.
    if (paper[0] < 100 && a < 0.9 && hex !== '#1e293b') expect(shownOver(drawn, [...paper])[0] - meant(hex, a, [...paper])[0]).toBeGreaterThan(40);
  });

  it.each([
    ['rgba(127, 142, 163, 0.5)', 'rgba(64, 71, 82, 0.5)'],
    ['rgba(10,20,30,1)', 'rgba(10, 20, 30, 1)'],
    ['rgba(200, 100, 50, 0)', 'rgba(0, 0, 0, 0)'],
    ['#7f8ea3', '#7f8ea3'],
    ['rgb(1, 2, 3)', 'rgb(1, 2, 3)'],
  ])('%s is handed over as %s', (given, handed) => {
    expect(premultipliedColour(given)).toBe(handed);
  });
});

describe('the graph document', () => {
  it('moves a time point from 需校验 to 正常 in one click and cycles the others', () => {
    const t = node('t', { type: 'timeline-point' });
    expect(nodeState(t, new Map())).toBe('需校验');
    expect(nextState('timeline-point', '需校验')).toBe('正常');
    expect(nextState('conflict', '已解决')).toBe('待推进');
    expect(nodeState(node('x'), new Map())).toBeNull();
  });

  it('writes the risk report, with a change line only for changed nodes', () => {
    const nodes = [node('伏笔甲', { type: 'foreshadowing' }), node('秘密乙', { type: 'secret', path: '' }), node('人物', { type: 'character' }), node('规则', { type: 'canon-rule' })];
    const report = riskReportText(nodes, new Map([['伏笔甲', '推进中'], ['规则', '稳定']]), new Date(2026, 2, 7, 23, 59));
    expect(report).toBe(
      [
        '# 风险排查报告', '', '生成时间：2026-03-07', '', '共 3 个风险追踪节点。', '',
        '## 伏笔甲', '', '- 类型：伏笔', '', '- 状态：推进中', '', '- 变更：未回收 → 推进中', '', `- 档案：${W}/entities/伏笔甲.md`, '', '',
        '## 秘密乙', '', '- 类型：秘密', '', '- 状态：未揭露', '', '',
        '## 规则', '', '- 类型：正史规则', '', '- 状态：稳定', '', `- 档案：${W}/entities/规则.md`, '', '',
      ].join('\n'),
    );
  });

  it('sets the status line after the heading or replaces it', () => {
    expect(writeStatusLine('# 甲\n\n正文', '正常')).toBe('# 甲\n\n状态：正常\n\n正文');
    expect(writeStatusLine('前言\n状态：旧\n状态：旧', '新')).toBe('前言\n状态：新\n状态：旧');
    expect(writeStatusLine('正文', '新')).toBe('状态：新\n\n正文');
  });

  it('keeps profile paths inside the knowledge folder', () => {
    expect(profilePath(P, { label: ' 甲/乙:丙 ', path: '' })).toBe(`${W}/entities/甲-乙-丙.md`);
    expect(profilePath(P, { label: '///', path: '' })).toBe(`${W}/entities/---.md`);
    expect(profilePath(P, { label: '  ', path: '' })).toBe(`${W}/entities/未命名节点.md`);
    expect(profilePath(P, { label: '..', path: '' })).toBeNull();
    expect(profilePath(P, { label: 'x', path: `${W}/../secret.md` })).toBeNull();
    expect(profilePath(P, { label: 'x', path: '/etc/passwd' })).toBeNull();
    expect(newProfileText({ label: '时刻', type: 'timeline-point', linkCount: 2 }, new Date('2026-03-07T10:00:00Z'))).toContain('tags: [timeline]\nupdated: 2026-03-07\n---\n\n# 时刻\n\n## 基础信息\n\n- 类型：timeline\n- 关联数量：2\n');
  });

  it('groups, filters, sorts and maps nodes', () => {
    const nodes = [node('b', { linkCount: 0 }), node('a', { linkCount: 3 }), node('e', { type: 'event' }), node('w', { type: 'weird' })];
    expect(groupNodes(nodes).map((g) => [g.title, g.nodes.map((n) => n.id)])).toEqual([
      ['剧情事件', ['e']],
      ['重要角色', ['b', 'a']],
      ['其他节点', ['w']],
    ]);
    const base = { kind: '', state: '', search: '', hideUnrelated: false, isolatedOnly: false, sort: 'links-desc' as const };
    expect(filterDocNodes(nodes, [edge('a', 'e')], base, new Map()).map((n) => n.id)).toEqual(['a', 'e', 'w', 'b']);
    expect(filterDocNodes(nodes, [edge('a', 'e')], { ...base, isolatedOnly: true, search: 'ENTITIES/B' }, new Map()).map((n) => n.id)).toEqual(['b']);
    const tree = mindMapTree(nodes, [edge('a', 'e'), edge('a', 'b')], (k) => k);
    expect(tree.children.map((c) => c.id)).toEqual(['group:character', 'group:event', 'group:weird']);
    expect(tree.children[0].children[1].children.map((c) => c.label)).toEqual(['e', 'b']);
  });
});

describe('the profile editor', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installFakeFiles();
  });

  it('refuses to save over a page it could not read', async () => {
    bridge.put(`${W}/entities/甲.md`, '# 甲\n真实内容');
    bridge.failWhen('read_file', () => '磁盘错误');
    const draft = (await loadProfileDraft(P, node('甲')))!;
    expect(draft.text).toBe('');
    expect(draft.readError).toContain('磁盘错误');
    await expect(saveProfile({ ...draft, text: '覆盖' }, P)).rejects.toThrow();
    expect(bridge.text(`${W}/entities/甲.md`)).toBe('# 甲\n真实内容');
  });

  it('offers the new-page text for a missing page and saves it', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date('2026-03-07T10:00:00Z'));
    const draft = (await loadProfileDraft(P, node('新/人', { path: '' })))!;
    vi.useRealTimers();
    expect(draft.path).toBe(`${W}/entities/新-人.md`);
    expect(draft.text.startsWith('---\ntitle: 新/人\n')).toBe(true);
    expect(await saveProfile(draft, P)).toBe('已保存到真实档案页，图谱和脑图将自动刷新。');
    expect(bridge.text(`${W}/entities/新-人.md`)).toBe(draft.text);
  });
});
