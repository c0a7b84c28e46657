// The web-search configuration: six services, each keeping its own key or address while another one
// is active, with the top-level fields mirroring the active service.

export type SearchProvider = 'none' | 'bocha' | 'qiniu' | 'metaso' | 'searxng' | 'tavily' | 'serpapi';

export interface SearchServiceEntry {
  apiKey?: string;
  serpApiEngine?: string;
  searXngUrl?: string;
  searXngCategories?: string[];
}

export interface SearchApiConfig {
  provider: SearchProvider;
  apiKey: string;
  serpApiEngine: string;
  searXngUrl: string;
  searXngCategories: string[];
  providerConfigs: Partial<Record<Exclude<SearchProvider, 'none'>, SearchServiceEntry>>;
}

export const SERPAPI_ENGINES = [
  { value: 'google', label: 'Google Web', hint: 'Google 网页搜索' },
  { value: 'google_news', label: 'Google News', hint: 'Google 新闻' },
  { value: 'google_scholar', label: 'Google Scholar', hint: 'Google 学术' },
  { value: 'google_patents', label: 'Google Patents', hint: 'Google 专利' },
  { value: 'bing', label: 'Bing', hint: '必应网页搜索' },
  { value: 'duckduckgo', label: 'DuckDuckGo', hint: 'DuckDuckGo 网页搜索' },
  { value: 'google_images', label: 'Google Images', hint: 'Google 图片' },
  { value: 'google_videos', label: 'Google Videos', hint: 'Google 视频' },
  { value: 'youtube', label: 'YouTube', hint: 'YouTube 视频' },
] as const;

export const SEARXNG_CATEGORIES = [
  { value: 'general', label: 'General', hint: '综合' },
  { value: 'news', label: 'News', hint: '新闻' },
  { value: 'science', label: 'Science', hint: '科学' },
  { value: 'it', label: 'IT', hint: '信息技术' },
  { value: 'images', label: 'Images', hint: '图片' },
  { value: 'videos', label: 'Videos', hint: '视频' },
  { value: 'files', label: 'Files', hint: '文件' },
  { value: 'map', label: 'Map', hint: '地图' },
  { value: 'music', label: 'Music', hint: '音乐' },
  { value: 'social media', label: 'Social', hint: '社交媒体' },
] as const;

const PROVIDERS: readonly SearchProvider[] = ['none', 'bocha', 'qiniu', 'metaso', 'searxng', 'tavily', 'serpapi'];
const DEFAULT_ENGINE = 'google';
const DEFAULT_CATEGORIES = ['general'];

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);
const list = (v: unknown): string[] | undefined => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : undefined);
const nonEmptyText = (v: unknown) => (typeof v === 'string' && v.trim() !== '' ? v : undefined);
const nonEmptyList = (v: unknown) => {
  const l = list(v);
  return l && l.length > 0 ? l : undefined;
};

function entryOf(v: unknown): SearchServiceEntry {
  if (!isObj(v)) return {};
  const out: SearchServiceEntry = {};
  if (text(v.apiKey) !== undefined) out.apiKey = text(v.apiKey);
  if (text(v.serpApiEngine) !== undefined) out.serpApiEngine = text(v.serpApiEngine);
  if (text(v.searXngUrl) !== undefined) out.searXngUrl = text(v.searXngUrl);
  if (list(v.searXngCategories) !== undefined) out.searXngCategories = list(v.searXngCategories);
  return out;
}

export function normalizeSearchConfig(raw: unknown): SearchApiConfig {
  const r = isObj(raw) ? raw : {};
  const provider = PROVIDERS.includes(r.provider as SearchProvider) ? (r.provider as SearchProvider) : 'none';
  const topKey = text(r.apiKey) ?? '';
  const topEngine = nonEmptyText(r.serpApiEngine);
  const topUrl = text(r.searXngUrl) ?? '';
  const topCategories = nonEmptyList(r.searXngCategories);

  let configs: SearchApiConfig['providerConfigs'];
  if (isObj(r.providerConfigs)) {
    configs = {};
    for (const [id, v] of Object.entries(r.providerConfigs)) {
      if (id !== 'none' && PROVIDERS.includes(id as SearchProvider)) configs[id as Exclude<SearchProvider, 'none'>] = entryOf(v);
    }
  } else {
    // An older record held only the active service's fields.
    configs = {};
    if (provider !== 'none' && provider !== 'searxng' && topKey.trim()) {
      configs[provider] = provider === 'serpapi' ? { apiKey: topKey, serpApiEngine: topEngine ?? DEFAULT_ENGINE } : { apiKey: topKey };
    }
    if (provider === 'searxng' && topUrl.trim()) configs.searxng = { searXngUrl: topUrl, searXngCategories: topCategories ?? [...DEFAULT_CATEGORIES] };
  }

  if (provider === 'none') {
    return {
      provider,
      apiKey: '',
      serpApiEngine: topEngine ?? nonEmptyText(configs.serpapi?.serpApiEngine) ?? DEFAULT_ENGINE,
      searXngUrl: topUrl || (text(configs.searxng?.searXngUrl) ?? ''),
      searXngCategories: topCategories ?? nonEmptyList(configs.searxng?.searXngCategories) ?? [...DEFAULT_CATEGORIES],
      providerConfigs: configs,
    };
  }
  const active = configs[provider] ?? {};
  return {
    provider,
    apiKey: active.apiKey ?? topKey,
    serpApiEngine: nonEmptyText(active.serpApiEngine) ?? topEngine ?? DEFAULT_ENGINE,
    searXngUrl: active.searXngUrl ?? topUrl,
    searXngCategories: nonEmptyList(active.searXngCategories) ?? topCategories ?? [...DEFAULT_CATEGORIES],
    providerConfigs: configs,
  };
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
