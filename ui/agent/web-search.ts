// One search function over the search service the writer configured (Bocha, Qiniu AI, Metaso,
// Tavily, SerpApi or a SearXNG instance), the settings normalisation and the option tables the
// settings view offers. Errors name the service's host, never the request address: SerpApi's key
// travels in its query.
import { getHttpFetch, isFetchNetworkError, redactText } from '../llm';
import { BOCHA_API_BASE, METASO_API_BASE, QINIU_AI_API_BASE, SEARXNG_EXAMPLE_URL, SERPAPI_BASE, TAVILY_API_BASE } from './search-hosts';

export type SearchProvider = 'none' | 'bocha' | 'qiniu' | 'metaso' | 'tavily' | 'serpapi' | 'searxng';

export interface SearchProviderEntry {
  apiKey?: string;
  serpApiEngine?: string;
  searXngUrl?: string;
  searXngCategories?: string[];
}

export interface SearchApiConfig {
  provider: SearchProvider | string;
  apiKey: string;
  serpApiEngine: string;
  searXngUrl: string;
  searXngCategories: string[];
  providerConfigs: Record<string, SearchProviderEntry>;
}

export interface WebSearchResult {
  title: string;
  url: string;
  snippet: string;
  source: string;
}

export interface SearchOption {
  value: string;
  label: string;
  hint: string;
}

export const SERPAPI_ENGINE_OPTIONS: readonly SearchOption[] = [
  { value: 'google', label: 'Google Web', hint: 'SerpApi Google Search API organic results' },
  { value: 'google_news', label: 'Google News', hint: 'News-focused results' },
  { value: 'google_scholar', label: 'Google Scholar', hint: 'Academic papers and citations' },
  { value: 'google_patents', label: 'Google Patents', hint: 'Patent search results' },
  { value: 'bing', label: 'Bing', hint: 'Bing organic results' },
  { value: 'duckduckgo', label: 'DuckDuckGo', hint: 'DuckDuckGo organic results' },
  { value: 'google_images', label: 'Google Images', hint: 'Image search results' },
  { value: 'google_videos', label: 'Google Videos', hint: 'Video search results' },
  { value: 'youtube', label: 'YouTube', hint: 'YouTube video results' },
];

export const SEARXNG_CATEGORY_OPTIONS: readonly SearchOption[] = [
  { value: 'general', label: 'General', hint: 'Default web results' },
  { value: 'news', label: 'News', hint: 'News engines' },
  { value: 'science', label: 'Science', hint: 'Academic and science-focused engines' },
  { value: 'it', label: 'IT', hint: 'Developer and technology engines' },
  { value: 'images', label: 'Images', hint: 'Image search results' },
  { value: 'videos', label: 'Videos', hint: 'Video search results' },
  { value: 'files', label: 'Files', hint: 'File and document search' },
  { value: 'map', label: 'Map', hint: 'Map and location results' },
  { value: 'music', label: 'Music', hint: 'Music engines' },
  { value: 'social media', label: 'Social', hint: 'Social media engines' },
];

const KEYED_PROVIDERS = new Set(['bocha', 'qiniu', 'metaso', 'tavily', 'serpapi']);

