// The find bar's state for the chapter text area: matches of the query, the active one, the marks
// on the hidden copy behind the text (only near the visible area, redrawn while scrolling),
// stepping and replacing.
import { useCallback, useEffect, useRef, useState, type RefObject } from 'react';
import { findMatches, matchAtOrAfter, nextMatch, positionLabel, previousMatch, replaceAll, type Match } from './find-model';
import { insertAtSelection, scrollParent, scrollToRange } from './editor-dom';
import type { FindBarProps } from './FindBar';
import type { TextMirror } from './text-mirror';

/** The band of the copy that is visible, widened by one visible height above and below. */
function visibleBand(area: HTMLElement, layer: HTMLElement): [number, number] {
  const scroller = scrollParent(area);
  const origin = layer.getBoundingClientRect().top;
  const viewTop = scroller ? scroller.getBoundingClientRect().top : 0;
  const height = scroller ? scroller.clientHeight : window.innerHeight;
  const top = viewTop - origin;
  return [top - height, top + 2 * height];
}

export function useFindState(area: RefObject<HTMLTextAreaElement | null>, mirror: RefObject<TextMirror | null>, layerRef: RefObject<HTMLDivElement | null>) {
  const [isOpen, setOpen] = useState(false);
  const [replaceMode, setReplaceMode] = useState(false);
  const [query, setQuery] = useState('');
  const [replacement, setReplacement] = useState('');
  const [matches, setMatches] = useState<Match[]>([]);
  const [active, setActive] = useState(-1);
  const inputRef = useRef<HTMLInputElement>(null);

  /** The text area's text, with the copy brought up to date with it. */
  const sync = useCallback(() => {
    const text = area.current?.value ?? '';
    mirror.current?.setText(text);
    return text;
  }, [area, mirror]);

  const goTo = useCallback(
    (list: Match[], index: number) => {
      setActive(index);
      const el = area.current;
      if (!el || index < 0) return;
      el.setSelectionRange(list[index].start, list[index].start);
      scrollToRange(el, list[index].start, mirror.current ? (i) => mirror.current!.positionOf(i) : undefined);
      inputRef.current?.focus();
    },
    [area, mirror],
  );

  const search = useCallback(
    (q: string) => {
      const list = findMatches(sync(), q);
      setMatches(list);
      goTo(list, matchAtOrAfter(list, area.current?.selectionStart ?? 0));
    },
    [area, goTo, sync],
  );

  useEffect(() => {
    const el = area.current;
    const layer = layerRef.current;
    const copy = mirror.current;
    if (!el || !layer || !copy) return;
    if (!isOpen) {
      copy.mark(null, 0, 0);
      return;
    }
    const draw = () => {
      const [top, bottom] = visibleBand(el, layer);
      copy.mark({ matches, active }, top, bottom);
    };
    draw();
    if (!matches.length) return;
    const scroller = scrollParent(el) ?? window;
    let frame = 0;
    const onScroll = () => {
      if (!frame) frame = requestAnimationFrame(() => ((frame = 0), draw()));
    };
    scroller.addEventListener('scroll', onScroll, { passive: true });
    return () => {
      scroller.removeEventListener('scroll', onScroll);
      cancelAnimationFrame(frame);
    };
  }, [area, layerRef, mirror, isOpen, matches, active]);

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
    const list = findMatches(sync(), query);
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
      const list = findMatches(sync(), query);
      setMatches(list);
      setActive(list.length ? matchAtOrAfter(list, m.start + replacement.length) : -1);
    },
    onReplaceAll: () => {
      const el = area.current;
      if (!el || !query) return;
      el.select();
      insertAtSelection(el, replaceAll(el.value, query, replacement));
      setMatches(findMatches(sync(), query));
      setActive(-1);
    },
    onClose: close,
  };

  return { isOpen, open, refresh, inputRef, barProps };
}
