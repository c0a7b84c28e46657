// The link graph over every knowledge page, and how related two pages are: direct links, shared
// sources, shared neighbours, page-type affinity and typed relation lines. Graphs are shared per
// project and data version, so concurrent searches build one.
import { runWithConcurrency } from '../lib/async-pool';
import { normalizePath } from '../lib/path-utils';
import { listDirectory, type DirEntryInfo } from '../project/fs';
import { readListField } from './list-fields';
import { normalizeRelation, RELATION_LABELS } from './graph';
import { readPages } from './search';

export interface RetrievalGraphNode {
  readonly id: string;
  readonly title: string;
  readonly type: string;
  readonly path: string;
  readonly sources: readonly string[];
  readonly outLinks: ReadonlySet<string>;
  readonly inLinks: ReadonlySet<string>;
  readonly relationEdges: ReadonlyArray<{ target: string; relation: string }>;
}

export interface RetrievalGraph {
  nodes: Map<string, RetrievalGraphNode>;
  dataVersion: number;
}

const W = { direct: 3, source: 4, neighbour: 1.5, affinity: 1, relation: 1.5 };

const AFFINITY: Record<string, Record<string, number>> = {
  entity: { entity: 0.8, concept: 1.2, source: 1, query: 0.8, synthesis: 1 },
  concept: { entity: 1.2, concept: 0.8, source: 1, query: 1, synthesis: 1.2 },
  source: { entity: 1, concept: 1, source: 0.5, query: 0.8, synthesis: 1 },
  query: { entity: 0.8, concept: 1, source: 0.8, query: 0.5, synthesis: 1 },
  synthesis: { entity: 1, concept: 1.2, source: 1, query: 1, synthesis: 0.8 },
};

const RELATION_WEIGHTS: Record<string, number> = {
  ENEMY_OF: 1.5, ALLY_OF: 1.5, BELONGS_TO: 1.3, HAS_ITEM: 1, KNOWS: 0.8, DOES_NOT_KNOW: 0.5, SUSPECTS: 1.2,
  HIDES_FROM: 1.2, CAUSES: 1, REVEALS: 1, AFFECTS: 0.8, APPEARS_IN: 0.5, HAPPENS_IN: 0.5, LOCATED_AT: 0.6,
  ADVANCES_FORESHADOWING: 1.2, RESOLVES_FORESHADOWING: 1.2, CREATES_FORESHADOWING: 1.2,
};

const RELATION_WORDS = new Set([...Object.keys(RELATION_LABELS), ...Object.values(RELATION_LABELS)]);
const LINK = /\[\[([^\]|]+)(?:\|[^\]]*)?\]\]/g;

interface RawPage {
  id: string;
  title: string;
  type: string;
  path: string;
  sources: string[];
  links: string[];
  relations: Array<{ target: string; relation: string }>;
}

