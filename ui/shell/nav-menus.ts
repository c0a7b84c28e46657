// Pure rules of the header: menu keys, where an item menu opens, when a long press counts, and
// whether the directory is a drawer.
export const LONG_PRESS_MS = 500;
export const LONG_PRESS_SLOP_PX = 8;
export const SUBMENU_CLOSE_MS = 180;
export const MENU_EDGE_PX = 220;
export const DRAWER_BELOW_WIDTH = 1180;

/** The next enabled entry for a menu key, wrapping around; null for keys menus do not use. */
export function nextMenuIndex(key: string, current: number, enabled: readonly boolean[]): number | null {
  const indices = enabled.map((on, i) => (on ? i : -1)).filter((i) => i >= 0);
  if (!indices.length) return null;
  switch (key) {
    case 'Home':
      return indices[0];
    case 'End':
      return indices[indices.length - 1];
    case 'ArrowDown': {
      const after = indices.find((i) => i > current);
      return after ?? indices[0];
    }
    case 'ArrowUp': {
      const before = [...indices].reverse().find((i) => i < current);
      return before ?? indices[indices.length - 1];
    }
    default:
      return null;
  }
}

export type MenuSide = 'left' | 'right';

/** Near the window's right edge the menu hangs from the item's right and opens submenus leftwards. */
export function itemMenuSide(pointerX: number, windowWidth: number): MenuSide {
  return windowWidth - pointerX < MENU_EDGE_PX ? 'right' : 'left';
}

export function longPressDrifted(start: { x: number; y: number }, now: { x: number; y: number }): boolean {
  return Math.hypot(now.x - start.x, now.y - start.y) >= LONG_PRESS_SLOP_PX;
}

export interface DrawerInputs {
  innerWidth: number;
  frameWidth: number;
  writingWorkspace: boolean;
  assistantOpen: boolean;
  aiWidth?: number;
}

export function directoryIsDrawer({ innerWidth, frameWidth, writingWorkspace, assistantOpen, aiWidth }: DrawerInputs): boolean {
  if (innerWidth < DRAWER_BELOW_WIDTH) return true;
  const assistant = typeof aiWidth === 'number' && Number.isFinite(aiWidth) ? aiWidth : 400;
  return writingWorkspace && assistantOpen && frameWidth < assistant + 480 + 220 + 12;
}

/** The inline directory's remembered state: shown for every view except the graph by default. */
export function directoryShownInline(directory: Record<string, boolean> | undefined, view: string): boolean {
  const stored = directory?.[view];
  return typeof stored === 'boolean' ? stored : view !== 'graph';
}
