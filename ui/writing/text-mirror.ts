// A hidden copy of the chapter text behind the text area, laid out exactly like it, one block per
// line. Laying out a long chapter takes longer than a frame, so the copy is built in small slices
// after the editor opens and afterwards only the lines a change touched are replaced. It answers
// where a character sits without laying the whole text out again, and it carries the find marks,
// only on the lines near the visible area.
import type { Match } from './find-model';

/** Characters laid out per slice while the copy is first built: a few milliseconds of layout. */
export const SLICE_CHARS = 6000;
export const SLICE_GAP_MS = 20;
/** Building waits while the writer types: a slice never shares a frame with a keystroke. */
export const TYPING_PAUSE_MS = 400;

function lineStarts(lines: readonly string[]): number[] {
  const starts = new Array<number>(lines.length);
  let at = 0;
  for (let i = 0; i < lines.length; i += 1) {
    starts[i] = at;
    at += lines[i].length + 1;
  }
  return starts;
}

/** Index of the last entry of an ascending list that is ≤ value (0 when none is). */
function lastAtOrBelow(list: readonly number[], value: number): number {
  let lo = 0;
  let hi = list.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (list[mid] <= value) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

function fillLine(el: HTMLElement, line: string): void {
  if (line) el.textContent = line;
  else el.replaceChildren(document.createElement('br'));
}

let eachLineInTextArea: boolean | null = null;

/**
 * Whether this engine's text areas indent every line after a line break under
 * `text-indent: … each-line` (Chromium indents only the first). A probe of ten full-width
 * characters that fits its text area exactly wraps only when its line is indented.
 */
export function textAreaIndentsEachLine(): boolean {
  if (eachLineInTextArea !== null) return eachLineInTextArea;
  const probe = document.createElement('textarea');
  probe.value = '一\n一一一一一一一一一一';
  probe.style.cssText =
    'position:absolute;visibility:hidden;left:-9999px;top:0;width:10em;height:0;padding:0;border:0;font:16px/20px monospace;letter-spacing:0;white-space:pre-wrap;overflow:hidden;text-indent:2em each-line';
  document.body.appendChild(probe);
  const height = probe.scrollHeight;
  probe.remove();
  eachLineInTextArea = height > 50;
  return eachLineInTextArea;
}

export interface MarkSet {
  matches: readonly Match[];
  active: number;
}

export class TextMirror {
  private lines: string[] = [];
  private starts: number[] = [];
  private built = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private marked = new Set<number>();
  private quietFrom = 0;
  private drawn: MarkSet | null = null;

  constructor(private readonly root: HTMLElement) {
    // The copy indents like the text area it lies behind: every line, or only the first.
    if (!textAreaIndentsEachLine()) root.dataset.firstLineIndentOnly = 'true';
  }

  private hasText = false;

  /** The copy holds a text and is laid out whole. */
  get ready(): boolean {
    return this.hasText && this.built === this.lines.length && this.timer === null;
  }

  /** Takes the text area's text; replaces only the lines that differ from the copy. */
  setText(text: string, sliced = false): void {
    const next = text.split('\n');
    this.hasText = true;
    if (this.built < this.lines.length || (sliced && this.built === 0)) {
      // Still being built: start over with the new lines, keeping what is already laid out.
      this.lines = next;
      this.starts = lineStarts(next);
      this.patchBuilt();
      if (sliced) this.schedule();
      else this.finish();
      return;
    }
    const prev = this.lines;
    let head = 0;
    const max = Math.min(prev.length, next.length);
    while (head < max && prev[head] === next[head]) head += 1;
    let tail = 0;
    while (tail < max - head && prev[prev.length - 1 - tail] === next[next.length - 1 - tail]) tail += 1;
    const children = this.root.children;
    const removeCount = prev.length - head - tail;
    // Marked lines that only move lose their marks; the next marking redraws the ones in view.
    for (const i of this.marked) if (i >= head + removeCount && children[i]) fillLine(children[i] as HTMLElement, prev[i]);
    for (let i = 0; i < removeCount; i += 1) children[head]?.remove();
    const before = children[head] ?? null;
    const fresh = document.createDocumentFragment();
    for (let i = head; i < next.length - tail; i += 1) {
      const el = document.createElement('div');
      fillLine(el, next[i]);
      fresh.appendChild(el);
    }
    this.root.insertBefore(fresh, before);
    this.lines = next;
    this.starts = lineStarts(next);
    this.built = next.length;
    this.marked = new Set([...this.marked].filter((i) => i < head));
    this.drawn = null;
  }

  /** Lines already in the copy that no longer match the text are replaced in place. */
  private patchBuilt(): void {
    const children = this.root.children;
    const keep = Math.min(this.built, this.lines.length);
    for (let i = 0; i < keep; i += 1) {
      const el = children[i] as HTMLElement;
      if (this.marked.has(i) || (el.textContent ?? '') !== this.lines[i]) fillLine(el, this.lines[i]);
    }
    while (children.length > keep) children[children.length - 1].remove();
    this.built = keep;
    this.marked.clear();
    this.drawn = null;
  }

  private appendSlice(limit: number): void {
    const fresh = document.createDocumentFragment();
    let chars = 0;
    while (this.built < this.lines.length && chars < limit) {
      const el = document.createElement('div');
      fillLine(el, this.lines[this.built]);
      fresh.appendChild(el);
      chars += this.lines[this.built].length + 1;
      this.built += 1;
    }
    this.root.appendChild(fresh);
  }

  /** The writer typed: the next slice waits for a pause. */
  hold(): void {
    this.quietFrom = performance.now() + TYPING_PAUSE_MS;
  }

  private schedule(): void {
    if (this.timer !== null) return;
    const step = () => {
      this.timer = null;
      const wait = this.quietFrom - performance.now();
      if (wait > 0) {
        this.timer = setTimeout(step, wait);
        return;
      }
      this.appendSlice(SLICE_CHARS);
      if (this.built < this.lines.length) this.timer = setTimeout(step, SLICE_GAP_MS);
    };
    this.timer = setTimeout(step, SLICE_GAP_MS);
  }

  /** Whatever is still missing is laid out now (someone needs positions). */
  finish(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.appendSlice(Infinity);
  }

  dispose(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  /** Position of a character relative to the copy's top left corner. */
  positionOf(index: number): { top: number; left: number } {
    this.finish();
    if (!this.lines.length) return { top: 0, left: 0 };
    const line = lastAtOrBelow(this.starts, index);
    const el = this.root.children[line] as HTMLElement | undefined;
    if (!el) return { top: 0, left: 0 };
    const node = el.firstChild;
    const within = Math.min(index - this.starts[line], this.lines[line].length);
    if (node && node.nodeType === Node.TEXT_NODE && typeof document.createRange === 'function') {
      const range = document.createRange();
      range.setStart(node, within);
      range.setEnd(node, Math.min(within + 1, this.lines[line].length));
      const box = range.getBoundingClientRect?.();
      const origin = this.root.getBoundingClientRect();
      if (box && (box.width || box.height)) return { top: box.top - origin.top, left: box.left - origin.left };
    }
    return { top: el.offsetTop, left: 0 };
  }

  /** Lines whose blocks overlap the vertical band [top, bottom] of the copy. */
  private linesIn(top: number, bottom: number): [number, number] {
    const children = this.root.children;
    const n = Math.min(this.built, children.length);
    if (!n) return [0, -1];
    const offset = (i: number) => (children[i] as HTMLElement).offsetTop;
    let lo = 0;
    let hi = n - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (offset(mid) <= top) lo = mid;
      else hi = mid - 1;
    }
    const first = lo;
    lo = first;
    hi = n - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (offset(mid) <= bottom) lo = mid;
      else hi = mid - 1;
    }
    return [first, lo];
  }

  /**
   * Marks the matches on the lines inside [top, bottom] (in the copy's coordinates) and clears
   * marks elsewhere; marks.active is the index of the active match.
   */
  mark(marks: MarkSet | null, top: number, bottom: number): void {
    const wanted = new Set<number>();
    if (marks && marks.matches.length) {
      this.finish();
      const [first, last] = this.linesIn(top, bottom);
      for (let line = first; line <= last; line += 1) wanted.add(line);
    }
    for (const line of this.marked) {
      if (!wanted.has(line) && this.root.children[line]) fillLine(this.root.children[line] as HTMLElement, this.lines[line]);
    }
    // Scrolling with the same matches only draws the lines that came into the band.
    const same = !!marks && !!this.drawn && marks.matches === this.drawn.matches && marks.active === this.drawn.active;
    const kept = same ? this.marked : new Set<number>();
    this.marked = new Set();
    this.drawn = marks;
    if (!marks) return;
    const { matches, active } = marks;
    for (const line of wanted) {
      if (kept.has(line)) {
        this.marked.add(line);
        continue;
      }
      const start = this.starts[line];
      const end = start + this.lines[line].length;
      let i = firstEndingAfter(matches, start);
      if (i >= matches.length || matches[i].start >= end) {
        this.restore(line);
        continue;
      }
      const el = this.root.children[line] as HTMLElement;
      const text = this.lines[line];
      const parts: Node[] = [];
      let at = 0;
      for (; i < matches.length && matches[i].start < end; i += 1) {
        const s = Math.max(0, matches[i].start - start);
        const e = Math.min(text.length, matches[i].end - start);
        if (s > at) parts.push(document.createTextNode(text.slice(at, s)));
        const m = document.createElement('mark');
        if (i === active) m.dataset.active = 'true';
        m.textContent = text.slice(s, e);
        parts.push(m);
        at = e;
      }
      if (at < text.length) parts.push(document.createTextNode(text.slice(at)));
      el.replaceChildren(...parts);
      this.marked.add(line);
    }
  }

  private restore(line: number): void {
    const el = this.root.children[line] as HTMLElement | undefined;
    if (el && el.childElementCount && this.lines[line]) fillLine(el, this.lines[line]);
  }
}

/** Index of the first match that ends after the offset (the matches are in order). */
export function firstEndingAfter(matches: readonly Match[], offset: number): number {
  let lo = 0;
  let hi = matches.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (matches[mid].end <= offset) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}
