// Text-area helpers of the chapter editor: inserting text the way typing would (so undo keeps
// it), scrolling a range into view, and the look of a body (visual or as written).

/** Inserts at the selection through the editing command when the view has it, else by hand. */
export function insertAtSelection(area: HTMLTextAreaElement, text: string): void {
  area.focus();
  let done = false;
  try {
    done = typeof document.execCommand === 'function' && document.execCommand('insertText', false, text);
  } catch {
    done = false;
  }
  if (done && area.value.includes(text)) return;
  const start = area.selectionStart;
  area.setRangeText(text, start, area.selectionEnd, 'end');
  area.dispatchEvent(new Event('input', { bubbles: true }));
}

/** The scroll container the text area grows inside (the nearest scrolling ancestor). */
export function scrollParent(el: HTMLElement): HTMLElement | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const o = window.getComputedStyle(p).overflowY;
    if (o === 'auto' || o === 'scroll') return p;
  }
  return null;
}

export type PositionOf = (index: number) => { top: number; left: number };

/** Puts a range at one third of the visible height of the scroll container. */
export function scrollToRange(area: HTMLTextAreaElement, start: number, positionOf: PositionOf): void {
  const scroller = scrollParent(area);
  const { top } = positionOf(start);
  if (scroller) {
    const areaTop = area.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
    scroller.scrollTop = Math.max(0, areaTop + top - scroller.clientHeight / 3);
  } else area.scrollTop = Math.max(0, top - area.clientHeight / 3);
}

const STRUCTURED_LINE = /^(?:[ \t\u3000]|#{1,6} |> |[-*+] |\d+\. |\||```)/m;

/** Plain prose without indents of its own gets an indent on every paragraph. */
export function isVisualBody(body: string): boolean {
  return !STRUCTURED_LINE.test(body);
}
