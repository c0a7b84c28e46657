import { afterEach, describe, expect, it } from 'vitest';
import { setTransport, type Transport } from './index';
import { httpFetch } from './http';

interface Call {
  command: string;
  args: Record<string, unknown>;
}

/** A back end that answers the HTTP operations from a script; body pieces wait for release. */
function fakeBackEnd(opts: { head?: object; pieces?: string[]; sendError?: string; holdSend?: boolean }) {
  const calls: Call[] = [];
  const waiting: Array<() => void> = [];
  let released = 0;
  let piece = 0;
  let sendRelease: (() => void) | null = null;
  const enc = (s: string) => btoa(String.fromCharCode(...new TextEncoder().encode(s)));
  const transport: Transport = {
    async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
      calls.push({ command, args });
      switch (command) {
        case 'plugin:http|fetch':
          return 7 as T;
        case 'plugin:http|fetch_send':
          if (opts.sendError) throw opts.sendError;
          if (opts.holdSend) await new Promise<void>((r) => (sendRelease = r));
          return { status: 200, statusText: 'OK', url: 'https://api.example.com/v1', headers: [], rid: 7, ...opts.head } as T;
        case 'plugin:http|fetch_read_body': {
          const i = piece++;
          const pieces = opts.pieces ?? [];
          if (i >= pieces.length) return { data: '', done: true } as T;
          if (i >= released) await new Promise<void>((r) => waiting.push(r));
          return { data: enc(pieces[i]), done: false } as T;
        }
        default:
          return null as T;
      }
    },
    async listen() {
      return () => undefined;
    },
  };
  return {
    transport,
    calls,
    release(n = 1) {
      released += n;
      while (waiting.length) waiting.shift()!();
    },
    releaseSend() {
      sendRelease?.();
    },
  };
}

async function nextText(reader: ReadableStreamDefaultReader<Uint8Array>): Promise<string | null> {
  const r = await reader.read();
  return r.done ? null : new TextDecoder().decode(r.value);
}

afterEach(() => setTransport(null));

