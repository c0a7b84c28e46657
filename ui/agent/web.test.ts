import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { resetHttpFetch } from '../llm/test-support/http-fetch';
import { setShellBackend } from '../llm/test-support/shell-backend';
import { isFetchablePageUrl, summarizeSearchResults, toolLimit, webTools } from './web-tools';
import { isSearchUsable, normalizeSearchApiConfig, searchWeb, searXngSearchUrl, type SearchApiConfig } from './web-search';

interface Sent {
  url: string;
  init: RequestInit;
}
let sent: Sent[];
let answer: (url: string) => Response | Promise<Response>;

beforeEach(() => {
  sent = [];
  setShellBackend(false);
  answer = () => new Response('{}');
  globalThis.fetch = (async (input: RequestInfo | URL, init?: RequestInit) => {
    sent.push({ url: String(input), init: init ?? {} });
    return answer(String(input));
  }) as typeof fetch;
  resetHttpFetch();
});

afterEach(() => setShellBackend(null));

const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } });
const tool = (name: string, config?: Partial<SearchApiConfig>) => webTools({ wikiPath: '/p/wiki', getSearchApiConfig: () => config ?? null }).find((t) => t.name === name)!;
const run = async (name: string, args: Record<string, unknown>, config?: Partial<SearchApiConfig>) =>
  JSON.parse(await tool(name, config).execute(args, undefined, { callId: 'c', toolName: name }));

describe('numeric limits', () => {
  it.each([
    [0, 5],
    ['abc', 5],
    [99, 10],
    [3.7, 3],
    ['7', 7],
    [-1, 5],
    [Infinity, 5],
  ])('maxResults %j searches for %d', async (value, n) => {
    expect(toolLimit(value, 5, 10)).toBe(n);
    answer = () => json({ data: { webPages: { value: [] } } });
    const out = await run('web_search', { query: '灯塔', maxResults: value }, { provider: 'bocha', apiKey: 'k' });
    expect(out).toMatchObject({ status: 'ok', provider: 'bocha', resultCount: 0 });
    expect(JSON.parse(String(sent[0].init.body))).toMatchObject({ query: '灯塔', count: n });
  });
});

describe('web_search answers', () => {
  it.each([
    [{ query: ' ' }, { provider: 'bocha', apiKey: 'k' }, 'error', '搜索关键词为空，未执行联网搜索。'],
    [{ query: 'x' }, undefined, 'not_configured', '当前未配置外部搜索'],
    [{ query: 'x' }, { provider: 'tavily', apiKey: '' }, 'not_configured', '当前未配置外部搜索'],
    [{ query: 'x' }, { provider: 'searxng' }, 'not_configured', '当前未配置外部搜索'],
  ])('%j with %j → %s', async (args, config, status, message) => {
    const out = await run('web_search', args, config as Partial<SearchApiConfig>);
    expect(out.status).toBe(status);
    expect(out.message).toContain(message);
    expect(out.resultCount).toBe(0);
    expect(sent).toHaveLength(0);
  });

  it('a failure names the host and never the key or the query', async () => {
    answer = () => {
      throw new TypeError('Failed to fetch');
    };
    const out = await run('web_search', { query: '机密关键词' }, { provider: 'serpapi', apiKey: 'serp-secret-key' });
    expect(out.status).toBe('error');
    expect(out.message).toBe(
      '外部搜索失败，本次未使用联网资料。原因：Network error reaching serpapi.com. Check your connectivity and whether the SerpApi API key is still valid.',
    );
    expect(sent[0].url).toContain('api_key=serp-secret-key');
  });

  it('a client error echoing the request address loses the key', async () => {
    answer = (url) => {
      throw new Error(`request to ${url} refused`);
    };
    await expect(searchWeb('q', { provider: 'serpapi', apiKey: 'serp-secret-key' })).rejects.toThrow(/^(?!.*serp-secret-key).*refused/);
  });
});

