// The link graph over the knowledge pages, and how related two pages are: direct links, shared
// sources, shared neighbours, page-type affinity and typed relation lines. Pure: built from a page's
// catalogue facts (or, as the reference reading, from its text), so a worker can build it too.
import { normalizeRelation, RELATION_LABELS } from './graph';
import { readListField } from './list-fields';
import { sliceBudget } from '../lib/yield-to-browser';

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

/** A page as the retrieval graph reads it. */
export interface RawPage {
  id: string;
  title: string;
  type: string;
  path: string;
  sources: string[];
  links: string[];
  relations: Array<{ target: string; relation: string }>;
}

// One relation line: whitespace other than a line break where a single line would allow any. Tried
// only where a line holds "- [[", anchored there.
const RELATION_LINE = /^[^\S\n]*-[^\S\n]*\[\[([^\]|\n]+)(?:\|[^\]\n]*)?\]\][^\S\n]*(?:—|-|:|：)[^\S\n]*(\S+)[^\S\n]*$/my;
const unquote = (v: string) => {
  const t = v.trim();
  const q = t.charCodeAt(0);
  return t.length >= 2 && (q === 0x22 || q === 0x27) && t.charCodeAt(t.length - 1) === q ? t.slice(1, -1).trim() : t;
};
// A key's line is read when its value holds no line terminator but the line feed ("." in a line).
const LINE_TERMINATOR = /[\r\u2028\u2029]/;

/** The only front-matter keys the graph reads, and where the front matter ends. */
interface FrontFields {
  title?: string;
  type?: string;
  is_historical?: string;
  end: number;
}

const FRONT_KEYS = ['title', 'type', 'is_historical'] as const;

/** Where a line starts for a multiline "^": after any line terminator, not only a line feed. */
const isLineBreak = (c: number) => c === 0x0a || c === 0x0d || c === 0x2028 || c === 0x2029;
/** Whitespace other than a line feed, as the relation line allows around its parts. */
const isBlank = (c: number) => c !== 0x0a && (c === 0x20 || (c >= 0x09 && c <= 0x0d) || c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) || c === 0x2028 || c === 0x2029 || c === 0x202f || c === 0x205f || c === 0x3000 || c === 0xfeff);

/**
 * The graph's scalar front-matter keys (first line of each wins) and the length of the front
 * matter. A graph build parses every page of the novel, so the block is walked once per page, the
 * body is never cut into lines and only the lines of the keys read are looked at.
 */
function frontMatterOf(text: string): FrontFields | null {
  let at = text.indexOf('\n');
  if (at < 0 || text.slice(0, at).trim() !== '---') return null;
  const fields: FrontFields = { end: 0 };
  while (at < text.length) {
    const from = at + 1;
    const next = text.indexOf('\n', from);
    const to = next < 0 ? text.length : next;
    const c = text.charCodeAt(from);
    const key = c === 0x74 || c === 0x69 ? FRONT_KEYS.find((k) => text.startsWith(k, from) && text.charCodeAt(from + k.length) === 0x3a) : undefined;
    if (key) {
      const value = text.slice(from + key.length + 1, to);
      if (fields[key] === undefined && !LINE_TERMINATOR.test(value)) fields[key] = unquote(value);
    } else if (isClosingLine(text, from, to)) {
      fields.end = to;
      return fields;
    }
    if (next < 0) break;
    at = next;
  }
  return null;
}

/** Whether text[from, to) trims to "---". */
function isClosingLine(text: string, from: number, to: number): boolean {
  let a = from;
  let b = to;
  while (a < b && isTrimmed(text.charCodeAt(a))) a++;
  while (b > a && isTrimmed(text.charCodeAt(b - 1))) b--;
  return b - a === 3 && text.startsWith('---', a);
}

const isTrimmed = (c: number) => c === 0x0a || isBlank(c);

/**
 * The targets of the page's "[[target]]" and "[[target|label]]" links in order, as a global scan
 * with /\[\[([^\]|]+)(?:\|[^\]]*)?\]\]/ finds them, but stepping from one "[[" to the next.
 */
