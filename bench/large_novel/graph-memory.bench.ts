// 小说图谱 and memory on a novel of web-novel length (2,000 chapters, 10,000 linked story pages and a
// hub page, 总览, linking every one of them), in
// Debian's Chromium through kavi-serve, with ratios printed beside the absolute figures:
//   the graph's first open (click to the first frame of the laid-out graph) ≤ 1.5× bare sigma's
//   first frame of the same graph (sigma with default settings, mounted with the drawn graph);
//   a repeated open ≤ 0.2× the first; no main-thread task over 100 ms in either open;
//   the page's JS heap after collection, at the end of the session (graph closed) ≤ 2× right after
//   opening the novel; kavi-serve's resident memory at the end ≤ 1.5× right after opening.
//
//   make bench      (or: KAVI_SERVE=build/release/kavi-serve npx playwright test -c bench/large_novel/playwright.config.ts graph-memory)
//   KAVI_GRAPH_TRACE=<file.json> records a Chromium trace of the first open (main-thread tasks, the
//   collector's pauses, JS samples) for chrome://tracing or a script; the figures then include its cost.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test, type CDPSession, type Page } from '@playwright/test';
import { startServe } from '../../e2e/serve';
import { figure, sized } from '../figure.mjs';
import { bareSigmaScript } from '../graph/bare-sigma-build';
import { createNovel } from '../../e2e/shelf';
import { writeStoryNovel } from './story-novel';

const CHAPTERS = sized(2000, 100);
const PAGES = sized(10_000, 300);
// The settles before the opened novel's memory is read and after the graph is closed: shorter in a
// smoke run, which only shows the benchmark still runs end to end.
const OPENED_SETTLE_MS = sized(3000, 300);
const CLOSED_SETTLE_MS = sized(2000, 300);

/** kavi-serve's process: the one whose HOME is this run's home. */
function servePid(home: string): number | null {
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const env = readFileSync(`/proc/${name}/environ`, 'utf8').split('\0');
      const cmd = readFileSync(`/proc/${name}/cmdline`, 'utf8');
      if (cmd.includes('kavi-serve') && env.includes(`HOME=${home}`)) return Number(name);
    } catch {
      // A process that ended meanwhile, or one we may not read: not ours.
    }
  }
  return null;
}

const rssMiB = (pid: number | null) => {
  if (pid === null) return NaN;
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : NaN;
};

async function heapMiB(cdp: CDPSession): Promise<number> {
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = (await cdp.send('Runtime.getHeapUsage')) as { usedSize: number };
  return usedSize / 1048576;
}

const WATCH_LONG_TASKS = () => {
  const w = window as unknown as { kvLong: Array<{ start: number; duration: number }>; kvPresses: number[] };
  w.kvLong = [];
  // Each pointer press by its event's time, for the open's time as the page lived it (printed beside the figure).
  w.kvPresses = [];
  document.addEventListener('pointerdown', (e) => w.kvPresses.push(e.timeStamp), true);
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) w.kvLong.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: 'longtask', buffered: true });
};

const nav = (page: Page, name: string) => page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name });

/**
 * From the click on 小说图谱 to the end of the first frame that shows the graph (at its seed
 * positions while the worker lays it out, or laid out), and to the end of the laid-out frame, in ms.
 */
async function openGraph(page: Page): Promise<{ ms: number; settled: number; longest: number; timeline: string; fromPress: number }> {
  const before = await page.evaluate(() => performance.getEntriesByName('kv-graph-drawn').length);
  await page.getByRole('button', { name: '创作工具' }).click();
  const t0 = await page.evaluate(() => performance.now());
  await page.getByRole('menuitem', { name: '小说图谱' }).click();
  await page.waitForFunction((n) => performance.getEntriesByName('kv-graph-drawn').length > n, before, { timeout: 20 * 60_000, polling: 200 });
  await page.waitForTimeout(300);
  return page.evaluate((start) => {
    const tasks = (window as unknown as { kvLong: Array<{ start: number; duration: number }> }).kvLong.filter((t) => t.start >= start);
    const frameEnd = (mark: number) => {
      const frame = tasks.find((t) => t.start <= mark && t.start + t.duration >= mark);
      return (frame ? frame.start + frame.duration : mark) - start;
    };
    const at = (name: string) => performance.getEntriesByName(name).filter((m) => m.startTime >= start).map((m) => m.startTime)[0];
    const drawn = at('kv-graph-drawn');
    const seeded = at('kv-graph-seeded');
    // Where the long ones fell against the model's build, so a figure over 100 ms says which step held the page.
    const marks = ['kv-graph-model-start', 'kv-graph-model-end', 'kv-graph-seeded'].map((n) => [n.replace('kv-graph-', ''), at(n)] as const).filter(([, t]) => t !== undefined);
    const over = tasks.filter((t) => t.duration > 100).map((t) => `${(t.start - start).toFixed(0)}+${t.duration.toFixed(0)}`);
    const timeline = [...marks.map(([n, t]) => `${n}@${(t - start).toFixed(0)}`), ...over].join(' ');
    const ms = frameEnd(seeded !== undefined && seeded < drawn ? seeded : drawn);
    // The menu item's press: the first after `start` (the menu's own button was pressed before it).
    const pressed = (window as unknown as { kvPresses: number[] }).kvPresses.find((p) => p >= start);
    return { ms, settled: frameEnd(drawn), longest: Math.max(0, ...tasks.map((t) => t.duration)), timeline, fromPress: pressed === undefined ? NaN : ms - (pressed - start) };
  }, t0);
}

