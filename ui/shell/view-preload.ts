// The views' code, loaded ahead of their first open: once the open novel's first view has painted,
// each lazy view, side panel and workspace pane the areas registered is imported in an idle turn of
// its own, so that a later first open only renders. React keeps a suspended view's loading line
// for at least 300 ms, which alone was most of every view's first open.
//
// The import goes through the lazy component itself, so a view the writer opens meanwhile shares
// the same promise and its module is never asked for twice; once loaded, the view renders at once
// instead of suspending. Nothing is rendered and no data is read here.
import { useEffect } from 'react';
import type { AreaRegistration } from '../project/area';
import { backgroundTask } from '../lib/background-task';
import { pageState, type Scope } from '../lib/scope';
import { installedAreas } from './area-host';

export interface PreloadTurns {
  /** Resolves once what the page shows now has been painted. */
  afterPaint: () => Promise<void>;
  /** Resolves in a turn the page has nothing else to do. */
  idle: () => Promise<void>;
}

type IdleCallback = (callback: () => void) => number;

const pageTurns: PreloadTurns = {
  // A frame callback runs before its paint; the task after it runs once the paint is done.
  afterPaint: () =>
    new Promise((resolve) => {
      if (typeof requestAnimationFrame !== 'function') setTimeout(resolve, 0);
      else requestAnimationFrame(() => setTimeout(resolve, 0));
    }),
  idle: () => {
    const requestIdle = (globalThis as { requestIdleCallback?: IdleCallback }).requestIdleCallback;
    if (typeof requestIdle !== 'function') return backgroundTask();
    return new Promise((resolve) => requestIdle.call(globalThis, () => resolve()));
  },
};

/** The turns the preload waits for; a test's page may hold its own, released by hand. */
export const viewPreloadTurns = pageState('view preload turns', (): PreloadTurns => pageTurns);

const preloadRun = pageState('view preload', (scope: Scope) => ({ started: false, scope }));

/** React's lazy component as it is built: the payload holds the loader until its first call, then
 * its promise, then the module. Anything else (a plain component) has no code to load. */
interface LazyShape {
  $$typeof: symbol;
  _payload: unknown;
  _init: (payload: unknown) => unknown;
}

const LAZY_TYPE = Symbol.for('react.lazy');

function isLazy(component: unknown): component is LazyShape {
  const c = component as Partial<LazyShape> | null;
  return typeof c === 'object' && c !== null && c.$$typeof === LAZY_TYPE && typeof c._init === 'function' && '_payload' in c;
}

/** The lazy payload's states that matter here: not asked for yet (its field holds the loader),
 * and failed (the field holds the error, which every later render throws). */
const LAZY_UNINITIALIZED = -1;
const LAZY_REJECTED = 2;

interface LazyPayload {
  _status: number;
  _result: unknown;
}

/**
 * Starts the lazy component's import, or joins the one already running, as rendering it would;
 * resolves once it has loaded or failed. An import this call started that fails is forgotten, so
 * the view's own open loads it anew and shows its own failure.
 */
export function loadLazy(component: unknown): Promise<void> {
  if (!isLazy(component)) return Promise.resolve();
  const payload = component._payload as Partial<LazyPayload>;
  const loader = payload._status === LAZY_UNINITIALIZED ? payload._result : null;
  try {
    component._init(payload);
    return Promise.resolve();
  } catch (thrown) {
    const pending = thrown as { then?: unknown } | null;
    if (!pending || typeof pending.then !== 'function') return Promise.resolve();
    return Promise.resolve(pending as PromiseLike<unknown>).then(
      () => undefined,
      () => {
        if (loader && payload._status === LAZY_REJECTED) {
          payload._status = LAZY_UNINITIALIZED;
          payload._result = loader;
        }
      },
    );
  }
}

/**
 * Every lazy component the areas fill the work area and the aside with, each once: the directory
 * and the writing workspace's panes (the outline's are one click from the chapters), then each view
 * followed by its side panel, then the side panels of views no area draws a content for.
 */
export function preloadableViews(areas: readonly AreaRegistration[]): unknown[] {
  const seen = new Set<unknown>();
  const list: unknown[] = [];
  const add = (component: unknown) => {
    if (!isLazy(component) || seen.has(component)) return;
    seen.add(component);
    list.push(component);
  };
  const sidePanels = new Map<string, unknown>();
  for (const area of areas) for (const [id, panel] of Object.entries(area.sidePanels ?? {})) if (!sidePanels.has(id)) sidePanels.set(id, panel);
  for (const area of areas) {
    add(area.directory);
    for (const pane of Object.values(area.workspacePanes ?? {})) add(pane);
  }
  for (const area of areas) {
    for (const [id, view] of Object.entries(area.views ?? {})) {
      add(view);
      add(sidePanels.get(id));
    }
  }
  for (const panel of sidePanels.values()) add(panel);
  return list;
}

/**
 * Once a page: after the next paint, the installed areas' lazy views load one per idle turn, in the
 * order above. A page that ends stops the rest.
 */
export function startViewPreload(): void {
  const run = preloadRun();
  if (run.started) return;
  run.started = true;
  const turns = viewPreloadTurns();
  const views = preloadableViews(installedAreas());
  void (async () => {
    await turns.afterPaint();
    for (const view of views) {
      if (run.scope.disposed) return;
      await turns.idle();
      if (run.scope.disposed) return;
      await loadLazy(view);
    }
  })().catch(() => undefined);
}

/** Placed beside a view inside its loading boundary: it mounts only once the view's own content
 * does, which is when the page's other views may start loading. */
export function PreloadViewsAfterPaint(): null {
  useEffect(() => startViewPreload(), []);
  return null;
}
