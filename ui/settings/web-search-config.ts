// The web-search configuration: six services, each keeping its own key or address while another one
// is active, with the top-level fields mirroring the active service.

import {
  normalizeSearchApiConfig,
  SEARXNG_CATEGORY_OPTIONS,
  SERPAPI_ENGINE_OPTIONS,
  type SearchApiConfig,
  type SearchProvider,
  type SearchProviderEntry,
} from '../agent';

// The record, its normalisation and the option tables are the search tools' own: one reading of the
// settings for the page that edits them and the agent that searches with them.
export type { SearchApiConfig, SearchProvider };
export type SearchServiceEntry = SearchProviderEntry;
export const SERPAPI_ENGINES = SERPAPI_ENGINE_OPTIONS;
export const SEARXNG_CATEGORIES = SEARXNG_CATEGORY_OPTIONS;
const DEFAULT_CATEGORIES = ['general'];

export function normalizeSearchConfig(raw: unknown): SearchApiConfig {
  return normalizeSearchApiConfig(raw && typeof raw === 'object' && !Array.isArray(raw) ? (raw as Partial<SearchApiConfig>) : null);
}

export interface WebSearchService {
  id: Exclude<SearchProvider, 'none'>;
  label: string;
  hint: string;
  field: 'key' | 'url';
  placeholder: string;
}

export const WEB_SEARCH_PROVIDERS: readonly WebSearchService[] = [
  { id: 'bocha', label: '博查 Bocha', hint: '国内推荐 · AI Agent 中文搜索（https://open.bochaai.com）', field: 'key', placeholder: '博查 API Key' },
  { id: 'qiniu', label: '七牛（百度搜索）', hint: '国内二级 · 百度索引，适合中文新闻与社区（https://www.qiniu.com/ai）', field: 'key', placeholder: '七牛云 AI API Key' },
  { id: 'metaso', label: '秘塔 Metaso', hint: '国内二级 · AI 搜索，结果干净（https://metaso.cn）', field: 'key', placeholder: '秘塔 API Key' },
  { id: 'searxng', label: 'SearXNG', hint: '自建 · SearXNG JSON API', field: 'url', placeholder: 'https://searx.example.com' },
  { id: 'tavily', label: 'Tavily', hint: '国际 · Agent 生态通用搜索（https://tavily.com）', field: 'key', placeholder: 'Tavily API key' },
  { id: 'serpapi', label: 'SerpApi', hint: '国际 · Google / Bing / DuckDuckGo 等 SERP（https://serpapi.com）', field: 'key', placeholder: 'SerpApi API key' },
];

/** One service's field laid over its entry, the whole record normalised again. */
export function withServiceField(config: SearchApiConfig, id: WebSearchService['id'], patch: SearchServiceEntry): SearchApiConfig {
  const providerConfigs = { ...config.providerConfigs, [id]: { ...(config.providerConfigs[id] ?? {}), ...patch } };
  return normalizeSearchConfig({ ...config, providerConfigs });
}

export function withActiveService(config: SearchApiConfig, id: WebSearchService['id']): SearchApiConfig {
  return normalizeSearchConfig({ ...config, provider: config.provider === id ? 'none' : id });
}

export function isServiceConfigured(config: SearchApiConfig, id: WebSearchService['id']): boolean {
  const entry = config.providerConfigs[id];
  return id === 'searxng' ? !!entry?.searXngUrl?.trim() : !!entry?.apiKey?.trim();
}

/** Toggles a category; deselecting the last one leaves the general category. */
export function toggleCategory(current: readonly string[], value: string): string[] {
  const next = current.includes(value) ? current.filter((c) => c !== value) : [...current, value];
  return next.length > 0 ? next : [...DEFAULT_CATEGORIES];
}
