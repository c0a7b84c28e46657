// What the chapter editor's rules need of the thing that holds the body: its text, the selection,
// inserting as typing would, where a character sits and scrolling to it, and the find marks. The
// plain text area gives it here; the editor of long chapters gives it in long-editor.ts.
import { insertAtSelection, scrollParent, scrollToRange } from './editor-dom';
import { TextMirror, type MarkSet } from './text-mirror';

export type { MarkSet } from './text-mirror';

export interface EditorSurface {
  /** The element the text is laid out in; positions are relative to its top left corner. */
  readonly element: HTMLElement;
  text(): string;
  selection(): { start: number; end: number };
  selectedText(): string;
  select(start: number, end: number): void;
  /** Inserts at the selection the way typing would (undo keeps it), caret after; a change. */
  insert(text: string): void;
  /** A whole new text from outside: not the writer's change, and undo does not go back past it. */
  setText(text: string): void;
  focus(): void;
  hasFocus(): boolean;
  positionOf(index: number): { top: number; left: number };
  /** Scrolls the character to one third of the visible height. */
  scrollToThird(index: number): void;
  /** Draws the find marks (null clears them) and keeps them drawn while the view moves; gives what stops that. */
  showMarks(marks: MarkSet | null): () => void;
  undo(): void;
  redo(): void;
  selectAll(): void;
  /** The body was reported to the owner: work that waited for typing to pause may go on. */
  reported(text: string): void;
  dispose(): void;
}

/** The band of the copy that is visible, widened by one visible height above and below. */
function visibleBand(area: HTMLElement, layer: HTMLElement): [number, number] {
  const scroller = scrollParent(area);
  const origin = layer.getBoundingClientRect().top;
  const viewTop = scroller ? scroller.getBoundingClientRect().top : 0;
  const height = scroller ? scroller.clientHeight : window.innerHeight;
  const top = viewTop - origin;
  return [top - height, top + 2 * height];
}

/**
 * The plain text area as a surface. It grows with its text inside the surrounding scroll
 * container; a hidden copy of the text on `layer` answers positions and carries the find marks.
 */
export function textAreaSurface(area: HTMLTextAreaElement, layer: HTMLElement, body: string): EditorSurface {
  area.value = body;
  const copy = new TextMirror(layer);
  // Typing since the copy last took the text leaves it behind; measuring brings it up to date first.
  let behind = true;
  const upToDate = () => {
    if (behind || !copy.ready) copy.setText(area.value);
    behind = false;
  };
  const grow = () => {
    if (area.scrollHeight > area.clientHeight) area.style.height = `${area.scrollHeight}px`;
  };
  const onInput = () => {
    copy.hold();
    behind = true;
    grow();
  };
  area.addEventListener('input', onInput);
  grow();
  // The copy is laid out in slices once the opened text is on screen, never in its first frame.
  let later: ReturnType<typeof setTimeout> | null = null;
  const frame = requestAnimationFrame(() => {
    later = setTimeout(() => copy.setText(area.value, true), 0);
  });
  const positionOf = (index: number) => {
    upToDate();
    return copy.positionOf(index);
  };
  return {
    element: area,
    text: () => area.value,
    selection: () => ({ start: area.selectionStart, end: area.selectionEnd }),
    // A caret without a range needs no text: reading a long text area's value costs a copy of it.
    selectedText: () => (area.selectionStart === area.selectionEnd ? '' : area.value.slice(area.selectionStart, area.selectionEnd)),
    select: (start, end) => area.setSelectionRange(start, end),
    insert: (text) => insertAtSelection(area, text),
    setText: (text) => {
      if (area.value !== text) area.value = text;
      copy.setText(text, true);
      area.style.height = '';
      grow();
    },
    focus: () => area.focus({ preventScroll: true }),
    hasFocus: () => document.activeElement === area,
    positionOf,
    scrollToThird: (index) => scrollToRange(area, index, positionOf),
    showMarks: (marks) => {
      if (!marks) {
        copy.mark(null, 0, 0);
        return () => {};
      }
      upToDate();
      const draw = () => {
        const [top, bottom] = visibleBand(area, layer);
        copy.mark(marks, top, bottom);
      };
      draw();
      if (!marks.matches.length) return () => {};
      const scroller = scrollParent(area) ?? window;
      let next = 0;
      const onScroll = () => {
        if (!next) next = requestAnimationFrame(() => ((next = 0), draw()));
      };
      scroller.addEventListener('scroll', onScroll, { passive: true });
      return () => {
        scroller.removeEventListener('scroll', onScroll);
        cancelAnimationFrame(next);
      };
    },
    undo: () => void document.execCommand('undo'),
    redo: () => void document.execCommand('redo'),
    selectAll: () => void document.execCommand('selectAll'),
    reported: (text) => copy.setText(text, true),
    dispose: () => {
      area.removeEventListener('input', onInput);
      cancelAnimationFrame(frame);
      if (later !== null) clearTimeout(later);
      copy.dispose();
    },
  };
}
