// The knowledge graph: pages become nodes, wiki links and relation lines weighted edges, and
// Louvain modularity groups the nodes into communities. Filtering, surprising connections and
// knowledge gaps are pure computations over the result; nothing is stored. Pure as a whole, so the
// graph worker builds the model from the catalogue's facts (graph-source.ts feeds it).
import { UndirectedGraph } from 'graphology';
import louvain from 'graphology-communities-louvain';
import { normalizePath } from '../lib/path-utils';
import { NODE_TYPE_LABELS, RELATION_LABELS } from '../memory/graph';
import { graphFromPages, relevanceLookup, retrievalPageFromFacts, type RawPage, type RetrievalFacts, type RetrievalGraph } from '../memory/retrieval-graph';
import type { PageFacts } from '../project/page-facts';
import { parseWikiLinkItem } from '../project/wiki-lookup';
import { frontBlock, parseRelationLine, readLineField, readSources, stripQuotes, wikiLinkTargets } from '../project/wiki-page';

export interface WikiGraphNode {
  id: string;
  label: string;
  type: string;
  path: string;
  linkCount: number;
  community: number;
  sources: string[];
}

export interface WikiGraphEdge {
  source: string;
  target: string;
  weight: number;
  relation?: string;
  confidence?: number;
  sources: string[];
}

export interface WikiCommunity {
  id: number;
  nodeCount: number;
  cohesion: number;
  topNodes: string[];
}

export interface WikiGraph {
  nodes: WikiGraphNode[];
  edges: WikiGraphEdge[];
  communities: WikiCommunity[];
}

export const NOVEL_KINDS: ReadonlySet<string> = new Set(Object.keys(NODE_TYPE_LABELS));

export type GraphMode = 'overview' | 'character' | 'chapter' | 'storyline' | 'foreshadowing';

export interface GraphModePreset {
  allowedNodeTypes: ReadonlySet<string>;
  hiddenTypes: ReadonlySet<string>;
  minimumEdgeWeight: number;
  labelVisibility: 'focused' | 'minimal' | 'all';
  hideIsolated: true;
  hideStructural: true;
}

const preset = (allowed: string[], hidden: string[], minimumEdgeWeight: number, labelVisibility: GraphModePreset['labelVisibility']): GraphModePreset => ({
  allowedNodeTypes: new Set(allowed),
  hiddenTypes: new Set(hidden),
  minimumEdgeWeight,
  labelVisibility,
  hideIsolated: true,
  hideStructural: true,
});

export const GRAPH_MODE_PRESETS: Readonly<Record<GraphMode, GraphModePreset>> = {
  overview: preset(['character', 'chapter', 'event', 'location', 'item', 'organization', 'foreshadowing', 'secret', 'conflict'], ['outline', 'source', 'query', 'comparison'], 2, 'focused'),
  character: preset(['character', 'organization', 'location', 'event', 'chapter', 'conflict', 'secret'], ['outline', 'source', 'query'], 1, 'focused'),
  chapter: preset(['chapter', 'character', 'location', 'event', 'foreshadowing', 'conflict'], ['outline', 'source', 'query'], 1, 'focused'),
  storyline: preset(['event', 'chapter', 'character', 'conflict', 'secret', 'foreshadowing'], ['item', 'source', 'query'], 2, 'minimal'),
  foreshadowing: preset(['foreshadowing', 'chapter', 'character', 'event', 'secret'], ['source', 'query', 'comparison'], 1, 'focused'),
};

export const GRAPH_MODE_LABELS: Readonly<Record<GraphMode, string>> = {
  overview: '总览',
  character: '人物',
  chapter: '章节',
  storyline: '故事线',
  foreshadowing: '伏笔',
};

export const isGraphMode = (v: unknown): v is GraphMode => typeof v === 'string' && v in GRAPH_MODE_PRESETS;

// --- reading pages -----------------------------------------------------------------------------

export interface ParsedPage {
  id: string;
  label: string;
  type: string;
  path: string;
  tags: string[];
  sources: string[];
  related: string[];
  aliases: string[];
  links: string[];
  relations: Array<{ target: string; relation: string }>;
  snapshotId: string;
}

