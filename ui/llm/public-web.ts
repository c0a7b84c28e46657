// The one rule for pages fetched on a model's or a search result's behalf. Models can be steered by
// imported text and fetched pages, so such a fetch never reaches this machine or its local network:
// the address is checked here by its text, every redirect hop again, and the back end checks the
// address a name resolves to when it connects (a name may resolve to 127.0.1.1). An address the
// writer typed is fetched as typed. Bodies are read up to a ceiling, never whole.
import { getHttpFetch, type FetchFn } from './shell-fetch';

/** The most of a page's body that is ever read. */
export const MAX_WEB_PAGE_BYTES = 2 * 1024 * 1024;
const MAX_REDIRECTS = 5;

function ipv4Parts(host: string): number[] | null {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(host);
  if (!m) return null;
  const parts = m.slice(1).map(Number);
  return parts.every((p) => p <= 255) ? parts : null;
}

function privateIpv4([a, b]: number[]): boolean {
  return (
    a === 0 ||
    a === 10 ||
    a === 127 ||
    (a === 100 && b >= 64 && b <= 127) ||
    (a === 169 && b === 254) ||
    (a === 172 && b >= 16 && b <= 31) ||
    (a === 192 && b === 168) ||
    a >= 224
  );
}

function privateIpv6(bare: string): boolean {
  const h = bare.toLowerCase();
  if (h === '::' || h === '::1') return true;
  const mapped = /^::ffff:(\d+\.\d+\.\d+\.\d+)$/.exec(h);
  if (mapped) {
    const v4 = ipv4Parts(mapped[1]);
    return !v4 || privateIpv4(v4);
  }
  const hex = /^::ffff:([0-9a-f]{1,4}):([0-9a-f]{1,4})$/.exec(h);
  if (hex) {
    const hi = parseInt(hex[1], 16);
    const lo = parseInt(hex[2], 16);
    return privateIpv4([hi >> 8, hi & 255, lo >> 8, lo & 255]);
  }
  // Unique-local, link-local, multicast.
  return /^f[cd]/.test(h) || /^fe[89ab]/.test(h) || /^ff/.test(h);
}

/**
 * Whether an address is a public web page: http or https, and its host neither this machine
 * ("localhost", loopback) nor a local network (private, link-local, unique-local, ".local").
 */
export function isPublicWebAddress(raw: string): boolean {
  let u: URL;
  try {
    u = new URL(raw);
  } catch {
    return false;
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') return false;
  const host = u.hostname.toLowerCase().replace(/\.$/, '');
  if (!host) return false;
  if (host === 'localhost' || host.endsWith('.localhost') || host === 'local' || host.endsWith('.local')) return false;
  if (host.startsWith('[')) return !privateIpv6(host.slice(1, -1));
  const v4 = ipv4Parts(host);
  if (v4) return !privateIpv4(v4);
  // Numeric forms a resolver would still read as an address (0x7f.1, 2130706433).
  if (/^[0-9.]+$/.test(host) || /^0x[0-9a-f]+/i.test(host)) return false;
  return true;
}

/** The search results whose address is public; the others are never fetched nor offered. */
export function publicSearchResults<T extends { url?: string }>(results: readonly T[]): T[] {
  return results.filter((r) => typeof r.url === 'string' && isPublicWebAddress(r.url));
}

export interface WebPageOptions {
  /** The writer typed this address: it is fetched as typed, and redirects on its own host too. */
  typed?: boolean;
  signal?: AbortSignal;
  /** Bytes of the body read at most (default and ceiling 2 MB). */
  maxBytes?: number;
  /** The Accept header. */
  accept?: string;
  /** The fetch function; the shell's HTTP client when not given. */
  fetchFn?: FetchFn;
}

export interface WebPage {
  /** The address finally answered (after redirects). */
  url: string;
  status: number;
  ok: boolean;
  contentType: string;
  /** The body as text, at most `maxBytes` of it. */
  body: string;
  /** The body was longer than `maxBytes` and was cut. */
  truncated: boolean;
}

/** A refused address, a redirect that leaves the public web, or too many redirects. */
export class WebAddressError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'WebAddressError';
  }
}

