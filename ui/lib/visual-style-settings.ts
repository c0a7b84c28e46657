// Visual styles: the stored choice is kept valid across versions; the shell applies `classic`.
export const VISUAL_STYLES = ['classic', 'fangzheng', 'tianqing', 'qingci', 'yunshan', 'cangzhu', 'yuebai', 'gumo'] as const;
export type VisualStyle = (typeof VISUAL_STYLES)[number];

export const DEFAULT_VISUAL_STYLE: VisualStyle = 'fangzheng';
export const VISUAL_STYLE_STORAGE_KEY = 'kavi-visual-style';
export const VISUAL_STYLE_STORAGE_VERSION_KEY = 'kavi-visual-style-version';
export const VISUAL_STYLE_STORAGE_VERSION = 'fangzheng-20260707';

export function normalizeVisualStyle(value: unknown): VisualStyle {
  return (VISUAL_STYLES as readonly unknown[]).includes(value) ? (value as VisualStyle) : DEFAULT_VISUAL_STYLE;
}

export function resolveStoredVisualStyle(value: unknown, version: unknown): VisualStyle {
  return version === VISUAL_STYLE_STORAGE_VERSION ? normalizeVisualStyle(value) : DEFAULT_VISUAL_STYLE;
}

export function applyVisualStyle(id: VisualStyle, root: HTMLElement = document.documentElement): void {
  for (const style of VISUAL_STYLES) if (style !== 'classic') root.classList.remove(`visual-${style}`);
  if (id !== 'classic') root.classList.add(`visual-${id}`);
}
