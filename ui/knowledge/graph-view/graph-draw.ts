// What the graph canvas draws, computed without a canvas: colours by kind or community, sizes by
// link count, which labels show, one edge per pair of pages with its width and alpha, seed
// positions, the layout signature and the emphasis of hovered, dragged and dimmed items.
import { RELATION_LABELS } from '../../memory/graph';
import type { GraphEdgeStyle } from '../../project/wiki-store';
import { GRAPH_MODE_PRESETS, type GraphFilterOptions, type GraphMode, type WikiGraphEdge, type WikiGraphNode } from '../graph-model';

export const KIND_COLORS: Readonly<Record<string, string>> = {
  entity: '#60a5fa', concept: '#c084fc', source: '#fb923c', query: '#4ade80', synthesis: '#f87171', overview: '#facc15',
  comparison: '#2dd4bf', other: '#94a3b8', character: '#f472b6', location: '#34d399', organization: '#a78bfa', item: '#fbbf24',
  event: '#38bdf8', chapter: '#818cf8', outline: '#2dd4bf', foreshadowing: '#fb923c', secret: '#e879f9', conflict: '#f87171',
  'timeline-point': '#67e8f9', 'canon-rule': '#a3e635',
};

export const COMMUNITY_COLORS = ['#60a5fa', '#4ade80', '#fb923c', '#c084fc', '#f87171', '#2dd4bf', '#facc15', '#f472b6', '#a78bfa', '#38bdf8', '#34d399', '#fbbf24'];

export const FORESHADOWING_STATUS_COLORS: Readonly<Record<string, string>> = { planted: '#f59e0b', advanced: '#3b82f6', resolved: '#22c55e' };

export const NOVEL_LEGEND_KINDS = ['character', 'location', 'organization', 'item', 'event', 'chapter', 'outline', 'foreshadowing', 'secret', 'conflict', 'timeline-point', 'canon-rule'];
export const BASE_LEGEND_KINDS = ['entity', 'concept', 'source', 'query', 'synthesis', 'overview', 'comparison', 'other'];

const NOVEL_VIEW_LABELS: Record<string, string> = {
  character: '人物', location: '地点', organization: '组织', item: '物品', event: '事件', chapter: '章节', outline: '大纲',
  foreshadowing: '伏笔', secret: '秘密', conflict: '冲突', 'timeline-point': '时间点', 'canon-rule': '正史规则', concept: '概念',
};
const BASE_VIEW_LABELS: Record<string, string> = { entity: '实体', concept: '概念', source: '来源', query: '查询', synthesis: '综合', overview: '概述', comparison: '比较', other: '其他' };

/** Kind names as the graph view shows them (legend, filter panel, node menu). */
export function graphKindLabel(kind: string, novelMode: boolean): string {
  if (novelMode) return NOVEL_VIEW_LABELS[kind] ?? BASE_VIEW_LABELS[kind] ?? kind;
  return BASE_VIEW_LABELS[kind] ?? kind;
}

export const relationLabel = (relation: string) => RELATION_LABELS[relation] ?? relation;

export interface SizePreset {
  base: number;
  largest: number;
  edgeMin: number;
  edgeMax: number;
  alphaMin: number;
  alphaMax: number;
}

export function sizePreset(n: number): SizePreset {
  if (n >= 500) return { base: 4, largest: 14, edgeMin: 0.2, edgeMax: 1.2, alphaMin: 0.06, alphaMax: 0.25 };
  if (n >= 100) return { base: 5, largest: 17, edgeMin: 0.28, edgeMax: 1.6, alphaMin: 0.09, alphaMax: 0.34 };
  return { base: 6, largest: 20, edgeMin: 0.35, edgeMax: 2, alphaMin: 0.12, alphaMax: 0.42 };
}

export type LabelMode = 'all' | 'auto' | 'focused';

export function labelShown(linkCount: number, largest: number, mode: LabelMode, graphMode: GraphMode): boolean {
  const focused = linkCount >= Math.max(2, Math.ceil(0.35 * largest));
  if (mode === 'all') return true;
  if (mode === 'focused') return focused;
  const visibility = GRAPH_MODE_PRESETS[graphMode].labelVisibility;
  if (visibility === 'all') return true;
  if (visibility === 'minimal') return focused;
  return linkCount >= Math.max(1, Math.ceil(0.2 * largest));
}