function sameHost(a: string, b: string): boolean {
  try {
    const x = new URL(a);
    const y = new URL(b);
    return x.protocol === y.protocol && x.host === y.host;
  } catch {
    return false;
  }
}

function charsetOf(contentType: string): string {
  const m = /charset\s*=\s*"?([^";\s]+)/i.exec(contentType);
  return m ? m[1].toLowerCase() : 'utf-8';
}

function decoderFor(contentType: string): TextDecoder {
  try {
    return new TextDecoder(charsetOf(contentType));
  } catch {
    return new TextDecoder('utf-8');
  }
}

async function readCapped(response: Response, maxBytes: number): Promise<{ body: string; truncated: boolean }> {
  const decoder = decoderFor(response.headers.get('content-type') ?? '');
  if (!response.body) return { body: '', truncated: false };
  const reader = response.body.getReader();
  let read = 0;
  let body = '';
  let truncated = false;
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      if (!value) continue;
      const room = maxBytes - read;
      if (value.byteLength >= room) {
        body += decoder.decode(value.subarray(0, room), { stream: true });
        read += room;
        truncated = value.byteLength > room;
        if (!truncated) {
          // Exactly at the ceiling: one more read tells whether anything is left.
          const next = await reader.read();
          truncated = !next.done && (next.value?.byteLength ?? 0) > 0;
        }
        break;
      }
      body += decoder.decode(value, { stream: true });
      read += value.byteLength;
    }
  } finally {
    if (truncated) await reader.cancel().catch(() => undefined);
    reader.releaseLock();
  }
  // A cut body may end inside a character: its partial bytes are dropped, not shown as U+FFFD.
  if (!truncated) body += decoder.decode();
  return { body, truncated };
}

/**
 * Fetches one page with GET. Not typed: the address must be public, every redirect hop is checked
 * again, and the back end refuses a connection to a private address. Throws `WebAddressError` for a
 * refused address (Chinese text), and the fetch's own error for a failed one.
 */
export async function fetchWebPage(url: string, options: WebPageOptions = {}): Promise<WebPage> {
  const maxBytes = Math.max(0, Math.min(options.maxBytes ?? MAX_WEB_PAGE_BYTES, MAX_WEB_PAGE_BYTES));
  const typed = options.typed === true;
  if (!typed && !isPublicWebAddress(url)) throw new WebAddressError('不允许访问本机或局域网地址');
  const fetchFn = options.fetchFn ?? (await getHttpFetch());
  const headers: Record<string, string> = options.accept ? { Accept: options.accept } : {};
  let current = url;
  for (let hop = 0; hop <= MAX_REDIRECTS; hop++) {
    // The writer's own address (and redirects within its host) go where the writer pointed.
    const asTyped = typed && sameHost(current, url);
    const init: RequestInit & { maxRedirections: number; publicOnly: boolean } = {
      method: 'GET',
      headers,
      redirect: 'manual',
      signal: options.signal,
      maxRedirections: 0,
      publicOnly: !asTyped,
    };
    const response = await fetchFn(current, init);
    const location = response.headers.get('location');
    if (response.status >= 300 && response.status < 400 && location) {
      await response.body?.cancel().catch(() => undefined);
      let next: string;
      try {
        next = new URL(location, current).toString();
      } catch {
        throw new WebAddressError('重定向地址无效');
      }
      if (!(typed && sameHost(next, url)) && !isPublicWebAddress(next)) throw new WebAddressError('重定向到不允许访问的地址');
      current = next;
      continue;
    }
    if (response.type === 'opaqueredirect') throw new WebAddressError('无法跟随重定向');
    const contentType = response.headers.get('content-type') ?? '';
    const { body, truncated } = await readCapped(response, maxBytes);
    return { url: current, status: response.status, ok: response.ok, contentType, body, truncated };
  }
  throw new WebAddressError('重定向次数过多');
}
