// The benchmark's page: the comparison pane with the program's own styles, at the size the batch
// review dialog gives it, driven from the benchmark through `window.__compare`. Built only by the
// benchmark, never shipped.
import { useState } from 'react';
import { createRoot } from 'react-dom/client';
import { flushSync } from 'react-dom';
import '../../ui/styles/skins.css';
import '../../ui/styles/components.css';
import '../../ui/styles/writing.css';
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

const hooks = {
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
