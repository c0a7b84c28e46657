// The benchmark's page: the book analysis view with the program's own styles and stores, driven
// from the benchmark through `window.__view`. Built only by the benchmark, never shipped.
import { createRoot, type Root } from 'react-dom/client';
import '../../ui/styles/skins.css';
import '../../ui/styles/components.css';
import '../../ui/styles/shell.css';
import '../../ui/styles/project.css';
import { BookAnalysisView } from '../../ui/book-analysis/BookAnalysisView';
import { useBookAnalysisUiStore } from '../../ui/book-analysis/book-analysis-ui-store';
import { openProject } from '../../ui/project/fs';
import { useWikiStore } from '../../ui/project/wiki-store';

const frame = () => new Promise<number>((r) => requestAnimationFrame(r));
/** After the next paint: a frame, then the task queued behind it. */
const painted = () => new Promise<number>((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now()), 0)));
let root: Root | null = null;

// The bridge calls of the last open, for the detail the benchmark prints: command, paths, when.
let calls: Array<{ what: string; from: number; to: number }> = [];
let opened = 0;
const realFetch = window.fetch.bind(window);
window.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
  const url = String(input instanceof Request ? input.url : input);
  const m = /\/ipc\/([^?]+)/.exec(url);
  if (!m) return realFetch(input, init);
  let what = decodeURIComponent(m[1]);
  try {
    const args = JSON.parse(String(init?.body ?? '{}')) as { path?: string; paths?: string[] };
    const paths = args.paths ?? (args.path ? [args.path] : []);
    what += ` ${paths.length > 1 ? `${paths.length}× ` : ''}${(paths[0] ?? '').replace(/^.*\/book-analysis\//, '')}`;
  } catch {
    // a binary body
  }
  const call = { what, from: performance.now() - opened, to: Number.NaN };
  calls.push(call);
  const answer = realFetch(input, init);
  void answer.then(
    () => (call.to = performance.now() - opened),
    () => (call.to = performance.now() - opened),
  );
  return answer;
};

async function until(check: () => boolean) {
  for (;;) {
    await frame();
    if (check()) return;
  }
}

const hooks = {
  /** From mounting the view on the project to its character list painted. */
  openToPaintedView: async (path: string, bookId: string): Promise<number> => {
    root?.unmount();
    const project = await openProject(path);
    useWikiStore.getState().setProject(project);
    useBookAnalysisUiStore.setState({ selectedLibraryBookId: bookId });
    const t0 = performance.now();
    opened = t0;
    calls = [];
    root = createRoot(document.getElementById('root')!);
    root.render(<BookAnalysisView />);
    await until(() => document.querySelectorAll('.kv-ba-characters .kv-ba-list-main').length > 0);
    return (await painted()) - t0;
  },
  /** The bridge calls since the last open began, in ms from its start. */
  lastCalls: () => calls.map((c) => `${c.from.toFixed(1).padStart(7)}–${Number.isNaN(c.to) ? '      …' : c.to.toFixed(1).padStart(7)} ms ${c.what}`),
  /** From clicking a tab to its list painted. */
  switchTab: async (name: string, selector: string): Promise<number> => {
    const tab = [...document.querySelectorAll<HTMLButtonElement>('[role="tab"]')].find((b) => b.textContent === name);
    if (!tab) throw new Error(`no tab ${name}`);
    const t0 = performance.now();
    tab.click();
    await until(() => document.querySelectorAll(selector).length > 0);
    return (await painted()) - t0;
  },
};

(window as unknown as { __view: typeof hooks }).__view = hooks;
