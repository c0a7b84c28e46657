import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetHttpFetch } from '../llm/test-support/http-fetch';
import { setShellBackend } from '../llm/test-support/shell-backend';
import type { LlmConfig } from '../llm/types';
import { freshScopes } from '../project/test-support/fresh-scopes';
import { listLocalCliModels } from './local-cli';
import { pickerPresets } from './ModelConfigLibrary';
import { deriveModelsUrl, fetchCursorModelList, fetchModelList, hasCursorModelService, listProviderModels, MODEL_LIST_RETRY_HEADERS, modelListRequest, registerCursorModelService, stripKeyQueryParam } from './model-list';

type Call = { url: string; headers: Record<string, string> };
let calls: Call[];

function fakeFetch(...answers: Array<Response | Error>) {
  calls = [];
  const fn = vi.fn(async (url: RequestInfo | URL, init?: RequestInit) => {
    calls.push({ url: String(url), headers: { ...(init?.headers as Record<string, string>) } });
    const next = answers.shift();
    if (!next) throw new Error('no answer scripted');
    if (next instanceof Error) throw next;
    return next;
  });
  vi.stubGlobal('fetch', fn);
  resetHttpFetch();
}

const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });

beforeEach(() => setShellBackend(false));
afterEach(() => {
  vi.unstubAllGlobals();
  resetHttpFetch();
  setShellBackend(null);
  freshScopes();
});

describe('deriveModelsUrl', () => {
  it.each([
    ['https://relay.example/v1/chat/completions?x=1', 'https://relay.example/v1/models'],
    ['https://relay.example/v1/embeddings', 'https://relay.example/v1/models'],
    ['https://relay.example/v1/responses', 'https://relay.example/v1/models'],
    ['https://relay.example/anthropic/v1/messages', 'https://relay.example/anthropic/v1/models'],
    ['https://rerank.example/v1/rerank', 'https://rerank.example/v1/models'],
    ['https://relay.example/v1/', 'https://relay.example/v1/models'],
    ['https://relay.example/v1/models', 'https://relay.example/v1/models'],
    ['  https://relay.example/v1  ', 'https://relay.example/v1/models'],
    [
      'https://generativelanguage.googleapis.com/v1beta/models/text-embedding-004:embedContent?key=SECRET',
      'https://generativelanguage.googleapis.com/v1beta/models',
    ],
    ['https://proxy.example/gem/v1beta/models/e-1:embedContent', 'https://proxy.example/gem/v1beta/models'],
    ['https://generativelanguage.googleapis.com/v1beta/models/gemini-x:batchEmbedContents', 'https://generativelanguage.googleapis.com/v1beta/models'],
    ['https://generativelanguage.googleapis.com/v1beta/', 'https://generativelanguage.googleapis.com/v1beta/models'],
  ])('%s', (endpoint, want) => {
    expect(deriveModelsUrl(endpoint)).toBe(want);
  });

  it('refuses an empty endpoint', () => {
    expect(() => deriveModelsUrl('  ')).toThrow('请先填写接口地址后再拉取模型列表。');
  });

  it('strips a key parameter also from an address it cannot parse', () => {
    expect(stripKeyQueryParam('not a url?key=abc&x=1')).toBe('not a url?x=1');
    expect(stripKeyQueryParam('not a url?x=1&key=abc')).toBe('not a url?x=1');
  });
});

