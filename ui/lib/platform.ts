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

interface DirectoryPickerWindow {
  showDirectoryPicker?: () => Promise<{ name: string }>;
}

export async function pickFolder(): Promise<string | null> {
  if (isDesktopShell()) {
    const chosen = await shellPickFolder('选择文件夹');
    return typeof chosen === 'string' && chosen ? chosen : null;
  }
  const picker = (window as unknown as DirectoryPickerWindow).showDirectoryPicker;
  if (typeof picker === 'function') {
    try {
      const handle = await picker.call(window);
      return handle.name;
    } catch (err) {
      if (err instanceof Error && err.name === 'AbortError') return null;
      throw err;
    }
  }
  const typed = window.prompt('请输入文件夹路径：');
  return typed ? typed : null;
}
