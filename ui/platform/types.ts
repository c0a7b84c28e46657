// The front end's only way to the back end: commands out, events in.

export type UnlistenFn = () => void;

export interface KaviEvent<T> {
  /** The event's name, e.g. "claude-cli:abc:done". */
  event: string;
  payload: T;
}

export type EventHandler<T> = (event: KaviEvent<T>) => void;

export interface Transport {
  /** Which host carries the bridge: the desktop window, or kavi-serve's loopback. */
  kind?: 'desktop' | 'loopback';
  /** Resolves with the command's value; rejects with its message (a plain string). */
  invoke<T>(command: string, args?: Record<string, unknown>): Promise<T>;
  /** Resolves once the subscription is live, so a command started afterwards cannot be missed. */
  listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn>;
  /** A command that takes bytes (`BinaryArg` in the back end), its bytes sent raw as the call's
   * binary body and the other arguments as usual. Null when this bridge cannot carry this call
   * raw; the caller then sends the bytes as base64 text. */
  invokeBinary?<T>(command: string, args: Record<string, unknown>, bytes: Uint8Array): Promise<T> | null;
  /** The address the page loads a local file of the open project from (nothing outside it). */
  assetUrl?(path: string): string;
}
