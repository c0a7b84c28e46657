// Transport for the desktop window: the page and the window's bridge exchange JSON text through
// events on the document ("kavi:invoke" out, "kavi:reply" and "kavi:event" in); a call with a
// binary body goes out as "kavi:invoke-binary", its text and its bytes. The bridge lives
// in the top frame of our own pages only and claims "kavi:probe" so the page can tell it is there.
import { EventFanout } from './event-fanout';
import { ASSET_ORIGIN_DESKTOP } from './asset';
import type { EventHandler, KaviEvent, Transport, UnlistenFn } from './types';

interface Reply {
  id: number;
  ok: boolean;
  value: unknown;
}

/** True when the window's bridge is present in this page. */
export function hasWebkitBridge(doc: Document = document): boolean {
  const probe = new CustomEvent('kavi:probe', { cancelable: true });
  return !doc.dispatchEvent(probe);
}

export function createWebkitTransport(doc: Document = document): Transport {
  let nextId = 1;
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (m: string) => void }>();
  const subscribers = new EventFanout();

  doc.addEventListener('kavi:reply', (e) => {
    const text = (e as CustomEvent<unknown>).detail;
    if (typeof text !== 'string') return;
    // A plain string answer comes as "~<id>\n" and the text as it stands: nothing to parse.
    if (text.startsWith('~')) {
      const nl = text.indexOf('\n');
      const id = Number(text.slice(1, nl));
      const waiting = nl > 1 ? pending.get(id) : undefined;
      if (!waiting) return;
      pending.delete(id);
      waiting.resolve(text.slice(nl + 1));
      return;
    }
    let reply: Reply;
    try {
      reply = JSON.parse(text) as Reply;
    } catch {
      return;
    }
    const waiting = pending.get(reply.id);
    if (!waiting) return;
    pending.delete(reply.id);
    if (reply.ok) waiting.resolve(reply.value);
    else waiting.reject(typeof reply.value === 'string' ? reply.value : JSON.stringify(reply.value));
  });

  doc.addEventListener('kavi:event', (e) => {
    const text = (e as CustomEvent<unknown>).detail;
    if (typeof text !== 'string') return;
    let ev: KaviEvent<unknown>;
    try {
      ev = JSON.parse(text) as KaviEvent<unknown>;
    } catch {
      return;
    }
    // Claiming the event tells the window that someone here took it (a close request the page
    // handles itself, for instance).
    if (subscribers.deliver(ev)) e.preventDefault();
  });

  return {
    kind: 'desktop',
    assetUrl: (path: string) => `${ASSET_ORIGIN_DESKTOP}/file?path=${encodeURIComponent(path)}`,
    invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
      const id = nextId++;
      return new Promise<T>((resolve, reject) => {
        pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
        doc.dispatchEvent(new CustomEvent('kavi:invoke', { detail: JSON.stringify({ id, cmd: command, args }) }));
      });
    },

    invokeBinary<T>(command: string, args: Record<string, unknown>, bytes: Uint8Array): Promise<T> | null {
      const id = nextId++;
      const answer = new Promise<T>((resolve, reject) => {
        pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      });
      // A view is copied into the bridge with its whole buffer: send exactly the bytes.
      const exact = bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength ? bytes : bytes.slice();
      const detail = { text: JSON.stringify({ id, cmd: command, args }), bytes: exact };
      // The bridge claims the call once the bytes reached it; unclaimed, nothing was sent.
      if (doc.dispatchEvent(new CustomEvent('kavi:invoke-binary', { detail, cancelable: true }))) {
        pending.delete(id);
        return null;
      }
      return answer;
    },

    async listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
      return subscribers.add(event, handler);
    },
  };
}

/** The host transport ui/platform asks first: the WebKit transport when the window's bridge is present. */
export function webkitTransportFactory(): Transport | null {
  if (typeof document === 'undefined') return null;
  return hasWebkitBridge() ? createWebkitTransport() : null;
}
