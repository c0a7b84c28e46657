// Two ways the test DOM differs from a browser's, put right for the chapter editor's tests: its
// text area puts the caret after setRangeText(…, 'end') at the end of the whole value rather than
// of the inserted text, and it sends selectionchange at once, inside the long editor's own
// update, and also when the selection is set to where it already is, where a browser sends it
// as a task of its own and only for a change.
import { afterAll, beforeAll } from 'vitest';

const ids = new WeakMap<Node, number>();
let counted = 0;
const nodes = (n: Node) => {
  if (!ids.has(n)) ids.set(n, (counted += 1));
  return ids.get(n);
};

export function fixTestDom(): void {
  const setRangeText = HTMLTextAreaElement.prototype.setRangeText;
  const dispatch = document.dispatchEvent;
  beforeAll(() => {
    HTMLTextAreaElement.prototype.setRangeText = function (this: HTMLTextAreaElement, text: string, ...rest: unknown[]) {
      const [start, end, mode] = rest as [number | undefined, number | undefined, SelectionMode | undefined];
      if (mode !== 'end' || start === undefined || end === undefined) return (setRangeText as (...a: unknown[]) => void).call(this, text, ...rest);
      this.value = this.value.slice(0, start) + text + this.value.slice(end);
      this.setSelectionRange(start + text.length, start + text.length);
    } as typeof setRangeText;
    let last = '';
    const where = () => {
      const sel = document.getSelection();
      return sel ? [sel.anchorNode, sel.anchorOffset, sel.focusNode, sel.focusOffset].map((x) => (x instanceof Node ? nodes(x) : x)).join(':') : '';
    };
    document.dispatchEvent = (event: Event) => {
      if (event.type !== 'selectionchange') return dispatch.call(document, event);
      setTimeout(() => {
        const now = where();
        if (now === last) return;
        last = now;
        dispatch.call(document, event);
      }, 0);
      return true;
    };
  });
  afterAll(() => {
    HTMLTextAreaElement.prototype.setRangeText = setRangeText;
    document.dispatchEvent = dispatch;
  });
}
