// Light or dark theme on the document element, and applying a skin (which decides the theme).
import { saveSkin, skinScheme, type SkinId } from './ui-test';

export type Theme = 'light' | 'dark' | 'system';

const DARK_QUERY = '(prefers-color-scheme: dark)';

function systemIsDark(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia(DARK_QUERY).matches;
}

export function applyTheme(theme: Theme, root: HTMLElement = document.documentElement): void {
  root.classList.remove('dark');
  const dark = theme === 'dark' || (theme === 'system' && systemIsDark());
  if (dark) root.classList.add('dark');
}

export function watchSystemTheme(callback: (dark: boolean) => void): () => void {
  if (typeof window.matchMedia !== 'function') return () => undefined;
  const mql = window.matchMedia(DARK_QUERY);
  const handler = (e: MediaQueryListEvent) => callback(e.matches);
  if (typeof mql.addEventListener === 'function') {
    mql.addEventListener('change', handler);
    return () => mql.removeEventListener('change', handler);
  }
  mql.addListener(handler);
  return () => mql.removeListener(handler);
}

export interface SkinThemeSink {
  /** Puts the theme into the global store. */
  setTheme?: (theme: Theme) => void;
  /** Persists the theme in the settings document. */
  saveTheme?: (theme: Theme) => unknown;
}

/** The shell's skin application: attribute, theme, and both stored values. */
export function applySkin(id: SkinId, sink: SkinThemeSink = {}, root: HTMLElement = document.documentElement): void {
  const scheme = skinScheme(id);
  root.setAttribute('data-ui-test-skin', id);
  applyTheme(scheme, root);
  sink.setTheme?.(scheme);
  saveSkin(id);
  try {
    const pending = sink.saveTheme?.(scheme);
    if (pending && typeof (pending as Promise<unknown>).catch === 'function') (pending as Promise<unknown>).catch(() => undefined);
  } catch {
    // A theme that cannot be saved still applies.
  }
}

export function clearSkinAttribute(root: HTMLElement = document.documentElement): void {
  root.removeAttribute('data-ui-test-skin');
}