const READ_SLICE = 400;
const FRONT_KEY = /^([A-Za-z_][\w-]*):[ \t]*(.*)$/;
// One relation line, found across the whole text: whitespace other than a line break where a
// single line would allow any.
const RELATION_LINES = /^[^\S\n]*-[^\S\n]*\[\[([^\]|\n]+)(?:\|[^\]\n]*)?\]\][^\S\n]*(?:—|-|:|：)[^\S\n]*(\S+)[^\S\n]*$/gm;
const unquote = (v: string) => v.trim().replace(/^(["'])(.*)\1$/, '$2').trim();

/**
 * The page's scalar front-matter keys (first line of each wins) and the length of the front matter.
 * A graph build parses every page of the novel, so the block is walked once per page and the body
 * is never cut into lines.
 */
function frontMatterOf(text: string): { fields: Map<string, string>; end: number } | null {
  let at = text.indexOf('\n');
  if (at < 0 || text.slice(0, at).trim() !== '---') return null;
  const fields = new Map<string, string>();
  while (at < text.length) {
    const from = at + 1;
    const next = text.indexOf('\n', from);
    const to = next < 0 ? text.length : next;
    const line = text.slice(from, to);
    if (line.trim() === '---') return { fields, end: to };
    const m = FRONT_KEY.exec(line);
    if (m && !fields.has(m[1])) fields.set(m[1], unquote(m[2]));
    if (next < 0) break;
    at = next;
  }
  return null;
}

function parsePage(path: string, name: string, text: string): RawPage | null {
  const front = frontMatterOf(text);
  const field = (key: string) => front?.fields.get(key);
  if (field('is_historical')?.toLowerCase() === 'true') return null;
  const id = name.replace(/\.md$/, '');
  const title = field('title') || /^#\s+(.+)$/m.exec(text)?.[1].trim() || id.replace(/-/g, ' ');
  const type = (field('type') || 'other').toLowerCase();
  const links = [...text.matchAll(LINK)].map((m) => m[1].trim());
  const relations: RawPage['relations'] = [];
  if (links.length) {
    for (const m of text.matchAll(RELATION_LINES)) {
      if (RELATION_WORDS.has(m[2]) || m[2].toUpperCase() in RELATION_LABELS) relations.push({ target: m[1].trim(), relation: normalizeRelation(m[2]) });
    }
  }
  // The list reader is given the front matter alone: the body cannot hold the list.
  const sources = front ? readListField(text.slice(0, front.end), 'sources') : [];
  return { id, title, type, path, sources, links, relations };
}

function resolver(ids: string[]): (target: string) => string | null {
  const set = new Set(ids);
  const byLower = new Map<string, string>();
  const byDashed = new Map<string, string>();
  for (const id of ids) {
    const l = id.toLowerCase();
    if (!byLower.has(l)) byLower.set(l, id);
    const d = l.replace(/\s+/g, '-');
    if (!byDashed.has(d)) byDashed.set(d, id);
  }
  return (target) => {
    if (set.has(target)) return target;
    const l = target.toLowerCase();
    const d = l.replace(/\s+/g, '-');
    return byLower.get(l) ?? byLower.get(d) ?? byDashed.get(d) ?? null;
  };
}

/** Builds the graph from already-read pages; the file walk is kept apart so it can be measured alone. */
export function graphFromPages(pages: RawPage[], dataVersion: number): RetrievalGraph {
  const merged = new Map<string, RawPage>();
  for (const p of pages) {
    const prev = merged.get(p.id);
    merged.set(p.id, prev ? { ...p, links: [...prev.links, ...p.links], relations: [...prev.relations, ...p.relations] } : p);
  }
  const resolve = resolver([...merged.keys()]);
  const out = new Map<string, Set<string>>();
  const inn = new Map<string, Set<string>>();
  const rel = new Map<string, Array<{ target: string; relation: string }>>();
  for (const id of merged.keys()) {
    out.set(id, new Set());
    inn.set(id, new Set());
    rel.set(id, []);
  }
  for (const p of merged.values()) {
    for (const raw of p.links) {
      const t = resolve(raw);
      if (!t || t === p.id) continue;
      out.get(p.id)!.add(t);
      inn.get(t)!.add(p.id);
    }
    for (const r of p.relations) {
      const t = resolve(r.target);
      if (t && t !== p.id) rel.get(p.id)!.push({ target: t, relation: r.relation });
    }
  }
  const nodes = new Map<string, RetrievalGraphNode>();
  for (const p of merged.values()) {
    nodes.set(
      p.id,
      Object.freeze({ id: p.id, title: p.title, type: p.type, path: p.path, sources: Object.freeze([...p.sources]), outLinks: out.get(p.id)!, inLinks: inn.get(p.id)!, relationEdges: Object.freeze(rel.get(p.id)!) }),
    );
  }
  return { nodes, dataVersion };
}

export async function readWikiPages(projectPath: string): Promise<RawPage[]> {
  let entries: DirEntryInfo[];
  try {
    entries = await listDirectory(`${normalizePath(projectPath)}/wiki`);
  } catch {
    return [];
  }
  const files: DirEntryInfo[] = [];
  const walk = (list: DirEntryInfo[]) => {
    for (const e of list) {
      if (e.is_dir) walk(e.children ?? []);
      else if (e.name.endsWith('.md')) files.push(e);
    }
  };
  walk(entries);
  // Through the search's page cache: the graph and the searches of one turn read each page once.
  // The pages come in slices of one batched read each, four under way at a time, so slices are
  // parsed while the back end reads the next ones.
  const project = normalizePath(projectPath);
  const slices: DirEntryInfo[][] = [];
  for (let i = 0; i < files.length; i += READ_SLICE) slices.push(files.slice(i, i + READ_SLICE));
  const parsed = await runWithConcurrency(slices, 4, async (slice) => {
    const texts = await readPages(project, slice);
    const pages: RawPage[] = [];
    slice.forEach((f, i) => {
      const text = texts[i];
      if (text === null) return;
      const p = parsePage(f.path, f.name, text);
      if (p) pages.push(p);
    });
    return pages;
  });
  return parsed.flat();
}

const cache = new Map<string, Promise<RetrievalGraph>>();

export function buildRetrievalGraph(projectPath: string, dataVersion = 0): Promise<RetrievalGraph> {
  const key = `${normalizePath(projectPath).replace(/\/+$/, '')}:${dataVersion}`;
  const hit = cache.get(key);
  if (hit) return hit;
  const build = readWikiPages(projectPath).then((pages) => graphFromPages(pages, dataVersion));
  cache.set(key, build);
  build.catch(() => {
    if (cache.get(key) === build) cache.delete(key);
  });
  return build;
}

export function clearGraphCache(): void {
  cache.clear();
}

export function calculateRelevance(a: RetrievalGraphNode, b: RetrievalGraphNode, graph: RetrievalGraph): number {
  return relevanceFrom(a, graph)(b);
}

/** Relevance of every node to one node: what depends on that node alone is worked out once. */
function relevanceFrom(a: RetrievalGraphNode, graph: RetrievalGraph): (b: RetrievalGraphNode) => number {
  const aSources = new Set(a.sources);
  const aNeighbours = new Set([...a.outLinks, ...a.inLinks]);
  const affinities = AFFINITY[a.type];
  // a's own edges to each target, summed in edge order as the pairwise sum takes them.
  const aRelations = new Map<string, number>();
  for (const r of a.relationEdges) aRelations.set(r.target, (aRelations.get(r.target) ?? 0) + (RELATION_WEIGHTS[r.relation] ?? 0.5));
  return (b) => {
    if (a.id === b.id) return 0;
    const direct = (a.outLinks.has(b.id) ? 1 : 0) + (b.outLinks.has(a.id) ? 1 : 0);
    let shared = 0;
    for (const s of b.sources) if (aSources.has(s)) shared++;
    let neighbours = 0;
    const seen = new Set<string>();
    for (const links of [b.outLinks, b.inLinks]) {
      for (const n of links) {
        if (seen.has(n) || !aNeighbours.has(n)) continue;
        seen.add(n);
        const node = graph.nodes.get(n);
        const d = node ? node.outLinks.size + node.inLinks.size : 0;
        neighbours += 1 / Math.log(Math.max(d, 2));
      }
    }
    const affinity = affinities?.[b.type] ?? 0.5;
    let relations = aRelations.get(b.id) ?? 0;
    for (const r of b.relationEdges) if (r.target === a.id) relations += RELATION_WEIGHTS[r.relation] ?? 0.5;
    return direct * W.direct + shared * W.source + neighbours * W.neighbour + affinity * W.affinity + relations * W.relation;
  };
}

// A built graph never changes (a new data version builds a new one), so its answers are kept with it.
const relatedMemo = new WeakMap<RetrievalGraph, Map<string, Array<{ node: RetrievalGraphNode; relevance: number }>>>();

export function getRelatedNodes(id: string, graph: RetrievalGraph, limit = 5): Array<{ node: RetrievalGraphNode; relevance: number }> {
  let memo = relatedMemo.get(graph);
  if (!memo) {
    memo = new Map();
    relatedMemo.set(graph, memo);
  }
  const key = `${limit}\u0000${id}`;
  let related = memo.get(key);
  if (!related) {
    related = rankRelated(id, graph, limit);
    memo.set(key, related);
  }
  return related.slice();
}

function rankRelated(id: string, graph: RetrievalGraph, limit: number): Array<{ node: RetrievalGraphNode; relevance: number }> {
  const self = graph.nodes.get(id);
  if (!self) return [];
  const relevanceTo = relevanceFrom(self, graph);
  const scored: Array<{ node: RetrievalGraphNode; relevance: number }> = [];
  for (const node of graph.nodes.values()) {
    if (node.id === id) continue;
    const relevance = relevanceTo(node);
    if (relevance > 0) scored.push({ node, relevance });
  }
  // Array sort is stable, so equal scores stay in graph order.
  return scored.sort((x, y) => y.relevance - x.relevance).slice(0, limit);
}