test('小说图谱 and memory on a novel of 2,000 chapters and 10,000 pages', async ({ browser }) => {
  const { served, stop } = await startServe();
  try {
    const context = await browser.newContext({ bypassCSP: true });
    const page = await context.newPage();
    await page.addInitScript(WATCH_LONG_TASKS);
    await page.goto(served.url);
    const project = await createNovel(page, '长河', join(served.home, '写作'));
    writeStoryNovel(project, CHAPTERS, PAGES, { hub: true });
    await page.reload();
    await nav(page, '章节').click();
    await page.getByTestId('knowledge-tree-chapter').getByRole('treeitem').first().waitFor({ timeout: 10 * 60_000 });
    await page.waitForTimeout(OPENED_SETTLE_MS);
    const pid = servePid(served.home);
    const cdp = await context.newCDPSession(page);
    const heapOpened = await heapMiB(cdp);
    const rssOpened = rssMiB(pid);

    const tracePath = process.env.KAVI_GRAPH_TRACE;
    if (tracePath) await browser.startTracing(page, { path: tracePath, categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8', 'v8.execute', 'disabled-by-default-v8.gc', 'disabled-by-default-v8.cpu_profiler', 'blink.user_timing', 'toplevel', 'gpu'] });
    const first = await openGraph(page);
    if (tracePath) await browser.stopTracing();
    const nodes = await page.getByTestId('graph-canvas').evaluate((el) => (el as unknown as { kvGraph: { order: number; size: number } }).kvGraph.order);
    await nav(page, '章节').click();
    await page.locator('.kv-graph').waitFor({ state: 'detached' });
    const again = await openGraph(page);

    // The peer: bare sigma with the view's drawing programs mounted over the same drawn graph,
    // timed to the end of its first frame.
    await page.addScriptTag({ content: await bareSigmaScript() });
    const bare = await page.getByTestId('graph-canvas').evaluate(async (el) => {
      const r = el.getBoundingClientRect();
      const overlay = document.createElement('div');
      Object.assign(overlay.style, { position: 'fixed', left: `${r.left}px`, top: `${r.top}px`, width: `${r.width}px`, height: `${r.height}px`, zIndex: '9999', background: '#fff' });
      document.body.appendChild(overlay);
      const data = (el as unknown as { kvGraph: { export(): unknown } }).kvGraph.export();
      const w = window as unknown as { KaviBareSigma: { mount(c: HTMLElement, d: unknown): { kill(): void } } };
      const t0 = performance.now();
      const s = w.KaviBareSigma.mount(overlay, data);
      await new Promise<void>((done) => requestAnimationFrame(() => setTimeout(done, 0)));
      const ms = performance.now() - t0;
      s.kill();
      overlay.remove();
      return ms;
    });

    // The session ends with the graph closed: what it held should be given back.
    await nav(page, '章节').click();
    await page.locator('.kv-graph').waitFor({ state: 'detached' });
    await page.waitForTimeout(CLOSED_SETTLE_MS);
    const heapEnd = await heapMiB(cdp);
    const rssEnd = rssMiB(pid);

    const verdict = (ok: boolean) => (ok ? '达标' : '未达标');
    console.log(`小说图谱：${CHAPTERS} 章、${PAGES} 页，画布 ${nodes} 个节点`);
    figure('novel graph first open to first frame', first.ms / bare, 'a bare sigma drawing the same graph its first frame', '<= 1.5');
    figure('novel graph second open, again/first', again.ms / first.ms, 'the first open', '<= 0.2');
    figure('page heap over a graph session', heapEnd / heapOpened, 'the heap after opening the novel', '<= 2');
    figure('kavi-serve memory over a graph session', rssEnd / rssOpened, 'its resident memory after opening the novel', '<= 1.5');
    console.log(`首次打开到首帧 ${first.ms.toFixed(0)} ms（布局完成后的一帧 ${first.settled.toFixed(0)} ms，最长主线程任务 ${first.longest.toFixed(0)} ms，目标 ≤ 100 ms，${verdict(first.longest <= 100)}）；对照（同样绘制程序的裸 sigma 同一图的首帧）${bare.toFixed(0)} ms；比值 ${(first.ms / bare).toFixed(2)}（目标 ≤ 1.5，${verdict(first.ms / bare <= 1.5)}）`);
    console.log(`首次打开从按下「小说图谱」算起到首帧 ${first.fromPress.toFixed(0)} ms（页面内所历，不含 Playwright 点击前的检查与往返；与对照之比 ${(first.fromPress / bare).toFixed(2)}）`);
    console.log(`首次打开的标记与超过 100 ms 的任务（点击后 ms，起点+时长）：${first.timeline}`);
    console.log(`再次打开到首帧 ${again.ms.toFixed(0)} ms（最长主线程任务 ${again.longest.toFixed(0)} ms，目标 ≤ 100 ms，${verdict(again.longest <= 100)}）；与首次之比 ${(again.ms / first.ms).toFixed(2)}（目标 ≤ 0.2，${verdict(again.ms / first.ms <= 0.2)}）`);
    console.log(`页面 JS 堆（回收后）：打开小说后 ${heapOpened.toFixed(1)} MiB，会话结束 ${heapEnd.toFixed(1)} MiB；比值 ${(heapEnd / heapOpened).toFixed(2)}（目标 ≤ 2，${verdict(heapEnd / heapOpened <= 2)}）`);
    console.log(`kavi-serve 常驻内存：打开小说后 ${rssOpened.toFixed(0)} MiB，会话结束 ${rssEnd.toFixed(0)} MiB；比值 ${(rssEnd / rssOpened).toFixed(2)}（目标 ≤ 1.5，${verdict(rssEnd / rssOpened <= 1.5)}）`);
    await context.close();
  } finally {
    await stop();
  }
});
