// Whether the page has the program's back end behind it: the desktop window, or a browser page
// served by kavi-serve (which carries the run's secret). A page opened any other way (a development
// server, a saved file) has no commands, so nothing is sent to the back end from it.
import { transportKind } from '../platform';
import { isDesktopShell } from '../lib/platform';

// Where the loopback bridge keeps the run's secret for the page's session.
const LOOPBACK_TOKEN_KEY = 'kavi-loopback-token';

let override: boolean | null = null;

/** Tests decide the answer. */
export function setShellBackendForTests(value: boolean | null): void {
  override = value;
}

export function hasShellBackend(): boolean {
  if (override !== null) return override;
  if (typeof window === 'undefined') return false;
  if (isDesktopShell()) return true;
  try {
    if (transportKind() === 'desktop') return true;
    return !!window.sessionStorage.getItem(LOOPBACK_TOKEN_KEY);
  } catch {
    return false;
  }
}
