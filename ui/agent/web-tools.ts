// The model's three web tools: search through the configured service, read one page, and fold
// search results into a short summary without a model call. All answer JSON text.
import { fetchWebPage, isPublicWebAddress } from '../llm/public-web';
import { isSearchUsable, normalizeSearchApiConfig, searchWeb, sourceHost } from './web-search';
import type { AgentToolOptions } from './tool-options';
import type { AgentTool } from './tool-registry';

/** A numeric argument: the default unless a finite number above 0, then floored and capped. */
export function toolLimit(value: unknown, fallback: number, max: number): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() ? Number(value) : NaN;
  if (!Number.isFinite(n) || n <= 0) return fallback;
  return Math.min(max, Math.floor(n));
}

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

// Which addresses a model may have fetched: the shared public-web rule.
export { isPublicWebAddress as isFetchablePageUrl } from '../llm/public-web';

const PAGE_ACCEPT = 'text/html,text/plain;q=0.9,*/*;q=0.8';

const ENTITIES: Record<string, string> = { '&nbsp;': ' ', '&amp;': '&', '&lt;': '<', '&gt;': '>', '&quot;': '"', '&#39;': "'" };

function decodeEntities(text: string): string {
  return text.replace(/&nbsp;|&amp;|&lt;|&gt;|&quot;|&#39;/g, (e) => ENTITIES[e]);
}

function collapse(text: string): string {
  return text.replace(/\s+/g, ' ').trim();
}

export function pageText(body: string, contentType: string): { title: string; text: string } {
  const isHtml = /html/i.test(contentType) || /<html|<title|<body/i.test(body);
  if (!isHtml) return { title: '', text: collapse(body) };
  const t = /<title[^>]*>([\s\S]*?)<\/title>/i.exec(body);
  const title = t ? decodeEntities(collapse(t[1])) : '';
  const text = body
    .replace(/<script[\s\S]*?<\/script>/gi, ' ')
    .replace(/<style[\s\S]*?<\/style>/gi, ' ')
    .replace(/<[^>]*>/g, ' ');
  return { title, text: decodeEntities(collapse(text)) };
}

async function readWebPage(args: Record<string, unknown>, signal?: AbortSignal): Promise<string> {
  const url = typeof args.url === 'string' ? args.url.trim() : '';
  const fail = (message: string) => JSON.stringify({ status: 'error', url, content: '', truncated: false, message });
  if (!/^https?:\/\//i.test(url) || !isPublicWebAddress(url)) return fail('网页地址无效，只支持 http 或 https URL。');
  const maxChars = toolLimit(args.maxChars, 6000, 20000);
  try {
    const page = await fetchWebPage(url, { signal, accept: PAGE_ACCEPT });
    if (page.status < 200 || page.status > 299) return fail(`网页读取失败，HTTP 状态码：${page.status}`);
    const { title, text } = pageText(page.body, page.contentType);
    const truncated = text.length > maxChars;
    const answer: Record<string, unknown> = { status: 'ok', url, title, content: truncated ? text.slice(0, maxChars) : text, truncated };
    if (truncated) answer.message = `网页正文超过 ${maxChars} 字符，已截断。`;
    return JSON.stringify(answer);
  } catch (err) {
    return fail(`网页读取失败：${errorText(err)}`);
  }
}

// --- search and summary ------------------------------------------------------------------------

const NOT_CONFIGURED =
  '当前未配置外部搜索，无法联网查询。未执行联网搜索；我可以基于模型已有知识回答，或你可先在「设置 → 网页搜索」配置博查/七牛/秘塔等后重试。';

async function webSearch(args: Record<string, unknown>, options: AgentToolOptions): Promise<string> {
  const query = typeof args.query === 'string' ? args.query.trim() : '';
  const settings = options.getSearchApiConfig?.() ?? null;
  const provider = settings ? normalizeSearchApiConfig(settings).provider : 'none';
  const answer = (status: string, extra: Record<string, unknown>) =>
    JSON.stringify({ status, query, provider, resultCount: 0, results: [], ...extra });
  if (!query) return answer('error', { message: '搜索关键词为空，未执行联网搜索。' });
  if (!isSearchUsable(settings)) return answer('not_configured', { message: NOT_CONFIGURED });
  try {
    const results = await searchWeb(query, settings, toolLimit(args.maxResults, 5, 10));
    return JSON.stringify({ status: 'ok', query, provider, resultCount: results.length, results });
  } catch (err) {
    return answer('error', { message: `外部搜索失败，本次未使用联网资料。原因：${errorText(err)}` });
  }
}

function summaryLimit(value: unknown): number {
  if (typeof value !== 'number' || Number.isNaN(value)) return 2000;
  return Math.min(8000, Math.max(500, value));
}

export function summarizeSearchResults(args: Record<string, unknown>): string {
  const argQuery = typeof args.query === 'string' ? args.query : '';
  const raw = typeof args.results === 'string' ? args.results : '';
  const fail = (summary: string, query = argQuery) => JSON.stringify({ status: 'error', query, sourceCount: 0, summary, sources: [] });
  if (!raw.trim()) return fail('未提供搜索结果数据，无法生成摘要。');
  let parsed: Record<string, unknown>;
  try {
    const value = JSON.parse(raw) as unknown;
    if (typeof value !== 'object' || value === null) throw new Error('not an object');
    parsed = value as Record<string, unknown>;
  } catch {
    return fail('搜索结果解析失败：提供的 JSON 格式不正确，无法生成摘要。');
  }
  const query = typeof parsed.query === 'string' && parsed.query ? parsed.query : argQuery;
  const message = typeof parsed.message === 'string' && parsed.message ? parsed.message : '';
  const plain = (status: string, summary: string) => JSON.stringify({ status, query, sourceCount: 0, summary, sources: [] });
  if (parsed.status === 'not_configured') return plain('not_configured', `搜索未执行：${message || '当前未配置外部搜索'}。本次未使用联网资料。`);
  const results = Array.isArray(parsed.results) ? (parsed.results as Array<Record<string, unknown>>) : [];
  if (results.length === 0) {
    if (parsed.status === 'error' || parsed.status === undefined) return plain('error', `搜索失败：${message || '未知错误'}。本次未使用联网资料。`);
    return plain('ok', `搜索未返回结果。关键词：${query}。`);
  }
  const str = (v: unknown) => (typeof v === 'string' ? v : '');
  const sources: string[] = [];
  for (const r of results) {
    const s = str(r?.source) || sourceHost(str(r?.url));
    if (s && !sources.includes(s)) sources.push(s);
  }
  const hostAsIs = (url: string) => {
    try {
      return new URL(url).hostname;
    } catch {
      return '';
    }
  };
  const lines = [`搜索关键词：${query}`, `共查到 ${results.length} 条结果，来自 ${sources.length} 个来源。`, ''];
  results.forEach((r, i) => {
    lines.push(`${i + 1}. ${str(r?.title)}`, `   摘要：${collapse(str(r?.snippet))}`, `   来源：${str(r?.source) || hostAsIs(str(r?.url))}`, '');
  });
  lines.push(`来源列表：${sources.join('、')}`, '注意：以上内容来自公开网页搜索结果，可能存在时效性和准确性偏差。');
  let summary = lines.join('\n');
  const limit = summaryLimit(args.maxSummaryChars);
  if (summary.length > limit) summary = `${summary.slice(0, limit)}...（已截断，原文${summary.length}字符）`;
  return JSON.stringify({ status: 'ok', query, sourceCount: results.length, summary, sources });
}

export function webTools(options: AgentToolOptions): AgentTool[] {
  return [
    {
      name: 'web_search',
      category: 'read',
      description:
        '联网搜索外部资料。用户明确要求搜索、联网查询、查外部资料或最新信息时使用；本地人物/设定实体查不到或信息不足时也应主动使用；未配置搜索时会返回中文降级说明。',
      parameters: {
        query: { type: 'string', description: '搜索关键词', required: true },
        maxResults: { type: 'integer', description: '最多返回结果数量，默认 5，最大 10' },
      },
      execute: (args) => webSearch(args, options),
    },
    {
      name: 'read_web_page',
      category: 'read',
      description: '读取指定网页正文。仅支持 http/https 地址，用于在 web_search 返回结果后读取页面内容。',
      parameters: {
        url: { type: 'string', description: '要读取的网页 URL', required: true },
        maxChars: { type: 'integer', description: '最多返回字符数，默认 6000，最大 20000' },
      },
      execute: (args, signal) => readWebPage(args, signal),
    },
    {
      name: 'summarize_search_results',
      category: 'action',
      description: '把 web_search 返回的原始搜索结果压缩成适合 AI 上下文的知识摘要。提取关键信息、来源列表和不确定说明。',
      parameters: {
        results: { type: 'string', description: 'web_search 工具返回的原始 JSON 结果字符串', required: true },
        query: { type: 'string', description: '搜索时使用的关键词' },
        maxSummaryChars: { type: 'integer', description: '摘要最大字符数，默认 2000，最大 8000' },
      },
      execute: async (args) => summarizeSearchResults(args),
    },
  ];
}