describe('modelListRequest', () => {
  const base: LlmConfig = { provider: 'custom', apiKey: 'k-1', model: 'm', apiMode: 'chat_completions' };
  it.each<[string, LlmConfig, string, Record<string, string>]>([
    ['custom chat', { ...base, customEndpoint: 'https://relay.example/v1/' }, 'https://relay.example/v1/models', { Authorization: 'Bearer k-1', Origin: '' }],
    ['custom on loopback gets a local origin', { ...base, customEndpoint: 'http://127.0.0.1:9/v1' }, 'http://127.0.0.1:9/v1/models', { Authorization: 'Bearer k-1', Origin: 'http://localhost' }],
    ['custom responses', { ...base, apiMode: 'responses', customEndpoint: 'https://relay.example/v1' }, 'https://relay.example/v1/models', { Authorization: 'Bearer k-1', Origin: '' }],
    ['openai', { provider: 'openai', apiKey: 'k-2', model: 'gpt' }, 'https://api.openai.com/v1/models', { Authorization: 'Bearer k-2' }],
    ['google without endpoint', { provider: 'google', apiKey: 'g-1', model: 'x' }, 'https://generativelanguage.googleapis.com/v1beta/models', { 'x-goog-api-key': 'g-1' }],
    ['google with key in the address', { provider: 'google', apiKey: '', model: 'x', customEndpoint: 'https://gem.example/v1beta/models/e:embedContent?key=zz' }, 'https://gem.example/v1beta/models', {}],
    ['claude-code is never fetched', { provider: 'claude-code', apiKey: '', model: '' }, '', {}],
  ])('%s', (_name, config, url, headers) => {
    const req = modelListRequest(config);
    expect(req.url).toBe(url);
    expect(req.headers).toEqual(headers);
  });
});

describe('fetchModelList', () => {
  it('takes ids from mixed data entries, trimmed, unique and sorted', async () => {
    fakeFetch(json({ data: [{ id: 'b' }, 'a', { name: ' a ' }, { model: 7 }, { model: 'c' }] }));
    expect(await fetchModelList('https://h/v1/models', { Authorization: 'Bearer k' })).toEqual({ models: ['a', 'b', 'c'] });
    expect(calls).toEqual([{ url: 'https://h/v1/models', headers: { Authorization: 'Bearer k' } }]);
  });

  it('reads a models array when there is no data', async () => {
    fakeFetch(json({ models: [{ name: 'models/gemini-a' }] }));
    expect((await fetchModelList('u', {})).models).toEqual(['models/gemini-a']);
  });

  it('retries a 403 once with browser-like headers and answers the list', async () => {
    fakeFetch(new Response('client not allowed', { status: 403 }), json({ data: ['x'] }));
    expect((await fetchModelList('u', { Authorization: 'Bearer k' })).models).toEqual(['x']);
    expect(calls[1].headers).toEqual({ Authorization: 'Bearer k', ...MODEL_LIST_RETRY_HEADERS });
  });

  it('reports the first 403 with its text when the retry cannot connect', async () => {
    fakeFetch(new Response(`blocked ${'x'.repeat(300)}`, { status: 403 }), new TypeError('connection refused'));
    await expect(fetchModelList('u', {})).rejects.toThrow(new Error(`模型列表拉取失败：HTTP 403 blocked ${'x'.repeat(192)}`));
  });

  it('reports the second status when the retry is refused too', async () => {
    fakeFetch(new Response('no', { status: 403 }), new Response('', { status: 429 }));
    await expect(fetchModelList('u', {})).rejects.toThrow(new Error('模型列表拉取失败：HTTP 429'));
  });

  it('passes on the client error of a request that cannot be made', async () => {
    fakeFetch(new TypeError('Failed to fetch'));
    await expect(fetchModelList('u', {})).rejects.toThrow('Failed to fetch');
  });

  it('says so in Chinese when the reply is not JSON', async () => {
    fakeFetch(new Response('<html>', { status: 200 }));
    await expect(fetchModelList('u', {})).rejects.toThrow('模型列表拉取失败：接口返回的不是 JSON 模型列表。');
  });
});

describe('listProviderModels', () => {
  it('strips "models/" from Gemini ids', async () => {
    fakeFetch(json({ models: [{ name: 'models/gemini-b' }, { name: 'models/gemini-a' }] }));
    expect((await listProviderModels({ provider: 'google', apiKey: 'g', model: '' })).models).toEqual(['gemini-a', 'gemini-b']);
  });
});

