// ui/platform: the bridge to the back end. Callers use invoke and listen; which transport
// carries them (the desktop window's message handler, or kavi-serve's loopback) is decided here.
import type { CommandMap } from './command-map';
import { ASSET_ORIGIN_DESKTOP } from './asset';
import { encodeBase64 } from './bytes';
import { createLoopbackTransport, reloadOnNewToken, takeLoopbackToken } from './loopback';
import type { EventHandler, Transport, UnlistenFn } from './types';
import { webkitTransportFactory } from './webkit';

export type { EventHandler, KaviEvent, Transport, UnlistenFn } from './types';
export type { CommandMap } from './command-map';

export type CommandName = keyof CommandMap;
export type CommandArgs<K extends CommandName> = CommandMap[K]['args'];
export type CommandAnswer<K extends CommandName> = CommandMap[K]['answer'];

// A command whose arguments may all be left out may be called without them.
type CallOf<K extends CommandName> = Record<string, never> extends CommandArgs<K>
  ? [command: K, args?: CommandArgs<K>]
  : [command: K, args: CommandArgs<K>];

/** A call the back end answers: a command with exactly its argument keys, or a shell plugin operation
 * (those are checked by the shell's permission table at run time). */
export type CommandCall =
  | { [K in CommandName]: CallOf<K> }[CommandName]
  | [command: `plugin:${string}`, args?: Record<string, unknown>];

let transport: Transport | null = null;

/** The transports that know their host (the desktop window), asked in turn before the loopback. */
const HOST_TRANSPORTS: ReadonlyArray<() => Transport | null> = [webkitTransportFactory];

function pick(): Transport {
  for (const f of HOST_TRANSPORTS) {
    const t = f();
    if (t) return t;
  }
  const token = takeLoopbackToken();
  if (typeof window !== 'undefined') reloadOnNewToken(token);
  return createLoopbackTransport(token);
}

function current(): Transport {
  if (!transport) transport = pick();
  return transport;
}

let generation = 0;

/** Tests install a fake bridge here. */
export function setTransport(t: Transport | null): void {
  transport = t;
  generation += 1;
}

/** Changes whenever another bridge is installed: what a client followed over the old one is void. */
export function transportGeneration(): number {
  return generation;
}

/** The host of the current bridge; fakes without a kind count as the loopback (a browser). */
export function transportKind(): 'desktop' | 'loopback' {
  return current().kind ?? 'loopback';
}

/** Address of a local file of the open project, served read-only by the back end's file route. */
export function assetUrl(path: string): string {
  const t = current();
  return t.assetUrl ? t.assetUrl(path) : path;
}

/** True for an address the file route answers (it needs no further conversion). */
export function isAssetUrl(url: string): boolean {
  return url.startsWith(`${ASSET_ORIGIN_DESKTOP}/`) || /^(?:https?:\/\/[^/]+)?\/asset\?/.test(url);
}

export function invoke<T>(...call: CommandCall): Promise<T> {
  const [command, args] = call;
  return current().invoke<T>(command, args as Record<string, unknown> | undefined);
}

/** A command taking bytes under `key` (base64 text in its JSON arguments): the bytes go out raw
 * where the bridge carries a binary body, which spares the encoding, a text a third larger and
 * its decoding; elsewhere as base64 text under `key`. The file written is the same either way. */
export function invokeWithBytes<K extends CommandName, B extends keyof CommandArgs<K> & string>(
  command: K,
  args: Omit<CommandArgs<K>, B>,
  key: B,
  bytes: Uint8Array,
): Promise<CommandAnswer<K>> {
  const t = current();
  const raw = t.invokeBinary?.<CommandAnswer<K>>(command, args as Record<string, unknown>, bytes);
  return raw ?? t.invoke<CommandAnswer<K>>(command, { ...(args as Record<string, unknown>), [key]: encodeBase64(bytes) });
}

/** A shell plugin operation with bytes raw beside its arguments, where the bridge carries a binary
 * body; null where it does not, and the caller sends them its own way. */
export function invokePluginBinary<T>(
  command: `plugin:${string}`,
  args: Record<string, unknown>,
  bytes: Uint8Array,
): Promise<T> | null {
  return current().invokeBinary?.<T>(command, args, bytes) ?? null;
}

export function listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  return current().listen<T>(event, handler);
}
