// The few shell facilities the shared helpers need, taken from ui/platform in one place.
import { open as openDialog } from '../platform/dialog';
import { openUrl } from '../platform/opener';
import { hasWebkitBridge } from '../platform/webkit';

export function hasDesktopBridge(): boolean {
  return typeof document !== 'undefined' && hasWebkitBridge(document);
}

export function shellOpenUrl(url: string): Promise<void> {
  return openUrl(url);
}

export async function shellPickFolder(title: string, startIn?: string | null): Promise<string | null> {
  const chosen = await openDialog({ directory: true, multiple: false, title, defaultPath: startIn || undefined });
  return typeof chosen === 'string' ? chosen : null;
}