const RELATION_NAMES = new Map<string, string>();
for (const [name, label] of Object.entries(RELATION_LABELS)) {
  RELATION_NAMES.set(name, name);
  RELATION_NAMES.set(label, name);
}

const uniq = (list: string[]) => [...new Set(list.filter(Boolean))];
const splitInline = (inside: string) => inside.split(',').map((s) => stripQuotes(s.trim())).filter(Boolean);

/** Both list forms of a key inside the block, joined, de-duplicated, order kept. */
function blockList(block: string, key: string): string[] {
  const lines = block.split('\n');
  const out: string[] = [];
  const head = new RegExp(`^${key}:[ \\t]*(.*?)[ \\t\\r]*$`);
  for (let i = 0; i < lines.length; i++) {
    const m = head.exec(lines[i]);
    if (!m) continue;
    const v = m[1];
    if (v.startsWith('[') && v.endsWith(']')) out.push(...splitInline(v.slice(1, -1)));
    else if (!v) {
      for (let j = i + 1; j < lines.length; j++) {
        const item = /^[ \t]+-[ \t]*(.*?)[ \t\r]*$/.exec(lines[j]);
        if (!item) break;
        out.push(stripQuotes(item[1]));
      }
    }
  }
  return uniq(out);
}

function readTags(text: string): string[] {
  const lines = text.split('\n');
  for (let i = 1; i < lines.length; i++) {
    if (!lines[i].startsWith('tags:')) continue;
    const v = lines[i].slice(5).trim();
    const bracket = /^\[(.*)\]$/.exec(v);
    if (bracket) return splitInline(bracket[1]);
    const out: string[] = [];
    for (let j = i + 1; j < lines.length; j++) {
      const item = /^[ \t]+-[ \t]*(.*?)[ \t\r]*$/.exec(lines[j]);
      if (!item) break;
      if (item[1]) out.push(stripQuotes(item[1]));
    }
    return out;
  }
  return [];
}

export function parseGraphPage(path: string, name: string, text: string): ParsedPage {
  const id = name.replace(/\.md$/, '');
  const block = frontBlock(text)?.text ?? null;
  const label = readLineField(text, 'title') || /^#[ \t]+(.+?)[ \t\r]*$/m.exec(text)?.[1] || id.replace(/-/g, ' ');
  const tags = readTags(text);
  let type = (readLineField(text, 'type') ?? '').toLowerCase();
  if (!type) {
    const lowerPath = normalizePath(path).toLowerCase();
    if (block !== null && /^chapter_number:[ \t]*\d/m.test(block)) type = 'chapter';
    else if (block !== null && /^outline_type:[ \t]*\S/m.test(block)) type = 'outline';
    else if (lowerPath.includes('/wiki/chapters/')) type = 'chapter';
    else if (lowerPath.includes('/wiki/outlines/')) type = 'outline';
    else type = 'other';
  } else if (type === 'entity') {
    type = tags.map((t) => t.toLowerCase()).find((t) => NOVEL_KINDS.has(t)) ?? type;
  }
  const sources = block === null ? [] : blockList(block, 'sources');
  const related = block === null ? [] : blockList(block, 'related');
  const aliases = block === null ? [] : blockList(block, 'aliases');
  const links = uniq([...wikiLinkTargets(text), ...related.map((r) => parseWikiLinkItem(r).slug.trim())]);
  const relations: ParsedPage['relations'] = [];
  const body = block === null ? text : text.slice(frontBlock(text)!.end + 4);
  for (const line of body.split('\n')) {
    const r = line.includes('[[') ? parseRelationLine(line) : null;
    const relation = r ? RELATION_NAMES.get(r.relation) : undefined;
    if (r && relation) relations.push({ target: r.target, relation });
  }
  let snapshotId = '';
  if (block !== null) snapshotId = stripQuotes(/^(?:snapshot|snapshot_id|snapshotId):[ \t]*(.*?)[ \t\r]*$/m.exec(block)?.[1] ?? '');
  if (!snapshotId) snapshotId = sources.find((s) => s.toLowerCase().endsWith('.snapshot.json')) ?? '';
  return { id, label: label.trim(), type, path, tags, sources, related, aliases, links, relations, snapshotId };
}

