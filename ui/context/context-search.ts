// The two searches a writing context runs over story memory: the unified search (mixed plot search
// plus the keyword index, filtered to authoritative pages and reranked for the task) and the graph
// search (pages linked to what the task names, plus community summaries).
import { normalizePath } from '../lib/path-utils';
import { nextTask } from '../lib/yield-to-browser';
import { searchCommunitySummaries } from '../memory/community-summaries';
import type { EmbeddingConfig } from '../memory/embedding';
import { buildRetrievalGraph, getRelatedNodes, graphNodeTexts, type RetrievalGraphNode } from '../memory/graph-relevance';
import { rerankCandidates } from '../memory/rerank';
import { INDEX_SEARCH_WORDS, TURN_SEARCH_WORDS, searchWiki, tokenizeQuery } from '../memory/search';
import { isAuthoritativeGenerationPath, isHistoricalProjectionSnippet, novelMixedSearch } from '../memory/search-adapter';
import { readFile } from '../project/fs';
import { useWikiStore } from '../project/wiki-store';

const UNIFIED_RERANK_PURPOSE = '用于构建小说写作上下文，优先保留最能支撑当前章节任务的记忆、设定、伏笔和正史约束。';
const INDEX_PURPOSE = '用于补充剧情上下文中的索引和记忆条目。';
/** The graph walk's share of a task before it lets the page paint and take input. */
const RELATED_SLICE_MS = 30;
const GRAPH_RERANK_PURPOSE = '用于补充图谱关联上下文，优先保留和当前任务最直接相关的关联节点。';

export function unifiedSearchQuery(task: string, chapterNumber?: number): string {
  const parts = [task];
  if (chapterNumber) parts.push(`chapter ${chapterNumber}`);
  const tokens = tokenizeQuery(task)
    .filter((t) => t.length >= 2)
    .slice(0, 5);
  // The words the memory area prepares postings for once a novel's index is up to date.
  parts.push(tokens.length ? `${tokens.join(' ')} ${TURN_SEARCH_WORDS}` : '伏笔 人物 设定');
  return parts.join(' ');
}

interface Candidate {
  id: string;
  title: string;
  snippet: string;
  source: string;
  path: string;
}