function linkTargets(text: string): string[] {
  const links: string[] = [];
  // The next "]" and "|" at or after the scan position, found once and kept until passed.
  let close = -2;
  let bar = -2;
  let at = text.indexOf('[[');
  while (at >= 0) {
    const from = at + 2;
    if (close !== -1 && close < from) close = text.indexOf(']', from);
    if (bar !== -1 && bar < from) bar = text.indexOf('|', from);
    if (close < 0) break;
    let end = -1;
    if (bar >= 0 && bar < close) {
      // "[[target|" … "]]": the label runs to the first "]".
      if (bar > from && text.charCodeAt(close + 1) === 0x5d) end = close + 2;
    } else if (close > from && text.charCodeAt(close + 1) === 0x5d) end = close + 2;
    if (end < 0) {
      at = text.indexOf('[[', at + 1);
      continue;
    }
    links.push(text.slice(from, Math.min(close, bar >= 0 ? bar : close)).trim());
    at = text.indexOf('[[', end);
  }
  return links;
}

/** The typed relation lines "- [[target]] — relation" (separator —, -, : or ：), in page order. */
function relationLines(text: string): Array<{ target: string; relation: string }> {
  const relations: Array<{ target: string; relation: string }> = [];
  let after = 0;
  for (let at = text.indexOf('[['); at >= 0; at = text.indexOf('[[', at + 1)) {
    // Back over blanks to the dash, then over blanks to where the line starts.
    let k = at - 1;
    while (k >= after && isBlank(text.charCodeAt(k))) k--;
    if (k < after || text.charCodeAt(k) !== 0x2d) continue;
    let s = k;
    while (s > after && isBlank(text.charCodeAt(s - 1))) s--;
    let start = -1;
    for (let p = s; p <= k; p++) {
      if (p === 0 || isLineBreak(text.charCodeAt(p - 1))) {
        start = p;
        break;
      }
    }
    if (start < 0) continue;
    RELATION_LINE.lastIndex = start;
    const m = RELATION_LINE.exec(text);
    if (!m) continue;
    after = RELATION_LINE.lastIndex;
    if (RELATION_WORDS.has(m[2]) || m[2].toUpperCase() in RELATION_LABELS) relations.push({ target: m[1].trim(), relation: normalizeRelation(m[2]) });
  }
  return relations;
}

const pageId = (name: string) => (name.endsWith('.md') ? name.slice(0, -3) : name);

export function parsePage(path: string, name: string, text: string): RawPage | null {
  const front = frontMatterOf(text);
  if (front?.is_historical?.toLowerCase() === 'true') return null;
  const id = pageId(name);
  const title = front?.title || /^#\s+(.+)$/m.exec(text)?.[1].trim() || id.replace(/-/g, ' ');
  const type = (front?.type || 'other').toLowerCase();
  const links = linkTargets(text);
  const relations = links.length ? relationLines(text) : [];
  // The list reader is given the front matter alone: the body cannot hold the list.
  const sources = front ? readListField(text.slice(0, front.end), 'sources') : [];
  return { id, title, type, path, sources, links, relations };
}

/** What the retrieval graph takes from a page's catalogue facts (a catalogue entry has them all). */
export interface RetrievalFacts {
  title: string;
  type: string | null;
  sources: readonly string[];
  links: readonly string[];
  relations: ReadonlyArray<readonly [string, string]>;
  historical: string | null;
}

/**
 * The page as `parsePage` reads it from its text, taken from the facts the catalogue keeps for it:
 * a page marked historical is left out, relation lines count only with a known relation word.
 */
export function retrievalPageFromFacts(path: string, facts: RetrievalFacts): RawPage | null {
  if (facts.historical?.toLowerCase() === 'true') return null;
  const id = pageId(path.slice(path.lastIndexOf('/') + 1));
  const relations: RawPage['relations'] = [];
  if (facts.links.length) {
    for (const [relation, target] of facts.relations) {
      if (RELATION_WORDS.has(relation) || relation.toUpperCase() in RELATION_LABELS) relations.push({ target: target.trim(), relation: normalizeRelation(relation) });
    }
  }
  return { id, title: facts.title || id.replace(/-/g, ' '), type: (facts.type || 'other').toLowerCase(), path, sources: [...facts.sources], links: [...facts.links], relations };
}

