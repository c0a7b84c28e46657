// Drag and drop in the directory tree: a mouse held for a moment on the selected page picks it up;
// over the chapter list it marks where the chapter would land (renumbering follows on release),
// over the outline list the folder it would move into. Touch and pen never start a drag.
import { useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import type { PageInfo, PageType } from './knowledge-tree-model';
import { parentOf } from './tree-rows';

const DRAG_HOLD_MS = 300;

export interface TreeDrag {
  page: PageInfo;
  /** Chapters: the place in the sorted chapters the page would take. */
  dropIndex: number | null;
  /** Outlines: the folder the page would move into. */
  dropFolder: string | null;
}

export function useTreeDrag(filterType: PageType, chapterIndex: ReadonlyMap<string, number>) {
  const [drag, setDrag] = useState<TreeDrag | null>(null);
  const holdTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  /** A press on a page row; only the selected page, outside a rename, can be picked up. */
  const pressPage = (page: PageInfo, pickable: boolean) => (e: ReactPointerEvent) => {
    if (e.pointerType !== 'mouse' || e.button !== 0 || !pickable || drag) return;
    holdTimer.current = setTimeout(() => setDrag({ page, dropIndex: null, dropFolder: null }), DRAG_HOLD_MS);
  };
  const endPress = () => {
    if (holdTimer.current) clearTimeout(holdTimer.current);
    holdTimer.current = null;
  };
  const track = (e: ReactPointerEvent) => {
    if (!drag) return;
    const el = (document.elementFromPoint?.(e.clientX, e.clientY) as HTMLElement | null)?.closest<HTMLElement>('[data-page-path],[data-folder-path]');
    if (!el) return;
    if (filterType === 'chapter' && el.dataset.pagePath) {
      const index = chapterIndex.get(el.dataset.pagePath) ?? -1;
      const rect = el.getBoundingClientRect();
      setDrag({ ...drag, dropIndex: index + (e.clientY > rect.top + rect.height / 2 ? 1 : 0) });
    } else if (filterType === 'outline' && el.dataset.folderPath && el.dataset.folderPath !== parentOf(drag.page.path)) {
      setDrag({ ...drag, dropFolder: el.dataset.folderPath });
    }
  };
  /** Ends the press and lets go of the page: gives the finished drag, or null when none was under way. */
  const release = (): TreeDrag | null => {
    endPress();
    if (!drag) return null;
    setDrag(null);
    return drag;
  };
  return { drag, pressPage, endPress, track, release };
}