// --- the graph ---------------------------------------------------------------------------------

const dashed = (s: string) => s.replace(/\s+/g, '-');

/** Resolves a link target to the first node (in node order) it names by id, title or alias. */
export function makeResolver(pages: readonly ParsedPage[]): (target: string) => string | null {
  const exact = new Set(pages.map((p) => p.id));
  const maps = { idLower: new Map<string, number>(), idDash: new Map<string, number>(), label: new Map<string, number>(), alias: new Map<string, number>(), aliasDash: new Map<string, number>() };
  const first = (m: Map<string, number>, k: string, i: number) => {
    if (!m.has(k)) m.set(k, i);
  };
  pages.forEach((p, i) => {
    const l = p.id.toLowerCase();
    first(maps.idLower, l, i);
    first(maps.idDash, dashed(l), i);
    first(maps.label, p.label.toLowerCase(), i);
    for (const a of p.aliases) {
      first(maps.alias, a.toLowerCase(), i);
      first(maps.aliasDash, dashed(a.toLowerCase()), i);
    }
  });
  return (target) => {
    if (exact.has(target)) return target;
    const t = target.toLowerCase();
    const h = dashed(t);
    const hits = [maps.idLower.get(h), maps.idLower.get(t), maps.idDash.get(h), maps.label.get(t), maps.alias.get(t), maps.aliasDash.get(h)].filter((x): x is number => x !== undefined);
    return hits.length ? pages[Math.min(...hits)].id : null;
  };
}

/** A fixed sequence, so that the same pages always give the same communities and colours. */
function seededRandom(seed = 0x9e3779b9): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export type RelevanceOf = (source: string, target: string) => number | null;

/** The graph of already-read pages (query pages already dropped by the caller or not). */
export function graphFromParsedPages(all: readonly ParsedPage[], relevance: RelevanceOf | null): WikiGraph {
  const bySlug = new Map<string, ParsedPage>();
  for (const p of all) bySlug.set(p.id, p);
  const pages = [...bySlug.values()].filter((p) => p.type !== 'query');
  const resolve = makeResolver(pages);
  const edges: WikiGraphEdge[] = [];
  const touched = new Set<string>();
  const add = (e: WikiGraphEdge) => {
    edges.push(e);
    touched.add(e.source);
    touched.add(e.target);
  };
  for (const p of pages) {
    const typedTargets = new Set<string>();
    for (const r of p.relations) {
      typedTargets.add(r.target);
      const t = resolve(r.target);
      if (t && t !== p.id) add({ source: p.id, target: t, weight: 1, relation: r.relation, sources: p.sources });
    }
    for (const raw of p.links) {
      if (typedTargets.has(raw)) continue;
      const t = resolve(raw);
      if (t && t !== p.id) add({ source: p.id, target: t, weight: 1, sources: p.sources });
    }
  }
  const chaptersBySnapshot = new Map<string, string[]>();
  for (const p of pages) {
    if (p.type !== 'chapter' || !p.snapshotId) continue;
    const list = chaptersBySnapshot.get(p.snapshotId) ?? [];
    list.push(p.id);
    chaptersBySnapshot.set(p.snapshotId, list);
  }
  for (const p of pages) {
    if (!NOVEL_KINDS.has(p.type) || !p.snapshotId || touched.has(p.id)) continue;
    for (const c of chaptersBySnapshot.get(p.snapshotId) ?? []) {
      if (c !== p.id) add({ source: p.id, target: c, weight: 0.5, relation: 'APPEARS_IN', confidence: 0.5, sources: p.sources });
    }
  }
  // One relation is written on the pages at both its ends (the story graph puts "[[乙]] — 知晓" on
  // 甲's page and "[[甲]] — 知晓" on 乙's), so the reverse of an edge with the same relation is the
  // same fact, not a second one: counting it would show every relation twice.
  const seen = new Set<string>();
  const unique = edges.filter((e) => {
    const k = `${e.source}\u0000${e.target}\u0000${e.relation ?? ''}`;
    const reverse = `${e.target}\u0000${e.source}\u0000${e.relation ?? ''}`;
    if (seen.has(k) || seen.has(reverse)) return false;
    seen.add(k);
    return true;
  });
  // Counted after de-duplication: a page linking twice to one page has one edge, not two.
  const linkCount = new Map<string, number>();
  for (const e of unique) {
    linkCount.set(e.source, (linkCount.get(e.source) ?? 0) + 1);
    linkCount.set(e.target, (linkCount.get(e.target) ?? 0) + 1);
  }
  if (relevance) {
    for (const e of unique) {
      const w = relevance(e.source, e.target);
      if (w !== null) e.weight = w;
    }
  }
  const nodes: WikiGraphNode[] = pages.map((p) => ({ id: p.id, label: p.label, type: p.type, path: p.path, linkCount: linkCount.get(p.id) ?? 0, community: 0, sources: p.sources }));
  const communities = detectCommunities(nodes, unique);
  return { nodes, edges: unique, communities };
}