export function searchProviderNeedsKey(provider: string): boolean {
  return KEYED_PROVIDERS.has(provider);
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

function categories(v: unknown): string[] | null {
  return Array.isArray(v) ? v.filter((c): c is string => typeof c === 'string') : null;
}

export function normalizeSearchApiConfig(raw: Partial<SearchApiConfig> | null | undefined): SearchApiConfig {
  const r = (raw ?? {}) as Record<string, unknown>;
  const provider = text(r.provider) || 'none';
  let entries = (r.providerConfigs && typeof r.providerConfigs === 'object' ? r.providerConfigs : null) as Record<string, SearchProviderEntry> | null;
  if (!entries) {
    entries = {};
    if (provider !== 'none' && text(r.apiKey)) entries[provider] = { apiKey: text(r.apiKey) };
    if (provider === 'searxng' && text(r.searXngUrl)) {
      entries.searxng = { ...entries.searxng, searXngUrl: text(r.searXngUrl), searXngCategories: categories(r.searXngCategories) ?? ['general'] };
    }
  }
  const serp = entries.serpapi ?? {};
  const searx = entries.searxng ?? {};
  if (provider === 'none') {
    return {
      provider,
      apiKey: '',
      serpApiEngine: text(r.serpApiEngine) || text(serp.serpApiEngine) || 'google',
      searXngUrl: text(r.searXngUrl) || text(searx.searXngUrl),
      searXngCategories: categories(r.searXngCategories) ?? categories(searx.searXngCategories) ?? ['general'],
      providerConfigs: entries,
    };
  }
  const own = entries[provider] ?? {};
  return {
    provider,
    apiKey: text(own.apiKey) || text(r.apiKey),
    serpApiEngine: text(own.serpApiEngine) || text(r.serpApiEngine) || 'google',
    searXngUrl: text(own.searXngUrl) || text(r.searXngUrl),
    searXngCategories: categories(own.searXngCategories) ?? categories(r.searXngCategories) ?? ['general'],
    providerConfigs: entries,
  };
}

export function isSearchUsable(raw: Partial<SearchApiConfig> | null | undefined): boolean {
  if (!raw) return false;
  const c = normalizeSearchApiConfig(raw);
  if (c.provider === 'none') return false;
  if (searchProviderNeedsKey(c.provider)) return c.apiKey.trim() !== '';
  if (c.provider === 'searxng') return c.searXngUrl.trim() !== '';
  return true;
}

export function sourceHost(url: string): string {
  try {
    return new URL(url).hostname.replace('www.', '');
  } catch {
    return '';
  }
}

/** The instance's search address: https by default, one `/search` at the end, no query or fragment. */
export function searXngSearchUrl(address: string): string {
  let a = address.trim();
  if (!/^https?:\/\//i.test(a)) a = `https://${a}`;
  let u: URL;
  try {
    u = new URL(a);
    if (!/^https?:$/.test(u.protocol) || !u.hostname) throw new Error('scheme');
  } catch {
    throw new Error(`Invalid SearXNG instance URL. Use a valid http(s) URL, for example ${SEARXNG_EXAMPLE_URL}.`);
  }
  const path = u.pathname.replace(/\/+$/, '');
  u.pathname = path.endsWith('/search') ? path : `${path}/search`;
  u.search = '';
  u.hash = '';
  return u.toString();
}

type Json = Record<string, unknown>;

function list(v: unknown): Json[] {
  return Array.isArray(v) ? v.filter((x): x is Json => typeof x === 'object' && x !== null) : [];
}

function first(...values: unknown[]): string {
  for (const v of values) if (typeof v === 'string' && v) return v;
  return '';
}

function result(title: string, url: string, snippet: string, source: string): WebSearchResult {
  return { title: title || 'Untitled', url, snippet, source };
}

interface ProviderCall {
  service: string;
  host: string;
  networkHint: string;
  url: string;
  init: RequestInit;
  read: (body: Json, n: number) => WebSearchResult[];
}

function hostOf(base: string): string {
  return new URL(base).host;
}

function keyedHint(service: string, your = false): string {
  return `Check ${your ? 'your ' : ''}connectivity and whether the ${service} API key is still valid.`;
}

function jsonPost(key: string | null, body: unknown, accept = false): RequestInit {
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (accept) headers.Accept = 'application/json';
  if (key !== null) headers.Authorization = `Bearer ${key}`;
  return { method: 'POST', headers, body: JSON.stringify(body) };
}

function providerCall(c: SearchApiConfig, query: string, n: number): ProviderCall {
  switch (c.provider) {
    case 'bocha':
      return {
        service: 'Bocha',
        host: hostOf(BOCHA_API_BASE),
        networkHint: keyedHint('Bocha'),
        url: `${BOCHA_API_BASE}/v1/web-search`,
        init: jsonPost(c.apiKey, { query, count: n, summary: true, freshness: 'noLimit' }),
        read: (body) => {
          if (body.code !== undefined && body.code !== null && Number(body.code) !== 200) {
            throw new Error(first(body.msg, body.message) || `Bocha search failed (code ${String(body.code)})`);
          }
          const data = body.data as Json | undefined;
          const pages = (data?.webPages as Json | undefined)?.value ?? (body.webPages as Json | undefined)?.value;
          return list(pages)
            .map((p) => result(first(p.name, p.title), text(p.url), first(p.summary, p.snippet), first(p.siteName) || sourceHost(text(p.url))))
            .filter((r) => r.url)
            .slice(0, n);
        },
      };
    case 'qiniu':
      return {
        service: 'Qiniu',
        host: hostOf(QINIU_AI_API_BASE),
        networkHint: keyedHint('Qiniu AI'),
        url: `${QINIU_AI_API_BASE}/v1/search/web`,
        init: jsonPost(c.apiKey, { query, max_results: n, search_type: 'web' }),
        read: (body) => {
          if (body.success !== true) throw new Error(first(body.message) || 'Qiniu web search failed');
          return list((body.data as Json | undefined)?.results)
            .map((p) => result(text(p.title), text(p.url), text(p.content), first(p.source) || sourceHost(text(p.url))))
            .filter((r) => r.url)
            .slice(0, n);
        },
      };
    case 'metaso':
      return {
        service: 'Metaso',
        host: hostOf(METASO_API_BASE),
        networkHint: keyedHint('Metaso'),
        url: `${METASO_API_BASE}/api/v1/search`,
        init: jsonPost(c.apiKey, { q: query, scope: 'webpage', size: n, includeSummary: false, includeRawContent: false, conciseSnippet: false }, true),
        read: (body) =>
          list(body.webpages)
            .map((p) => {
              const url = first(p.link, p.url);
              return result(text(p.title), url, first(p.snippet, p.summary), sourceHost(url));
            })
            .filter((r) => r.url)
            .slice(0, n),
      };
    case 'tavily':
      return {
        service: 'Tavily',
        host: hostOf(TAVILY_API_BASE),
        networkHint: keyedHint('Tavily', true),
        url: `${TAVILY_API_BASE}/search`,
        init: jsonPost(null, { api_key: c.apiKey, query, max_results: n, search_depth: 'advanced', include_answer: false }),
        read: (body) => list(body.results).map((p) => result(text(p.title), text(p.url), text(p.content), sourceHost(text(p.url)))),
      };
    case 'serpapi': {
      const params = new URLSearchParams({ engine: c.serpApiEngine || 'google', q: query, api_key: c.apiKey, num: String(n) });
      return {
        service: 'SerpApi',
        host: hostOf(SERPAPI_BASE),
        networkHint: keyedHint('SerpApi', true),
        url: `${SERPAPI_BASE}/search?${params.toString()}`,
        init: { method: 'GET', headers: { Accept: 'application/json' } },
        read: (body) => {
          if (text(body.error).trim()) throw new Error(`SerpApi search failed: ${text(body.error)}`);
          const keys = ['organic_results', 'news_results', 'images_results', 'video_results', 'videos_results', 'shopping_results'];
          const key = keys.find((k) => body[k] !== undefined && body[k] !== null);
          return list(key ? body[key] : [])
            .map((p) => {
              const url = first(p.link, p.url, p.original, p.thumbnail);
              return result(text(p.title), url, first(p.snippet, p.summary, p.description), sourceHost(url) || first(p.source, p.displayed_link));
            })
            .slice(0, n);
        },
      };
    }
    case 'searxng': {
      const u = new URL(searXngSearchUrl(c.searXngUrl));
      u.searchParams.set('q', query);
      u.searchParams.set('format', 'json');
      u.searchParams.set('categories', (c.searXngCategories.length ? c.searXngCategories : ['general']).join(','));
      return {
        service: 'SearXNG',
        host: u.host,
        networkHint: '',
        url: u.toString(),
        init: { method: 'GET', headers: { Accept: 'application/json' } },
        read: (body) =>
          list(body.results)
            .map((p) => result(text(p.title), text(p.url), text(p.content), sourceHost(text(p.url)) || first(p.engine, p.category)))
            .filter((r) => r.url)
            .slice(0, n),
      };
    }
    default:
      throw new Error(`Unknown search provider: ${c.provider}`);
  }
}

async function runSearch(c: SearchApiConfig, query: string, maxResults: number): Promise<WebSearchResult[]> {
  const call = providerCall(c, query, maxResults);
  const fetchFn = await getHttpFetch();
  let response: Response;
  try {
    response = await fetchFn(call.url, call.init);
  } catch (err) {
    if (!isFetchNetworkError(err)) throw err;
    if (call.service === 'SearXNG') {
      throw new Error('Network error reaching the SearXNG instance. Check the instance URL and whether JSON search is enabled.');
    }
    throw new Error(`Network error reaching ${call.host}. ${call.networkHint}`);
  }
  if (response.status < 200 || response.status > 299) {
    let body = '';
    try {
      body = await response.text();
    } catch {
      // The status alone still says what went wrong.
    }
    throw new Error(`${call.service} search failed (${response.status}): ${body || 'Unknown error'}`);
  }
  const body = (await response.json()) as unknown;
  return call.read(typeof body === 'object' && body !== null ? (body as Json) : {}, maxResults);
}

export async function searchWeb(query: string, settings: Partial<SearchApiConfig> | null | undefined, maxResults = 10): Promise<WebSearchResult[]> {
  const c = normalizeSearchApiConfig(settings);
  if (c.provider === 'none') throw new Error('Web search not configured. Select a search provider in Settings → 网页搜索.');
  if (searchProviderNeedsKey(c.provider) && !c.apiKey.trim()) {
    throw new Error('Web search not configured. Add an API key in Settings → 网页搜索.');
  }
  if (c.provider === 'searxng' && !c.searXngUrl.trim()) {
    throw new Error('Web search not configured. Add a SearXNG instance URL in Settings → 网页搜索.');
  }
  try {
    return await runSearch(c, query, maxResults);
  } catch (err) {
    // Whatever a client or a service put in its message, the key (and a request address with it)
    // must not reach a tool result, a log or a saved conversation.
    if (err instanceof Error && c.apiKey && err.message.includes(c.apiKey)) {
      const safe = new Error(redactText(err.message, [c.apiKey]));
      safe.name = err.name;
      throw safe;
    }
    throw err;
  }
}