export function labelText(node: Pick<WikiGraphNode, 'id' | 'label'>): string {
  const l = node.label.trim();
  if (l) return l;
  const colon = node.id.indexOf(':');
  return colon >= 0 && node.id.slice(colon + 1) ? node.id.slice(colon + 1) : node.id;
}

export function seedPosition(community: number, index: number, count: number): { x: number; y: number } {
  const c = Number.isFinite(community) ? community : 0;
  const a = c * 2.399963229728653;
  const r = 25 + c * 6;
  const b = (index / Math.max(count, 1)) * 2 * Math.PI + a;
  const s = 8 + (index % 11) * 2.5;
  return { x: Math.cos(a) * r + Math.cos(b) * s, y: Math.sin(a) * r + Math.sin(b) * s };
}

function hexToRgb(hex: string): [number, number, number] {
  const h = /^#([0-9a-f]{6})$/i.exec(hex)?.[1] ?? '7f8ea3';
  return [parseInt(h.slice(0, 2), 16), parseInt(h.slice(2, 4), 16), parseInt(h.slice(4, 6), 16)];
}

export function withAlpha(hex: string, alpha: number): string {
  const [r, g, b] = hexToRgb(hex);
  return `rgba(${r}, ${g}, ${b}, ${Math.round(alpha * 1000) / 1000})`;
}

/**
 * An edge colour as sigma's WebGL layers must be given it. They blend with (ONE,
 * ONE_MINUS_SRC_ALPHA) into a canvas the page composites as premultiplied, so a colour handed over
 * as it stands adds its whole brightness whatever its alpha: a faint edge came out white, glaring on
 * a dark paper and lost on a light one. Scaling the channels by the alpha makes the picture show
 * the colour the writer chose at the alpha the edge's weight gives it. Colours without an alpha,
 * or in a form this does not read, pass unchanged.
 */
export function premultipliedColour(colour: string): string {
  const m = /^rgba\(\s*([\d.]+)\s*,\s*([\d.]+)\s*,\s*([\d.]+)\s*,\s*([\d.]+)\s*\)$/.exec(colour);
  if (!m) return colour;
  const a = Math.min(1, Math.max(0, Number(m[4])));
  const c = (v: string) => Math.round(Number(v) * a);
  return `rgba(${c(m[1])}, ${c(m[2])}, ${c(m[3])}, ${m[4]})`;
}

export interface DrawOptions {
  colorMode: 'type' | 'community';
  labelMode: LabelMode;
  graphMode: GraphMode;
  edgeColorHex: string;
  edgeStrengthPercent: number;
  edgeLabelsAlwaysVisible: boolean;
  novelMode: boolean;
  /** Foreshadowing tracker status by item name (graph mode `foreshadowing` only). */
  foreshadowingStatus?: ReadonlyMap<string, string>;
  positions: ReadonlyMap<string, { x: number; y: number }>;
}

export interface DrawNode {
  key: string;
  x: number;
  y: number;
  size: number;
  color: string;
  label: string;
  /** Whether the label shows when nothing is emphasised. */
  showLabel: boolean;
  linkCount: number;
  kind: string;
}

export interface DrawEdge {
  key: string;
  source: string;
  target: string;
  size: number;
  color: string;
  weight: number;
  relation?: string;
  /** The label drawn when labels are always on; the highlighted label otherwise. */
  label: string;
  showLabel: boolean;
  curvature: number;
}

export function nodeColor(n: WikiGraphNode, o: Pick<DrawOptions, 'colorMode' | 'graphMode' | 'foreshadowingStatus'>): string {
  if (o.graphMode === 'foreshadowing' && n.type === 'foreshadowing') {
    const status = o.foreshadowingStatus?.get(n.label);
    if (status && FORESHADOWING_STATUS_COLORS[status]) return FORESHADOWING_STATUS_COLORS[status];
  }
  if (o.colorMode === 'community') return COMMUNITY_COLORS[(((Number.isFinite(n.community) ? n.community : 0) % 12) + 12) % 12];
  return KIND_COLORS[n.type] ?? KIND_COLORS.other;
}

/** Items worked through between two looks at the clock in the step-wise forms below. */
const STEP = 512;

export function drawGraph(nodes: readonly WikiGraphNode[], edges: readonly WikiGraphEdge[], o: DrawOptions): { nodes: DrawNode[]; edges: DrawEdge[] } {
  return runSteps(drawGraphSteps(nodes, edges, o));
}