export async function searchRelevantContentUnified(projectPath: string, task: string, chapterNumber: number | undefined, topK: number): Promise<string> {
  const query = unifiedSearchQuery(task, chapterNumber);
  const [mixed, keyword] = await Promise.all([
    novelMixedSearch({
      projectPath,
      query,
      topK: Math.max(2 * topK, 6),
      authoritativeOnly: true,
      includeKeyword: true,
      includeVector: true,
      includeGraph: true,
      includeRecentChapters: true,
      includeCanon: true,
      ...(chapterNumber ? { chapterNumber } : {}),
    }).catch(() => []),
    searchWiki(projectPath, `${INDEX_SEARCH_WORDS} ${task}`, { includeVector: false, rerank: true, topK: Math.max(topK, 4), rerankPurpose: INDEX_PURPOSE }).catch(() => []),
  ]);
  const candidates: Candidate[] = [
    ...mixed.map((r) => ({ id: `${r.type}:${r.path}`, title: r.title, snippet: r.snippet, source: r.type, path: r.path })),
    ...keyword.map((r) => ({ id: `index:${r.path}`, title: r.title, snippet: r.snippet, source: 'index', path: r.path })),
  ];
  const seen = new Set<string>();
  const kept = candidates.filter((c) => {
    if (!c.path || isHistoricalProjectionSnippet(c.path, c.snippet) || !isAuthoritativeGenerationPath(c.path)) return false;
    const key = normalizePath(c.path) || c.id;
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
  let ranked = kept;
  try {
    ranked = await rerankCandidates(query, kept, { topK: 2 * topK, purpose: UNIFIED_RERANK_PURPOSE });
  } catch {
    // Rerank failures keep the fused order.
  }
  const lines: string[] = [];
  const keys = new Set<string>();
  for (const r of ranked) {
    if (lines.length >= 2 * topK) break;
    const key = r.path ? normalizePath(r.path) : `${r.title}\u0000${r.snippet.slice(0, 50)}`;
    const alt = `${r.title}\u0000${r.snippet.slice(0, 50)}`;
    if (keys.has(key) || keys.has(alt)) continue;
    keys.add(key);
    keys.add(alt);
    lines.push(`- ${r.title}: ${r.snippet}`);
  }
  return lines.join('\n');
}

interface GraphHit {
  title: string;
  snippet: string;
  relevance: number;
}

export async function searchGraphRelevantContent(projectPath: string, task: string, _chapterNumber?: number, topK = 10): Promise<string> {
  try {
    const n = Math.floor(Number(topK));
    const limit = Math.max(1, Number.isFinite(n) && n !== 0 ? n : 10);
    const graph = await buildRetrievalGraph(projectPath, useWikiStore.getState().dataVersion);
    if (graph.nodes.size === 0) return '';
    const { nodes, all } = graphNodeTexts(graph);
    const terms: string[] = [];
    const known = new Set<string>();
    const addTerm = (t: string): boolean => {
      if (!t || t.length < 2 || known.has(t)) return false;
      known.add(t);
      terms.push(t);
      return true;
    };
    tokenizeQuery(task)
      .filter((t) => t.length >= 2)
      .forEach(addTerm);
    for (const node of nodes) {
      if (task.includes(node.title) || task.includes(node.id)) {
        addTerm(node.title);
        addTerm(node.id);
      }
    }
    // The nodes each term names, found once: the walk below goes over the same terms in order. A
    // term no title or id holds (line breaks part them; a term rarely holds one) names none.
    // A title or id taken in from a node a term named, and holding that term, names only nodes the
    // term named (they hold it too): the term's walk has visited them all and taken in their
    // titles and ids before it comes, so it adds nothing and is not looked up. On a long novel a
    // common word (人物, 第2) would otherwise bring in thousands of titles, each looked up among
    // every node.
    const inside = new Set<string>();
    const named: RetrievalGraphNode[][] = [];
    for (let i = 0; i < terms.length; i++) {
      const term = terms[i];
      if (inside.has(term)) {
        named.push([]);
        continue;
      }
      const matching = !term.includes('\n') && !all.includes(term) ? [] : nodes.filter((x) => x.title.includes(term) || x.id.includes(term));
      named.push(matching);
      for (const node of matching) {
        if (addTerm(node.title) && node.title.includes(term)) inside.add(node.title);
        if (addTerm(node.id) && node.id.includes(term)) inside.add(node.id);
      }
    }
    const visited = new Set<string>();
    const found: Array<{ node: RetrievalGraphNode; relevance: number }> = [];
    // A page next to one that thousands of pages link to takes milliseconds to rank its neighbours;
    // the walk starts a task of its own (the turn's other searches end theirs in the same one when
    // their answers arrive together) and gives the page its turn between pages once that runs long.
    if (named.some((list) => list.length > 0)) await nextTask();
    let sliceFrom = performance.now();
    for (let i = 0; i < terms.length; i++) {
      for (const node of named[i]) {
        if (visited.has(node.id)) continue;
        visited.add(node.id);
        if (performance.now() - sliceFrom > RELATED_SLICE_MS) {
          await nextTask();
          sliceFrom = performance.now();
        }
        for (const { node: related, relevance } of getRelatedNodes(node.id, graph, 5)) {
          if (visited.has(related.id)) continue;
          visited.add(related.id);
          found.push({ node: related, relevance: Math.round(relevance * 100) / 100 });
        }
      }
    }
    // Best first, in the order met among equals; only the pages shown are read (a task naming a
    // common word meets thousands on a long novel), a page that cannot be read giving its place
    // to the next.
    found.sort((a, b) => b.relevance - a.relevance);
    const hits: GraphHit[] = [];
    for (let at = 0; at < found.length && hits.length < limit; at += limit) {
      const slice = found.slice(at, at + limit);
      const texts = await Promise.all(slice.map((f) => readFile(f.node.path).catch(() => null)));
      slice.forEach(({ node, relevance }, k) => {
        const text = texts[k];
        if (text !== null && hits.length < limit) hits.push({ title: node.title, snippet: text.slice(0, 300).replace(/\n/g, ' '), relevance });
      });
    }
    let top = hits.map((h, i) => ({ ...h, id: `graph:${i}:${h.title}`, source: 'graph_context' }));
    try {
      top = await rerankCandidates(task, top, { purpose: GRAPH_RERANK_PURPOSE });
    } catch {
      // Keeps the relevance order.
    }
    let text = top.map((h) => `- 【${h.title}】(关联度 ${h.relevance}): ${h.snippet}`).join('\n');
    const communities = await searchCommunitySummaries(projectPath, task, useWikiStore.getState().embeddingConfig as EmbeddingConfig, limit);
    if (communities.trim()) text = text ? `${text}\n${communities}` : communities;
    return text;
  } catch {
    return '';
  }
}