/**
 * Resolves a link target that is no page id as written: ignoring case, else with runs of
 * whitespace as "-". The folded tables are made on the first such target.
 */
function foldedResolver(ids: ReadonlyMap<string, unknown>): (target: string) => string | null {
  let byLower: Map<string, string> | null = null;
  let byDashed: Map<string, string> | null = null;
  return (target) => {
    if (!byLower || !byDashed) {
      byLower = new Map();
      byDashed = new Map();
      for (const id of ids.keys()) {
        const l = id.toLowerCase();
        if (!byLower.has(l)) byLower.set(l, id);
        const d = l.replace(/\s+/g, '-');
        if (!byDashed.has(d)) byDashed.set(d, id);
      }
    }
    const l = target.toLowerCase();
    const d = l.replace(/\s+/g, '-');
    return byLower.get(l) ?? byLower.get(d) ?? byDashed.get(d) ?? null;
  };
}

/** A page of the graph under construction: pages of one id merged, and the edges found so far. */
interface Slot {
  page: RawPage;
  out: Set<string>;
  inn: Set<string>;
  rel: Array<{ target: string; relation: string }>;
}

/**
 * A build that can be cut into slices: it yields after each few pages, where the page may be given
 * back the main thread. Run at once it is the plain build; nothing it makes is seen before it ends.
 */
export type BuildSteps<T> = Generator<void, T, void>;

/** Pages handled between two places a build may stop at: a clock read per page would cost more. */
const STEP = 64;

/** Runs a build to its end in the task that asked. */
export function runAtOnce<T>(steps: BuildSteps<T>): T {
  for (;;) {
    const r = steps.next();
    if (r.done) return r.value;
  }
}

/** How a build in slices shares the main thread. */
export interface Slicing {
  /** The longest a slice runs before it gives the thread back, in ms. */
  budgetMs: number;
  /** Resolves in a later task, once the page had its turn. */
  yieldToPage: () => Promise<void>;
  now?: () => number;
  /** Asked between slices: true gives up the build, which then answers null. */
  abandon?: () => boolean;
}

/** Gives the page its turn: `scheduler.yield` where there is one, else a new task. */
export function yieldToPage(): Promise<void> {
  const s = (globalThis as { scheduler?: { yield?: () => Promise<void> } }).scheduler;
  if (typeof s?.yield === 'function') return s.yield();
  return new Promise((resolve) => setTimeout(resolve, 0));
}

export const PAGE_SLICING: Slicing = { budgetMs: 12, yieldToPage };

/** Runs a build in slices of at most about `budgetMs` each (less while the writer types); null when it was abandoned. */
export async function runInSlices<T>(steps: BuildSteps<T>, slicing: Slicing): Promise<T | null> {
  const budget = sliceBudget(slicing.budgetMs, { pause: slicing.yieldToPage, now: slicing.now });
  for (;;) {
    const r = steps.next();
    if (r.done) return r.value;
    if (!budget.due()) continue;
    await budget.next();
    if (slicing.abandon?.()) {
      steps.return(undefined as never);
      return null;
    }
  }
}

/**
 * Builds the graph from already-read pages (pages of one id merged, the later page's fields kept);
 * the file walk is kept apart so it can be measured alone.
 */
export function graphFromPages(pages: RawPage[], dataVersion: number): RetrievalGraph {
  return runAtOnce(graphSteps(pages, dataVersion));
}

/** The same graph as `graphFromPages`, built in slices that give the page its turn in between. */
export function graphFromPagesInSlices(pages: RawPage[], dataVersion: number, slicing: Slicing = PAGE_SLICING): Promise<RetrievalGraph | null> {
  return runInSlices(graphSteps(pages, dataVersion), slicing);
}

/**
 * The build's three passes, each over a few pages at a time; the work of a step is in plain
 * functions, which the engine optimises better than a generator's body.
 */