/** Runs a step-wise computation to its end at once. */
export function runSteps<T>(steps: Generator<void, T>): T {
  for (;;) {
    const r = steps.next();
    if (r.done) return r.value;
  }
}

/**
 * `drawGraph` a few hundred items at a time: it pauses (yields) after every STEP nodes or edges,
 * so a caller can spread the drawing data of a large graph over tasks that let the page answer.
 */
export function* drawGraphSteps(nodes: readonly WikiGraphNode[], edges: readonly WikiGraphEdge[], o: DrawOptions): Generator<void, { nodes: DrawNode[]; edges: DrawEdge[] }> {
  const preset = sizePreset(nodes.length);
  const largest = nodes.reduce((m, n) => Math.max(m, n.linkCount), 0);
  const drawNodes: DrawNode[] = [];
  for (let i = 0; i < nodes.length; i++) {
    if (i % STEP === STEP - 1) yield;
    const n = nodes[i];
    const pos = o.positions.get(n.id) ?? seedPosition(n.community, i, nodes.length);
    const size = largest === 0 ? preset.base : preset.base + Math.sqrt(n.linkCount / largest) * (preset.largest - preset.base);
    drawNodes.push({ key: n.id, x: pos.x, y: pos.y, size, color: nodeColor(n, o), label: labelText(n), showLabel: labelShown(n.linkCount, largest, o.labelMode, o.graphMode), linkCount: n.linkCount, kind: n.type });
  }
  // A pair of drawn nodes is known by their places in the list: a key made of the two ids was
  // a new string an edge, copied whole to be looked up (40,000 of them for a novel's graph).
  const place = new Map<string, number>();
  for (let i = 0; i < nodes.length; i++) place.set(nodes[i].id, i);
  const firstOfPair = new Map<number | string, WikiGraphEdge>();
  for (let i = 0; i < edges.length; i++) {
    if (i % STEP === STEP - 1) yield;
    const e = edges[i];
    const a = place.get(e.source);
    const b = place.get(e.target);
    const k = a !== undefined && b !== undefined ? (a < b ? a * nodes.length + b : b * nodes.length + a) : e.source < e.target ? `${e.source}\u0000${e.target}` : `${e.target}\u0000${e.source}`;
    if (!firstOfPair.has(k)) firstOfPair.set(k, e);
  }
  const pairs = [...firstOfPair.values()];
  const maxWeight = pairs.reduce((m, e) => Math.max(m, e.weight), 1);
  const k = o.edgeStrengthPercent / 100;
  // One colour string per alpha: a large graph's edges share a handful of weights.
  const colours = new Map<number, string>();
  const colourOf = (alpha: number) => {
    let c = colours.get(alpha);
    if (c === undefined) {
      c = withAlpha(o.edgeColorHex, alpha);
      colours.set(alpha, c);
    }
    return c;
  };
  const drawEdges: DrawEdge[] = [];
  for (let i = 0; i < pairs.length; i++) {
    if (i % STEP === STEP - 1) yield;
    const e = pairs[i];
    const w = e.weight / maxWeight;
    const alpha = Math.min(0.95, Math.max(0.14, (preset.alphaMin + w * (preset.alphaMax - preset.alphaMin)) * k));
    drawEdges.push({
      key: `${e.source}->${e.target}`,
      source: e.source,
      target: e.target,
      size: (preset.edgeMin + w * (preset.edgeMax - preset.edgeMin)) * k,
      color: colourOf(alpha),
      weight: e.weight,
      relation: e.relation,
      label: e.relation ? relationLabel(e.relation) : `${e.source} ↔ ${e.target}`,
      showLabel: o.edgeLabelsAlwaysVisible && o.novelMode && !!e.relation,
      curvature: 0.25,
    });
  }
  return { nodes: drawNodes, edges: drawEdges };
}

/** What the canvas is given: the drawing data and the signature of its layout. */
export interface DrawnGraph {
  nodes: DrawNode[];
  edges: DrawEdge[];
  signature: string;
}

