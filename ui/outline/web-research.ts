// Web material the writer asks the outline agent to use: the addresses in the message and a search
// through the configured service, read one page after the other and folded into a short Markdown
// block for the prompt. Pages are prompt text only, never rendered. Addresses the writer typed are
// fetched as typed; search results only when they are public web pages (the one public-web rule).
import { searchWeb, type SearchApiConfig, type WebSearchResult } from '../agent';
import { fetchWebPage, publicSearchResults } from '../llm/public-web';

export interface WebResearchDocument {
  title: string;
  url: string;
  source: string;
  content: string;
}

export interface WebResearchResult {
  query: string;
  urls: string[];
  searchResults: WebSearchResult[];
  importedDocuments: WebResearchDocument[];
  failedUrls: string[];
}

const RESEARCH_WORDS = ['联网', '网页', '网址', '打开', '搜索', '搜一下', '查一下', '查找', '最新', '热门', '榜单', '趋势', '爆款', '平台', '外部资料', '网络资料', '资料来源'];

export function needsWebResearch(text: string): boolean {
  return /https?:\/\//i.test(text) || RESEARCH_WORDS.some((w) => text.includes(w));
}

const ADDRESS = /https?:\/\/[^\s<>"'“”‘’，。！？；、]+/gi;
const TRAILING = /[，。！？；、,.!?;:)\]}）】》]+$/;

/** The http(s) addresses of a text, without the punctuation that follows them, each once. */
export function extractAddresses(text: string): string[] {
  const out: string[] = [];
  for (const m of text.match(ADDRESS) ?? []) {
    const url = m.replace(TRAILING, '');
    if (url && !out.includes(url)) out.push(url);
  }
  return out;
}

const FILLERS = ['相关内容', '相关资料', '搜一下', '查一下', '帮我', '给我', '一下', '联网', '网页', '网址', '打开', '搜索', '查找', '请'];
const MAX_QUERY_CHARS = 120;

export function researchQuery(text: string): string {
  let q = text.replace(ADDRESS, ' ');
  for (const w of FILLERS) q = q.split(w).join(' ');
  q = q.replace(/\s+/g, ' ').trim();
  if (!q) q = text.trim();
  return Array.from(q).slice(0, MAX_QUERY_CHARS).join('');
}

function clamp(value: unknown, min: number, max: number): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return min;
  return Math.min(max, Math.max(min, Math.floor(value)));
}

/** Removes every element of a tag with its content, in one pass; an unclosed one runs to the end. */
function removeElements(html: string, tag: string): string {
  const lower = html.toLowerCase();
  const open = `<${tag}`;
  const close = `</${tag}`;
  let at = lower.indexOf(open);
  if (at < 0) return html;
  let out = '';
  let pos = 0;
  while (at >= 0) {
    out += html.slice(pos, at);
    const end = lower.indexOf(close, at);
    if (end < 0) return out;
    const gt = lower.indexOf('>', end);
    pos = gt < 0 ? html.length : gt + 1;
    at = lower.indexOf(open, pos);
  }
  return out + html.slice(pos);
}

const ENTITIES: Record<string, string> = { '&nbsp;': ' ', '&amp;': '&', '&lt;': '<', '&gt;': '>', '&#39;': "'", '&quot;': '"' };

