// Whether the page has the program's back end behind it: the desktop window, or a browser page
// served by kavi-serve (which carries the run's secret). A page opened any other way (a development
// server, a saved file) has no commands, so nothing is sent to the back end from it.
import { transportKind } from '../platform';
import { isDesktopShell } from '../lib/platform';
import { pageState } from '../lib/scope';

// Where the loopback bridge keeps the run's secret for the page's session.
const LOOPBACK_TOKEN_KEY = 'kavi-loopback-token';

/** The answer a test's page decided, if any (null: the page's own bridge decides). */
export const shellBackendAnswer = pageState('shell backend', () => ({ value: null as boolean | null }));

export function hasShellBackend(): boolean {
  const override = shellBackendAnswer().value;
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
