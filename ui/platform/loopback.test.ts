import { afterEach, describe, expect, it, vi } from 'vitest';
import { createLoopbackTransport, reloadOnNewToken, takeLoopbackToken } from './loopback';
import { invoke, invokeWithBytes, setTransport } from './index';

// As the back end answers: JSON values as application/json, refusals as plain text.
function reply(status: number, body: unknown): Response {
  const type = status === 200 ? 'application/json' : 'text/plain; charset=utf-8';
  return new Response(typeof body === 'string' ? body : JSON.stringify(body), { status, headers: { 'Content-Type': type } });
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

  it('keeps the file capability apart from the secret: a file address never carries the secret', () => {
    window.history.replaceState(null, '', '/#token=00ff&files=0a0b&view=chat');
    expect(takeLoopbackToken(window.location, window.sessionStorage)).toBe('00ff');
    expect(window.location.hash).toBe('#view=chat');
    const url = createLoopbackTransport('00ff').assetUrl!('wiki/图/a b.png');
    expect(url).toBe('/asset?token=0a0b&path=wiki%2F%E5%9B%BE%2Fa%20b.png');
    expect(url).not.toContain('00ff');
    window.history.replaceState(null, '', '/#files=0c0d&token=11ee');
    expect(takeLoopbackToken(window.location, window.sessionStorage)).toBe('11ee');
    expect(window.location.hash).toBe('');
    expect(createLoopbackTransport('11ee').assetUrl!('x')).toBe('/asset?token=0c0d&path=x');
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

  it('sends bytes raw with the arguments in their own header, and as base64 text when the arguments are too long for a head', async () => {
    const fetchMock = vi.fn(async () => reply(200, null));
    vi.stubGlobal('fetch', fetchMock);
    setTransport(createLoopbackTransport('abc'));
    const bytes = Uint8Array.from([0, 1, 254, 255, 10, 13]);
    await expect(invokeWithBytes('write_export_file', { path: '/书/长夜.docx' }, 'contentsBase64', bytes)).resolves.toBeNull();
    let [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    const headers = init.headers as Record<string, string>;
    expect(url).toBe('/ipc/write_export_file');
    expect(headers['Content-Type']).toBe('application/octet-stream');
    expect(headers.Authorization).toBe('Bearer abc');
    expect(headers['X-Kavi-Args']).toMatch(/^[\x21-\x7e]+$/);
    expect(JSON.parse(decodeURIComponent(headers['X-Kavi-Args']))).toEqual({ path: '/书/长夜.docx' });
    expect(init.body).toBe(bytes);

    const longPath = `/${'书'.repeat(600)}.docx`;
    await invokeWithBytes('write_export_file', { path: longPath }, 'contentsBase64', bytes);
    [url, init] = fetchMock.mock.calls[1] as unknown as [string, RequestInit];
    expect((init.headers as Record<string, string>)['Content-Type']).toBe('application/json');
    expect(JSON.parse(init.body as string)).toEqual({ path: longPath, contentsBase64: 'AAH+/woN' });
  });

  // The back end's text forms of a plain string answer, beside its JSON form.
  function utf16le(text: string): Uint8Array {
    const out = new Uint8Array(text.length * 2);
    for (let i = 0; i < text.length; i++) {
      out[2 * i] = text.charCodeAt(i) & 0xff;
      out[2 * i + 1] = text.charCodeAt(i) >> 8;
    }
    return out;
  }
  const novel = '第一章　少年\r\n　　他说：“走吧。”\u0000𠀋𝄞 end\n';
  it.each([
    ['UTF-16LE text', 'text/plain; charset=utf-16le', utf16le(novel), novel],
    ['UTF-16LE text, upper-case type', 'Text/Plain; Charset=UTF-16LE', utf16le('章'), '章'],
    ['ASCII text as UTF-8', 'text/plain; charset=utf-8', new TextEncoder().encode('plain "quoted" \\ text'), 'plain "quoted" \\ text'],
    ['empty text', 'text/plain; charset=utf-8', new Uint8Array(0), ''],
    ['a JSON string', 'application/json', new TextEncoder().encode(JSON.stringify(novel)), novel],
    ['a JSON value', 'application/json', new TextEncoder().encode('{"a":["书",1]}'), { a: ['书', 1] }],
  ])('takes %s as the command answered it', async (_name, type, body, expected) => {
    const fetchMock = vi.fn(async () => new Response(body as BodyInit, { status: 200, headers: { 'Content-Type': type } }));
    vi.stubGlobal('fetch', fetchMock);
    const t = createLoopbackTransport('abc');
    await expect(t.invoke('read_file', { path: '/书/长夜.txt' })).resolves.toEqual(expected);
    await expect(t.invokeBinary!('write_export_file', { path: '/a' }, new Uint8Array(1))).resolves.toEqual(expected);
    // Both kinds of call offer to take a plain string as text.
    for (const [, init] of fetchMock.mock.calls as unknown as Array<[string, RequestInit]>)
      expect((init.headers as Record<string, string>)['X-Kavi-Text-Answer']).toBe('utf-16le');
  });

  it('rejects a raw call with the message of the command, as any other call', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => reply(400, JSON.stringify('导出文件超过 64 MiB 限制，请缩小导出范围。'))));
    const t = createLoopbackTransport('abc');
    await expect(t.invokeBinary!('write_export_file', { path: '/a' }, new Uint8Array(3))).rejects.toBe('导出文件超过 64 MiB 限制，请缩小导出范围。');
  });

  it('a bridge without binary bodies gets the bytes as base64 text under their key', async () => {
    const calls: Array<[string, unknown]> = [];
    setTransport({
      invoke: async <T,>(cmd: string, args?: Record<string, unknown>) => {
        calls.push([cmd, args]);
        return null as T;
      },
      listen: async () => () => undefined,
    });
    await invokeWithBytes('write_export_file', { path: '/a.txt' }, 'contentsBase64', new TextEncoder().encode('章'));
    expect(calls).toEqual([['write_export_file', { path: '/a.txt', contentsBase64: '56ug' }]]);
  });

  it('lets tests replace the bridge without touching callers', async () => {
    setTransport({
      invoke: async <T,>(cmd: string) => `fake:${cmd}` as T,
      listen: async () => () => undefined,
    });
    await expect(invoke<string>('get_resource_dir')).resolves.toBe('fake:get_resource_dir');
  });
});