const pairKey = (a: string, b: string) => (a < b ? `${a}\u0000${b}` : `${b}\u0000${a}`);

function detectCommunities(nodes: WikiGraphNode[], edges: readonly WikiGraphEdge[]): WikiCommunity[] {
  if (!nodes.length) return [];
  const g = new UndirectedGraph();
  for (const n of nodes) g.addNode(n.id);
  for (const e of edges) if (!g.hasEdge(e.source, e.target)) g.addEdge(e.source, e.target, { weight: e.weight });
  const assignment = louvain(g, { resolution: 1, getEdgeWeight: 'weight', rng: seededRandom() });
  const members = new Map<number, WikiGraphNode[]>();
  for (const n of nodes) {
    const c = assignment[n.id] ?? -1;
    const list = members.get(c) ?? [];
    list.push(n);
    members.set(c, list);
  }
  const pairs = new Set<string>();
  for (const e of edges) if (assignment[e.source] === assignment[e.target]) pairs.add(pairKey(e.source, e.target));
  const pairsIn = new Map<number, number>();
  for (const k of pairs) {
    const c = assignment[k.slice(0, k.indexOf('\u0000'))];
    pairsIn.set(c, (pairsIn.get(c) ?? 0) + 1);
  }
  const groups = [...members.entries()].sort((a, b) => b[1].length - a[1].length);
  return groups.map(([c, list], id) => {
    for (const n of list) n.community = id;
    const n = list.length;
    const top = [...list].sort((a, b) => b.linkCount - a.linkCount).slice(0, 5).map((x) => x.label);
    return { id, nodeCount: n, cohesion: (pairsIn.get(c) ?? 0) / (n > 1 ? (n * (n - 1)) / 2 : 1), topNodes: top };
  });
}

type RetrievalPage = RawPage;

/** A page as the retrieval graph reads it: its own kind field, body links and relation lines. */
function retrievalPage(p: ParsedPage, text: string): RetrievalPage {
  return { id: p.id, title: p.label, type: (readLineField(text, 'type', true) || 'other').toLowerCase(), path: p.path, sources: readSources(text), links: wikiLinkTargets(text), relations: p.relations };
}

const relevanceIn = (rg: RetrievalGraph | null): RelevanceOf | null => (rg ? relevanceLookup(rg) : null);

/** The graph of page texts, read in this order: the reading the facts must reproduce. */
export function graphFromTexts(pages: ReadonlyArray<{ path: string; text: string }>, dataVersion = 0): WikiGraph {
  const parsed: ParsedPage[] = [];
  const retrievalPages: RetrievalPage[] = [];
  for (const { path, text } of pages) {
    const page = parseGraphPage(path, path.slice(path.lastIndexOf('/') + 1), text);
    parsed.push(page);
    if (readLineField(text, 'is_historical', true)?.toLowerCase() !== 'true') retrievalPages.push(retrievalPage(page, text));
  }
  return graphFromParsedPages(parsed, relevanceIn(graphFromPages(retrievalPages, dataVersion)));
}

/** What the graph takes from a page's catalogue facts (a catalogue entry has them all). */
export type GraphFacts = Pick<PageFacts, 'title' | 'type' | 'tags' | 'aliases' | 'sources' | 'links' | 'relations' | 'related' | 'outlineType' | 'snapshot' | 'historical' | 'chapterNumber'>;

export interface GraphSourcePage {
  /** Absolute, "/"-separated. */
  path: string;
  facts: GraphFacts;
}