describe('providers from recorded answers', () => {
  const page = (url: string, extra: Record<string, unknown> = {}) => ({ url, ...extra });
  it.each<[string, Partial<SearchApiConfig>, unknown, number, Array<Partial<{ title: string; url: string; snippet: string; source: string }>>]>([
    [
      'Bocha webPages fallback',
      { provider: 'bocha', apiKey: 'k' },
      { code: 200, webPages: { value: [page('https://www.a.cn/x', { name: 'A', summary: 's' }), page('', { name: 'no url' })] } },
      5,
      [{ title: 'A', url: 'https://www.a.cn/x', snippet: 's', source: 'a.cn' }],
    ],
    [
      'Qiniu',
      { provider: 'qiniu', apiKey: 'k' },
      { success: true, data: { results: [page('https://q.cn', { title: 'Q', content: 'c', source: '七牛' })] } },
      5,
      [{ title: 'Q', snippet: 'c', source: '七牛' }],
    ],
    ['Metaso', { provider: 'metaso', apiKey: 'k' }, { webpages: [{ link: 'https://m.cn/1', summary: 'm' }] }, 5, [{ title: 'Untitled', url: 'https://m.cn/1', snippet: 'm', source: 'm.cn' }]],
    ['Tavily passes every result', { provider: 'tavily', apiKey: 'k' }, { results: Array.from({ length: 12 }, (_, i) => page(`https://t.cn/${i}`)) }, 5, Array(12).fill({})],
    [
      'SerpApi news results',
      { provider: 'serpapi', apiKey: 'k', serpApiEngine: 'google_news' },
      { news_results: [{ title: 'N', link: 'https://n.cn', source: 'x' }, { title: 'M' }] },
      1,
      [{ title: 'N', url: 'https://n.cn', source: 'n.cn' }],
    ],
    ['SearXNG', { provider: 'searxng', searXngUrl: 'searx.test' }, { results: [page('bad url', { engine: 'bing' })] }, 5, [{ source: 'bing' }]],
  ])('%s', async (_name, config, body, n, expected) => {
    answer = () => json(body);
    const results = await searchWeb('q', config, n);
    expect(results).toHaveLength(expected.length);
    expected.forEach((e, i) => expect(results[i]).toMatchObject(e));
  });

  it.each<[string, Partial<SearchApiConfig>, unknown, number, string]>([
    ['Bocha code', { provider: 'bocha', apiKey: 'k' }, { code: 403 }, 200, 'Bocha search failed (code 403)'],
    ['Bocha msg', { provider: 'bocha', apiKey: 'k' }, { code: 429, msg: '余额不足' }, 200, '余额不足'],
    ['Qiniu', { provider: 'qiniu', apiKey: 'k' }, { success: false }, 200, 'Qiniu web search failed'],
    ['SerpApi', { provider: 'serpapi', apiKey: 'k' }, { error: 'Invalid key' }, 200, 'SerpApi search failed: Invalid key'],
    ['HTTP status', { provider: 'tavily', apiKey: 'k' }, 'oops', 502, 'Tavily search failed (502): "oops"'],
    ['unknown provider', { provider: 'yahoo' }, {}, 200, 'Unknown search provider: yahoo'],
    ['nothing chosen', { provider: 'none' }, {}, 200, 'Web search not configured. Select a search provider in Settings → 网页搜索.'],
  ])('%s fails with its message', async (_name, config, body, status, message) => {
    answer = () => json(body, status);
    await expect(searchWeb('q', config)).rejects.toThrow(message);
  });

  it('sends each service the request it expects', async () => {
    answer = () => json({});
    await searchWeb('q', { provider: 'bocha', apiKey: 'bk' }, 3);
    await searchWeb('q', { provider: 'tavily', apiKey: 'tk' }, 3);
    await searchWeb('q', { provider: 'searxng', searXngUrl: 'http://h/searx/search/', searXngCategories: [] }, 3);
    expect(sent[0].url).toBe('https://api.bochaai.com/v1/web-search');
    expect(sent[0].init.headers).toMatchObject({ Authorization: 'Bearer bk' });
    expect(JSON.parse(String(sent[0].init.body))).toEqual({ query: 'q', count: 3, summary: true, freshness: 'noLimit' });
    expect(JSON.parse(String(sent[1].init.body))).toMatchObject({ api_key: 'tk', max_results: 3, search_depth: 'advanced' });
    expect(sent[2].url).toBe('http://h/searx/search?q=q&format=json&categories=general');
  });
});

describe('settings', () => {
  it.each([
    ['searx.example.com/', 'https://searx.example.com/search'],
    ['http://h/searx/search/', 'http://h/searx/search'],
    ['https://h/?x=1#f', 'https://h/search'],
  ])('SearXNG address %s → %s', (input, out) => {
    expect(searXngSearchUrl(input)).toBe(out);
  });

  it('refuses an address that does not parse', () => {
    expect(() => searXngSearchUrl('http://')).toThrow(/^Invalid SearXNG instance URL/);
  });

  it('the entry key wins over the flat key, and flat settings build the entries', () => {
    const cfg = { provider: 'tavily', apiKey: '', providerConfigs: { tavily: { apiKey: 'entry' } } };
    expect(isSearchUsable(cfg)).toBe(true);
    expect(normalizeSearchApiConfig({ provider: 'bocha', apiKey: 'flat', providerConfigs: { bocha: { apiKey: 'entry' } } }).apiKey).toBe('entry');
    expect(normalizeSearchApiConfig({ provider: 'searxng', searXngUrl: 'h' }).providerConfigs).toEqual({ searxng: { searXngUrl: 'h', searXngCategories: ['general'] } });
    expect(normalizeSearchApiConfig({ provider: 'none', apiKey: 'k', providerConfigs: { serpapi: { serpApiEngine: 'bing' } } })).toMatchObject({ apiKey: '', serpApiEngine: 'bing', searXngCategories: ['general'] });
  });
});