/** The canvas's drawing data for the visible graph, step-wise (see drawGraphSteps). */
export function* drawnGraphSteps(visible: { nodes: readonly WikiGraphNode[]; edges: readonly WikiGraphEdge[] }, o: DrawOptions): Generator<void, DrawnGraph> {
  const d = yield* drawGraphSteps(visible.nodes, visible.edges, o);
  yield;
  // Each node's community is its own: no map of 12,000 ids is made to look it up.
  const signature = yield* layoutSignatureSteps(visible.nodes, d.edges, (_id, i) => visible.nodes[i].community);
  return { ...d, signature };
}

/** Changes whenever the laid-out picture would: node ids, communities and link counts, edge ends and weights. */
export function layoutSignature(nodes: readonly DrawNode[] | readonly WikiGraphNode[], edges: ReadonlyArray<{ source: string; target: string; weight: number }>, communityOf: (id: string, index: number) => number): string {
  return runSteps(layoutSignatureSteps(nodes, edges, communityOf));
}

/** `layoutSignature`, pausing after every STEP nodes or edges (see drawGraphSteps). */
export function* layoutSignatureSteps(nodes: readonly DrawNode[] | readonly WikiGraphNode[], edges: ReadonlyArray<{ source: string; target: string; weight: number }>, communityOf: (id: string, index: number) => number): Generator<void, string> {
  // Each item's text is fed a piece at a time rather than joined first: a joined string an item
  // was 40,000 short-lived strings on a novel's graph, and their collection landed in the task
  // before the graph's first frame. The hash is the one of the joined text.
  let h = 0x811c9dc5;
  const feed = (s: string) => {
    for (let i = 0; i < s.length; i++) h = Math.imul(h ^ s.charCodeAt(i), 16777619);
  };
  const mark = (code: number) => {
    h = Math.imul(h ^ code, 16777619);
  };
  const BAR = 0x7c; // |
  const END = 0x3b; // ;
  const TO = 0x3e; // >
  for (let i = 0; i < nodes.length; i++) {
    if (i % STEP === STEP - 1) yield;
    const n = nodes[i];
    const id = 'key' in n ? n.key : n.id;
    feed(id);
    mark(BAR);
    feed(String(communityOf(id, i)));
    mark(BAR);
    feed(String(n.linkCount));
    mark(END);
  }
  for (let i = 0; i < edges.length; i++) {
    if (i % STEP === STEP - 1) yield;
    const e = edges[i];
    feed(e.source);
    mark(TO);
    feed(e.target);
    mark(BAR);
    feed(String(e.weight));
    mark(END);
  }
  return `${nodes.length}:${edges.length}:${(h >>> 0).toString(16)}`;
}

/** The user's filter with the current mode preset laid over it. */
/** What the writer hid in the filter panel, on top of the mode's preset. */
export interface UserFilter {
  hiddenTypes: ReadonlySet<string>;
  hiddenNodeIds: ReadonlySet<string>;
  maxLinks?: number;
}

export function effectiveFilter(user: UserFilter, mode: GraphMode): GraphFilterOptions {
  const p = GRAPH_MODE_PRESETS[mode];
  return {
    hiddenNodeIds: user.hiddenNodeIds,
    hiddenTypes: new Set([...user.hiddenTypes, ...p.hiddenTypes]),
    hideStructural: p.hideStructural,
    hideIsolated: p.hideIsolated,
    maxLinks: user.maxLinks,
    allowedNodeTypes: p.allowedNodeTypes,
    minimumEdgeWeight: p.minimumEdgeWeight,
  };
}

export interface Emphasis {
  hovered: string | null;
  dragged: string | null;
  highlighted: ReadonlySet<string>;
  /** Neighbours of the hovered node. */
  neighbours: ReadonlySet<string>;
}

export interface NodeLook {
  size: number;
  color: string;
  label: string | null;
  forceLabel?: boolean;
  zIndex?: number;
  /** Drawn above the dimming layer. */
  highlighted?: boolean;
}

/**
 * The emphasised nodes rise above the dimming layer that covers the rest of the picture while a
 * node is hovered: only they change, so a hover repaints a handful of nodes, not the graph.
 */
export function emphasiseNode(key: string, look: NodeLook, e: Emphasis): NodeLook {
  if (e.dragged === key) return { ...look, size: look.size * 1.35, zIndex: 2, forceLabel: true, highlighted: true };
  if (e.hovered === key) return { ...look, size: look.size * 1.4, forceLabel: true, zIndex: 1, highlighted: true };
  if (e.highlighted.has(key)) return { ...look, size: look.size * 1.5, forceLabel: true, zIndex: 1, highlighted: true };
  if (e.hovered && e.neighbours.has(key)) return { ...look, highlighted: true };
  return look;
}

