// ui/platform: the bridge to the back end. Callers use invoke and listen; which transport
// carries them (the desktop window's message handler, or kavi-serve's loopback) is decided here.
import { createLoopbackTransport, takeLoopbackToken } from './loopback';
import type { EventHandler, Transport, UnlistenFn } from './types';
import { webkitTransportFactory } from './webkit';

export type { EventHandler, KaviEvent, Transport, UnlistenFn } from './types';

let transport: Transport | null = null;
const factories: Array<() => Transport | null> = [];

/** Lets a transport that knows its host (the desktop window) claim the bridge before the loopback. */
export function registerTransportFactory(factory: () => Transport | null): void {
  factories.push(factory);
}

registerTransportFactory(webkitTransportFactory);

function pick(): Transport {
  for (const f of factories) {
    const t = f();
    if (t) return t;
  }
  return createLoopbackTransport(takeLoopbackToken());
}

function current(): Transport {
  if (!transport) transport = pick();
  return transport;
}

/** Tests install a fake bridge here. */
export function setTransport(t: Transport | null): void {
  transport = t;
}

/** The host of the current bridge; fakes without a kind count as the loopback (a browser). */
export function transportKind(): 'desktop' | 'loopback' {
  return current().kind ?? 'loopback';
}

export function invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  return current().invoke<T>(command, args);
}

export function listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  return current().listen<T>(event, handler);
}
