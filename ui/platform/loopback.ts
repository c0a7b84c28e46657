// Transport for a browser talking to kavi-serve on 127.0.0.1: commands as POST /ipc/<name>
// with the run's secret, events as one Server-Sent Events stream.
import { createBridgeWatch, type BridgeWatch, type ProbeResult } from './bridge-notice';
import { EventFanout } from './event-fanout';
import type { EventHandler, Transport, UnlistenFn } from './types';

const TOKEN_KEY = 'kavi-loopback-token';
// The file route's own read-only capability: a picture's address never carries the secret.
const FILES_KEY = 'kavi-loopback-files';

/** The file route's capability kept from the address ("&files=…"), or empty. */
export function loopbackFilesToken(storage: Storage | undefined = typeof window === 'undefined' ? undefined : window.sessionStorage): string {
  try {
    return storage?.getItem(FILES_KEY) ?? '';
  } catch {
    return '';
  }
}

/** Takes the run's secret from "#token=…" (and keeps it for reloads), removing it from the address bar. */
export function takeLoopbackToken(loc: Location = window.location, storage: Storage = window.sessionStorage): string {
  const m = /(?:^#|&)token=([0-9a-fA-F]+)/.exec(loc.hash);
  if (m) {
    storage.setItem(TOKEN_KEY, m[1]);
    const files = /(?:^#|&)files=([0-9a-fA-F]+)/.exec(loc.hash);
    if (files) storage.setItem(FILES_KEY, files[1]);
    else storage.removeItem(FILES_KEY);
    const rest = loc.hash
      .replace(/(^#|&)token=[0-9a-fA-F]+/, '$1')
      .replace(/(^#|&)files=[0-9a-fA-F]+/, '$1')
      .replace(/^#&+/, '#')
      .replace(/&&+/g, '&')
      .replace(/&$/, '');
    const clean = loc.pathname + loc.search + (rest === '#' ? '' : rest);
    try {
      window.history.replaceState(window.history.state, '', clean);
    } catch {
      // Address bar cleanup is cosmetic.
    }
    return m[1];
  }
  return storage.getItem(TOKEN_KEY) ?? '';
}

/** Where a binary body's other arguments travel (percent-encoded JSON), and how long they may be. */
const ARGS_HEADER = 'X-Kavi-Args';
const MAX_ARGS_HEADER = 4096;

/** Asks for a plain string answer as text: no JSON quoting, and UTF-16LE (the page's own string
 * form) when it holds anything beyond ASCII, so a whole novel read as text becomes a string at the
 * speed of a copy instead of a UTF-8 decode and a JSON.parse. */
const TEXT_ANSWER_HEADER = 'X-Kavi-Text-Answer';
const TEXT_ANSWER_FORM = 'utf-16le';

/** The value of a 200 answer: a plain string sent as text, or JSON. */
export async function answerValue(res: Response): Promise<unknown> {
  const type = (res.headers.get('Content-Type') ?? '').toLowerCase();
  if (type.startsWith('text/plain')) {
    if (/charset=utf-16le/.test(type)) return new TextDecoder('utf-16le').decode(await res.arrayBuffer());
    return res.text();
  }
  return JSON.parse(await res.text()) as unknown;
}

/** A harmless command every back end answers: the home folder. */
const PROBE_COMMAND = 'plugin:path|resolve_directory';
const PROBE_ARGS = { directory: 21 };

function resultOf(status: number): ProbeResult {
  return status === 401 || status === 403 ? 'refused' : 'answered';
}

/** The address of a new run of kavi-serve pasted into a tab of an earlier run changes only the
 * fragment, which does not load the page again: the page takes the new secret and reloads, so it
 * talks to the running back end instead of refusing every command with the old secret. */
export function reloadOnNewToken(current: string, win: Window = window): void {
  win.addEventListener('hashchange', () => {
    const m = /(?:^#|&)token=([0-9a-fA-F]+)/.exec(win.location.hash);
    if (!m || m[1] === current) return;
    takeLoopbackToken(win.location, win.sessionStorage);
    win.location.reload();
  });
}

export function createLoopbackTransport(
  token: string,
  base = '',
  watchWith?: (probe: () => Promise<ProbeResult>) => BridgeWatch,
  filesToken: string = loopbackFilesToken(),
): Transport {
  const post = (command: string, args: Record<string, unknown>) =>
    fetch(`${base}/ipc/${encodeURIComponent(command)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}`, [TEXT_ANSWER_HEADER]: TEXT_ANSWER_FORM },
      body: JSON.stringify(args),
    });
  // A binary body: the bytes as they are, the other arguments in a header of their own.
  const postBinary = (command: string, argsHeader: string, bytes: Uint8Array) =>
    fetch(`${base}/ipc/${encodeURIComponent(command)}`, {
      method: 'POST',
      headers: {
        'Content-Type': 'application/octet-stream',
        Authorization: `Bearer ${token}`,
        [ARGS_HEADER]: argsHeader,
        [TEXT_ANSWER_HEADER]: TEXT_ANSWER_FORM,
      },
      body: bytes as BodyInit,
    });
  const probe = async (): Promise<ProbeResult> => {
    try {
      return resultOf((await post(PROBE_COMMAND, PROBE_ARGS)).status);
    } catch {
      return 'silent';
    }
  };
  const watch = (watchWith ?? createBridgeWatch)(probe);
  let source: EventSource | null = null;
  let opened: Promise<void> | null = null;
  const subscribers = new EventFanout();
  const attached = new Set<string>();

  function ensureSource(): Promise<void> {
    if (source && opened) return opened;
    source = new EventSource(`${base}/events?token=${encodeURIComponent(token)}`);
    const es = source;
    opened = new Promise<void>((resolve) => {
      es.addEventListener('open', () => resolve(), { once: true });
    });
    // The stream reconnects by itself: its drop is the first sign of a lost back end, and its
    // return the first sign of one that is back.
    es.addEventListener('open', () => watch.answered());
    es.addEventListener('error', () => {
      if (es.readyState === EventSource.CONNECTING) watch.silent();
    });
    attached.clear();
    for (const name of subscribers.names()) attach(name);
    return opened;
  }

  function attach(name: string) {
    if (!source || attached.has(name)) return;
    attached.add(name);
    source.addEventListener(name, (msg) => {
      const data = (msg as MessageEvent<string>).data;
      let payload: unknown;
      try {
        payload = JSON.parse(data);
      } catch {
        payload = data;
      }
      subscribers.deliver({ event: name, payload });
    });
  }

  // The answer of a command sent either way: its value, or its message as a plain string.
  async function answer<T>(send: () => Promise<Response>): Promise<T> {
    let res: Response;
    try {
      res = await send();
    } catch (err) {
      watch.silent();
      throw `无法连接到后台服务：${String(err)}`;
    }
    if (resultOf(res.status) === 'refused') watch.refused();
    else watch.answered();
    if (res.status === 200) return (await answerValue(res)) as T;
    const text = await res.text();
    if (res.status === 400) {
      let msg: unknown = text;
      try {
        msg = JSON.parse(text);
      } catch {
        // not JSON: keep the text
      }
      throw typeof msg === 'string' ? msg : JSON.stringify(msg);
    }
    throw `后台服务拒绝了请求（${res.status}）`;
  }

  return {
    kind: 'loopback',
    assetUrl: (path: string) => `${base}/asset?token=${encodeURIComponent(filesToken)}&path=${encodeURIComponent(path)}`,
    invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
      return answer<T>(() => post(command, args));
    },

    invokeBinary<T>(command: string, args: Record<string, unknown>, bytes: Uint8Array): Promise<T> | null {
      const header = encodeURIComponent(JSON.stringify(args));
      // The server reads a request's head only up to a few kilobytes.
      if (header.length > MAX_ARGS_HEADER) return null;
      return answer<T>(() => postBinary(command, header, bytes));
    },

    async listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
      const unlisten = subscribers.add(event, handler);
      const ready = ensureSource();
      attach(event);
      await ready;
      return unlisten;
    },
  };
}
