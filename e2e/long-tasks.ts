// Long tasks of the page's main thread (PerformanceObserver "longtask"), for the walks that hold
// an action to a bound.
import type { Page } from '@playwright/test';

export interface LongTask {
  start: number;
  duration: number;
}

/** Installed with `page.addInitScript` before the page's own scripts, so a reload keeps watching from its first task. */
export const WATCH_LONG_TASKS = () => {
  const w = window as unknown as { kvLong: LongTask[] };
  w.kvLong = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) w.kvLong.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: 'longtask', buffered: true });
};

/** The long tasks that started at or after `since` on the page's clock. */
export const longTasksSince = (page: Page, since: number): Promise<LongTask[]> =>
  page.evaluate((t) => (window as unknown as { kvLong: LongTask[] }).kvLong.filter((x) => x.start >= t), since);
