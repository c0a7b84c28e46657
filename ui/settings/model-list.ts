// Fetching the model list a provider advertises. Requests go only through the shell's HTTP client;
// nothing here saves anything.
import { ensureCursorProxyRunning, withCursorProxyEndpoint } from '../llm/cursor-proxy';
import { GEMINI_API_BASE } from '../llm/provider-hosts';
import { getProviderConfig, withLocalOriginHeader } from '../llm/providers';
import { getHttpFetch } from '../llm/shell-fetch';
import type { LlmConfig } from '../llm/types';
import { pageState } from '../lib/scope';
import { cursorModelService, type CursorModelService } from './cursor-model-service';
import { listLocalCliModels } from './local-cli';
import { extractModelIds, uniqueSortedModels } from './model-ids';

export interface ModelList {
  models: string[];
}

export interface ModelListRequest {
  url: string;
  headers: Record<string, string>;
}

export const MODEL_LIST_RETRY_HEADERS: Readonly<Record<string, string>> = {
  Accept: 'application/json',
  'User-Agent': 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) KaviWrite',
};

export const GEMINI_MODELS_BASE = `${GEMINI_API_BASE}/v1beta`;
const GEMINI_HOST = 'generativelanguage.googleapis.com';

function stripTrailingSlashes(text: string): string {
  return text.replace(/\/+$/, '');
}