/** A page's readable text: no scripts or styles, line breaks where blocks end, no tags. */
export function pageText(html: string): string {
  let t = removeElements(removeElements(removeElements(html, 'script'), 'style'), 'noscript');
  t = t.replace(/<br\s*\/?>/gi, '\n').replace(/<\/(?:p|div|section|article|h[1-6]|li|tr)\s*>/gi, '\n');
  t = t.replace(/<[^<>]*>/g, '');
  t = t.replace(/&nbsp;|&amp;|&lt;|&gt;|&#39;|&quot;/g, (e) => ENTITIES[e]);
  return t
    .replace(/[ \t]+/g, ' ')
    .replace(/^[ \t]+/gm, '')
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}

function hostOf(url: string): string {
  try {
    return new URL(url).hostname.replace(/^www\./, '');
  } catch {
    return '';
  }
}

export const RESEARCH_ACCEPT = 'text/html, text/plain, */*';

export async function runOutlineWebResearch(text: string, settings: Partial<SearchApiConfig> | null | undefined, maxResults: unknown = 5, maxDocuments: unknown = 4): Promise<WebResearchResult> {
  const query = researchQuery(text);
  const urls = extractAddresses(text);
  const resultLimit = clamp(maxResults, 1, 10);
  const documentLimit = clamp(maxDocuments, 1, 8);
  let searchResults: WebSearchResult[] = [];
  try {
    // Results that point at this machine or the local network are neither fetched nor offered.
    searchResults = publicSearchResults(await searchWeb(query, settings, resultLimit));
  } catch {
    // No search service, or a failed search: the typed addresses are still read.
    searchResults = [];
  }
  const typed = new Set(urls);
  const targets: string[] = [];
  for (const u of [...urls, ...searchResults.map((r) => r.url)]) {
    if (u && !targets.includes(u)) targets.push(u);
  }
  const importedDocuments: WebResearchDocument[] = [];
  const failedUrls: string[] = [];
  for (const url of targets.slice(0, documentLimit)) {
    try {
      const page = await fetchWebPage(url, { typed: typed.has(url), accept: RESEARCH_ACCEPT });
      const content = page.ok ? pageText(page.body) : '';
      if (!content) {
        failedUrls.push(url);
        continue;
      }
      const hit = searchResults.find((r) => r.url === url);
      const host = hostOf(url);
      importedDocuments.push({ title: hit?.title || host || url, url, source: hit?.source || host || url, content });
    } catch (err) {
      // Only the host is logged: an address may carry a key in its query.
      console.warn(`[outline-research] 网页读取失败：${hostOf(url) || '地址无效'}`, err instanceof Error ? err.name : '');
      failedUrls.push(url);
    }
  }
  return { query, urls, searchResults, importedDocuments, failedUrls };
}

export const TRUNCATION_LINE = '...[已截断]';

/** The first n characters, trimmed, then a line saying the rest was cut. */
export function cutText(text: string, n: number): string {
  if (text.length <= n) return text;
  return `${text.slice(0, n).trim()}\n${TRUNCATION_LINE}`;
}

const MAX_LISTED_RESULTS = 8;
const MAX_EXCERPTS = 5;

export function formatWebResearch(result: WebResearchResult): { markdown: string; sources: string[] } {
  const lines = [
    '## 联网研究资料',
    '',
    `搜索问题：${result.query || '用户指定网页资料'}`,
    '',
    '使用规则：',
    '1. 以下资料只作外部参考，不是小说的既定事实。',
    '2. 可以从中提炼趋势、结构、卖点、套路和读者期待。',
    '3. 不要照抄大段原文；资料不足以支撑判断时要明确说明。',
  ];
  const results = result.searchResults.slice(0, MAX_LISTED_RESULTS);
  if (results.length > 0) {
    lines.push('', '### 搜索结果');
    results.forEach((r, i) => {
      lines.push(`${i + 1}. ${r.title}`, `   来源：${r.source || hostOf(r.url)}`, `   链接：${r.url}`, `   摘要：${cutText(r.snippet ?? '', 260)}`);
    });
  }
  const docs = result.importedDocuments.slice(0, MAX_EXCERPTS);
  if (docs.length > 0) {
    lines.push('', '### 网页正文摘录');
    docs.forEach((d, i) => {
      lines.push(`#### ${i + 1}. ${d.title}`, `来源：${d.source}`, `链接：${d.url}`, '', cutText(d.content, 1200), '');
    });
  }
  if (result.failedUrls.length > 0) {
    lines.push('', '### 读取失败', ...result.failedUrls.map((u) => `- ${u}`));
  }
  const markdown = cutText(lines.join('\n').replace(/\n{3,}/g, '\n\n').trim(), 5000);
  const sources: string[] = [];
  for (const line of [...result.searchResults.map((r) => `${r.title} - ${r.url}`), ...result.importedDocuments.map((d) => `${d.title} - ${d.url}`)]) {
    if (line.trim() && line.trim() !== '-' && !sources.includes(line)) sources.push(line);
  }
  return { markdown, sources };
}