export function* graphSteps(pages: readonly RawPage[], dataVersion: number): BuildSteps<RetrievalGraph> {
  // One record per id, in the order ids first appear, so a link costs one look-up of its target.
  const slots = new Map<string, Slot>();
  for (let i = 0; i < pages.length; i += STEP) {
    mergePages(slots, pages, i, Math.min(i + STEP, pages.length));
    yield;
  }
  const list = [...slots.values()];
  const folded = foldedResolver(slots);
  for (let i = 0; i < list.length; i += STEP) {
    linkSlots(slots, list, i, Math.min(i + STEP, list.length), folded);
    yield;
  }
  const nodes = new Map<string, RetrievalGraphNode>();
  for (let i = 0; i < list.length; i += STEP) {
    freezeNodes(nodes, list, i, Math.min(i + STEP, list.length));
    yield;
  }
  return { nodes, dataVersion };
}

function mergePages(slots: Map<string, Slot>, pages: readonly RawPage[], from: number, to: number): void {
  for (let i = from; i < to; i++) {
    const p = pages[i];
    const prev = slots.get(p.id);
    if (prev) prev.page = { ...p, links: [...prev.page.links, ...p.links], relations: [...prev.page.relations, ...p.relations] };
    else slots.set(p.id, { page: p, out: new Set(), inn: new Set(), rel: [] });
  }
}

function linkSlots(slots: Map<string, Slot>, list: readonly Slot[], from: number, to: number, folded: (target: string) => string | null): void {
  for (let i = from; i < to; i++) {
    const own = list[i];
    const id = own.page.id;
    for (const raw of own.page.links) {
      const exact = slots.get(raw);
      const t = exact ? raw : folded(raw);
      if (!t || t === id) continue;
      own.out.add(t);
      (exact ?? slots.get(t)!).inn.add(id);
    }
    for (const r of own.page.relations) {
      const t = slots.has(r.target) ? r.target : folded(r.target);
      if (t && t !== id) own.rel.push({ target: t, relation: r.relation });
    }
  }
}

function freezeNodes(nodes: Map<string, RetrievalGraphNode>, list: readonly Slot[], from: number, to: number): void {
  for (let i = from; i < to; i++) {
    const { page: p, out, inn, rel } = list[i];
    nodes.set(p.id, Object.freeze({ id: p.id, title: p.title, type: p.type, path: p.path, sources: Object.freeze(p.sources.slice()), outLinks: out, inLinks: inn, relationEdges: Object.freeze(rel) }));
  }
}

export function calculateRelevance(a: RetrievalGraphNode, b: RetrievalGraphNode, graph: RetrievalGraph): number {
  return relevanceFrom(a, graph)(b);
}

/**
 * Relevance by node ids, for many pairs: each source's own part (its neighbours weighed by their
 * degree, its relations) is worked out on its first pair and reused for every other target, so a
 * page linking thousands of pages costs its links once, not once per link. Null for an unknown id.
 */
export function relevanceLookup(graph: RetrievalGraph, from: typeof relevanceFrom = relevanceFrom): (source: string, target: string) => number | null {
  const bySource = new Map<string, (b: RetrievalGraphNode) => number>();
  return (source, target) => {
    const a = graph.nodes.get(source);
    const b = graph.nodes.get(target);
    if (!a || !b) return null;
    let toTarget = bySource.get(source);
    if (!toTarget) {
      toTarget = from(a, graph);
      bySource.set(source, toTarget);
    }
    return toTarget(b);
  };
}

/** Relevance of every node to one node: what depends on that node alone is worked out once. */
export function relevanceFrom(a: RetrievalGraphNode, graph: RetrievalGraph): (b: RetrievalGraphNode) => number {
  const aSources = new Set(a.sources);
  // Each neighbour of a weighs by its own degree; weighed once here, not again for every page that
  // shares it (a page linked from thousands of pages is a neighbour of nearly every page).
  const aNeighbours = new Map<string, number>();
  for (const links of [a.outLinks, a.inLinks]) {
    for (const n of links) {
      if (aNeighbours.has(n)) continue;
      const node = graph.nodes.get(n);
      const d = node ? node.outLinks.size + node.inLinks.size : 0;
      aNeighbours.set(n, 1 / Math.log(Math.max(d, 2)));
    }
  }
  const affinities = AFFINITY[a.type];
  // a's own edges to each target, summed in edge order as the pairwise sum takes them.
  const aRelations = new Map<string, number>();
  for (const r of a.relationEdges) aRelations.set(r.target, (aRelations.get(r.target) ?? 0) + (RELATION_WEIGHTS[r.relation] ?? 0.5));
  return (b) => {
    if (a.id === b.id) return 0;
    const direct = (a.outLinks.has(b.id) ? 1 : 0) + (b.outLinks.has(a.id) ? 1 : 0);
    let shared = 0;
    for (const s of b.sources) if (aSources.has(s)) shared++;
    // Shared neighbours in b's order, out-links first, each counted once.
    let neighbours = 0;
    for (const n of b.outLinks) {
      const w = aNeighbours.get(n);
      if (w !== undefined) neighbours += w;
    }
    for (const n of b.inLinks) {
      if (b.outLinks.has(n)) continue;
      const w = aNeighbours.get(n);
      if (w !== undefined) neighbours += w;
    }
    const affinity = affinities?.[b.type] ?? 0.5;
    let relations = aRelations.get(b.id) ?? 0;
    for (const r of b.relationEdges) if (r.target === a.id) relations += RELATION_WEIGHTS[r.relation] ?? 0.5;
    return direct * W.direct + shared * W.source + neighbours * W.neighbour + affinity * W.affinity + relations * W.relation;
  };
}

