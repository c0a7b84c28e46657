// The find bar's state for the chapter body: matches of the query, the active one, the marks the
// surface draws near the visible area, stepping and replacing.
import { useCallback, useEffect, useRef, useState, type RefObject } from 'react';
import { findMatches, matchAtOrAfter, positionLabel, replaceAll, type Match } from './find-model';
import { findStep, goToMatch, type FindStep } from './editor-rules';
import type { EditorSurface } from './editor-surface';
import type { FindBarProps } from './FindBar';

export function useFindState(surface: RefObject<EditorSurface | null>) {
  const [isOpen, setOpen] = useState(false);
  const [replaceMode, setReplaceMode] = useState(false);
  const [query, setQuery] = useState('');
  const [replacement, setReplacement] = useState('');
  const [matches, setMatches] = useState<Match[]>([]);
  const [active, setActive] = useState(-1);
  const inputRef = useRef<HTMLInputElement>(null);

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
      const list = findMatches(surface.current?.text() ?? '', q);
      setMatches(list);
      step(list, q, 'first');
    },
    [surface, step],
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

  const refresh = () => {
    if (!isOpen) return;
    const list = findMatches(surface.current?.text() ?? '', query);
    setMatches(list);
    setActive((a) => Math.min(a, list.length - 1));
  };

  const close = () => {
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
    onNext: () => step(matches, query, 'next'),
    onPrevious: () => step(matches, query, 'previous'),
    onReplace: () => {
      const s = surface.current;
      const m = matches[active];
      if (!s || !m) return;
      s.select(m.start, m.end);
      s.insert(replacement);
      s.select(m.start, m.start + replacement.length);
      const list = findMatches(s.text(), query);
      setMatches(list);
      setActive(list.length ? matchAtOrAfter(list, m.start + replacement.length) : -1);
    },
    onReplaceAll: () => {
      const s = surface.current;
      if (!s || !query) return;
      const text = s.text();
      s.select(0, text.length);
      s.insert(replaceAll(text, query, replacement));
      setMatches(findMatches(s.text(), query));
      setActive(-1);
    },
    onClose: close,
  };

  return { isOpen, open, refresh, inputRef, barProps };
}
