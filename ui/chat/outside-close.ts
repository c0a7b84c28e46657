// The outside-click and Escape rule of the chats' menus and popovers: while open, a press outside
// every given element, or Escape, closes it. Each caller keeps the press it listens for (a mouse
// press, or any pointer press) as it always has.
import { useEffect, useRef, type RefObject } from 'react';

export interface OutsideCloseOptions {
  /** The press that counts; "mousedown" where a menu must not close on a touch that scrolls. */
  press?: 'pointerdown' | 'mousedown';
  /** Listen on the window instead of the document. */
  target?: 'document' | 'window';
  /** Escape closes too (default true). */
  escape?: boolean;
}

export function useOutsideClose(open: boolean, inside: ReadonlyArray<RefObject<Element | null> | Element | null | undefined>, onClose: () => void, options: OutsideCloseOptions = {}): void {
  const { press = 'pointerdown', target = 'document', escape = true } = options;
  // The latest elements and handler, so a new array or closure each render does not re-subscribe.
  const latest = useRef({ inside, onClose });
  latest.current = { inside, onClose };
  useEffect(() => {
    if (!open) return;
    const host: Document | Window = target === 'window' ? window : document;
    const away = (e: Event) => {
      const node = e.target as Node;
      const hit = latest.current.inside.some((el) => {
        const element = el && 'current' in el ? el.current : el;
        return !!element?.contains(node);
      });
      if (!hit) latest.current.onClose();
    };
    const key = (e: Event) => {
      if ((e as KeyboardEvent).key === 'Escape') latest.current.onClose();
    };
    host.addEventListener(press, away);
    if (escape) host.addEventListener('keydown', key);
    return () => {
      host.removeEventListener(press, away);
      if (escape) host.removeEventListener('keydown', key);
    };
  }, [open, press, target, escape]);
}