// A built graph never changes (a new data version builds a new one), so its answers are kept with it.
const relatedMemo = new WeakMap<RetrievalGraph, Map<number, Map<string, Array<{ node: RetrievalGraphNode; relevance: number }>>>>();

export function getRelatedNodes(id: string, graph: RetrievalGraph, limit = 5): Array<{ node: RetrievalGraphNode; relevance: number }> {
  let byLimit = relatedMemo.get(graph);
  if (!byLimit) {
    byLimit = new Map();
    relatedMemo.set(graph, byLimit);
  }
  // Kept by limit, then by page: a key made of both would be a new string to hash on every call.
  let memo = byLimit.get(limit);
  if (!memo) {
    memo = new Map();
    byLimit.set(limit, memo);
  }
  let related = memo.get(id);
  if (!related) {
    related = rankRelated(id, graph, limit);
    memo.set(id, related);
  }
  return related.slice();
}

/**
 * What a related-page look-up needs of a graph beyond its nodes, made once per graph. Pages are
 * known by their place in graph order: each page's neighbours (its out-links, then the in-links not
 * among them) as places in one flat table with the weight a shared neighbour gives, the pages naming
 * each source, the pages whose relation lines target each page, and the pages of each type. A
 * look-up then adds up what pages share in one array instead of a map keyed by their names.
 */
interface RelatedIndex {
  position: Map<string, number>;
  nodes: RetrievalGraphNode[];
  /** Page p's neighbours are neighbours[neighbourStart[p] … neighbourStart[p + 1]). */
  neighbourStart: Int32Array;
  neighbours: Int32Array;
  /** What page p weighs as a neighbour two pages share: less the more pages it links with. */
  neighbourWeight: Float64Array;
  /** Whether every link names a page of the graph, as a built graph's do; else look-ups score page by page. */
  whole: boolean;
  /** The pages naming each source, a page once for each time it names it. */
  bySource: Map<string, number[]>;
  relationsInto: Map<string, number[]>;
  byType: Map<string, number[]>;
  /** Each page's type as its place among the keys of `byType`. */
  typeOf: Int32Array;
  /** The affinity of each type to the type of the page a look-up runs for, worked out when first needed (`affinityStamp`). */
  affinity: Float64Array;
  affinityStamp: Int32Array;
  /** A look-up's parts of each page's score, by place; `stamp` tells which pages the look-up running now reached, `near` which are its page's neighbours. */
  parts: ScoreParts;
  stamp: Int32Array;
  near: Int32Array;
  lookups: number;
}

/** The parts of a score by page: links either way, sources both name, shared neighbours (their weights and how many), relation lines. */
interface ScoreParts {
  direct: Int32Array;
  shared: Int32Array;
  neighbours: Float64Array;
  neighbourCount: Int32Array;
  relations: Float64Array;
}

const scoreParts = (n: number): ScoreParts => ({ direct: new Int32Array(n), shared: new Int32Array(n), neighbours: new Float64Array(n), neighbourCount: new Int32Array(n), relations: new Float64Array(n) });

const relatedIndexes = new WeakMap<RetrievalGraph, RelatedIndex>();

