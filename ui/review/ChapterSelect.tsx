// The review center's chapter selector: a native <select> of every chapter of the novel. A long
// novel has two thousand of them, and making and styling them all took 50–100 ms of each open of
// the review center; the writer sees one of them until the list is opened. So the
// options around the chosen chapter are put in at once, the rest a hundred at a time once the page
// has nothing else waiting (with their styling, two hundred and fifty held a click or a key that
// came meanwhile for 7 ms), and all that are still missing as soon as the writer reaches for the
// selector.
import { useEffect, useLayoutEffect, useRef } from 'react';
import { backgroundTask } from '../lib/background-task';
import type { ChapterOption } from './chapter-options';

/** Options put in with the view, around the chosen one. */
export const OPTIONS_AT_ONCE = 64;
/** Options put in a background task after that. */
export const OPTIONS_A_TASK = 100;

/**
 * The ranges [from, to) of `count` options in the order they are put in: `first` options around
 * the chosen one, then chunks of `chunk` after them, then those before them, nearest first. Each
 * range borders what is in already, so it is appended or put before the first option.
 */
export function fillRanges(count: number, chosen: number, chunk = OPTIONS_A_TASK, first = OPTIONS_AT_ONCE): Array<[number, number]> {
  if (count <= 0) return [];
  const start = Math.max(0, Math.min(Math.max(chosen, 0) - Math.floor(first / 2), count - first));
  const end = Math.min(count, start + first);
  const ranges: Array<[number, number]> = [[start, end]];
  for (let from = end; from < count; from += chunk) ranges.push([from, Math.min(count, from + chunk)]);
  for (let to = start; to > 0; to -= chunk) ranges.push([Math.max(0, to - chunk), to]);
  return ranges;
}

interface Filling {
  options: ChapterOption[];
  ranges: Array<[number, number]>;
  lo: number;
  hi: number;
}

/** Puts in the next range of options, the chosen one staying chosen while others land around it. */
function putNext(select: HTMLSelectElement, f: Filling): void {
  const [from, to] = f.ranges.shift()!;
  const part = document.createDocumentFragment();
  for (let i = from; i < to; i++) {
    const option = document.createElement('option');
    option.value = f.options[i].path;
    option.textContent = f.options[i].label;
    part.append(option);
  }
  const chosen = select.value;
  if (from === f.hi) {
    select.append(part);
    f.hi = to;
  } else {
    select.insertBefore(part, select.firstChild);
    f.lo = from;
  }
  if (chosen) select.value = chosen;
}

export function ChapterSelect({ options, value, disabled, onChange }: { options: ChapterOption[] | null; value: string; disabled: boolean; onChange: (path: string) => void }) {
  const ref = useRef<HTMLSelectElement>(null);
  const filling = useRef<Filling | null>(null);

  const fillAll = () => {
    const f = filling.current;
    const select = ref.current;
    if (!f || !select) return;
    while (f.ranges.length) putNext(select, f);
  };

  useLayoutEffect(() => {
    const select = ref.current!;
    const list = options ?? [];
    const ranges = fillRanges(list.length, list.findIndex((o) => o.path === value));
    const start = ranges[0]?.[0] ?? 0;
    const f: Filling = { options: list, ranges, lo: start, hi: start };
    select.replaceChildren();
    if (ranges.length) putNext(select, f);
    filling.current = f;
    // `value` is read only to choose where the filling starts: a later choice does not start it again.
  }, [options]);

  useEffect(() => {
    const f = filling.current;
    if (!f || f.ranges.length === 0) return;
    let stopped = false;
    void (async () => {
      while (!stopped && f.ranges.length) {
        await backgroundTask();
        if (stopped || filling.current !== f || !ref.current) return;
        putNext(ref.current, f);
      }
    })();
    return () => {
      stopped = true;
    };
  }, [options]);

  // After the options, so the value set is one they hold.
  useLayoutEffect(() => {
    const f = filling.current;
    const select = ref.current!;
    if (f && f.ranges.length) {
      const at = f.options.findIndex((o) => o.path === value);
      if (at >= 0 && (at < f.lo || at >= f.hi)) fillAll();
    }
    select.value = value;
  }, [options, value]);

  return <select ref={ref} aria-label="审查章节" disabled={disabled} onPointerDown={fillAll} onFocus={fillAll} onKeyDown={fillAll} onChange={(e) => onChange(e.target.value)} />;
}
