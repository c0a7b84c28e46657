// Following a reply as it streams, for both chats: the list stays at the bottom as text arrives
// unless the writer scrolled up; coming back near the bottom, or "回到最新", follows again.
import { useCallback, useEffect, useRef, useState, type RefObject } from 'react';

export interface ScrollPosition {
  top: number;
  scrollHeight: number;
  clientHeight: number;
}

/** Whether the writer has scrolled away from the stream after a scroll to `now`: within 50
 * pixels of the bottom is never away; more than a pixel above the previous position is. */
export function scrolledAway(wasAway: boolean, previousTop: number, now: ScrollPosition): boolean {
  if (now.scrollHeight - now.top - now.clientHeight <= 50) return false;
  if (now.top < previousTop - 1) return true;
  return wasAway;
}

export interface ListScrollingOptions {
  /** After the list appears, it is put at the bottom again at these delays (ms), while a long
   * conversation's messages are still laying out. */
  settleDelays?: readonly number[];
  /** A value whose change makes the list follow again (a new reply has opened). */
  followSignal?: unknown;
}

/** The list follows new text unless the writer scrolled up; "回到最新" brings it back while streaming. */
export function useListScrolling(list: RefObject<HTMLDivElement | null>, activeId: string | null, change: unknown, options: ListScrollingOptions = {}) {
  const [userScrolled, setUserScrolled] = useState(false);
  const lastTop = useRef(0);
  const { settleDelays, followSignal } = options;
  const onScroll = useCallback(() => {
    const el = list.current;
    if (!el) return;
    const previous = lastTop.current;
    const now = { top: el.scrollTop, scrollHeight: el.scrollHeight, clientHeight: el.clientHeight };
    lastTop.current = el.scrollTop;
    setUserScrolled((away) => scrolledAway(away, previous, now));
  }, [list]);
  useEffect(() => {
    const el = list.current;
    if (!el) return;
    el.addEventListener('scroll', onScroll);
    return () => el.removeEventListener('scroll', onScroll);
  }, [list, onScroll]);
  useEffect(() => {
    const el = list.current;
    if (el && !userScrolled) {
      el.scrollTop = el.scrollHeight;
      lastTop.current = el.scrollTop;
    }
  }, [change, userScrolled, list]);
  useEffect(() => {
    setUserScrolled(false);
    const el = list.current;
    if (el) el.scrollTop = 0;
    lastTop.current = 0;
  }, [activeId, list]);
  useEffect(() => {
    if (followSignal !== undefined) setUserScrolled(false);
  }, [followSignal]);
  useEffect(() => {
    if (!settleDelays?.length) return;
    const timers = settleDelays.map((ms) =>
      setTimeout(() => {
        const el = list.current;
        if (!el) return;
        el.scrollTop = el.scrollHeight;
        lastTop.current = el.scrollTop;
      }, ms),
    );
    return () => timers.forEach(clearTimeout);
    // Only on mounting: later the list follows through `change`.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const scrollToLatest = () => {
    const el = list.current;
    el?.scrollTo({ top: el.scrollHeight, behavior: 'smooth' });
    setUserScrolled(false);
  };
  return { userScrolled, scrollToLatest };
}