function relatedIndexOf(graph: RetrievalGraph): RelatedIndex {
  return relatedIndexes.get(graph) ?? keepIndex(graph, runAtOnce(relatedIndexSteps(graph)));
}

/** The first index made for a graph is the one kept: a look-up may have made it while a slice waited. */
function keepIndex(graph: RetrievalGraph, index: RelatedIndex): RelatedIndex {
  const kept = relatedIndexes.get(graph);
  if (kept) return kept;
  relatedIndexes.set(graph, index);
  return index;
}

function* relatedIndexSteps(graph: RetrievalGraph): BuildSteps<RelatedIndex> {
  const position = new Map<string, number>();
  const nodes: RetrievalGraphNode[] = [];
  const bySource = new Map<string, number[]>();
  const relationsInto = new Map<string, number[]>();
  const byType = new Map<string, number[]>();
  const push = (m: Map<string, number[]>, key: string, at: number, again = false) => {
    const list = m.get(key);
    if (list) {
      if (again || list[list.length - 1] !== at) list.push(at);
    } else m.set(key, [at]);
  };
  let links = 0;
  for (const node of graph.nodes.values()) {
    const at = nodes.length;
    position.set(node.id, at);
    nodes.push(node);
    links += node.outLinks.size + node.inLinks.size;
    // A page naming a source twice is listed twice: the score counts each time.
    for (const s of node.sources) push(bySource, s, at, true);
    for (const r of node.relationEdges) push(relationsInto, r.target, at);
    push(byType, node.type, at);
    if (nodes.length % STEP === 0) yield;
  }
  const n = nodes.length;
  const neighbourStart = new Int32Array(n + 1);
  const neighbourWeight = new Float64Array(n);
  const table = new Int32Array(links);
  let used = 0;
  let whole = true;
  for (let p = 0; p < n; p++) {
    const node = nodes[p];
    neighbourStart[p] = used;
    neighbourWeight[p] = 1 / Math.log(Math.max(node.outLinks.size + node.inLinks.size, 2));
    for (const m of node.outLinks) {
      const q = position.get(m);
      if (q !== undefined) table[used++] = q;
      else whole = false;
    }
    for (const m of node.inLinks) {
      if (node.outLinks.has(m)) continue;
      const q = position.get(m);
      if (q !== undefined) table[used++] = q;
      else whole = false;
    }
    for (const r of node.relationEdges) if (!position.has(r.target)) whole = false;
    if ((p + 1) % STEP === 0) yield;
  }
  neighbourStart[n] = used;
  const neighbours = used === table.length ? table : table.slice(0, used);
  const typeOf = new Int32Array(n);
  let t = 0;
  for (const list of byType.values()) {
    for (const p of list) typeOf[p] = t;
    t++;
  }
  return { position, nodes, neighbourStart, neighbours, neighbourWeight, whole, bySource, relationsInto, byType, typeOf, affinity: new Float64Array(t), affinityStamp: new Int32Array(t), parts: scoreParts(n), stamp: new Int32Array(n), near: new Int32Array(n), lookups: 0 };
}

/** Makes what related-page look-ups need of the graph ahead of the first of them. */
export function prepareRelatedLookups(graph: RetrievalGraph): void {
  relatedIndexOf(graph);
}

/** As `prepareRelatedLookups`, in slices; false when it was abandoned before the end. */
export async function prepareRelatedLookupsInSlices(graph: RetrievalGraph, slicing: Slicing = PAGE_SLICING): Promise<boolean> {
  if (relatedIndexes.has(graph)) return true;
  const index = await runInSlices(relatedIndexSteps(graph), slicing);
  if (!index) return false;
  keepIndex(graph, index);
  return true;
}

/**
 * The pages most related to one page, highest first, equal scores in graph order. Only a page that
 * shares something with it (a link either way, a source, a neighbour, a relation line) scores more
 * than the affinity of its type, so of the others only the first few of each type can make the
 * list. The shared parts are gathered the way a walk of the page's links reaches them (each
 * neighbour hands its weight to the pages around it), so a page is looked at once per path, not
 * once per link of its own, and put together as the pairwise score puts them. That is the same
 * number to the last bit unless a page shares three neighbours or more, whose weights the walk may
 * add in another order: those near the cut are scored pairwise.
 */
