// A fetch-compatible function over the back end's HTTP client: the request is sent from the
// native side (no cross-origin rules, the program's proxy), and the answer's body is a stream
// fed piece by piece as the server sends it, so streamed model answers show as they arrive.
import { invoke, invokePluginBinary } from './index';
import { encodeBase64 } from './bytes';

interface FetchHead {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  rid: number;
}

interface BodyPiece {
  data: string;
  done: boolean;
}

/** Options beyond the standard ones. */
export interface HttpClientOptions {
  /** Redirects followed before the redirect answer itself is handed over (default 20; 0 = none). */
  maxRedirections?: number;
  /** Milliseconds allowed for connecting. */
  connectTimeout?: number;
  /** Refuse, when connecting, an address of this machine or a local network (the name's resolved address). */
  publicOnly?: boolean;
}

export type HttpFetch = (input: RequestInfo | URL, init?: RequestInit & HttpClientOptions) => Promise<Response>;

const NULL_BODY_STATUS = new Set([101, 103, 204, 205, 304]);

function abortError(signal?: AbortSignal | null): unknown {
  if (signal?.reason !== undefined) return signal.reason;
  return new DOMException('The operation was aborted.', 'AbortError');
}

/** Plugin rejections are plain strings; callers expect error objects with a message. */
function asError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  return new Error(typeof reason === 'string' ? reason : JSON.stringify(reason));
}

function fromBase64(text: string): Uint8Array {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// What a Request gives a text body that names no type of its own.
const TEXT_TYPE = 'text/plain;charset=UTF-8';

/** The bytes of a text or byte body, copied (the caller may reuse its buffer); undefined for any
 * other body, and for a GET or HEAD, which the Request refuses to carry one for. */
function directBody(init: RequestInit | undefined): Uint8Array | undefined {
  const b = init?.body;
  if (b === undefined || b === null) return undefined;
  const method = (init?.method ?? 'GET').toUpperCase();
  if (method === 'GET' || method === 'HEAD') return undefined;
  if (typeof b === 'string') return new TextEncoder().encode(b);
  if (b instanceof Uint8Array) return new Uint8Array(b as Uint8Array);
  if (b instanceof ArrayBuffer) return new Uint8Array(b.slice(0));
  return undefined;
}

// Headers as the caller wrote them. A Request object would silently drop names browsers keep
// for themselves (Origin, Cookie, …), which native requests may send.
function callerHeaders(input: RequestInfo | URL, init?: RequestInit): Headers {
  const h = new Headers(input instanceof Request ? input.headers : undefined);
  if (init?.headers) new Headers(init.headers).forEach((v, k) => h.set(k, v));
  return h;
}

/** Races a call against the signal; on abort the request is cancelled in the back end. */
function raced<T>(p: Promise<T>, signal: AbortSignal | null | undefined, onAbort: () => void): Promise<T> {
  if (!signal) return p;
  return new Promise<T>((resolve, reject) => {
    const abort = () => {
      onAbort();
      reject(abortError(signal));
    };
    if (signal.aborted) return abort();
    signal.addEventListener('abort', abort, { once: true });
    p.then(
      (v) => {
        signal.removeEventListener('abort', abort);
        resolve(v);
      },
      (e) => {
        signal.removeEventListener('abort', abort);
        reject(signal.aborted ? abortError(signal) : e);
      },
    );
  });
}

export const httpFetch: HttpFetch = async (input, init) => {
  const signal = init?.signal ?? (input instanceof Request ? input.signal : undefined);
  if (signal?.aborted) throw abortError(signal);

  // Text and bytes (every model request) are taken as they are; the standard Request does the
  // other encodings (form data, blobs, streams). Through a Request a large text is copied into a
  // stream and read back, an extra pause on the way out.
  const direct = input instanceof Request ? undefined : directBody(init);
  const req = new Request(input, { ...init, body: direct ? undefined : init?.body, signal: undefined });
  const headers = callerHeaders(input, init);
  const type = typeof init?.body === 'string' && direct ? TEXT_TYPE : req.headers.get('content-type');
  if (type && !headers.has('content-type')) headers.set('content-type', type);
  const body = direct ?? (req.body ? new Uint8Array(await req.arrayBuffer()) : null);

  const clientConfig: Record<string, unknown> = {
    method: req.method,
    url: req.url,
    headers: [...headers.entries()],
  };
  if (init?.maxRedirections !== undefined) clientConfig.maxRedirections = init.maxRedirections;
  else if (req.redirect === 'manual' || req.redirect === 'error') clientConfig.maxRedirections = 0;
  if (init?.connectTimeout !== undefined) clientConfig.connectTimeout = init.connectTimeout;
  if (init?.publicOnly) clientConfig.publicOnly = true;

  let rid: number;
  try {
    // A model request is a hundred kilobytes and more: raw where the bridge carries bytes, which
    // spares its Base64 text (a third larger) being made here, carried inside JSON and decoded.
    const raw = body ? invokePluginBinary<number>('plugin:http|fetch', { clientConfig }, body) : null;
    rid = await (raw ??
      invoke<number>('plugin:http|fetch', { clientConfig: { ...clientConfig, data: body ? encodeBase64(body) : null } }));
  } catch (e) {
    throw asError(e);
  }
  const cancel = () => void invoke('plugin:http|fetch_cancel', { rid }).catch(() => undefined);
  if (signal?.aborted) {
    cancel();
    throw abortError(signal);
  }

  let head: FetchHead;
  try {
    head = await raced(invoke<FetchHead>('plugin:http|fetch_send', { rid }), signal, cancel);
  } catch (e) {
    throw signal?.aborted ? abortError(signal) : asError(e);
  }
  if (req.redirect === 'error' && head.status >= 300 && head.status < 400) {
    cancel();
    throw new TypeError('Failed to fetch: the answer was a redirect');
  }

  const responseHeaders = new Headers();
  for (const [k, v] of head.headers) {
    try {
      responseHeaders.append(k, v);
    } catch {
      // A header no Headers object accepts cannot reach the caller anyway.
    }
  }

  let stream: ReadableStream<Uint8Array> | null = null;
  if (!NULL_BODY_STATUS.has(head.status) && req.method !== 'HEAD') {
    let finished = false;
    const cancelBody = () => {
      if (finished) return;
      finished = true;
      void invoke('plugin:http|fetch_cancel_body', { rid }).catch(() => undefined);
    };
    stream = new ReadableStream<Uint8Array>(
      {
        start(controller) {
          signal?.addEventListener(
            'abort',
            () => {
              if (finished) return;
              cancelBody();
              controller.error(abortError(signal));
            },
            { once: true },
          );
        },
        async pull(controller) {
          if (finished) return;
          let piece: BodyPiece;
          try {
            piece = await invoke<BodyPiece>('plugin:http|fetch_read_body', { rid });
          } catch (e) {
            if (finished) return;
            finished = true;
            controller.error(signal?.aborted ? abortError(signal) : asError(e));
            return;
          }
          if (finished) return;
          if (piece.data) controller.enqueue(fromBase64(piece.data));
          if (piece.done) {
            finished = true;
            controller.close();
          }
        },
        cancel() {
          cancelBody();
        },
      },
      { highWaterMark: 1 },
    );
  }

  // Status 1xx (other than the null-body ones) cannot be held by a Response.
  const status = head.status >= 200 && head.status <= 599 ? head.status : 200;
  const response = new Response(stream, { status, statusText: head.statusText, headers: responseHeaders });
  Object.defineProperty(response, 'url', { value: head.url });
  return response;
};