/** The page as `parseGraphPage` reads it from its text, taken from its facts. */
export function graphPageFromFacts(path: string, f: GraphFacts): ParsedPage {
  const name = path.slice(path.lastIndexOf('/') + 1);
  const id = name.replace(/\.md$/, '');
  const tags = f.tags.filter(Boolean);
  let type = (f.type ?? '').toLowerCase();
  if (!type) {
    const lowerPath = normalizePath(path).toLowerCase();
    if (f.chapterNumber !== null) type = 'chapter';
    else if (f.outlineType) type = 'outline';
    else if (lowerPath.includes('/wiki/chapters/')) type = 'chapter';
    else if (lowerPath.includes('/wiki/outlines/')) type = 'outline';
    else type = 'other';
  } else if (type === 'entity') {
    type = tags.map((t) => t.toLowerCase()).find((t) => NOVEL_KINDS.has(t)) ?? type;
  }
  const sources = uniq([...f.sources]);
  const related = uniq([...f.related]);
  const links = uniq([...f.links, ...related.map((r) => parseWikiLinkItem(r).slug.trim())]);
  const relations: ParsedPage['relations'] = [];
  for (const [word, target] of f.relations) {
    const relation = RELATION_NAMES.get(word);
    if (relation) relations.push({ target, relation });
  }
  const snapshotId = stripQuotes(f.snapshot ?? '') || (sources.find((s) => s.toLowerCase().endsWith('.snapshot.json')) ?? '');
  return { id, label: (f.title || id.replace(/-/g, ' ')).trim(), type, path, tags, sources, related, aliases: uniq([...f.aliases]), links, relations, snapshotId };
}

/**
 * The knowledge graph of the pages' facts, in the given order, with the retrieval graph's relevance
 * as edge weights: the same model the texts give, with no text read.
 */
export function graphFromFacts(pages: readonly GraphSourcePage[], dataVersion = 0): WikiGraph {
  const parsed: ParsedPage[] = [];
  const retrievalPages: RetrievalPage[] = [];
  for (const { path, facts } of pages) {
    parsed.push(graphPageFromFacts(path, facts));
    const r = retrievalPageFromFacts(path, facts as RetrievalFacts);
    if (r) retrievalPages.push(r);
  }
  let rg: RetrievalGraph | null = null;
  try {
    rg = graphFromPages(retrievalPages, dataVersion);
  } catch {
    // Without relevance the edges keep their plain weights; the graph itself is still right.
    rg = null;
  }
  return graphFromParsedPages(parsed, relevanceIn(rg));
}

// --- structure, filter, insights ---------------------------------------------------------------

const STRUCTURAL_IDS = new Set(['index', 'overview', 'log', 'schema', 'purpose']);
const STRUCTURAL_ENDS = ['/wiki/index.md', '/wiki/overview.md', '/wiki/log.md', '/purpose.md', '/schema.md'];

/**
 * The file names STRUCTURAL_ENDS end in: a path ending in none of them (nearly every page's) is
 * told apart without a lower-cased copy of it, which for a novel's 12,000 pages was a third of
 * the graph's filtering.
 */
const STRUCTURAL_FILE = /(?:index|overview|log|purpose|schema)\.md$/i;
const LONGEST_STRUCTURAL_ID = Math.max(...[...STRUCTURAL_IDS].map((id) => id.length));

export function isStructuralNode(node: Pick<WikiGraphNode, 'id' | 'type' | 'path'>): boolean {
  if (node.type === 'overview' || (node.id.length <= LONGEST_STRUCTURAL_ID && STRUCTURAL_IDS.has(node.id.toLowerCase()))) return true;
  if (!STRUCTURAL_FILE.test(node.path)) return false;
  const p = normalizePath(node.path).toLowerCase();
  return STRUCTURAL_ENDS.some((end) => p.endsWith(end));
}

export interface GraphFilterOptions {
  hiddenTypes?: ReadonlySet<string>;
  hiddenNodeIds?: ReadonlySet<string>;
  hideStructural?: boolean;
  hideIsolated?: boolean;
  maxLinks?: number;
  allowedNodeTypes?: ReadonlySet<string>;
  minimumEdgeWeight?: number;
}

