// The few shell facilities the shared helpers need, in one place: whether the desktop bridge is
// present, the URL opener and the folder dialog. Each is one plugin operation through ui/platform.
import { invoke } from '../platform';

/** Name of the WebKit script-message handler the desktop window installs for the bridge. */
export const DESKTOP_BRIDGE_HANDLER = 'kavi';

interface WebkitWindow {
  webkit?: { messageHandlers?: Record<string, unknown> };
}

export function hasDesktopBridge(win: unknown = typeof window === 'undefined' ? undefined : window): boolean {
  if (!win) return false;
  const handlers = (win as WebkitWindow).webkit?.messageHandlers;
  return !!handlers && typeof handlers === 'object' && DESKTOP_BRIDGE_HANDLER in handlers;
}

export function shellOpenUrl(url: string): Promise<void> {
  return invoke<void>('plugin:opener|open_url', { url });
}

export function shellPickFolder(title: string): Promise<string | null> {
  return invoke<string | null>('plugin:dialog|open', { options: { directory: true, multiple: false, title } });
}
