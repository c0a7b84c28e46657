// The shell's plugin operations as the page uses them through ui/platform, against kavi-serve
// and loopback servers.
import { expect, test } from './serve';
import { servePlatformModules } from './fakes/platform_modules';
import { startProxy, startStreamServer, type StreamServer } from './fakes/stream_server';

let stream: StreamServer;

test.beforeEach(async ({ page, served }) => {
  stream = await startStreamServer();
  await servePlatformModules(page);
  await page.goto(served.url);
});

test.afterEach(async () => {
  stream.finish();
  await stream.close();
});

test('a streamed answer reaches the page piece by piece before the server has finished', async ({ page }) => {
  const early = await page.evaluate(async (url) => {
    const { httpFetch } = await import(`/__e2e/platform/${'http'}.js`);
    const res: Response = await httpFetch(url, { headers: { Accept: 'text/event-stream' } });
    const reader = res.body!.getReader();
    const decoder = new TextDecoder();
    const chunks: string[] = [];
    while (chunks.join('').split('\n\n').length <= 3) {
      const { value, done } = await reader.read();
      if (done) break;
      chunks.push(decoder.decode(value));
    }
    (window as unknown as { heldReader: unknown }).heldReader = reader;
    return { status: res.status, type: res.headers.get('content-type'), chunks };
  }, stream.url('/sse'));
  expect(early.status).toBe(200);
  expect(early.type).toBe('text/event-stream');
  expect(early.chunks.length).toBeGreaterThanOrEqual(3);
  expect(early.chunks.join('')).toBe('data: {"n":0}\n\ndata: {"n":1}\n\ndata: {"n":2}\n\n');

  // Only now does the server end its answer; the rest and the end reach the page.
  stream.finish();
  const rest = await page.evaluate(async () => {
    const reader = (window as unknown as { heldReader: ReadableStreamDefaultReader<Uint8Array> }).heldReader;
    let text = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return text;
      text += new TextDecoder().decode(value);
    }
  });
  expect(rest).toBe('data: [DONE]\n\n');
});

test('cancelling mid-stream stops the transfer and the page sees an abort', async ({ page }) => {
  const outcome = await page.evaluate(async (url) => {
    const { httpFetch } = await import(`/__e2e/platform/${'http'}.js`);
    const ctl = new AbortController();
    const res: Response = await httpFetch(url, { signal: ctl.signal });
    const reader = res.body!.getReader();
    await reader.read();
    await reader.read();
    const next = reader.read();
    ctl.abort();
    try {
      await next;
      return 'no abort';
    } catch (e) {
      return (e as Error).name;
    }
  }, stream.url('/endless'));
  expect(outcome).toBe('AbortError');
  await stream.clientGone;
  const after = stream.written();
  await page.waitForTimeout(200);
  expect(stream.written()).toBe(after);
});

test('requests go through the proxy once it is enabled and directly once it is disabled', async ({ page }) => {
  const proxy = await startProxy();
  try {
    const route = (enabled: boolean) =>
      page.evaluate(
        async ({ url, proxyUrl, enabled }) => {
          const { invoke } = await import(`/__e2e/platform/${'index'}.js`);
          const { httpFetch } = await import(`/__e2e/platform/${'http'}.js`);
          await invoke('set_proxy_env', { config: { enabled, url: proxyUrl, bypassLocal: false } });
          const res: Response = await httpFetch(url);
          return { route: res.headers.get('x-route'), body: await res.text() };
        },
        { url: stream.url('/hello'), proxyUrl: proxy.url, enabled },
      );
    expect(await route(true)).toEqual({ route: 'proxy', body: 'direct answer' });
    expect(proxy.seen).toEqual([`GET ${stream.url('/hello')}`]);
    expect(await route(false)).toEqual({ route: 'direct', body: 'direct answer' });
    expect(proxy.seen).toHaveLength(1);
  } finally {
    await proxy.close();
  }
});

test('the permission gate refuses ungranted operations and addresses outside the scopes', async ({ page }) => {
  const refusals = await page.evaluate(async () => {
    const { invoke } = await import(`/__e2e/platform/${'index'}.js`);
    const { httpFetch } = await import(`/__e2e/platform/${'http'}.js`);
    const { openUrl } = await import(`/__e2e/platform/${'opener'}.js`);
    const reason = async (p: Promise<unknown>) => p.then(() => 'granted', (e) => String(e instanceof Error ? e.message : e));
    return {
      confirm: await reason(invoke('plugin:dialog|confirm', { message: 'x' })),
      openPath: await reason(invoke('plugin:opener|open_path', { path: '/etc' })),
      maximize: await reason(invoke('plugin:window|maximize')),
      file: await reason(httpFetch('file:///etc/passwd')),
      fileUrl: await reason(openUrl('file:///etc/passwd')),
      script: await reason(openUrl('javascript:alert(1)')),
      custom: await reason(openUrl('kavi-writer://settings')),
      tray: await reason(invoke('plugin:tray|new', {})),
    };
  });
  expect(refusals.confirm).toContain('plugin:dialog|confirm not allowed');
  expect(refusals.openPath).toContain('plugin:opener|open_path not allowed');
  expect(refusals.maximize).toContain('plugin:window|maximize not allowed');
  expect(refusals.file).toContain('http client not allowed');
  for (const r of [refusals.fileUrl, refusals.script, refusals.custom])
    expect(r).toContain('only http, https, mailto and tel addresses are opened');
  expect(refusals.tray).toBe('plugin:tray|new is not supported on this platform');
});

test('dialogs are drawn by the page and answer what the user chose', async ({ page }) => {
  await page.evaluate(async () => {
    const { confirm } = await import(`/__e2e/platform/${'dialog'}.js`);
    (window as unknown as { answer: Promise<boolean> }).answer = confirm('确定将“旧稿”移入系统回收站？', { title: '删除' });
  });
  const box = page.getByTestId('kavi-dialog');
  await expect(box.getByRole('alertdialog')).toContainText('确定将“旧稿”移入系统回收站？');
  await page.getByTestId('kavi-dialog-ok').click();
  expect(await page.evaluate(() => (window as unknown as { answer: Promise<boolean> }).answer)).toBe(true);
  await expect(box).toHaveCount(0);

  await page.evaluate(async () => {
    const { open } = await import(`/__e2e/platform/${'dialog'}.js`);
    (window as unknown as { folder: Promise<unknown> }).folder = open({ directory: true });
  });
  await page.getByTestId('kavi-dialog-path').fill('/tmp');
  await page.getByTestId('kavi-dialog-ok').click();
  expect(await page.evaluate(() => (window as unknown as { folder: Promise<unknown> }).folder)).toBe('/tmp');
});
