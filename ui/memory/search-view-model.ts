// What the search view computes apart from drawing: the per-project search history in browser
// storage, which search a query runs, the image hits of the results and the highlighted pieces of
// a text.
import { isPathInside, normalizePath } from '../lib/path-utils';
import { invoke } from '../platform';
import { useWikiStore } from '../project/wiki-store';
import { searchPlot } from './search-adapter';
import { searchWiki, tokenizeWith, VIEW_STOP_WORDS, type WikiImage } from './search';

// --- history ------------------------------------------------------------------------------------

export const HISTORY_LIMIT = 20;

export function historyKey(projectId: string): string {
  return `kavi_search_history_${projectId}`;
}

export function loadSearchHistory(projectId: string): string[] {
  try {
    const parsed = JSON.parse(window.localStorage.getItem(historyKey(projectId)) ?? '[]') as unknown;
    if (Array.isArray(parsed) && parsed.every((q) => typeof q === 'string' && q.length > 0)) return parsed as string[];
  } catch {
    // A damaged entry reads as no history.
  }
  return [];
}

export function rememberQuery(projectId: string, query: string): string[] {
  const q = query.trim();
  const list = [q, ...loadSearchHistory(projectId).filter((x) => x !== q)].slice(0, HISTORY_LIMIT);
  try {
    window.localStorage.setItem(historyKey(projectId), JSON.stringify(list));
  } catch {
    // Storage full or refused: the list still shows for this session.
  }
  useWikiStore.getState().setSearchHistory(list);
  return list;
}

// --- running a search ---------------------------------------------------------------------------

export interface SourceToggles {
  includeKeyword: boolean;
  includeVector: boolean;
  includeGraph: boolean;
  includeRecentChapters: boolean;
  includeCanon: boolean;
}

export const INITIAL_TOGGLES: SourceToggles = { includeKeyword: true, includeVector: false, includeGraph: false, includeRecentChapters: false, includeCanon: false };

export interface ResultRow {
  path: string;
  title: string;
  snippet: string;
  titleMatch: boolean;
  score: number;
  images: WikiImage[];
}

/** The knowledge search of the view lists the most relevant pages only, at most this many. */
export const SEARCH_VIEW_TOP_K = 20;

/** The count line under the query: a full list says it is cut, so "20 页" never reads as every match. */
export function resultCountLine(count: number): string {
  return count >= SEARCH_VIEW_TOP_K ? `${count} 页（只列出最相关的 ${SEARCH_VIEW_TOP_K} 页）` : `${count} 页`;
}

export async function runViewSearch(projectPath: string, query: string, novelMode: boolean, toggles: SourceToggles): Promise<ResultRow[]> {
  if (!novelMode) return searchWiki(projectPath, query, { topK: SEARCH_VIEW_TOP_K, rerank: true, includeVector: true, rerankPurpose: '用于搜索面板展示最相关的知识页面。' });
  const on = Object.values(toggles).filter(Boolean).length;
  if (on === 0) return [];
  if (on === 1 && toggles.includeKeyword) return searchWiki(projectPath, query, { topK: SEARCH_VIEW_TOP_K, rerank: false, includeVector: false });
  const hits = await searchPlot(projectPath, query, toggles);
  return hits.map((h) => ({ path: h.path, title: h.title, snippet: h.snippet, titleMatch: true, score: h.relevance, images: [] }));
}

// --- image hits ---------------------------------------------------------------------------------

export interface ImageHit {
  url: string;
  alt: string;
  sourcePath: string;
  sourceTitle: string;
  altMatchesQuery: boolean;
}

export function viewTokens(query: string): string[] {
  return tokenizeWith(query, VIEW_STOP_WORDS);
}

export function imageHits(rows: ResultRow[], query: string): ImageHit[] {
  const q = query.trim().toLowerCase();
  if (!q) return [];
  const tokens = viewTokens(query);
  const seen = new Set<string>();
  const hits: ImageHit[] = [];
  for (const row of rows) {
    for (const img of row.images ?? []) {
      if (seen.has(img.url)) continue;
      seen.add(img.url);
      const alt = img.alt.toLowerCase();
      const altMatchesQuery = tokens.length > 0 ? tokens.some((t) => alt.includes(t)) : alt.includes(q);
      hits.push({ url: img.url, alt: img.alt, sourcePath: row.path, sourceTitle: row.title, altMatchesQuery });
    }
  }
  return [...hits.filter((h) => h.altMatchesQuery), ...hits.filter((h) => !h.altMatchesQuery)];
}

// --- highlighting -------------------------------------------------------------------------------

export interface Piece {
  text: string;
  mark: boolean;
}

export function highlightPieces(text: string, query: string): Piece[] {
  // The search also matches single characters of a Chinese query, but marking each of them would
  // light up every "一" of a snippet: the marks keep to the query and its words of two or more.
  const tokens = viewTokens(query).filter((t) => Array.from(t).length >= 2);
  const terms = (tokens.length > 0 ? tokens : [query.trim()]).filter((t) => t.length > 0);
  if (!text || terms.length === 0) return [{ text, mark: false }];
  const escaped = terms.sort((a, b) => b.length - a.length).map((t) => t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
  const pattern = new RegExp(`(${escaped.join('|')})`, 'gi');
  const pieces: Piece[] = [];
  let last = 0;
  for (const m of text.matchAll(pattern)) {
    if (m[0].length === 0) continue;
    if (m.index! > last) pieces.push({ text: text.slice(last, m.index), mark: false });
    pieces.push({ text: m[0], mark: true });
    last = m.index! + m[0].length;
  }
  if (last < text.length) pieces.push({ text: text.slice(last), mark: false });
  return pieces;
}

// --- images of pages ----------------------------------------------------------------------------

/** The absolute path an image of a page points at, or null for remote and data addresses. */
export function imagePath(url: string, pagePath: string): string | null {
  if (/^[a-z][a-z0-9+.-]*:/i.test(url) || url.startsWith('//')) return null;
  let decoded = url;
  try {
    decoded = decodeURI(url);
  } catch {
    // An address with a stray percent sign is taken as written.
  }
  const base = url.startsWith('/') ? '' : normalizePath(pagePath).replace(/\/[^/]*$/, '');
  const parts: string[] = [];
  for (const seg of `${base}/${decoded}`.split('/')) {
    if (seg === '' || seg === '.') continue;
    if (seg === '..') parts.pop();
    else parts.push(seg);
  }
  return `/${parts.join('/')}`;
}

/**
 * A source the page can show: a data: image as it is, a file inside the project read into a data
 * URL; anything else (remote addresses, files outside the project) is not loaded.
 */
export async function displayableImage(url: string, pagePath: string, projectPath: string): Promise<string | null> {
  if (/^data:image\//i.test(url)) return url;
  const path = imagePath(url, pagePath);
  if (!path || !isPathInside(path, normalizePath(projectPath))) return null;
  try {
    const file = (await invoke('read_file_as_base64', { path })) as { base64?: unknown; mimeType?: unknown };
    const type = typeof file?.mimeType === 'string' ? file.mimeType : '';
    // Only image types are drawn: anything else under an image's name stays its alt text.
    if (!type.startsWith('image/') || typeof file.base64 !== 'string') return null;
    return `data:${type};base64,${file.base64}`;
  } catch {
    return null;
  }
}