/** The address without its "key" query parameter, also when it cannot be parsed. */
export function stripKeyQueryParam(address: string): string {
  try {
    const url = new URL(address);
    if (!url.searchParams.has('key')) return address;
    url.searchParams.delete('key');
    return url.toString();
  } catch {
    return address
      .replace(/([?&])key=[^&#]*(&?)/i, (_m, sep: string, after: string) => (after ? sep : ''))
      .replace(/[?&]$/, '');
  }
}

function stripGeminiModelsTail(address: string): string {
  return address
    .replace(/\/models\/[^/?#]+:(?:embedContent|batchEmbedContents)(?:\?[^#]*)?$/i, '')
    .replace(/\/models\/[^/?#]+(?:\?[^#]*)?$/i, '')
    .replace(/\/models(?:\?[^#]*)?$/i, '');
}

function isGeminiAddress(address: string): boolean {
  return address.toLowerCase().includes(GEMINI_HOST) || /:embedContent(?:\?[^#]*)?$/i.test(address);
}

/** The models address of a service configured by a bare endpoint. */
export function deriveModelsUrl(endpoint: string | null | undefined): string {
  const text = (endpoint ?? '').trim();
  if (!text) throw new Error('请先填写接口地址后再拉取模型列表。');
  if (isGeminiAddress(text)) return `${stripGeminiModelsTail(stripTrailingSlashes(stripKeyQueryParam(text)))}/models`;
  const replaced = text.replace(/\/(?:embeddings|chat\/completions|responses|messages|rerank)(?:\?[^#]*)?$/i, '/models');
  if (replaced !== text) return replaced;
  if (/\/models$/i.test(text)) return text;
  return `${stripTrailingSlashes(text)}/models`;
}

export function modelListRequest(config: LlmConfig): ModelListRequest {
  const key = (config.apiKey ?? '').trim();
  if (config.provider === 'google') {
    const base = (config.customEndpoint ?? '').trim() || GEMINI_MODELS_BASE;
    const url = `${stripGeminiModelsTail(stripTrailingSlashes(stripKeyQueryParam(base)))}/models`;
    return { url, headers: key ? { 'x-goog-api-key': key } : {} };
  }
  if (config.provider === 'claude-code' || config.provider === 'codex-cli') return { url: '', headers: {} };
  const chat = getProviderConfig(config);
  const replaced = chat.url.replace(/\/(?:chat\/completions|responses|messages|rerank)(?:\?[^#]*)?$/i, '/models');
  const url = replaced !== chat.url ? replaced : `${stripTrailingSlashes(chat.url)}/models`;
  let headers: Record<string, string> = {};
  for (const [name, value] of Object.entries(chat.headers)) if (name.toLowerCase() !== 'content-type') headers[name] = value;
  if (config.provider === 'custom') headers = withLocalOriginHeader(headers, url);
  return { url, headers };
}

async function replyText(res: Response): Promise<string> {
  try {
    return (await res.text()).trim();
  } catch {
    return '';
  }
}

function statusFailure(status: number, text: string): Error {
  return new Error(`模型列表拉取失败：HTTP ${status}${text ? ` ${text.slice(0, 200)}` : ''}`);
}

export async function fetchModelList(url: string, headers: Record<string, string>): Promise<ModelList> {
  const fetchFn = await getHttpFetch();
  let res = await fetchFn(url, { method: 'GET', headers });
  if (res.status === 403) {
    // Some relays refuse clients they do not recognise; one retry looks like a desktop browser.
    const first = await replyText(res);
    try {
      res = await fetchFn(url, { method: 'GET', headers: { ...headers, ...MODEL_LIST_RETRY_HEADERS } });
    } catch {
      throw statusFailure(403, first);
    }
  }
  if (!res.ok) throw statusFailure(res.status, await replyText(res));
  const text = await replyText(res);
  let body: unknown;
  try {
    body = JSON.parse(text);
  } catch {
    throw new Error('模型列表拉取失败：接口返回的不是 JSON 模型列表。');
  }
  return { models: extractModelIds(body) };
}

// --- Cursor ----------------------------------------------------------------------------------

// The page's Cursor service is the bridge's own from the first use, whether or not the settings
// area has loaded; a test puts a fake (or none) in its place for the page's life.
const cursorServiceHeld = pageState('cursor model service', () => ({ service: cursorModelService as CursorModelService | null }));

export function registerCursorModelService(service: CursorModelService | null): void {
  cursorServiceHeld().service = service;
}

export function hasCursorModelService(): boolean {
  return cursorServiceHeld().service !== null;
}

const CURSOR_MISSING = 'Cursor CLI 暂不可用：Cursor 通道尚未接入，请选择其他模型服务。';

function catalogEntries(answer: unknown): Array<{ name: string; modelId: string }> {
  const list = Array.isArray(answer) ? answer : answer && typeof answer === 'object' && Array.isArray((answer as { models?: unknown }).models) ? (answer as { models: unknown[] }).models : [];
  const out: Array<{ name: string; modelId: string }> = [];
  for (const e of list) {
    if (!e || typeof e !== 'object') continue;
    const { name, modelId } = e as { name?: unknown; modelId?: unknown };
    if (typeof modelId === 'string' && modelId.trim()) out.push({ name: typeof name === 'string' ? name : modelId, modelId });
  }
  return out;
}

export async function fetchCursorModelList(url: string, headers: Record<string, string>): Promise<ModelList> {
  const service = cursorServiceHeld().service;
  if (!service) throw new Error(CURSOR_MISSING);
  const [proxy, answer] = await Promise.all([fetchModelList(url, headers), service.acpCatalog()]);
  const catalog = catalogEntries(answer);
  if (!catalog.length) throw new Error('ACP catalog 为空，无法过滤 Cursor CLI 模型。');
  const kept = service.intersect(proxy.models, catalog);
  if (!kept.length) throw new Error('ACP catalog 与 CLI 目录没有可运行的交集。');
  service.remember(kept);
  return { models: uniqueSortedModels(kept) };
}

const CURSOR_AUTH = /authentication required|CURSOR_API_KEY|CURSOR_AUTH_TOKEN/i;

export async function listProviderModels(config: LlmConfig): Promise<ModelList> {
  if (config.provider === 'claude-code' || config.provider === 'codex-cli') return listLocalCliModels(config);
  if (config.provider === 'cursor-cli') {
    const first = withCursorProxyEndpoint(config, await ensureCursorProxyRunning(config));
    const req = modelListRequest(first);
    try {
      return await fetchCursorModelList(req.url, req.headers);
    } catch (err) {
      if (!CURSOR_AUTH.test(err instanceof Error ? err.message : String(err))) throw err;
      const again = withCursorProxyEndpoint(config, await ensureCursorProxyRunning(config, { forceRestart: true }));
      const retry = modelListRequest(again);
      return fetchCursorModelList(retry.url, retry.headers);
    }
  }
  const req = modelListRequest(config);
  const list = await fetchModelList(req.url, req.headers);
  if (config.provider !== 'google') return list;
  return { models: uniqueSortedModels(list.models.map((id) => id.replace(/^models\//, ''))) };
}
