// The benchmark's page: the comparison pane with the program's own styles, at the size the batch
// review dialog gives it, driven from the benchmark through `window.__compare`. Built only by the
// benchmark, never shipped.
import { useState } from 'react';
import { createRoot } from 'react-dom/client';
import { flushSync } from 'react-dom';
import '../../ui/styles/skins.css';
import '../../ui/styles/components.css';
import '../../ui/styles/writing.css';
import { computeLineDiff } from '../../ui/lib/line-diff';
import { ContentComparison } from '../../ui/writing/rewrite/ContentComparison';

let show: (texts: { before: string; after: string } | null) => void = () => undefined;

function Pane() {
  const [texts, setTexts] = useState<{ before: string; after: string } | null>(null);
  show = setTexts;
  return (
    <div style={{ width: 1100, height: 700, display: 'flex', flexDirection: 'column' }}>
      {texts && <ContentComparison originalContent={texts.before} modifiedContent={texts.after} />}
    </div>
  );
}

/** After the next paint: a frame, then the task queued behind it. */
const painted = () => new Promise<number>((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now()), 0)));

const frame = () => new Promise<number>((r) => requestAnimationFrame(r));

/** The peers' pane: a plain scroller of the pane's size holding `rows` plain rows of text. */
function barePane(rows: string[]): HTMLDivElement {
  document.getElementById('bare')?.remove();
  const pane = document.createElement('div');
  pane.id = 'bare';
  pane.style.cssText = 'position:fixed;left:0;top:0;width:1100px;height:700px;overflow:auto;background:#fff;font:14px/1.6 monospace';
  for (const text of rows) {
    const row = document.createElement('div');
    row.textContent = text;
    pane.append(row);
  }
  document.body.append(pane);
  return pane;
}

const hooks = {
  /** The peer of paint: the same line diff, then as many rows as the pane first draws put in a
   * plain scroller, painted. */
  barePaint: async (before: string, after: string, rows: number): Promise<number> => {
    document.getElementById('bare')?.remove();
    await painted();
    const t0 = performance.now();
    const diff = computeLineDiff(before, after);
    barePane(diff.slice(0, rows).map((d) => JSON.stringify(d)));
    const ms = (await painted()) - t0;
    document.getElementById('bare')?.remove();
    return ms;
  },

  /** The peer of scrollToEnd: a plain scroller of as many rows as the pane draws, scrolled to its end and painted. */
  bareEnd: async (lines: string[]): Promise<number> => {
    const pane = barePane(lines);
    await painted();
    const t0 = performance.now();
    pane.scrollTop = pane.scrollHeight;
    const ms = (await painted()) - t0;
    pane.remove();
    return ms;
  },

  /** From handing the pane two texts to the pane painted; answers milliseconds, rows drawn and the header. */
  paint: async (before: string, after: string): Promise<{ ms: number; rows: number; head: string }> => {
    flushSync(() => show(null));
    await painted();
    const t0 = performance.now();
    flushSync(() => show({ before, after }));
    const ms = (await painted()) - t0;
    return { ms, rows: document.querySelectorAll('.kv-diff-row').length, head: document.querySelector('.kv-compare-count')?.textContent ?? '' };
  },

  /** Scrolls the diff to its end; answers the milliseconds until the last row is painted and its text. */
  scrollToEnd: async (): Promise<{ ms: number; last: string }> => {
    const scroller = document.querySelector<HTMLElement>('.kv-compare-scroll')!;
    const t0 = performance.now();
    for (;;) {
      scroller.scrollTop = scroller.scrollHeight;
      await frame();
      const rows = document.querySelectorAll('.kv-diff-row');
      const last = rows[rows.length - 1];
      const box = last?.getBoundingClientRect();
      const view = scroller.getBoundingClientRect();
      if (box && box.bottom <= view.bottom + 1 && box.top >= view.top && scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1) {
        return { ms: (await painted()) - t0, last: last.textContent ?? '' };
      }
    }
  },
};
(window as unknown as { __compare: typeof hooks }).__compare = hooks;

createRoot(document.getElementById('root')!).render(<Pane />);
