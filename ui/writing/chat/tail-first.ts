// A conversation opens on its latest messages: the panel's first paint draws only as many of the
// last ones as fill the list (what the writer sees at its bottom), and the earlier ones, each a
// Markdown render of its own, come in the frame after. Two hundred long replies then cost the
// opening paint nothing.
import { useEffect, useLayoutEffect, useState, type RefObject } from 'react';

/** Messages added to the first paint at a time, until they fill the list. */
export const FIRST_PAINT_STEP = 2;

/**
 * `messages`, cut to the last few that fill `list` until the conversation `id` has painted once;
 * then all of them.
 */
export function useTailFirst<T>(messages: readonly T[], id: string | null, list: RefObject<HTMLElement | null>): readonly T[] {
  const [whole, setWhole] = useState<string | null>(null);
  const [tail, setTail] = useState<{ id: string | null; count: number }>({ id: null, count: FIRST_PAINT_STEP });
  const count = tail.id === id ? tail.count : FIRST_PAINT_STEP;
  const cut = id !== null && whole !== id && messages.length > count;
  // Before the paint: while the drawn messages leave room in the list, a few more are drawn.
  useLayoutEffect(() => {
    const el = list.current;
    if (!cut || !el || el.scrollHeight > el.clientHeight) return;
    setTail({ id, count: count + FIRST_PAINT_STEP });
  }, [cut, id, count, list]);
  useEffect(() => {
    if (!cut) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    // After the paint: a frame, then the task behind it.
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => setWhole(id), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      if (timer !== undefined) clearTimeout(timer);
    };
  }, [cut, id]);
  return cut ? messages.slice(-count) : messages;
}
