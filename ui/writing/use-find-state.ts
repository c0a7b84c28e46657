// The find bar's state for the chapter text area: matches of the query, the active one, the
// highlight layer behind the text, stepping and replacing.
import { useCallback, useEffect, useRef, useState, type RefObject } from 'react';
import { findMatches, matchAtOrAfter, nextMatch, positionLabel, previousMatch, replaceAll, type Match } from './find-model';
import { highlightMarkup, insertAtSelection, scrollToRange } from './editor-dom';
import type { FindBarProps } from './FindBar';

export function useFindState(area: RefObject<HTMLTextAreaElement | null>) {
  const [isOpen, setOpen] = useState(false);
  const [replaceMode, setReplaceMode] = useState(false);
  const [query, setQuery] = useState('');
  const [replacement, setReplacement] = useState('');
  const [matches, setMatches] = useState<Match[]>([]);
  const [active, setActive] = useState(-1);
  const inputRef = useRef<HTMLInputElement>(null);
  const layerRef = useRef<HTMLDivElement>(null);

  const text = () => area.current?.value ?? '';

  const goTo = useCallback(
    (list: Match[], index: number) => {
      setActive(index);
      const el = area.current;
      if (!el || index < 0) return;
      el.setSelectionRange(list[index].start, list[index].start);
      scrollToRange(el, list[index].start);
      inputRef.current?.focus();
    },
    [area],
  );

  const search = useCallback(
    (q: string) => {
      const list = findMatches(text(), q);
      setMatches(list);
      goTo(list, matchAtOrAfter(list, area.current?.selectionStart ?? 0));
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [goTo],
  );

  useEffect(() => {
    const layer = layerRef.current;
    if (layer) layer.innerHTML = isOpen ? highlightMarkup(text(), matches, active) : '';
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [isOpen, matches, active]);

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
    const list = findMatches(text(), query);
    setMatches(list);
    setActive((a) => Math.min(a, list.length - 1));
  };

  const close = () => {
    setOpen(false);
    area.current?.focus();
  };

  const caret = () => area.current?.selectionStart ?? 0;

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
    onNext: () => goTo(matches, nextMatch(matches, caret(), query.length)),
    onPrevious: () => goTo(matches, previousMatch(matches, caret())),
    onReplace: () => {
      const el = area.current;
      const m = matches[active];
      if (!el || !m) return;
      el.setSelectionRange(m.start, m.end);
      insertAtSelection(el, replacement);
      el.setSelectionRange(m.start, m.start + replacement.length);
      const list = findMatches(el.value, query);
      setMatches(list);
      setActive(list.length ? matchAtOrAfter(list, m.start + replacement.length) : -1);
    },
    onReplaceAll: () => {
      const el = area.current;
      if (!el || !query) return;
      el.select();
      insertAtSelection(el, replaceAll(el.value, query, replacement));
      setMatches(findMatches(el.value, query));
      setActive(-1);
    },
    onClose: close,
  };

  return { isOpen, open, refresh, inputRef, layerRef, barProps };
}
