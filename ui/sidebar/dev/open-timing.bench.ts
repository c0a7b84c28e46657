// Times only the open of a novel from the shelf to its chapter tree, as the page lives it (the
// pointer press on the book to the first frame showing the first chapter's row), on a novel of
// 2,000 chapters and 10,000 linked pages against one of 20 chapters, in the order a writer
// alternates them: large, small, large, … A developer's tool for the open path, not a benchmark of
// the suite (bench/large_novel holds those figures).
//
//   KAVI_SERVE=build/release/kavi-serve npx playwright test -c ui/sidebar/dev/open-timing.config.ts
//
// OPEN_TIMING_CHAPTERS sets the large novel's chapters (2000 unless set; its pages are five a
// chapter); OPEN_TIMING_PROFILE=<folder> writes a CPU profile of each open
// there (the profiler slows the page: those runs' times are not figures); OPEN_TIMING_TRACE=<folder>
// a Chromium timeline trace of each instead; OPEN_TIMING_CALLS=1 prints each open's bridge calls
// between the press and the frame (start after the press + time taken, in ms); OPEN_TIMING_CHAPTER=1
// opens the first chapter in the editor after each open, so the next open of that novel shows it
// again, as a writer's does (OPEN_TIMING_CHAPTER=type also types two characters into it and lets
// them save), and prints each open's main-thread tasks over 50 ms, from the press to
// half a second after the frame.
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test, type Page } from '@playwright/test';
import { startServe } from '../../../e2e/serve';
import { createNovel } from '../../../e2e/shelf';
// The same novel the large-novel benchmark writes.
import { writeNovel } from '../../../bench/large_novel/novel';

const CHAPTERS = Number(process.env.OPEN_TIMING_CHAPTERS ?? 2000);
const LARGE = { name: '长河', chapters: CHAPTERS, pages: CHAPTERS * 5, longChapter: CHAPTERS >= 1000 ? 300_000 : 0 };
const SMALL = { name: '短歌', chapters: 20, pages: 100, longChapter: 0 };
type Shape = typeof LARGE;
const PROFILE_DIR = process.env.OPEN_TIMING_PROFILE;
const TRACE_DIR = process.env.OPEN_TIMING_TRACE;
const WITH_CHAPTER = !!process.env.OPEN_TIMING_CHAPTER;

const TREE_SHOWS = () => !!document.querySelector('[data-testid="knowledge-tree-chapter"] [data-row-path$="/第1章.md"]') && performance.now();

async function toShelf(page: Page): Promise<void> {
  await page.getByRole('button', { name: '返回书架' }).click();
  await page.getByRole('button', { name: /^打开小说：/ }).first().waitFor();
}

