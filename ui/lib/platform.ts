// Where the front end runs: inside the desktop shell (commands, native dialogs, window operations)
// or in a plain browser with reduced features.
import { hasDesktopBridge, shellPickFolder } from './shell-adapter';

export function isDesktopShell(): boolean {
  return hasDesktopBridge();
}

interface NavigatorWithUAData {
  userAgentData?: { platform?: string };
}

export function isMacPlatform(nav: Navigator | undefined = typeof navigator === 'undefined' ? undefined : navigator): boolean {
  if (!nav) return false;
  const data = (nav as NavigatorWithUAData).userAgentData;
  if (data) return data.platform === 'macOS';
  return /Mac/.test(nav.platform ?? '') || /Macintosh|Mac OS X/.test(nav.userAgent ?? '');
}

/**
 * A folder chosen by the user, as a full path. The bridge's chooser serves both the desktop window
 * (native dialog) and a page of kavi-serve (drawn in the page); the browser's own directory picker
 * is not used, since it answers only a folder's name, which cannot be opened or created in.
 */
export async function pickFolder(startIn?: string | null): Promise<string | null> {
  const chosen = await shellPickFolder('选择文件夹', startIn);
  return typeof chosen === 'string' && chosen ? chosen : null;
}
