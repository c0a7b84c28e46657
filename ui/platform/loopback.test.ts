import { afterEach, describe, expect, it, vi } from 'vitest';
import { createLoopbackTransport, reloadOnNewToken, takeLoopbackToken } from './loopback';
import { invoke, setTransport } from './index';

function reply(status: number, body: unknown): Response {
  return new Response(typeof body === 'string' ? body : JSON.stringify(body), { status });
}

afterEach(() => {
  vi.unstubAllGlobals();
  setTransport(null);
});

describe('loopback transport', () => {
  it('posts the arguments with the secret and resolves the value', async () => {
    const fetchMock = vi.fn(async () => reply(200, { name: '书', path: '/p' }));
    vi.stubGlobal('fetch', fetchMock);
    const t = createLoopbackTransport('abc123');
    await expect(t.invoke('open_project', { path: '/p' })).resolves.toEqual({ name: '书', path: '/p' });
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("/ipc/open_project");
    expect(init.method).toBe('POST');
    expect((init.headers as Record<string, string>).Authorization).toBe('Bearer abc123');
    expect(JSON.parse(init.body as string)).toEqual({ path: '/p' });
  });

  it('rejects with the plain message string of a refused command', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => reply(400, JSON.stringify('Command nope_nope not found'))));
    const t = createLoopbackTransport('abc');
    await expect(t.invoke('nope_nope')).rejects.toBe('Command nope_nope not found');
  });

  it('turns a refused secret or a dead server into a Chinese message', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => reply(403, 'forbidden')));
    await expect(createLoopbackTransport('x').invoke('log_diagnostic', { message: 'm' })).rejects.toMatch(/403/);
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))));
    await expect(createLoopbackTransport('x').invoke('log_diagnostic', { message: 'm' })).rejects.toMatch(/无法连接/);
  });

  it('takes the secret from the address fragment and keeps it for reloads', () => {
    window.history.replaceState(null, '', '/#token=00ff&view=chat');
    expect(takeLoopbackToken(window.location, window.sessionStorage)).toBe('00ff');
    expect(window.location.hash).toBe('#view=chat');
    window.history.replaceState(null, '', '/');
    expect(takeLoopbackToken(window.location, window.sessionStorage)).toBe('00ff');
  });

  it('a new secret pasted into the address is kept and the page loads again; the same one is left alone', () => {
    const reload = vi.fn();
    const win = {
      location: { hash: '', pathname: '/', search: '', reload },
      sessionStorage: window.sessionStorage,
      addEventListener: (_: string, f: () => void) => (fire = f),
    } as unknown as Window;
    let fire: () => void = () => undefined;
    reloadOnNewToken('00aa', win);
    (win.location as { hash: string }).hash = '#token=00aa';
    fire();
    expect(reload).not.toHaveBeenCalled();
    (win.location as { hash: string }).hash = '#token=11bb';
    fire();
    expect(reload).toHaveBeenCalledTimes(1);
    expect(window.sessionStorage.getItem('kavi-loopback-token')).toBe('11bb');
  });

  it('lets tests replace the bridge without touching callers', async () => {
    setTransport({
      invoke: async <T,>(cmd: string) => `fake:${cmd}` as T,
      listen: async () => () => undefined,
    });
    await expect(invoke<string>('get_resource_dir')).resolves.toBe('fake:get_resource_dir');
  });
});