describe('fetchCursorModelList', () => {
  it('a fresh page has the bridge\'s service without the settings area loaded; a page without one offers no Cursor preset', () => {
    expect(hasCursorModelService()).toBe(true);
    expect(pickerPresets().some((p) => p.id === 'cursor-cli')).toBe(true);
    registerCursorModelService(null);
    expect(pickerPresets().some((p) => p.id === 'cursor-cli')).toBe(false);
    // A page renewed starts again from the bridge's service, not from what the last one held.
    freshScopes();
    expect(hasCursorModelService()).toBe(true);
  });

  it('fails in Chinese until the Cursor bridge is there', async () => {
    registerCursorModelService(null);
    await expect(fetchCursorModelList('u', {})).rejects.toThrow(/^Cursor CLI 暂不可用/);
  });

  it('keeps the proxy ids the catalogue knows and remembers them', async () => {
    const remembered: string[][] = [];
    registerCursorModelService({
      acpCatalog: async () => ({ models: [{ name: 'A', modelId: 'a' }, { name: 'no id' }] }),
      intersect: (ids, catalog) => ids.filter((id) => catalog.some((c) => c.modelId === id)),
      remember: (ids) => remembered.push(ids),
    });
    fakeFetch(json({ data: ['a', 'b'] }));
    expect((await fetchCursorModelList('u', {})).models).toEqual(['a']);
    expect(remembered).toEqual([['a']]);
  });

  it.each([
    [[], 'ACP catalog 为空，无法过滤 Cursor CLI 模型。'],
    [[{ name: 'Z', modelId: 'z' }], 'ACP catalog 与 CLI 目录没有可运行的交集。'],
  ])('catalogue %j fails', async (catalog, message) => {
    registerCursorModelService({ acpCatalog: async () => catalog, intersect: (ids, c) => ids.filter((id) => c.some((e) => e.modelId === id)), remember: () => undefined });
    fakeFetch(json({ data: ['a'] }));
    await expect(fetchCursorModelList('u', {})).rejects.toThrow(message);
  });
});

describe('listLocalCliModels', () => {
  const record = (r: Record<string, unknown>) => async () => ({ installed: true, version: '1', path: '/bin/x', ...r });

  it('answers a typed Claude model without detecting', async () => {
    const detect = vi.fn();
    expect(await listLocalCliModels({ provider: 'claude-code', apiKey: '', model: ' opus ' }, detect)).toEqual({ models: ['opus'] });
    expect(detect).not.toHaveBeenCalled();
  });

  it.each([
    ['Claude default model', 'claude-code', '', { model: ' sonnet ' }, ['sonnet']],
    ['Codex typed model with the listed ones, sorted', 'codex-cli', 'zeta', { appServerReady: true, dynamicToolsReady: true, models: ['beta', 'alpha', 'beta', ''] }, ['alpha', 'beta', 'zeta']],
  ])('%s', async (_n, provider, model, r, want) => {
    expect((await listLocalCliModels({ provider, apiKey: '', model }, record(r))).models).toEqual(want);
  });

  it.each([
    ['Claude without a default model', 'claude-code', { model: '' }, '当前本地 CLI 未配置默认模型，请先在本地 CLI 中设置模型，或在软件里手动填写模型。'],
    ['Codex tools not ready, with the record error', 'codex-cli', { appServerReady: true, dynamicToolsReady: false, error: 'dynamic tools rejected' }, 'dynamic tools rejected'],
    ['Codex tools not ready, without an error', 'codex-cli', { appServerReady: true, dynamicToolsReady: false }, '当前 Codex CLI 不支持 KAVI 主 Agent，请升级 Codex CLI。'],
    ['Codex lists nothing', 'codex-cli', { appServerReady: true, dynamicToolsReady: true, models: [] }, 'Codex app-server 未返回可用模型，请检查本机 Codex 登录状态。'],
  ])('%s', async (_n, provider, r, message) => {
    await expect(listLocalCliModels({ provider, apiKey: '', model: '' }, record(r))).rejects.toThrow(message);
  });

  it('passes on a failing detection', async () => {
    await expect(listLocalCliModels({ provider: 'codex-cli', apiKey: '', model: '' }, async () => Promise.reject(new Error('spawn failed')))).rejects.toThrow('spawn failed');
  });
});
