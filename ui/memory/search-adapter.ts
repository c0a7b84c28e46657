// Mixed search for plot questions: the enabled sources run at once, each raced against 2.5 s, their
// rankings fused with per-source weights, optionally narrowed to authoritative pages, then reranked.
// The sources here are the knowledge pages by keyword and by vector, the pages the retrieval graph
// relates to the pages a query names, the latest chapter snapshots, and the canon rules page.
import { withoutFrontMatter } from '../lib/frontmatter';
import { normalizePath } from '../lib/path-utils';
import { readFile, readFiles } from '../project/fs';
import { useWikiStore } from '../project/wiki-store';
import { isEmbeddingOn, searchByEmbedding, type EmbeddingConfig } from './embedding';
import { buildRetrievalGraph, getRelatedNodes, graphNodeTexts } from './graph-relevance';
import { rerankCandidates } from './rerank';
import { searchWiki, VECTOR_FOLDERS } from './search';
import { listSnapshots, loadSnapshot } from './snapshot-store';

export type MixedType = 'keyword' | 'vector' | 'graph' | 'recent_chapter' | 'canon';

export interface MixedSearchRequest {
  projectPath: string;
  query: string;
  topK?: number;
  includeKeyword?: boolean;
  includeVector?: boolean;
  includeGraph?: boolean;
  includeRecentChapters?: boolean;
  includeCanon?: boolean;
  authoritativeOnly?: boolean;
  chapterNumber?: number;
}

export interface MixedResult {
  type: MixedType;
  path: string;
  title: string;
  snippet: string;
  relevance: number;
  id?: string;
  source?: string;
}

const WEIGHT: Record<string, number> = { keyword: 1, vector: 1, graph: 0.95, canon: 0.9, recent_chapter: 0.75 };
const PRIORITY: Record<string, number> = { keyword: 0, vector: 1, graph: 2, canon: 3, recent_chapter: 4 };
const RANK_K = 60;
export const SOURCE_LIMIT_MS = 2500;
const MIN_VECTOR_SCORE = 0.45;
export const PLOT_RERANK_PURPOSE = '用于小说剧情搜索，优先返回最能支撑当前剧情推进、设定一致性和记忆调用的结果。';

const weightOf = (t: string) => WEIGHT[t] ?? 0.8;
const priorityOf = (t: string) => PRIORITY[t] ?? 9;

export function isAuthoritativeGenerationPath(path: string): boolean {
  const p = path.replace(/\\/g, '/');
  return ['/wiki/entities/', '/wiki/concepts/', '/wiki/memory/', '/wiki/chapters/', '/.novel/snapshots/'].some((s) => p.includes(s)) || p.endsWith('/wiki/canon.md');
}

export function isHistoricalProjectionSnippet(path: string, snippet: string): boolean {
  return path.replace(/\\/g, '/').includes('/history/') || /is_historical:\s*true/i.test(snippet);
}

// --- sources ------------------------------------------------------------------------------------

export type Ranked = Omit<MixedResult, 'id' | 'source'> & { rank: number };

async function keywordSource(project: string, query: string, topK: number): Promise<Ranked[]> {
  const hits = await searchWiki(project, query, { includeVector: false, rerank: false });
  return hits.slice(0, topK).map((h, rank) => ({ type: 'keyword', path: h.path, title: h.title, snippet: h.snippet ?? '', relevance: h.score ?? 0, rank }));
}

async function readFirst(paths: string[]): Promise<{ path: string; content: string } | null> {
  for (const path of paths) {
    try {
      const content = await readFile(path);
      if (content.trim()) return { path, content };
      return null;
    } catch {
      // Not in this folder: try the next.
    }
  }
  return null;
}

