// Long tasks of the page's main thread (PerformanceObserver "longtask"), for the walks that hold
// an action to a bound.
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import type { Served } from './serve';
import { createNovel } from './shelf';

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

/** A page watching its long tasks from its first script, at the walks' size, with a new novel 长河 made on the shelf; its folder. */
export async function watchedNovel(page: Page, served: Served): Promise<string> {
  page.setDefaultTimeout(60_000);
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.addInitScript(WATCH_LONG_TASKS);
  await page.goto(served.url);
  return createNovel(page, '长河', join(served.home, '写作'));
}
