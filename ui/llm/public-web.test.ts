import { describe, expect, it } from 'vitest';
import type { FetchFn } from './shell-fetch';
import { MAX_WEB_PAGE_BYTES, fetchWebPage, isPublicWebAddress, publicSearchResults, WebAddressError } from './public-web';

interface Sent {
  url: string;
  publicOnly: boolean;
  maxRedirections: unknown;
}

/** A client that answers by address and records what each hop asked of the back end. */
function client(answer: (url: string) => Response): { fetchFn: FetchFn; sent: Sent[] } {
  const sent: Sent[] = [];
  const fetchFn: FetchFn = async (input, init) => {
    const extra = (init ?? {}) as { publicOnly?: boolean; maxRedirections?: unknown };
    sent.push({ url: String(input), publicOnly: extra.publicOnly === true, maxRedirections: extra.maxRedirections });
    return answer(String(input));
  };
  return { fetchFn, sent };
}

const redirect = (to: string) => new Response(null, { status: 302, headers: { location: to } });

describe('the public-host rule', () => {
  it.each([
    ['https://zh.wikipedia.org/wiki/李白', true],
    ['http://8.8.8.8/', true],
    ['http://172.32.0.1/', true],
    ['http://[2001:db8::1]/', true],
    ['http://localhost:8080/', false],
    ['http://LOCALHOST./', false],
    ['http://app.localhost/', false],
    ['http://printer.local/', false],
    ['http://127.0.1.1/', false],
    ['http://0.0.0.0/', false],
    ['http://10.1.2.3/', false],
    ['http://100.64.0.1/', false],
    ['http://172.20.0.1/', false],
    ['http://192.168.1.1/', false],
    ['http://169.254.169.254/latest', false],
    ['http://224.0.0.1/', false],
    ['http://[::1]/', false],
    ['http://[::]/', false],
    ['http://[fd00::1]/', false],
    ['http://[fe80::1]/', false],
    ['http://[::ffff:127.0.0.1]/', false],
    ['http://[::ffff:c0a8:101]/', false],
    ['http://2130706433/', false],
    ['http://0x7f.1/', false],
    ['ftp://example.com/', false],
    ['file:///etc/passwd', false],
    ['not a url', false],
  ])('%s is public: %s', (url, expected) => {
    expect(isPublicWebAddress(url)).toBe(expected);
  });

  it('keeps only public search results', () => {
    const results = [{ url: 'https://a.example/' }, { url: 'http://127.0.0.1/' }, { url: 'http://nas.local/x' }, {}, { url: 'https://b.example/' }];
    expect(publicSearchResults(results)).toEqual([{ url: 'https://a.example/' }, { url: 'https://b.example/' }]);
  });
});

describe('fetching a page', () => {
  it('refuses a private address before any request', async () => {
    const { fetchFn, sent } = client(() => new Response('x'));
    await expect(fetchWebPage('http://192.168.1.1/', { fetchFn })).rejects.toThrow(WebAddressError);
    expect(sent).toEqual([]);
  });

  it('asks the back end to check the connected address on every hop, and follows redirects itself', async () => {
    const { fetchFn, sent } = client((url) => (url.endsWith('/a') ? redirect('/b') : new Response('到了', { headers: { 'content-type': 'text/plain' } })));
    const page = await fetchWebPage('https://example.com/a', { fetchFn });
    expect(page).toMatchObject({ url: 'https://example.com/b', status: 200, ok: true, body: '到了', truncated: false });
    expect(sent).toEqual([
      { url: 'https://example.com/a', publicOnly: true, maxRedirections: 0 },
      { url: 'https://example.com/b', publicOnly: true, maxRedirections: 0 },
    ]);
  });

  it.each(['http://127.0.0.1/admin', 'http://localhost:9/', 'http://[::1]/', 'http://router.local/'])(
    'refuses a redirect to %s without requesting it',
    async (target) => {
      const { fetchFn, sent } = client(() => redirect(target));
      await expect(fetchWebPage('https://example.com/', { fetchFn })).rejects.toThrow('重定向到不允许访问的地址');
      expect(sent.map((s) => s.url)).toEqual(['https://example.com/']);
    },
  );

  it('gives up after five redirects', async () => {
    let n = 0;
    const { fetchFn, sent } = client(() => redirect(`/r${++n}`));
    await expect(fetchWebPage('https://example.com/', { fetchFn })).rejects.toThrow('重定向次数过多');
    expect(sent).toHaveLength(6);
  });

  it('fetches a typed address as typed, but a redirect away from its host only when public', async () => {
    const typedPrivate = client((url) => (url.endsWith('/wiki') ? redirect('/wiki/home') : new Response('局域网百科')));
    const page = await fetchWebPage('http://192.168.1.5/wiki', { typed: true, fetchFn: typedPrivate.fetchFn });
    expect(page.body).toBe('局域网百科');
    expect(typedPrivate.sent.map((s) => [s.url, s.publicOnly])).toEqual([
      ['http://192.168.1.5/wiki', false],
      ['http://192.168.1.5/wiki/home', false],
    ]);

    const away = client((url) => (url.includes('blog.example') ? redirect('http://10.0.0.1/') : new Response('x')));
    await expect(fetchWebPage('https://blog.example/', { typed: true, fetchFn: away.fetchFn })).rejects.toThrow(WebAddressError);

    const elsewhere = client((url) => (url.includes('blog.example') ? redirect('https://cdn.example/p') : new Response('公开页')));
    expect((await fetchWebPage('https://blog.example/', { typed: true, fetchFn: elsewhere.fetchFn })).body).toBe('公开页');
    expect(elsewhere.sent.map((s) => s.publicOnly)).toEqual([false, true]);
  });

  it('reads a body only up to the ceiling and stops the transfer', async () => {
    let pulled = 0;
    let cancelled = false;
    const chunk = new TextEncoder().encode('字'.repeat(100_000)); // 300,000 bytes
    const endless = new ReadableStream<Uint8Array>({
      pull(controller) {
        pulled++;
        controller.enqueue(chunk);
      },
      cancel() {
        cancelled = true;
      },
    });
    const { fetchFn } = client(() => new Response(endless, { headers: { 'content-type': 'text/html; charset=utf-8' } }));
    const page = await fetchWebPage('https://example.com/', { fetchFn, maxBytes: 10 * 1024 * 1024 });
    expect(page.truncated).toBe(true);
    expect(new TextEncoder().encode(page.body).byteLength).toBeLessThanOrEqual(MAX_WEB_PAGE_BYTES);
    expect(page.body.length).toBeGreaterThan(600_000);
    expect(cancelled).toBe(true);
    expect(pulled).toBeLessThan(10);
  });

  it('a body exactly at the ceiling is whole; a smaller ceiling cuts; the charset is honoured', async () => {
    const exact = client(() => new Response('abcd'));
    expect(await fetchWebPage('https://example.com/', { fetchFn: exact.fetchFn, maxBytes: 4 })).toMatchObject({ body: 'abcd', truncated: false });
    const cut = client(() => new Response('abcdef'));
    expect(await fetchWebPage('https://example.com/', { fetchFn: cut.fetchFn, maxBytes: 4 })).toMatchObject({ body: 'abcd', truncated: true });
    const gbk = client(() => new Response(new Uint8Array([0xc4, 0xe3, 0xba, 0xc3]), { headers: { 'content-type': 'text/html; charset=GBK' } }));
    expect((await fetchWebPage('https://example.com/', { fetchFn: gbk.fetchFn })).body).toBe('你好');
  });
});