describe('httpFetch', () => {
  it('sends method, headers and body as the native client expects them', async () => {
    const be = fakeBackEnd({});
    setTransport(be.transport);
    await httpFetch('https://api.example.com/v1/chat?key=1', {
      method: 'POST',
      headers: { Authorization: 'Bearer k', Origin: 'http://localhost' },
      body: JSON.stringify({ a: '写作' }),
      connectTimeout: 5000,
    });
    const cfg = be.calls[0].args.clientConfig as Record<string, unknown>;
    expect(be.calls[0].command).toBe('plugin:http|fetch');
    expect(cfg.method).toBe('POST');
    expect(cfg.url).toBe('https://api.example.com/v1/chat?key=1');
    const headers = Object.fromEntries((cfg.headers as [string, string][]).map(([k, v]) => [k.toLowerCase(), v]));
    expect(headers).toMatchObject({ authorization: 'Bearer k', origin: 'http://localhost' });
    expect(headers['content-type']).toMatch(/^text\/plain/);
    const sent = new TextDecoder().decode(Uint8Array.from(atob(cfg.data as string), (c) => c.charCodeAt(0)));
    expect(sent).toBe('{"a":"写作"}');
    expect(cfg.connectTimeout).toBe(5000);
    expect(cfg.maxRedirections).toBeUndefined();
  });

  it('hands over status, headers and url and feeds the body piece by piece', async () => {
    const be = fakeBackEnd({
      head: { status: 201, statusText: 'Created', headers: [['content-type', 'text/event-stream'], ['x-a', '1']] },
      pieces: ['data: 1\n\n', 'data: 2\n\n', 'data: 3\n\n'],
    });
    setTransport(be.transport);
    const res = await httpFetch('https://api.example.com/v1');
    expect(res.status).toBe(201);
    expect(res.statusText).toBe('Created');
    expect(res.headers.get('x-a')).toBe('1');
    expect(res.url).toBe('https://api.example.com/v1');
    const reader = res.body!.getReader();
    // Each piece is readable before the next one exists.
    be.release();
    expect(await nextText(reader)).toBe('data: 1\n\n');
    be.release();
    expect(await nextText(reader)).toBe('data: 2\n\n');
    be.release();
    expect(await nextText(reader)).toBe('data: 3\n\n');
    expect(await nextText(reader)).toBeNull();
  });

  it('gives a body-less answer for HEAD and null-body statuses', async () => {
    for (const [method, status] of [
      ['HEAD', 200],
      ['GET', 204],
      ['GET', 304],
    ] as const) {
      const be = fakeBackEnd({ head: { status } });
      setTransport(be.transport);
      const res = await httpFetch('https://example.com/', { method });
      expect(res.body).toBeNull();
      expect(be.calls.some((c) => c.command === 'plugin:http|fetch_read_body')).toBe(false);
    }
  });

  it('turns a refusal or network failure into an error object carrying the message', async () => {
    const be = fakeBackEnd({ sendError: 'error sending request for url (https://api.example.com/v1): Could not resolve host' });
    setTransport(be.transport);
    const err = await httpFetch('https://api.example.com/v1').catch((e) => e);
    expect(err).toBeInstanceOf(Error);
    expect(err.message).toContain('error sending request for url');
  });

  it('cancels a request aborted before its answer and rejects with an AbortError', async () => {
    const be = fakeBackEnd({ holdSend: true });
    setTransport(be.transport);
    const ctl = new AbortController();
    const pending = httpFetch('https://example.com/', { signal: ctl.signal });
    await new Promise((r) => setTimeout(r, 0));
    ctl.abort();
    const err = await pending.catch((e) => e);
    expect(err.name).toBe('AbortError');
    expect(be.calls.map((c) => c.command)).toContain('plugin:http|fetch_cancel');
    be.releaseSend();
  });

  it('never starts a request whose signal is already aborted', async () => {
    const be = fakeBackEnd({});
    setTransport(be.transport);
    const ctl = new AbortController();
    ctl.abort();
    const err = await httpFetch('https://example.com/', { signal: ctl.signal }).catch((e) => e);
    expect(err.name).toBe('AbortError');
    expect(be.calls).toHaveLength(0);
  });

  it('errors the body stream with an AbortError and stops the transfer when aborted mid-stream', async () => {
    const be = fakeBackEnd({ pieces: ['first', 'second'] });
    setTransport(be.transport);
    const ctl = new AbortController();
    const res = await httpFetch('https://example.com/', { signal: ctl.signal });
    const reader = res.body!.getReader();
    be.release();
    expect(await nextText(reader)).toBe('first');
    const next = reader.read();
    ctl.abort();
    const err = await next.catch((e) => e);
    expect(err.name).toBe('AbortError');
    expect(be.calls.map((c) => c.command)).toContain('plugin:http|fetch_cancel_body');
    be.release();
  });

  it('stops the transfer when the reader cancels the body', async () => {
    const be = fakeBackEnd({ pieces: ['a', 'b'] });
    setTransport(be.transport);
    const res = await httpFetch('https://example.com/');
    be.release(2);
    const reader = res.body!.getReader();
    await reader.read();
    await reader.cancel();
    expect(be.calls.map((c) => c.command)).toContain('plugin:http|fetch_cancel_body');
  });

  describe('the request body on a bridge that carries bytes', () => {
    // The back end's request is the config plus its body, whichever way the body travelled.
    function requestOf(call: Call & { bytes?: Uint8Array }): { config: Record<string, unknown>; body: Uint8Array | null } {
      const { data, ...config } = call.args.clientConfig as Record<string, unknown>;
      if (call.bytes) {
        expect(data).toBeUndefined();
        return { config, body: call.bytes };
      }
      return { config, body: typeof data === 'string' ? Uint8Array.from(atob(data), (c) => c.charCodeAt(0)) : null };
    }

    function withBinary(be: ReturnType<typeof fakeBackEnd>, takes: boolean) {
      const binary: Array<Call & { bytes: Uint8Array }> = [];
      be.transport.invokeBinary = <T,>(command: string, args: Record<string, unknown>, bytes: Uint8Array) => {
        // A bridge that cannot take this call (arguments too long for its head) declines it.
        if (!takes) return null;
        binary.push({ command, args, bytes: bytes.slice() });
        return be.transport.invoke<T>(command, args);
      };
      return binary;
    }

    const cases: Array<{ what: string; init: RequestInit }> = [
      { what: 'JSON text', init: { method: 'POST', headers: { Authorization: 'Bearer k' }, body: JSON.stringify({ 提示: '写作'.repeat(5000) }) } },
      { what: 'every byte value', init: { method: 'PUT', body: Uint8Array.from({ length: 256 }, (_, i) => i) } },
      { what: 'an empty body', init: { method: 'POST', body: '' } },
    ];

    it.each(cases)('sends $what raw when offered and as Base64 otherwise, the same request either way', async ({ init }) => {
      const url = 'https://api.example.com/v1/chat';
      const plain = fakeBackEnd({});
      setTransport(plain.transport);
      await httpFetch(url, init);

      const offered = fakeBackEnd({});
      const binary = withBinary(offered, true);
      setTransport(offered.transport);
      await httpFetch(url, init);

      const declined = fakeBackEnd({});
      const none = withBinary(declined, false);
      setTransport(declined.transport);
      await httpFetch(url, init);

      const viaText = requestOf(plain.calls[0]);
      expect(binary).toHaveLength(1);
      expect(binary[0].command).toBe('plugin:http|fetch');
      const viaBytes = requestOf(binary[0]);
      expect(viaBytes).toEqual(viaText);
      expect(viaText.body).not.toBeNull();
      // Declined: the call goes out once, as text.
      expect(none).toHaveLength(0);
      expect(declined.calls.filter((c) => c.command === 'plugin:http|fetch')).toHaveLength(1);
      expect(requestOf(declined.calls[0])).toEqual(viaText);
    });

    it('sends a request without a body as it always did, never as bytes', async () => {
      const be = fakeBackEnd({});
      const binary = withBinary(be, true);
      setTransport(be.transport);
      await httpFetch('https://api.example.com/v1/models');
      expect(binary).toHaveLength(0);
      expect((be.calls[0].args.clientConfig as Record<string, unknown>).data).toBeNull();
    });
  });

  describe('body encodings', () => {
    const bytes = Uint8Array.from({ length: 300 }, (_, i) => (i * 37) % 256);
    const cases: Array<{ what: string; init: () => RequestInit }> = [
      { what: 'text with CJK and an emoji', init: () => ({ method: 'POST', body: '写作🙂\u0000end' }) },
      { what: 'text under its own type', init: () => ({ method: 'post', headers: { 'Content-Type': 'application/json' }, body: '{"a":"长夜"}' }) },
      { what: 'a view into a larger buffer', init: () => ({ method: 'POST', body: bytes.subarray(17, 230) }) },
      { what: 'an ArrayBuffer', init: () => ({ method: 'PUT', body: bytes.buffer.slice(3, 99) }) },
      { what: 'a Blob', init: () => ({ method: 'POST', body: new Blob(['甲', bytes.subarray(0, 9)], { type: 'application/x-test' }) }) },
      { what: 'form fields', init: () => ({ method: 'POST', body: new URLSearchParams({ q: '长河', n: '1' }) }) },
    ];

    it.each(cases)('sends $what with the bytes and type a standard Request gives it', async ({ init }) => {
      const url = 'https://api.example.com/v1/x';
      const expected = new Request(url, init());
      const want = new Uint8Array(await expected.arrayBuffer());
      const be = fakeBackEnd({});
      setTransport(be.transport);
      await httpFetch(url, init());
      const cfg = be.calls[0].args.clientConfig as Record<string, unknown>;
      const sent = Uint8Array.from(atob(cfg.data as string), (c) => c.charCodeAt(0));
      expect(sent).toEqual(want);
      const type = (cfg.headers as [string, string][]).find(([k]) => k.toLowerCase() === 'content-type')?.[1] ?? null;
      expect(type).toBe(expected.headers.get('content-type'));
      expect(cfg.method).toBe(expected.method);
    });

    it('sends the bytes as they were at the call, whatever the caller does with its buffer afterwards', async () => {
      const be = fakeBackEnd({ holdSend: true });
      setTransport(be.transport);
      const buf = Uint8Array.from([1, 2, 3, 4]);
      const binary: Uint8Array[] = [];
      be.transport.invokeBinary = <T,>(command: string, args: Record<string, unknown>, b: Uint8Array) => {
        const answer = new Promise<T>((resolve) => setTimeout(() => {
          binary.push(b.slice());
          resolve(be.transport.invoke<T>(command, args));
        }, 0));
        return answer;
      };
      const pending = httpFetch('https://api.example.com/v1/x', { method: 'POST', body: buf });
      buf.fill(9);
      await new Promise((r) => setTimeout(r, 5));
      be.releaseSend();
      await pending;
      expect(binary).toEqual([Uint8Array.from([1, 2, 3, 4])]);
    });

    it('refuses a body on a GET as the standard Request does', async () => {
      const be = fakeBackEnd({});
      setTransport(be.transport);
      let refusal = '';
      try {
        new Request('https://api.example.com/', { method: 'GET', body: 'x' });
      } catch (e) {
        refusal = (e as Error).message;
      }
      expect(refusal).not.toBe('');
      await expect(httpFetch('https://api.example.com/', { method: 'GET', body: 'x' })).rejects.toThrow(refusal);
      expect(be.calls).toHaveLength(0);
    });
  });
});
