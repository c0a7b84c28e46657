// The rows of a long tree that are drawn: a novel of two thousand chapters shows the few dozen rows
// in view (and a few beyond, so a fast scroll does not flash blank), never all of them. Rows have
// one height, so the window follows from the scroll position alone.
import { useEffect, useState, type RefObject } from 'react';

export const TREE_ROW_HEIGHT = 31;
export const TREE_OVERSCAN = 8;

export interface RowWindow {
  /** First drawn row. */
  start: number;
  /** One past the last drawn row. */
  end: number;
}

/**
 * The rows to draw when `offset` pixels of the list are scrolled past the top of a viewport
 * `height` pixels high (the offset may be negative while the list starts lower in the viewport).
 */
export function rowWindow(count: number, offset: number, height: number, rowHeight = TREE_ROW_HEIGHT, overscan = TREE_OVERSCAN): RowWindow {
  if (count <= 0) return { start: 0, end: 0 };
  const first = Math.floor(Math.max(0, offset) / rowHeight);
  const last = Math.ceil(Math.max(0, offset + Math.max(0, height)) / rowHeight);
  return { start: Math.max(0, Math.min(count, first - overscan)), end: Math.max(0, Math.min(count, last + overscan)) };
}

/**
 * The scrolling ancestor found without asking for styles, when one is known: the one found last if
 * it still holds the list (back from another view, the same aside), else the nearest ancestor of
 * the same element and classes (back from the shelf the workspace is made anew, with a new aside
 * just like the old). Undefined when none is known.
 */
function knownScrollParent(el: HTMLElement): HTMLElement | undefined {
  if (lastScroller?.isConnected && lastScroller.contains(el)) return lastScroller;
  if (!lastScrollerKind) return undefined;
  for (let p = el.parentElement; p; p = p.parentElement) {
    if (p.tagName === lastScrollerKind.tag && p.className === lastScrollerKind.className) return (lastScroller = p);
  }
  return undefined;
}

/** The scrolling ancestor by its styles; asking every ancestor for its style lays the page out. */
function scrollParentByStyle(el: HTMLElement | null): HTMLElement | null {
  for (let p = el?.parentElement ?? null; p; p = p.parentElement) {
    const y = getComputedStyle(p).overflowY;
    if ((y === 'auto' || y === 'scroll' || y === 'overlay') && p.clientHeight > 0) {
      lastScrollerKind = p.className ? { tag: p.tagName, className: p.className } : null;
      return (lastScroller = p);
    }
  }
  return null;
}

let lastScroller: HTMLElement | null = null;
let lastScrollerKind: { tag: string; className: string } | null = null;
/**
 * What the last tree measured with its scroller at the top: a tree mounted again (back from another
 * view) draws the window it will measure, not one guessed from the window's height and drawn again.
 */
let lastView: { offset: number; height: number } | null = null;

/** Forgets the remembered scroller and view (tests that mount trees in different frames). */
export function forgetTreeViewport(): void {
  lastScroller = null;
  lastScrollerKind = null;
  lastView = null;
}

export interface TreeViewport {
  /** How far the list's top lies above the viewport's top. */
  offset: number;
  height: number;
  /** Scrolls so that row `index` is in view. */
  reveal: (index: number) => void;
}

/** Follows the scrolling ancestor of the list (or the window) and answers what part of it is seen;
 * `shown` says whether the list is in the page (it comes and goes with an empty tree). */
export function useTreeViewport(listRef: RefObject<HTMLElement | null>, shown: boolean, rowHeight = TREE_ROW_HEIGHT): TreeViewport {
  const [view, setView] = useState(() => lastView ?? { offset: 0, height: typeof window !== 'undefined' ? window.innerHeight || 800 : 800 });
  // Undefined until the list is in the page and its scroller looked for: a measure before would
  // take the window's height and draw rows only to take them away again.
  const [scroller, setScroller] = useState<HTMLElement | null | undefined>(undefined);

  // The first frame draws the window remembered (or guessed from the window's height); styles and
  // places are read in the frame after the tree is in the page, just before that frame lays the page
  // out anyway. Read while the workspace mounts, they would lay out the whole new page in the
  // middle of it, and again for the frame once the rest of it is in.
  useEffect(() => {
    const list = listRef.current;
    if (!list) return;
    const known = knownScrollParent(list);
    if (known) {
      setScroller(known);
      return;
    }
    const frame = requestAnimationFrame(() => setScroller(scrollParentByStyle(listRef.current)));
    return () => cancelAnimationFrame(frame);
  }, [listRef, shown]);

  useEffect(() => {
    const list = listRef.current;
    if (!list || scroller === undefined) return;
    const target: HTMLElement | Window = scroller ?? window;
    let frame = 0;
    const measure = () => {
      frame = 0;
      const top = list.getBoundingClientRect().top;
      const viewTop = scroller ? scroller.getBoundingClientRect().top : 0;
      const height = scroller ? scroller.clientHeight : window.innerHeight;
      // Without layout (no height known) the window's height stands in.
      const next = { offset: viewTop - top, height: height > 0 ? height : window.innerHeight || 800 };
      if (height > 0) lastView = { offset: next.offset - (scroller ? scroller.scrollTop : window.scrollY), height: next.height };
      setView((v) => (Math.abs(v.offset - next.offset) < 1 && v.height === next.height ? v : next));
    };
    const onScroll = () => {
      if (!frame) frame = requestAnimationFrame(measure);
    };
    onScroll();
    target.addEventListener('scroll', onScroll, { passive: true });
    window.addEventListener('resize', onScroll);
    const observer = typeof ResizeObserver !== 'undefined' && scroller ? new ResizeObserver(onScroll) : null;
    if (observer && scroller) observer.observe(scroller);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      target.removeEventListener('scroll', onScroll);
      window.removeEventListener('resize', onScroll);
      observer?.disconnect();
    };
  }, [listRef, scroller, shown]);

  const reveal = (index: number) => {
    const list = listRef.current;
    if (!list) return;
    const rowTop = index * rowHeight;
    const { offset, height } = view;
    let delta = 0;
    if (rowTop < offset) delta = rowTop - offset;
    else if (rowTop + rowHeight > offset + height) delta = rowTop + rowHeight - (offset + height);
    if (!delta) return;
    if (scroller) scroller.scrollTop += delta;
    else window.scrollBy(0, delta);
    setView((v) => ({ ...v, offset: v.offset + delta }));
  };

  return { offset: view.offset, height: view.height, reveal };
}