function vectorTitle(content: string, id: string): string {
  const lines = content.split(/\r?\n/);
  const h1 = lines.find((l) => l.startsWith('# '));
  if (h1) return h1.slice(2).trim();
  const dashes = lines.findIndex((l) => l.trim() === '---');
  const next = dashes >= 0 ? lines[dashes + 1] : undefined;
  if (next?.startsWith('title:')) return next.slice(6).trim().replace(/^["']|["']$/g, '') || id;
  return id;
}

/**
 * Pages whose neighbours the graph walk looks up, at most. A word many page titles hold (人物 in a
 * novel of ten thousand character pages) would otherwise compare each of those pages with every
 * other one, and the walk would only ever end by running out of time.
 */
export const GRAPH_EXPANSIONS = 16;

async function graphSource(project: string, query: string, topK: number): Promise<Ranked[]> {
  const graph = await buildRetrievalGraph(project, useWikiStore.getState().dataVersion);
  if (!graph.nodes.size) return [];
  const own = query.split(/[\s,，。！？、]+/).filter((t) => t.length >= 2);
  const texts = graphNodeTexts(graph);
  // Only a word some node holds can bring nodes' titles and ids in.
  const base = own.map((t) => t.toLowerCase()).filter((t) => texts.allLower.includes(t));
  // The query's words, then the title and id of each node holding one. They are made as the walk
  // comes to them: it mostly ends within the query's own words, before the thousands of nodes a
  // common word is in on a long novel.
  function* allTerms(): Generator<string> {
    yield* own;
    if (base.length === 0) return;
    let at = 0;
    for (const node of graph.nodes.values()) {
      const hay = texts.lower[at++];
      for (const t of base) {
        if (!hay.includes(t)) continue;
        yield node.title;
        yield node.id;
        break;
      }
    }
  }
  const terms = allTerms();
  const visited = new Set<string>();
  // A term already walked finds no page it has not visited: it is walked once.
  const walked = new Set<string>();
  const found: Array<{ path: string; title: string; relevance: number }> = [];
  let expanded = 0;
  walk: for (const term of terms) {
    if (walked.has(term)) continue;
    walked.add(term);
    // A word no node's title or id holds finds nothing: the nodes are not gone over for it.
    if (!term.includes('\n') && !texts.all.includes(term)) continue;
    for (const node of graph.nodes.values()) {
      if (visited.has(node.id) || !(node.title.includes(term) || node.id.includes(term))) continue;
      visited.add(node.id);
      if (expanded >= GRAPH_EXPANSIONS) break walk;
      expanded++;
      for (const { node: related, relevance } of getRelatedNodes(node.id, graph, 5)) {
        if (visited.has(related.id)) continue;
        visited.add(related.id);
        found.push({ path: related.path, title: related.title, relevance: Math.round(relevance * 100) / 100 });
      }
      // The time limit and the writer's input get their turn.
      if (expanded % 16 === 0) await new Promise((r) => setTimeout(r, 0));
    }
  }
  found.sort((a, b) => b.relevance - a.relevance);
  // Only the pages shown are read, together; one that cannot be read gives its place to the next.
  const out: Ranked[] = [];
  for (let at = 0; at < found.length && out.length < topK; at += topK) {
    const slice = found.slice(at, at + topK);
    const texts = await readFiles(project, slice.map((f) => f.path));
    slice.forEach((f, i) => {
      const answer = texts[i];
      if (out.length >= topK || !('text' in answer)) return;
      out.push({ type: 'graph', path: f.path, title: f.title, snippet: withoutFrontMatter(answer.text).trim().slice(0, 300).replace(/\n/g, ' '), relevance: f.relevance, rank: 0 });
    });
  }
  return out.map((r, rank) => ({ ...r, rank }));
}

async function vectorSource(project: string, query: string, topK: number): Promise<Ranked[]> {
  const config = useWikiStore.getState().embeddingConfig as EmbeddingConfig;
  if (!isEmbeddingOn(config)) return [];
  const pages = await searchByEmbedding(project, query, config, Math.max(2 * topK, 10));
  const kept = pages.filter((p) => (p.matchedChunks[0]?.score ?? p.score) >= MIN_VECTOR_SCORE).slice(0, topK);
  const out: Ranked[] = [];
  for (const page of kept) {
    const found = await readFirst([...VECTOR_FOLDERS.map((f) => `${project}/wiki/${f}/${page.id}.md`), `${project}/wiki/${page.id}.md`]);
    if (!found) continue;
    let snippet = page.matchedChunks
      .filter((c) => c.score >= MIN_VECTOR_SCORE)
      .slice(0, 2)
      .map((c) => {
        const text = c.text.replace(/\s+/g, ' ');
        return c.headingPath ? `${c.headingPath}: ${text}` : text;
      })
      .join('\n')
      .slice(0, 800);
    if (!snippet) snippet = found.content.slice(0, 300).replace(/\n/g, ' ');
    out.push({ type: 'vector', path: found.path, title: vectorTitle(found.content, page.id), snippet, relevance: page.score, rank: out.length });
  }
  return out;
}

async function recentChapterSource(project: string, topK: number): Promise<Ranked[]> {
  const numbers = (await listSnapshots(project)).slice(-topK).reverse();
  const out: Ranked[] = [];
  for (const n of numbers) {
    const s = await loadSnapshot(project, n);
    if (!s) continue;
    const path = `${project}/.novel/snapshots/${String(n).padStart(3, '0')}.snapshot.json`;
    out.push({ type: 'recent_chapter', path, title: `第${n}章`, snippet: s.summary || s.endingHook || '', relevance: 1, rank: out.length });
  }
  return out;
}

async function canonSource(project: string, query: string): Promise<Ranked[]> {
  const path = `${project}/wiki/canon.md`;
  let content: string;
  try {
    content = await readFile(path);
  } catch {
    return [];
  }
  if (!content.trim()) return [];
  const lines = content.split('\n');
  const q = query.toLowerCase();
  const out: Ranked[] = [];
  for (let i = 0; i < lines.length && out.length < 3; i++) {
    if (!lines[i].toLowerCase().includes(q)) continue;
    const window = lines.slice(Math.max(0, i - 1), i + 2).join('\n').replace(/\n/g, ' ').slice(0, 300);
    out.push({ type: 'canon', path, title: '正史规则', snippet: window, relevance: [1, 0.9, 0.8][out.length], rank: out.length });
  }
  if (out.length === 0) out.push({ type: 'canon', path, title: '正史规则', snippet: content.slice(0, 500).replace(/\n/g, ' '), relevance: 0.5, rank: 0 });
  return out;
}

function raced(name: string, run: () => Promise<Ranked[]>): Promise<Ranked[]> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${name} search timed out after ${SOURCE_LIMIT_MS}ms`)), SOURCE_LIMIT_MS);
  });
  return Promise.race([run(), limit])
    .catch((err) => {
      console.warn('[novelMixedSearch]', err instanceof Error ? err.message : err);
      return [] as Ranked[];
    })
    .finally(() => clearTimeout(timer));
}

// --- fusion -------------------------------------------------------------------------------------

interface Entry {
  best: Ranked;
  bestContribution: number;
  score: number;
}

export function fuseResults(all: Ranked[], topK: number): MixedResult[] {
  const entries = new Map<string, Entry>();
  for (const r of all) {
    const key = r.path.replace(/\\/g, '/').toLowerCase();
    const contribution = weightOf(r.type) / (RANK_K + Math.max(0, r.rank) + 1);
    const e = entries.get(key);
    if (!e) {
      entries.set(key, { best: r, bestContribution: contribution, score: contribution });
      continue;
    }
    e.score += contribution;
    const better =
      contribution > e.bestContribution ||
      (contribution === e.bestContribution &&
        (r.relevance > e.best.relevance || (r.relevance === e.best.relevance && (r.rank < e.best.rank || (r.rank === e.best.rank && priorityOf(r.type) < priorityOf(e.best.type))))));
    if (better) {
      e.best = r;
      e.bestContribution = contribution;
    }
  }
  return [...entries.values()]
    .sort(
      (a, b) =>
        b.score - a.score ||
        b.best.relevance - a.best.relevance ||
        a.best.rank - b.best.rank ||
        priorityOf(a.best.type) - priorityOf(b.best.type) ||
        a.best.title.localeCompare(b.best.title),
    )
    .slice(0, topK)
    .map((e) => {
      const { rank: _rank, ...shown } = e.best;
      return { ...shown, relevance: Math.round(e.score * 1e6) / 1e6 };
    });
}

export function authoritativeOnly(results: MixedResult[]): MixedResult[] {
  return results.filter(
    (r) => !isHistoricalProjectionSnippet(r.path, r.snippet) && (r.type === 'canon' || r.type === 'recent_chapter' || isAuthoritativeGenerationPath(r.path)),
  );
}

export async function novelMixedSearch(request: MixedSearchRequest): Promise<MixedResult[]> {
  const project = normalizePath(request.projectPath);
  const topK = request.topK ?? 5;
  const query = request.query;
  const sources: Array<Promise<Ranked[]>> = [];
  if (request.includeKeyword !== false) sources.push(raced('keyword', () => keywordSource(project, query, topK)));
  if (request.includeVector) sources.push(raced('vector', () => vectorSource(project, query, topK)));
  if (request.includeGraph) sources.push(raced('graph', () => graphSource(project, query, topK)));
  if (request.includeRecentChapters) sources.push(raced('recent_chapter', () => recentChapterSource(project, topK)));
  if (request.includeCanon) sources.push(raced('canon', () => canonSource(project, query)));
  const all = (await Promise.all(sources)).flat();
  let fused = fuseResults(all, topK);
  if (request.authoritativeOnly) fused = authoritativeOnly(fused);
  const candidates = fused.map((r) => ({ ...r, id: `${r.type}:${r.path.replace(/\\/g, '/').toLowerCase()}`, source: r.type }));
  return rerankCandidates(query, candidates, { topK, purpose: PLOT_RERANK_PURPOSE });
}

export interface PlotSearchOptions {
  includeKeyword?: boolean;
  includeVector?: boolean;
  includeGraph?: boolean;
  includeRecentChapters?: boolean;
  includeCanon?: boolean;
  topK?: number;
}

export function searchPlot(projectPath: string, query: string, options: PlotSearchOptions = {}): Promise<MixedResult[]> {
  return novelMixedSearch({
    projectPath,
    query,
    topK: options.topK ?? 10,
    includeKeyword: options.includeKeyword ?? true,
    includeVector: options.includeVector ?? true,
    includeGraph: options.includeGraph ?? true,
    includeRecentChapters: options.includeRecentChapters ?? true,
    includeCanon: options.includeCanon ?? false,
  });
}