describe('read_web_page', () => {
  it('cuts a 30,000-character page to 20,000 when 50,000 are asked', async () => {
    answer = () => new Response('字'.repeat(30_000), { headers: { 'content-type': 'text/plain' } });
    const out = await run('read_web_page', { url: 'https://example.com/a', maxChars: 50_000 });
    expect(out).toMatchObject({ status: 'ok', truncated: true, message: '网页正文超过 20000 字符，已截断。' });
    expect(out.content).toHaveLength(20_000);
  });

  it('reads the title and text of HTML without scripts and styles', async () => {
    answer = () => new Response('<html><title> 夜 &amp; 雨 </title><style>p{}</style><body><p>第一&nbsp;段</p><script>x()</script></body></html>');
    expect(await run('read_web_page', { url: 'https://example.com' })).toEqual({ status: 'ok', url: 'https://example.com', title: '夜 & 雨', content: '夜 & 雨 第一 段', truncated: false });
  });

  it.each([
    'ftp://example.com/x',
    'file:///etc/passwd',
    'http://localhost:8080/',
    'http://printer.local/',
    'http://app.localhost/',
    'http://127.0.0.1/',
    'http://10.1.2.3/',
    'http://172.20.0.1/',
    'http://192.168.1.1/',
    'http://169.254.169.254/latest',
    'http://[::1]/',
    'http://[fd00::1]/',
    'http://[fe80::1]/',
    'http://[::ffff:127.0.0.1]/',
    'http://2130706433/',
    'not a url',
  ])('refuses %s without fetching', async (url) => {
    expect(isFetchablePageUrl(url)).toBe(false);
    const out = await run('read_web_page', { url });
    expect(out).toMatchObject({ status: 'error', content: '', truncated: false, message: '网页地址无效，只支持 http 或 https URL。' });
    expect(sent).toHaveLength(0);
  });

  it('checks every redirect hop', async () => {
    answer = (url) => (url.includes('example.com') ? new Response(null, { status: 302, headers: { location: 'http://127.0.0.1/admin' } }) : new Response('内网'));
    const out = await run('read_web_page', { url: 'https://example.com/' });
    expect(out.status).toBe('error');
    expect(out.message).toMatch(/^网页读取失败：/);
    expect(sent.map((s) => s.url)).toEqual(['https://example.com/']);
  });

  it('reports a non-2xx status', async () => {
    answer = () => new Response('', { status: 404 });
    expect((await run('read_web_page', { url: 'https://example.com/' })).message).toBe('网页读取失败，HTTP 状态码：404');
  });
});

describe('summarize_search_results', () => {
  const results = JSON.stringify({
    status: 'ok',
    query: '灯塔',
    results: Array.from({ length: 20 }, (_, i) => ({ title: `标题${i}`, url: `https://www.s${i % 2}.cn/${i}`, snippet: '摘  要\n文本'.repeat(100) })),
  });
  it.each([
    [100, 500],
    [20_000, 8000],
    [undefined, 2000],
  ])('maxSummaryChars %j limits the summary to %d', (limit, n) => {
    const out = JSON.parse(summarizeSearchResults({ results, maxSummaryChars: limit }));
    expect(out.summary.slice(0, n + 1).startsWith('搜索关键词：灯塔\n共查到 20 条结果，来自 2 个来源。')).toBe(true);
    expect(out.summary).toMatch(new RegExp(`^[\\s\\S]{${n}}\\.\\.\\.（已截断，原文\\d+字符）$`));
    expect(out.sources).toEqual(['s0.cn', 's1.cn']);
  });

  it.each([
    [{ results: '' }, 'error', '未提供搜索结果数据，无法生成摘要。'],
    [{ results: '{oops' }, 'error', '搜索结果解析失败：提供的 JSON 格式不正确，无法生成摘要。'],
    [{ results: '{"status":"not_configured"}' }, 'not_configured', '搜索未执行：当前未配置外部搜索。本次未使用联网资料。'],
    [{ results: '{"status":"error","message":"超时"}' }, 'error', '搜索失败：超时。本次未使用联网资料。'],
    [{ results: '{"status":"ok","results":[]}', query: '山' }, 'ok', '搜索未返回结果。关键词：山。'],
  ])('%j', (args, status, summary) => {
    expect(JSON.parse(summarizeSearchResults(args))).toMatchObject({ status, summary, sourceCount: 0 });
  });
});
