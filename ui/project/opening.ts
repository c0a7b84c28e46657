// Whether a novel is being opened. The open is a dozen round trips one after the other, and between
// them the page has nothing to do: an idle callback or a background turn taken then (the graph's
// worker handed ten thousand pages, a search index warmed) runs its slice first, and each next step
// of the open waits behind it. Such work waits until the novel shows instead.
import { pageState } from '../lib/scope';

interface Opening {
  /** Opens under way: a second one may begin before the first has ended. */
  count: number;
  waiting: Array<() => void>;
}

const opening = pageState('novel opening', (): Opening => ({ count: 0, waiting: [] }));

/** Marks an open begun; the answer ends it (once, however often it is called). */
export function beginOpening(): () => void {
  const o = opening();
  o.count += 1;
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    o.count -= 1;
    if (o.count > 0) return;
    const waiting = o.waiting.splice(0);
    for (const go of waiting) go();
  };
}

export function isOpening(): boolean {
  return opening().count > 0;
}

/** Resolves once no novel is being opened (at once when none is). */
export function afterOpening(): Promise<void> {
  const o = opening();
  if (o.count === 0) return Promise.resolve();
  return new Promise((resolve) => o.waiting.push(resolve));
}