/** One open, press to frame, in ms; profiled or traced under the name `profile` when given. */
async function openOnce(page: Page, shape: Shape, profile?: string): Promise<number> {
  await page.evaluate(() => {
    (window as unknown as { __presses: number[] }).__presses = [];
    performance.setResourceTimingBufferSize(10_000);
    performance.clearResourceTimings();
  });
  const cdp = profile && PROFILE_DIR ? await page.context().newCDPSession(page) : null;
  if (cdp) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
    await cdp.send('Profiler.start');
  }
  const browser = page.context().browser()!;
  if (TRACE_DIR && profile) {
    mkdirSync(TRACE_DIR, { recursive: true });
    await browser.startTracing(page, { path: join(TRACE_DIR, `${profile}.trace.json`), categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'blink.user_timing', 'v8.execute'] });
  }
  const shown = page.waitForFunction(TREE_SHOWS, undefined, { polling: 'raf', timeout: 60_000 });
  await page.getByRole('button', { name: `打开小说：${shape.name}` }).click();
  await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
  const at = (await (await shown).jsonValue()) as number;
  const pressed = await page.evaluate(() => (window as unknown as { __presses: number[] }).__presses[0]);
  if (process.env.OPEN_TIMING_CALLS) {
    // The bridge calls between the press and the frame, on the page's clock from the press.
    const calls = await page.evaluate(
      ([p, a]) =>
        performance
          .getEntriesByType('resource')
          .filter((e) => e.name.includes('/ipc/') && e.startTime >= p - 1 && e.startTime <= a)
          .map((e) => `${(e.startTime - p).toFixed(0)}+${e.duration.toFixed(0)} ${decodeURIComponent(e.name.replace(/^.*\/ipc\//, '').replace(/\?.*$/, ''))}`),
      [pressed, at],
    );
    console.log(`  ${calls.join('; ')}`);
  }
  if (WITH_CHAPTER) {
    await page.waitForTimeout(500);
    const long = await page.evaluate((p) => (window as unknown as { __longTasks: Array<{ at: number; ms: number }> }).__longTasks.filter((t) => t.at >= p - 1), pressed);
    console.log(`  长任务：${long.map((t) => `${(t.at - pressed).toFixed(0)} ms 处 ${t.ms} ms`).join('、') || '无'}`);
    const row = page.getByTestId('knowledge-tree-chapter').locator('[data-row-path$="/第1章.md"]');
    await row.locator('.kv-tree-open').click();
    await page.getByLabel('章节正文').waitFor();
    if (process.env.OPEN_TIMING_CHAPTER === 'type') {
      // A few keys typed and saved, as the benchmark's round does: the novel comes back with a changed catalogue.
      const editor = page.getByLabel('章节正文');
      await editor.focus();
      await editor.evaluate((el: HTMLTextAreaElement) => el.setSelectionRange(el.value.length, el.value.length));
      await page.keyboard.type('雪夜');
      await page.getByText('等待自动保存…').waitFor({ state: 'detached', timeout: 15_000 }).catch(() => undefined);
    }
  }
  if (TRACE_DIR && profile) {
    // The press and the frame on the trace's own clock.
    await page.evaluate(([p, a]) => (performance.mark('open-press', { startTime: p }), performance.mark('open-shown', { startTime: a })), [pressed, at]);
    await browser.stopTracing();
  }
  if (cdp && profile) {
    const { profile: p } = await cdp.send('Profiler.stop');
    mkdirSync(PROFILE_DIR!, { recursive: true });
    writeFileSync(join(PROFILE_DIR!, `${profile}.cpuprofile`), JSON.stringify(p));
    await cdp.detach();
  }
  return at - pressed;
}

test('open to the chapter tree, large and small novels in turn', async ({ page }) => {
  test.setTimeout(20 * 60_000);
  const { served, stop } = await startServe();
  const folder = join(served.home, '写作');
  try {
    page.setDefaultTimeout(60_000);
    await page.addInitScript(() => {
      const p = window as unknown as { __presses: number[] };
      p.__presses = [];
      document.addEventListener('pointerdown', (e) => p.__presses.push(e.timeStamp), true);
      const w = window as unknown as { __longTasks: Array<{ at: number; ms: number }> };
      w.__longTasks = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) w.__longTasks.push({ at: Math.round(e.startTime), ms: Math.round(e.duration) });
      }).observe({ type: 'longtask', buffered: true });
    });
    await page.goto(served.url);
    for (const shape of [SMALL, LARGE]) {
      writeNovel(await createNovel(page, shape.name, folder), shape);
      await toShelf(page);
    }
    // Each large open is told apart by what was open before it: the other novel, or itself.
    const times: Record<string, number[]> = { first: [], afterOther: [], again: [], small: [] };
    const order = [LARGE, SMALL, LARGE, SMALL, LARGE, LARGE, LARGE, SMALL, SMALL, LARGE, SMALL, LARGE];
    for (const [i, shape] of order.entries()) {
      const ms = await openOnce(page, shape, PROFILE_DIR || TRACE_DIR ? `open-${i}-${shape.chapters}` : undefined);
      const kind = shape === SMALL ? 'small' : i === 0 ? 'first' : order[i - 1] === SMALL ? 'afterOther' : 'again';
      times[kind].push(ms);
      console.log(`第 ${i + 1} 次打开 ${shape.name}（${shape.chapters} 章）：按下到章节树 ${ms.toFixed(0)} ms`);
      // Straight back to the shelf, as the benchmark goes: the novel's background work may still run.
      await toShelf(page);
    }
    const med = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const line = (xs: number[]) => `中位数 ${med(xs).toFixed(0)} ms（${xs.map((x) => x.toFixed(0)).join('、')}）`;
    console.log(`大，紧接小之后：${line(times.afterOther)}；大，再次打开：${line(times.again)}；大，第一次：${times.first[0].toFixed(0)} ms；小：${line(times.small)}`);
  } finally {
    await stop();
    rmSync(folder, { recursive: true, force: true });
  }
});
