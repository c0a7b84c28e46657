import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetHttpFetch } from '../llm/test-support/http-fetch';
import { setShellBackend } from '../llm/test-support/shell-backend';
import { cutText, extractAddresses, formatWebResearch, needsWebResearch, pageText, researchQuery, runOutlineWebResearch } from './web-research';

let fetched: string[];
let pages: Record<string, () => Response>;

const html = (body: string, status = 200) => new Response(body, { status, headers: { 'content-type': 'text/html; charset=utf-8' } });
const SEARCH = { provider: 'searxng', searXngUrl: 'https://search.example' };

beforeEach(() => {
  fetched = [];
  pages = {};
  setShellBackend(false);
  globalThis.fetch = (async (input: RequestInfo | URL) => {
    const url = String(input);
    fetched.push(url);
    const page = Object.entries(pages).find(([prefix]) => url.startsWith(prefix));
    return page ? page[1]() : new Response('missing', { status: 404 });
  }) as typeof fetch;
  resetHttpFetch();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => {
  setShellBackend(null);
  vi.restoreAllMocks();
});

describe('what the message asks for', () => {
  it.each([
    ['看看 https://a.example/x，再说', true],
    ['最新的榜单趋势', true],
    ['这个人物怎么样', false],
  ])('%s', (text, yes) => expect(needsWebResearch(text)).toBe(yes));

  it('reads addresses without the punctuation after them, each once', () => {
    expect(extractAddresses('打开 https://a.example/x，然后 http://b.example/y?q=1)。 再看 https://a.example/x')).toEqual(['https://a.example/x', 'http://b.example/y?q=1']);
  });

  it('makes a query without addresses and filler words', () => {
    expect(researchQuery('请帮我搜索一下 https://a.example 修仙 爽点 相关资料')).toBe('修仙 爽点');
    expect(researchQuery('  搜索 ')).toBe('搜索');
    expect(Array.from(researchQuery('长'.repeat(200)))).toHaveLength(120);
  });
});

describe('research', () => {
  it('fetches a typed loopback page as typed, but never a private search result', async () => {
    pages['https://search.example/search'] = () =>
      new Response(JSON.stringify({ results: [{ title: '内网', url: 'http://127.0.0.1:9/secret', content: '' }, { title: '公开', url: 'https://pub.example/a', content: '摘要' }] }), { headers: { 'content-type': 'application/json' } });
    pages['http://127.0.0.1:8765/notes'] = () => html('<p>本机笔记</p>');
    pages['https://pub.example/a'] = () => html('<html><script>alert(1)</script><h1>标题</h1><p>正文&amp;细节</p></html>');
    const r = await runOutlineWebResearch('搜索 修仙 http://127.0.0.1:8765/notes，', SEARCH);
    expect(r.urls).toEqual(['http://127.0.0.1:8765/notes']);
    expect(r.searchResults.map((s) => s.url)).toEqual(['https://pub.example/a']);
    expect(fetched).not.toContain('http://127.0.0.1:9/secret');
    expect(r.importedDocuments).toEqual([
      { title: '127.0.0.1', url: 'http://127.0.0.1:8765/notes', source: '127.0.0.1', content: '本机笔记' },
      { title: '公开', url: 'https://pub.example/a', source: 'pub.example', content: '标题\n正文&细节' },
    ]);
  });

  it('still reads the typed addresses without a search service, and records failures', async () => {
    pages['https://a.example/ok'] = () => html('<div>可读</div>');
    pages['https://a.example/empty'] = () => html('<script>only()</script>');
    const r = await runOutlineWebResearch('看 https://a.example/ok 和 https://a.example/empty 和 https://a.example/gone', null, 'x', 99);
    expect(r.searchResults).toEqual([]);
    expect(r.importedDocuments.map((d) => d.content)).toEqual(['可读']);
    expect(r.failedUrls).toEqual(['https://a.example/empty', 'https://a.example/gone']);
  });

  it('reads at most the document limit', async () => {
    pages['https://a.example/'] = () => html('<p>页</p>');
    const text = [1, 2, 3].map((n) => `https://a.example/${n}`).join(' ');
    const r = await runOutlineWebResearch(text, null, 5, 2);
    expect(r.importedDocuments).toHaveLength(2);
    expect(fetched).toHaveLength(2);
  });
});

describe('page text and the Markdown block', () => {
  it('keeps the words of a page with line breaks where blocks end', () => {
    expect(pageText('<style>x{}</style><noscript>开脚本</noscript><h2>一</h2>  <p>二<br>三</p>\n\n\n\n<li>&lt;四&gt;</li>')).toBe('一\n二\n三\n\n<四>');
  });

  it('cuts long texts with the truncation line, the whole block at 5,000 characters', () => {
    expect(cutText('abc ', 3)).toBe('abc\n...[已截断]');
    const long = 'x'.repeat(3000);
    const { markdown, sources } = formatWebResearch({
      query: '',
      urls: [],
      searchResults: [{ title: 'T', url: 'https://t.example', source: '', snippet: 's'.repeat(300) }],
      importedDocuments: Array.from({ length: 6 }, (_, i) => ({ title: `D${i}`, url: `https://d.example/${i}`, source: 'd.example', content: long })),
      failedUrls: ['https://f.example'],
    });
    expect(markdown.startsWith('## 联网研究资料\n\n搜索问题：用户指定网页资料\n\n使用规则：')).toBe(true);
    expect(markdown).toContain(`   来源：t.example\n   链接：https://t.example\n   摘要：${'s'.repeat(260)}\n...[已截断]`);
    expect(markdown.endsWith('\n...[已截断]')).toBe(true);
    expect(markdown.length).toBeLessThanOrEqual(5000 + '\n...[已截断]'.length);
    expect(sources[0]).toBe('T - https://t.example');
    expect(sources).toHaveLength(7);
  });
});