export interface FilteredGraph {
  nodes: WikiGraphNode[];
  edges: WikiGraphEdge[];
  hiddenNodeIds: Set<string>;
}

export function filterGraph(nodes: readonly WikiGraphNode[], edges: readonly WikiGraphEdge[], options: GraphFilterOptions): FilteredGraph {
  for (const steps = filterGraphSteps(nodes, edges, options); ; ) {
    const r = steps.next();
    if (r.done) return r.value;
  }
}

/** Items looked at between two pauses of filterGraphSteps. */
const FILTER_STEP = 1024;

/**
 * `filterGraph`, pausing (yielding) after every FILTER_STEP nodes or edges, so the page can spread
 * a large graph's filtering over tasks that let it answer: 10,000 pages and their links took
 * 50–100 ms in one.
 */
export function* filterGraphSteps(nodes: readonly WikiGraphNode[], edges: readonly WikiGraphEdge[], options: GraphFilterOptions): Generator<void, FilteredGraph> {
  const { hiddenTypes, hiddenNodeIds, hideStructural = true, hideIsolated = false, maxLinks, allowedNodeTypes, minimumEdgeWeight } = options;
  const hidden = new Set<string>();
  const isolated: string[] = [];
  for (let i = 0; i < nodes.length; i++) {
    if (i % FILTER_STEP === FILTER_STEP - 1) yield;
    const n = nodes[i];
    if (hiddenNodeIds?.has(n.id)) hidden.add(n.id);
    else if (allowedNodeTypes && !allowedNodeTypes.has(n.type)) hidden.add(n.id);
    else if (hiddenTypes?.has(n.type)) hidden.add(n.id);
    else if (hideStructural && isStructuralNode(n)) hidden.add(n.id);
    else if (hideIsolated && n.linkCount <= 0) {
      hidden.add(n.id);
      isolated.push(n.id);
    } else if (maxLinks !== undefined && n.linkCount > maxLinks) hidden.add(n.id);
  }
  if (isolated.length && hidden.size === nodes.length) for (const id of isolated) hidden.delete(id);
  const visible: WikiGraphNode[] = [];
  const shown = new Set<string>();
  for (let i = 0; i < nodes.length; i++) {
    if (i % FILTER_STEP === FILTER_STEP - 1) yield;
    const n = nodes[i];
    if (hidden.has(n.id)) continue;
    visible.push(n);
    shown.add(n.id);
  }
  const kept: WikiGraphEdge[] = [];
  for (let i = 0; i < edges.length; i++) {
    if (i % FILTER_STEP === FILTER_STEP - 1) yield;
    const e = edges[i];
    if (shown.has(e.source) && shown.has(e.target) && (minimumEdgeWeight === undefined || e.weight >= minimumEdgeWeight)) kept.push(e);
  }
  return { nodes: visible, edges: kept, hiddenNodeIds: hidden };
}

/** Kind names as the insight texts show them. */
export const INSIGHT_KIND_LABELS: Readonly<Record<string, string>> = {
  character: '角色', location: '地点', organization: '组织', item: '物品', event: '事件', chapter: '章节', outline: '大纲',
  foreshadowing: '伏笔', secret: '秘密', conflict: '冲突', 'timeline-point': '时间点', 'canon-rule': '正史规则', source: '素材',
  concept: '概念', entity: '实体', query: '问答记录', synthesis: '综合整理', overview: '总览', comparison: '对比', other: '其他',
};

export interface SurprisingConnection {
  source: WikiGraphNode;
  target: WikiGraphNode;
  score: number;
  reasons: string[];
  key: string;
}

const HUB_IDS = new Set(['index', 'log', 'overview']);
const KNOWN_PAIRS = new Set(['source-concept', 'concept-source', 'source-synthesis', 'synthesis-source', 'query-entity', 'entity-query']);

