// A dedicated rerank service called directly: an OpenAI-style "/rerank" endpoint that answers the
// relevance of each document to a query.
import { getHttpFetch, isFetchNetworkError, redactUrl } from '../llm';

export interface RerankEndpointConfig {
  provider?: string;
  customEndpoint?: string;
  model?: string;
  apiKey?: string;
}

export interface RerankScore {
  index: number;
  relevanceScore: number;
}

export function isDirectRerankEndpoint(config: RerankEndpointConfig | null | undefined): boolean {
  if (!config || config.provider !== 'custom') return false;
  return /\/rerank\/?$/i.test((config.customEndpoint ?? '').trim());
}

export async function callRerankEndpoint(config: RerankEndpointConfig, query: string, documents: string[], signal?: AbortSignal): Promise<RerankScore[]> {
  if (!isDirectRerankEndpoint(config)) throw new Error('当前配置不是直连重排接口。');
  const endpoint = (config.customEndpoint ?? '').trim();
  if (!endpoint) throw new Error('请先填写重排接口地址后再测试。');
  const model = (config.model ?? '').trim();
  if (!model) throw new Error('请先填写重排模型名称后再测试。');
  if (documents.length === 0) return [];
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  const key = (config.apiKey ?? '').trim();
  if (key) headers.Authorization = `Bearer ${key}`;
  const url = endpoint.replace(/\/+$/, '');
  let res: Response;
  try {
    const fetchFn = await getHttpFetch();
    res = await fetchFn(url, {
      method: 'POST',
      headers,
      body: JSON.stringify({ model, query, documents, top_n: documents.length, return_documents: false }),
      signal,
    });
  } catch (err) {
    if (isFetchNetworkError(err)) throw new Error(`无法连接到重排接口：${redactUrl(endpoint)}`);
    throw err;
  }
  if (!res.ok) {
    let body = '';
    try {
      body = await res.text();
    } catch {
      // The status line alone is still worth showing.
    }
    throw new Error(`HTTP ${res.status}: ${res.statusText ?? ''}${body ? ` - ${body.slice(0, 200)}` : ''}`);
  }
  const json = JSON.parse(await res.text()) as { results?: unknown };
  const results = Array.isArray(json?.results) ? json.results : [];
  const out: RerankScore[] = [];
  for (const r of results) {
    if (!r || typeof r !== 'object') continue;
    const { index, relevance_score: score } = r as { index?: unknown; relevance_score?: unknown };
    if (typeof index !== 'number') continue;
    out.push({ index, relevanceScore: typeof score === 'number' ? score : 0 });
  }
  if (out.length === 0) throw new Error('重排接口已连通，但没有返回有效的 results 结果。');
  return out;
}