function rankRelated(id: string, graph: RetrievalGraph, limit: number): Array<{ node: RetrievalGraphNode; relevance: number }> {
  const self = graph.nodes.get(id);
  if (!self) return [];
  if (!(limit >= 0) || !Number.isFinite(limit)) return rankAll(self, graph, limit);
  if (limit === 0) return [];
  const index = relatedIndexOf(graph);
  const own = index.position.get(id);
  // A graph changed after its index was made, or made by hand with links to pages it does not
  // hold, is scored page by page.
  if (own === undefined || index.nodes[own] !== self || !index.whole) return rankAll(self, graph, limit);
  const reached = sharedParts(self, own, index);
  const { nodes, stamp, parts, typeOf, affinity: affinityOf, affinityStamp } = index;
  const mark = index.lookups;
  const affinities = AFFINITY[self.type];
  const scores: number[] = [];
  for (const p of reached) {
    const t = typeOf[p];
    if (affinityStamp[t] !== mark) {
      affinityStamp[t] = mark;
      affinityOf[t] = affinities?.[nodes[p].type] ?? 0.5;
    }
    const affinity = affinityOf[t];
    scores.push(parts.direct[p] * W.direct + parts.shared[p] * W.source + parts.neighbours[p] * W.neighbour + affinity * W.affinity + parts.relations[p] * W.relation);
  }
  for (const list of index.byType.values()) {
    let taken = 0;
    for (const p of list) {
      if (taken >= limit) break;
      if (p === own || stamp[p] === mark) continue;
      reached.push(p);
      // The pairwise sum with every shared part 0.
      scores.push(0 * W.direct + 0 * W.source + 0 * W.neighbour + (affinities?.[nodes[p].type] ?? 0.5) * W.affinity + 0 * W.relation);
      taken++;
    }
  }
  // The cut: the limit-th best score, less a hair for the sums that may be off in their last bits.
  let cut = -Infinity;
  if (reached.length > limit) {
    cut = nthLargest(scores, limit);
    cut -= Math.max(1, Math.abs(cut)) * 1e-9;
  }
  const scored: Array<{ node: RetrievalGraphNode; relevance: number; at: number }> = [];
  for (let i = 0; i < reached.length; i++) {
    if (scores[i] < cut) continue;
    const p = reached[i];
    const relevance = stamp[p] === mark && parts.neighbourCount[p] > 2 ? exactRelevance(p, index, affinities) : scores[i];
    if (relevance > 0) scored.push({ node: nodes[p], relevance, at: p });
  }
  return scored
    .sort((x, y) => y.relevance - x.relevance || x.at - y.at)
    .slice(0, limit)
    .map(({ node, relevance }) => ({ node, relevance }));
}

/**
 * What each page shares with `self`, part by part, into the index's `parts` for every page that
 * shares anything (whose places it answers), each part summed in the order the pairwise score
 * sums it: the links between them, the sources they both name, the neighbours they share (each
 * weighed by its own degree) and the relation lines, self's first, then the other page's.
 */
