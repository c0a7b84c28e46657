// The find bar's state for the chapter body: matches of the query, the active one, the marks the
// surface draws near the visible area, stepping and replacing.
import { useCallback, useEffect, useRef, useState, type RefObject } from 'react';
import { findMatches, matchAtOrAfter, positionLabel, replaceAll, type Match } from './find-model';
import { findStep, goToMatch, type FindStep } from './editor-rules';
import type { EditorSurface } from './editor-surface';
import type { FindBarProps } from './FindBar';

/**
 * With the bar open, typing in the body counts the matches again once it pauses this long: a count
 * at every key would scan the whole chapter and draw the marks again before the key's paint.
 */
export const FIND_REFRESH_MS = 150;

export function useFindState(surface: RefObject<EditorSurface | null>) {
  const [isOpen, setOpen] = useState(false);
  const [replaceMode, setReplaceMode] = useState(false);
  const [query, setQuery] = useState('');
  const [replacement, setReplacement] = useState('');
  const [matches, setMatches] = useState<Match[]>([]);
  const [active, setActive] = useState(-1);
  const inputRef = useRef<HTMLInputElement>(null);
  // The count typing left waiting, and the list it gives when something needs it before the pause.
  const pending = useRef<ReturnType<typeof setTimeout> | null>(null);
  const cancelPending = useCallback(() => {
    if (pending.current) clearTimeout(pending.current);
    pending.current = null;
  }, []);

  const step = useCallback((list: Match[], q: string, how: FindStep) => {
    const s = surface.current;
    const index = s ? findStep(list, s.selection().start, how, q.length) : -1;
    setActive(index);
    if (!s || index < 0) return;
    goToMatch(s, list[index]);
    inputRef.current?.focus();
  }, [surface]);

  const search = useCallback(
    (q: string) => {
      cancelPending();
      const list = findMatches(surface.current?.text() ?? '', q);
      setMatches(list);
      step(list, q, 'first');
    },
    [surface, step, cancelPending],
  );

  useEffect(() => {
    const s = surface.current;
    if (!s) return;
    return s.showMarks(isOpen ? { matches, active } : null);
  }, [surface, isOpen, matches, active]);

  const open = (replace: boolean, selected: string) => {
    setOpen(true);
    setReplaceMode(replace);
    const q = selected || query;
    setQuery(q);
    search(q);
    requestAnimationFrame(() => inputRef.current?.focus());
  };

  const recount = () => {
    cancelPending();
    const list = findMatches(surface.current?.text() ?? '', query);
    setMatches(list);
    setActive((a) => Math.min(a, list.length - 1));
    return list;
  };
  const latestRecount = useRef(recount);
  latestRecount.current = recount;
  useEffect(() => cancelPending, [cancelPending]);
  /** The matches of the body as it is now: counted at once when typing left a count waiting. */
  const current = () => (pending.current ? recount() : matches);

  const refresh = () => {
    if (!isOpen) return;
    cancelPending();
    pending.current = setTimeout(() => {
      pending.current = null;
      latestRecount.current();
    }, FIND_REFRESH_MS);
  };

  const close = () => {
    cancelPending();
    setOpen(false);
    surface.current?.focus();
  };

  const barProps: Omit<FindBarProps, 'ref'> = {
    query,
    replacement,
    replaceMode,
    position: positionLabel(active, matches.length),
    onQuery: (q) => {
      setQuery(q);
      search(q);
    },
    onReplacement: setReplacement,
    onNext: () => step(current(), query, 'next'),
    onPrevious: () => step(current(), query, 'previous'),
    onReplace: () => {
      const s = surface.current;
      const list = current();
      const m = list[Math.min(active, list.length - 1)];
      if (!s || !m) return;
      s.select(m.start, m.end);
      s.insert(replacement);
      s.select(m.start, m.start + replacement.length);
      const after = findMatches(s.text(), query);
      cancelPending();
      setMatches(after);
      setActive(after.length ? matchAtOrAfter(after, m.start + replacement.length) : -1);
    },
    onReplaceAll: () => {
      const s = surface.current;
      if (!s || !query) return;
      const text = s.text();
      s.select(0, text.length);
      s.insert(replaceAll(text, query, replacement));
      cancelPending();
      setMatches(findMatches(s.text(), query));
      setActive(-1);
    },
    onClose: close,
  };

  return { isOpen, open, refresh, inputRef, barProps };
}