export function findSurprisingConnections(nodes: readonly WikiGraphNode[], edges: readonly WikiGraphEdge[], _communities: readonly WikiCommunity[], limit = 5): SurprisingConnection[] {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const top = nodes.reduce((m, n) => Math.max(m, n.linkCount), 1);
  const out: SurprisingConnection[] = [];
  for (const e of edges) {
    const a = byId.get(e.source);
    const b = byId.get(e.target);
    if (!a || !b || HUB_IDS.has(a.id) || HUB_IDS.has(b.id)) continue;
    let score = 0;
    const reasons: string[] = [];
    if (a.community !== b.community) {
      score += 3;
      reasons.push('跨社群关联');
    }
    if (a.type !== b.type) {
      if (KNOWN_PAIRS.has(`${a.type}-${b.type}`)) {
        score += 2;
        reasons.push(`${INSIGHT_KIND_LABELS[a.type] ?? a.type}连接到${INSIGHT_KIND_LABELS[b.type] ?? b.type}`);
      } else {
        score += 1;
        reasons.push('不同类型节点相连');
      }
    }
    if (Math.min(a.linkCount, b.linkCount) <= 2 && Math.max(a.linkCount, b.linkCount) >= top * 0.5) {
      score += 2;
      reasons.push('边缘节点连接到核心节点');
    }
    if (e.weight > 0 && e.weight < 2) {
      score += 1;
      reasons.push('弱关联但已形成连接');
    }
    if (score >= 3) out.push({ source: a, target: b, score, reasons, key: [a.id, b.id].sort().join(':::') });
  }
  return out.sort((x, y) => y.score - x.score).slice(0, limit);
}

export interface KnowledgeGap {
  type: 'isolated-node' | 'sparse-community' | 'bridge-node';
  title: string;
  description: string;
  nodeIds: string[];
  suggestion: string;
}

export function detectKnowledgeGaps(nodes: readonly WikiGraphNode[], edges: readonly WikiGraphEdge[], communities: readonly WikiCommunity[], limit = 8): KnowledgeGap[] {
  const gaps: KnowledgeGap[] = [];
  const isolated = nodes.filter((n) => n.linkCount <= 1 && n.type !== 'overview' && n.id !== 'index' && n.id !== 'log');
  if (isolated.length) {
    const names = isolated.slice(0, 5).map((n) => n.label).join('、');
    gaps.push({
      type: 'isolated-node',
      title: `${isolated.length} 个孤立页面`,
      description: isolated.length > 5 ? `${names}，以及另外 ${isolated.length - 5} 个页面` : names,
      nodeIds: isolated.map((n) => n.id),
      suggestion: '这些页面关联较少或暂无关联。建议添加 [[双链]] 连接到相关页面，或通过深度研究补充内容。',
    });
  }
  for (const c of communities) {
    if (!(c.cohesion < 0.15 && c.nodeCount >= 3)) continue;
    gaps.push({
      type: 'sparse-community',
      title: `稀疏簇：${c.topNodes[0] ?? `社群 ${c.id}`}`,
      description: `${c.nodeCount} 个页面，凝聚度 ${c.cohesion.toFixed(2)}，内部连接偏弱。`,
      nodeIds: nodes.filter((n) => n.community === c.id).map((n) => n.id),
      suggestion: '该知识区域缺少内部交叉引用。建议在这些页面之间添加链接，或通过研究补足设定缺口。',
    });
  }
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const reach = new Map<string, Set<number>>();
  const note = (from: string, other: string) => {
    const o = byId.get(other);
    if (!o || !byId.has(from)) return;
    const set = reach.get(from) ?? new Set<number>();
    set.add(o.community);
    reach.set(from, set);
  };
  for (const e of edges) {
    note(e.source, e.target);
    note(e.target, e.source);
  }
  const bridges = nodes
    .filter((n) => !HUB_IDS.has(n.id) && (reach.get(n.id)?.size ?? 0) >= 3)
    .sort((a, b) => reach.get(b.id)!.size - reach.get(a.id)!.size)
    .slice(0, 3);
  for (const n of bridges) {
    gaps.push({
      type: 'bridge-node',
      title: `关键桥梁：${n.label}`,
      description: `连接 ${reach.get(n.id)!.size} 个不同知识簇，是当前图谱中的关键交汇点。`,
      nodeIds: [n.id],
      suggestion: '该页面连接多个知识区域。建议持续维护；如果内容较薄，扩写它会增强整个小说图谱。',
    });
  }
  return gaps.slice(0, limit);
}