function sharedParts(self: RetrievalGraphNode, own: number, index: RelatedIndex): number[] {
  const { position, neighbourStart, neighbours, neighbourWeight, parts, stamp, near } = index;
  if (index.lookups === 0x7fffffff) {
    index.lookups = 0;
    stamp.fill(0);
    near.fill(0);
    index.affinityStamp.fill(0);
  }
  const mark = ++index.lookups;
  const reached: number[] = [];
  const reach = (p: number) => {
    stamp[p] = mark;
    parts.direct[p] = 0;
    parts.shared[p] = 0;
    parts.neighbours[p] = 0;
    parts.neighbourCount[p] = 0;
    parts.relations[p] = 0;
    reached.push(p);
  };
  for (const links of [self.outLinks, self.inLinks]) {
    for (const n of links) {
      const p = position.get(n)!;
      if (p === own) continue;
      if (stamp[p] !== mark) reach(p);
      parts.direct[p]++;
    }
  }
  // A neighbour of self is shared with every page it links or is linked from.
  const { neighbours: sums, neighbourCount } = parts;
  for (let k = neighbourStart[own], end = neighbourStart[own + 1]; k < end; k++) near[neighbours[k]] = mark;
  for (let k = neighbourStart[own], end = neighbourStart[own + 1]; k < end; k++) {
    const n = neighbours[k];
    const w = neighbourWeight[n];
    for (let j = neighbourStart[n], last = neighbourStart[n + 1]; j < last; j++) {
      const q = neighbours[j];
      if (q === own) continue;
      if (stamp[q] !== mark) reach(q);
      sums[q] += w;
      neighbourCount[q]++;
    }
  }
  // A source counts as often as the other page names it (it is listed as often); self's own
  // sources once each.
  const sources = self.sources.length > 16 ? [...new Set(self.sources)] : self.sources;
  for (let i = 0; i < sources.length; i++) {
    if (sources.length <= 16 && sources.indexOf(sources[i]) < i) continue;
    for (const p of index.bySource.get(sources[i]) ?? []) {
      if (p === own) continue;
      if (stamp[p] !== mark) reach(p);
      parts.shared[p]++;
    }
  }
  for (const r of self.relationEdges) {
    const p = position.get(r.target)!;
    if (p === own) continue;
    if (stamp[p] !== mark) reach(p);
    parts.relations[p] += RELATION_WEIGHTS[r.relation] ?? 0.5;
  }
  for (const p of index.relationsInto.get(self.id) ?? []) {
    if (p === own) continue;
    if (stamp[p] !== mark) reach(p);
    for (const r of index.nodes[p].relationEdges) if (r.target === self.id) parts.relations[p] += RELATION_WEIGHTS[r.relation] ?? 0.5;
  }
  return reached;
}

/**
 * The relevance of page p to the look-up's page, as `relevanceFrom` answers it, its shared neighbours summed in
 * p's own order (out-links first, each once) from the index's tables; `near` marks self's
 * neighbours, and the other parts are already exact.
 */
function exactRelevance(p: number, index: RelatedIndex, affinities: Record<string, number> | undefined): number {
  const { neighbourStart, neighbours, neighbourWeight, near, parts } = index;
  const mark = index.lookups;
  let neighbourSum = 0;
  for (let j = neighbourStart[p], last = neighbourStart[p + 1]; j < last; j++) {
    const q = neighbours[j];
    if (near[q] === mark) neighbourSum += neighbourWeight[q];
  }
  const affinity = affinities?.[index.nodes[p].type] ?? 0.5;
  return parts.direct[p] * W.direct + parts.shared[p] * W.source + neighbourSum * W.neighbour + affinity * W.affinity + parts.relations[p] * W.relation;
}

/** The n-th largest of the values (1-based, n ≤ their count): a short list kept in order for a small n. */
function nthLargest(values: readonly number[], n: number): number {
  if (n > 32) return [...values].sort((x, y) => y - x)[n - 1];
  const best: number[] = [];
  for (const v of values) {
    if (best.length === n && v <= best[n - 1]) continue;
    let at = best.length === n ? n - 1 : best.length;
    while (at > 0 && best[at - 1] < v) {
      best[at] = best[at - 1];
      at--;
    }
    best[at] = v;
  }
  return best[n - 1];
}

/** Every page scored against one page; the reading the indexed look-up must agree with. */
function rankAll(self: RetrievalGraphNode, graph: RetrievalGraph, limit: number, relevanceTo = relevanceFrom(self, graph)): Array<{ node: RetrievalGraphNode; relevance: number }> {
  const scored: Array<{ node: RetrievalGraphNode; relevance: number }> = [];
  for (const node of graph.nodes.values()) {
    if (node.id === self.id) continue;
    const relevance = relevanceTo(node);
    if (relevance > 0) scored.push({ node, relevance });
  }
  // Array sort is stable, so equal scores stay in graph order.
  return scored.sort((x, y) => y.relevance - x.relevance).slice(0, limit);
}

/** The related pages by scoring every page of the graph (the look-up's reference, for tests). */
export function relatedByFullPass(id: string, graph: RetrievalGraph, limit = 5): Array<{ node: RetrievalGraphNode; relevance: number }> {
  const self = graph.nodes.get(id);
  return self ? rankAll(self, graph, limit) : [];
}
