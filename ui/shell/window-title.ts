// The window title: the product name, and with a project its name and the chapters' total (the
// catalogue's sum, kept current by it: a save reads no chapter for the title).
import { appWindow } from '../platform/window';

export const PRODUCT_NAME = '澜笺AI写作';

export function buildWindowTitle(projectName: string | null | undefined, total: number | null | undefined): string {
  const name = (projectName ?? '').trim();
  if (!name) return PRODUCT_NAME;
  const base = `${PRODUCT_NAME}｜${name}`;
  return typeof total === 'number' && Number.isFinite(total) ? `${base}｜总字数：${Math.trunc(total)}字` : base;
}

export async function applyWindowTitle(title: string): Promise<void> {
  document.title = title;
  try {
    await appWindow.setTitle(title);
  } catch {
    // The document title is set; the frame's title is a nicety.
  }
}