/**
 * A node as the WebGL picture draws it (sigma's node reducer), `data` being sigma's own copy of
 * its attributes and `pos` where it is being dragged to. A node nothing emphasises, every node of
 * a new picture, is that copy with its label hidden when it should not show: two more objects
 * per node, for 10,000 nodes, were a third of the hand-over's collections.
 */
export function pictureNode<T extends { size: number; color: string; label?: string | null; showLabel?: boolean }>(key: string, data: T, picture: Emphasis, pos: { x: number; y: number } | null): T {
  const plain = picture.dragged !== key && picture.hovered !== key && !picture.highlighted.has(key) && !(picture.hovered && picture.neighbours.has(key));
  if (plain && !pos) {
    if (!data.showLabel) data.label = null;
    return data;
  }
  const look = emphasiseNode(key, { size: data.size, color: data.color, label: data.showLabel ? (data.label ?? null) : null }, picture);
  return { ...data, ...look, label: look.forceLabel || look.highlighted ? data.label : look.label, ...(pos ?? {}) };
}

/** Nodes whose look an emphasis change touches. */
export function emphasisedKeys(e: Emphasis): Set<string> {
  const out = new Set<string>([...e.highlighted, ...e.neighbours]);
  if (e.hovered) out.add(e.hovered);
  if (e.dragged) out.add(e.dragged);
  return out;
}

/** The edges drawn above the dimming layer: those of the hovered node, and those joining two highlighted nodes. */
export function edgeEmphasised(source: string, target: string, e: Emphasis): boolean {
  if (e.hovered !== null && (source === e.hovered || target === e.hovered)) return true;
  return e.highlighted.size > 0 && e.highlighted.has(source) && e.highlighted.has(target);
}

/** A highlighted edge: at least 2 wide (1.5 times its size), labelled. */
export const highlightedEdgeWidth = (size: number) => Math.max(2, size * 1.5);

/** From this many edges on, curved edges are drawn straight (see drawnEdgeStyle). */
export const STRAIGHT_EDGES_FROM = 5000;

/**
 * The style the canvas draws edges in. A curved edge is shaded pixel by pixel across its whole
 * bend; thousands of them made every frame of a large graph cost seconds where WebGL is drawn in
 * software, so such graphs draw them straight. Arrows and lines stay as chosen.
 */
export function drawnEdgeStyle(style: GraphEdgeStyle, edgeCount: number): GraphEdgeStyle {
  return style === 'curve' && edgeCount >= STRAIGHT_EDGES_FROM ? 'line' : style;
}

/** From this many nodes on, nodes are drawn as point sprites (see canvasPrograms). */
export const POINT_NODES_FROM = 1000;

/** The WebGL programs a canvas draws its nodes and edges with: sigma's type names. */
export interface CanvasPrograms {
  node: 'circle' | 'point';
  edge: 'curved' | 'arrow' | 'line' | 'thin';
}

/**
 * The programs of a graph of this size in this edge style; a canvas registers only these, so it
 * compiles no shader it does not draw with (each costs a wait on the driver as the canvas is made).
 * - Nodes: both programs draw the same antialiased disc; the point sprite is shaded over the
 *   disc's square where the default is shaded over a larger triangle per node, which in software
 *   WebGL made the nodes alone of a 10,000-page graph cost 0.7 s a frame. A sprite is limited to
 *   the hardware's largest point, reached only when zoomed far in.
 * - Straight edges of a large graph are one-pixel lines, which software WebGL draws about ten
 *   times faster than the antialiased quads of a line with a width (0.45 s a frame for 20,000
 *   edges); the hovered node's edges are drawn with their width on the hover layer either way.
 */
export function canvasPrograms(style: GraphEdgeStyle, nodeCount: number, edgeCount: number): CanvasPrograms {
  const drawn = drawnEdgeStyle(style, edgeCount);
  const edge = drawn === 'curve' ? 'curved' : drawn === 'arrow' ? 'arrow' : edgeCount >= STRAIGHT_EDGES_FROM ? 'thin' : 'line';
  return { node: nodeCount >= POINT_NODES_FROM ? 'point' : 'circle', edge };
}
