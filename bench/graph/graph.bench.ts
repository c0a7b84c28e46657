// The knowledge graph of a generated 10,000-page novel (30,000 links) through kavi-serve:
// `buildWikiGraph` (from the catalogue's facts, no page read) against reading every page through
// the file wrapper; the longest main-thread task while the view lays the graph out (its worker
// runs ForceAtlas2); and the frame times of
// hovering and panning in the view against a bare sigma instance drawing the same graph with the
// same drawing programs (and nothing else of the view), in the same run. Targets: ≤ 1.5×; ≤ 50 ms; p95 ≤ 1.3×. The picture at its seed
// positions, drawn while the worker lays out, is shown apart: the tasks that draw it (none over
// 100 ms) and the frame that completes it.
//
//   make bench      (or: KAVI_SERVE=build/release/kavi-serve npx playwright test -c bench/graph/playwright.config.ts)
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { setTransport } from '../../ui/platform';
import { createLoopbackTransport } from '../../ui/platform/loopback';
import { readFile } from '../../ui/project/fs';
import { clearGraphCache } from '../../ui/memory/graph-relevance';
import { buildWikiGraph } from '../../ui/knowledge/graph-source';
import { listKnowledgePages, PAGE_READ_BATCH } from '../../ui/knowledge/read-pages';
import { canvasPrograms } from '../../ui/knowledge/graph-view/graph-draw';
import { startServe } from '../../e2e/serve';
import { createNovel } from '../../e2e/shelf';
import { figure, sized, SMOKE } from '../figure.mjs';
import { createNovelDirect } from '../create-novel';
import { bareSigmaScript } from './bare-sigma-build';

const PAGES = sized(10_000, 300);
// Nodes hovered (every so many of the graph's) and the moves of the pan's drag.
const HOVERS = sized(40, 2);
const PAN_MOVES = sized(60, 5);
// How long the long-task observer is given to report the laid-out graph's first frame, and the bare
// sigma to draw before its frames are taken.
const FIRST_FRAME_WAIT_MS = sized(10_000, 200);
const BARE_SETTLE_MS = sized(1500, 300);
const STEP = Math.max(1, Math.floor(PAGES / 40));
const LINKS_PER_PAGE = 3;
const KINDS = ['character', 'location', 'organization', 'item', 'event', 'foreshadowing', 'secret', 'conflict', 'chapter'];

const nameOf = (i: number) => `人物${i}`;

function writeNovel(project: string) {
  for (let i = 0; i < PAGES; i++) {
    const kind = KINDS[i % KINDS.length];
    // Links mostly stay near the page (clusters) with one long jump, as story pages tend to.
    const targets = [nameOf((i + 1) % PAGES), nameOf((i + 7) % PAGES), nameOf((i * 7919 + 13) % PAGES)];
    const body = `# ${nameOf(i)}\n\n${nameOf(i)}的档案。\n\n- [[${targets[0]}]] — 合作\n\n${targets.slice(1, LINKS_PER_PAGE).map((t) => `与[[${t}]]有关。`).join('')}\n`;
    const folder = join(project, 'KZ', 'entities', `g${Math.floor(i / 500)}`);
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, `${nameOf(i)}.md`), `---\ntitle: "${nameOf(i)}"\ntype: ${kind}\n---\n\n${body}`);
  }
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const p95 = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * 0.95))];

async function readAllPages(project: string): Promise<number> {
  const pages = await listKnowledgePages(project);
  let chars = 0;
  for (let i = 0; i < pages.length; i += PAGE_READ_BATCH) {
    const texts = await Promise.all(pages.slice(i, i + PAGE_READ_BATCH).map((p) => readFile(p.path)));
    for (const t of texts) chars += t.length;
  }
  return chars;
}

/**
 * In the page: every mousemove's time from the event to the end of the frame that answers it.
 * Heard on the document after the sigma instance under test, so the frame callback queued here runs
 * after the one sigma queues to draw. Sigma stops a pan's moves at the document: a window listener
 * never hears them.
 */
async function startFrameProbe(page: Page) {
  await page.evaluate(() => {
    const w = window as unknown as { kvFrames: number[]; kvProbe?: (e: MouseEvent) => void };
    if (w.kvProbe) document.removeEventListener('mousemove', w.kvProbe);
    w.kvFrames = [];
    w.kvProbe = (e) => {
      const t0 = e.timeStamp;
      requestAnimationFrame(() => w.kvFrames.push(performance.now() - t0));
    };
    document.addEventListener('mousemove', w.kvProbe);
  });
}

const takeFrames = (page: Page) => page.evaluate(() => (window as unknown as { kvFrames: number[] }).kvFrames.splice(0));

type Point = { x: number; y: number };

/** Hover frames over HOVERS nodes, then pan frames of one PAN_MOVES-move drag of the stage; `probe` is a node's place on screen. */
async function hoverAndPan(page: Page, at: (i: number) => Promise<Point>, empty: Point, probe: () => Promise<Point>) {
  await takeFrames(page);
  for (let i = 0; i < HOVERS; i++) {
    const p = await at(i);
    await page.mouse.move(empty.x, empty.y);
    await page.waitForTimeout(30);
    await page.mouse.move(p.x, p.y);
    await page.waitForTimeout(60);
  }
  const hover = await takeFrames(page);
  await page.mouse.move(empty.x, empty.y);
  await page.waitForTimeout(60);
  const before = await probe();
  await takeFrames(page);
  await page.mouse.down();
  for (let i = 0; i < PAN_MOVES; i++) {
    // Back and forth, up and to the right of the corner, so the pointer stays over the page.
    await page.mouse.move(empty.x + (i % 20) * 12, empty.y - (i % 15) * 9);
    await page.waitForTimeout(20);
  }
  const during = await probe();
  await page.mouse.up();
  const pan = await takeFrames(page);
  // A drag that missed the stage moves nothing and answers with empty frames.
  if (Math.hypot(during.x - before.x, during.y - before.y) < 1) throw new Error('平移没有移动画面');
  if (hover.length < HOVERS * 1.5 || pan.length < PAN_MOVES * 0.8) throw new Error(`帧计数不足：悬停 ${hover.length}，平移 ${pan.length}`);
  return { hover: p95(hover), pan: p95(pan), frames: { hover: hover.length, pan: pan.length } };
}

test('knowledge graph of a 10,000-page novel', async ({ browser }) => {
  const { served, stop } = await startServe();
  try {
    // Setup through the shelf, then the pages written straight into the knowledge folder. A smoke
    // run makes the novel from Node as the shelf's dialog does, with its pages, and the page
    // reopens it: the dialog's clicks take seconds on a loaded machine and are not what is measured.
    const context = await browser.newContext({ bypassCSP: true });
    const page = await context.newPage();
    let project: string;
    if (SMOKE) {
      project = (await createNovelDirect(served, '万页', join(served.home, '写作'), { opened: true })).path;
      writeNovel(project);
      await page.goto(served.url);
      await expect(page.locator('.ui-test-project-name')).toHaveText('万页', { timeout: 30_000 });
    } else {
      await page.goto(served.url);
      project = await createNovel(page, '万页', join(served.home, '写作'));
      writeNovel(project);
    }

    // buildWikiGraph against reading all pages through the wrapper, alternating, median of three.
    setTransport(createLoopbackTransport(served.token, served.origin));
    const build_: number[] = [];
    const read: number[] = [];
    let nodes = 0;
    let edges = 0;
    for (let round = 0; round < sized(3, 1); round++) {
      let t = performance.now();
      await readAllPages(project);
      read.push(performance.now() - t);
      clearGraphCache();
      t = performance.now();
      const g = await buildWikiGraph(project);
      build_.push(performance.now() - t);
      nodes = g.nodes.length;
      edges = g.edges.length;
    }

    // The view lays the graph out; long tasks between the layout marks are noted.
    await page.evaluate(() => {
      const w = window as unknown as { kvLongTasks: Array<{ start: number; duration: number }> };
      w.kvLongTasks = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) w.kvLongTasks.push({ start: e.startTime, duration: e.duration });
      }).observe({ type: 'longtask', buffered: true });
    });
    await page.getByRole('button', { name: '创作工具' }).click();
    await page.getByRole('menuitem', { name: '小说图谱' }).click();
    const canvas = page.getByTestId('graph-canvas');
    await canvas.waitFor({ timeout: 10 * 60_000 });
    await page.waitForFunction(() => document.querySelector('[data-testid="graph-canvas"]')?.getAttribute('data-layout') === 'done', null, { timeout: 20 * 60_000, polling: 500 });
    // The first frame of the laid-out graph, once the long-task observer has reported it (a
    // frame under 50 ms is never reported: then the wait runs out, which at a smoke run's size, where
    // every frame is short, it always does).
    await page
      .waitForFunction(
        () => {
          const drawn = performance.getEntriesByName('kv-graph-drawn').at(-1)?.startTime ?? Infinity;
          return (window as unknown as { kvLongTasks: Array<{ start: number; duration: number }> }).kvLongTasks.some((t) => t.start <= drawn && t.start + t.duration >= drawn);
        },
        null,
        { timeout: FIRST_FRAME_WAIT_MS, polling: 200 },
      )
      .catch(() => undefined);
    const layout = await page.evaluate(() => {
      const start = performance.getEntriesByName('kv-graph-layout-start').at(-1)?.startTime ?? 0;
      const end = performance.getEntriesByName('kv-graph-layout-end').at(-1)?.startTime ?? performance.now();
      const all = (window as unknown as { kvLongTasks: Array<{ start: number; duration: number }> }).kvLongTasks;
      // Tasks begun while the worker lays out, and apart from them the task that started the layout
      // (it prepares the drawing data before handing the graph to the worker).
      // The picture at its seed positions is drawn while the worker lays out (the canvas made, the
      // graph built and handed to sigma, its layers drawn a frame each, the last one holding the
      // mark): those tasks are shown apart from the rest.
      const seededAt = performance.getEntriesByName('kv-graph-seeded').at(-1)?.startTime;
      const seeded = seededAt === undefined ? undefined : all.find((t) => t.start <= seededAt && t.start + t.duration >= seededAt);
      const seededEnd = seeded ? seeded.start + seeded.duration : (seededAt ?? start);
      const drawing = all.filter((t) => t.start >= start && t.start <= Math.min(end, seededEnd));
      const inside = all.filter((t) => t.start >= start && t.start <= end && !drawing.includes(t));
      const opening = all.find((t) => t.start < start && t.start + t.duration >= start);
      // After the worker: sigma is handed the laid-out graph, then draws its first frame (the task
      // holding the drawn mark); the writer waits for both, so they are shown too.
      const drawn = performance.getEntriesByName('kv-graph-drawn').at(-1)?.startTime ?? Infinity;
      const handOver = all.filter((t) => t.start > end && t.start + t.duration < drawn);
      const frame = all.find((t) => t.start <= drawn && t.start + t.duration >= drawn);
      return {
        ms: end - start,
        longest: Math.max(0, ...inside.map((t) => t.duration)),
        count: inside.length,
        opening: opening?.duration ?? 0,
        handOver: Math.max(0, ...handOver.map((t) => t.duration)),
        firstFrame: frame?.duration ?? 0,
        seededFrame: seeded?.duration ?? 0,
        seededLongest: Math.max(0, ...drawing.map((t) => t.duration)),
        seededCount: drawing.filter((t) => t.duration > 100).length,
        seededShown: seededAt !== undefined && seededAt < end ? seededAt - start : null,
      };
    });
    const [drawn, drawnEdges] = await canvas.evaluate((el) => {
      const g = (el as unknown as { kvGraph: { order: number; size: number } }).kvGraph;
      return [g.order, g.size];
    });
    // The programs the view picked for this graph in a new novel's edge style (curves).
    const programs = canvasPrograms('curve', drawn, drawnEdges);

    const box = (await canvas.boundingBox())!;
    const empty = { x: box.x + 8, y: box.y + box.height - 8 };
    const labels = await canvas.evaluate((el, step) => {
      const g = (el as unknown as { kvGraph: { nodes(): string[]; getNodeAttribute(k: string, a: string): string } }).kvGraph;
      return g.nodes().filter((_, i) => i % step === 0).map((k) => g.getNodeAttribute(k, 'label'));
    }, STEP);
    const keys = await canvas.evaluate((el, step) => (el as unknown as { kvGraph: { nodes(): string[] } }).kvGraph.nodes().filter((_, i) => i % step === 0), STEP);
    const oursAt = async (i: number) => {
      const p = await canvas.evaluate((el, l) => (el as unknown as { kvNodePosition(l: string): Point }).kvNodePosition(l), labels[i % labels.length]);
      return { x: box.x + p.x, y: box.y + p.y };
    };
    await startFrameProbe(page);
    const ours = await hoverAndPan(page, oursAt, empty, () => oursAt(0));

    // The peer: a bare sigma over the same graph, same size, same page, laid on top.
    await page.addScriptTag({ content: await bareSigmaScript() });
    await canvas.evaluate((el, programs) => {
      const r = el.getBoundingClientRect();
      const overlay = document.createElement('div');
      overlay.id = 'bare-sigma';
      Object.assign(overlay.style, { position: 'fixed', left: `${r.left}px`, top: `${r.top}px`, width: `${r.width}px`, height: `${r.height}px`, zIndex: '9999', background: '#fff' });
      document.body.appendChild(overlay);
      const w = window as unknown as { KaviBareSigma: { mount(c: HTMLElement, d: unknown, p: unknown): unknown }; kvBare: unknown };
      w.kvBare = w.KaviBareSigma.mount(overlay, (el as unknown as { kvGraph: { export(): unknown } }).kvGraph.export(), programs);
    }, programs);
    await page.waitForTimeout(BARE_SETTLE_MS);
    const bareAt = async (i: number) => {
      const p = await page.evaluate((k) => (window as unknown as { kvBare: { position(k: string): Point } }).kvBare.position(k), keys[i % keys.length]);
      return { x: box.x + p.x, y: box.y + p.y };
    };
    await startFrameProbe(page);
    const bare = await hoverAndPan(page, bareAt, empty, () => bareAt(0));

    const verdict = (ok: boolean) => (ok ? '达标' : '未达标');
    const b = median(build_);
    const r = median(read);
    console.log(`知识图谱：${PAGES} 页，${nodes} 个节点，${edges} 条边（画布 ${drawn} 个节点）`);
    console.log(`buildWikiGraph ${b.toFixed(0)} ms；对照（经文件封装逐批读取全部页面）${r.toFixed(0)} ms；比值 ${(b / r).toFixed(2)}（目标 ≤ 1.5，${verdict(b / r <= 1.5)}）`);
    console.log(`布局 ${layout.ms.toFixed(0)} ms，期间主线程最长任务 ${layout.longest > 0 ? `${layout.longest.toFixed(0)} ms（${layout.count} 个长任务）` : '< 50 ms（无长任务）'}（目标 ≤ 50 ms，${verdict(layout.longest <= 50)}）；启动布局的任务 ${layout.opening > 0 ? `${layout.opening.toFixed(0)} ms` : '< 50 ms'}`);
    const ms = (v: number) => (v > 0 ? `${v.toFixed(0)} ms` : '< 50 ms');
    // After the layout, outside its target: the first frame is sigma's own drawing of the whole graph.
    console.log(`布局结束到画出：交接给 sigma 的最长任务 ${ms(layout.handOver)}；首帧任务 ${ms(layout.firstFrame)}`);
    console.log(
      layout.seededShown === null
        ? '布局期间未先画出种子位置图（布局先完成）'
        : `布局开始后 ${layout.seededShown.toFixed(0)} ms 画出种子位置图；画出它的各任务（建画布、交接、逐层各帧）最长 ${ms(layout.seededLongest)}，超过 100 ms 的 ${layout.seededCount} 个（目标 0 个，${verdict(layout.seededCount === 0)}；不计入上面的布局期间任务），画完那一帧 ${ms(layout.seededFrame)}`,
    );
    console.log(`帧数：本视图悬停 ${ours.frames.hover}、平移 ${ours.frames.pan}；裸 sigma 悬停 ${bare.frames.hover}、平移 ${bare.frames.pan}`);
    console.log(`悬停到帧 p95 ${ours.hover.toFixed(1)} ms；对照（同样绘制程序 ${programs.node}/${programs.edge} 的裸 sigma）${bare.hover.toFixed(1)} ms；比值 ${(ours.hover / bare.hover).toFixed(2)}（目标 ≤ 1.3，${verdict(ours.hover / bare.hover <= 1.3)}）`);
    console.log(`平移帧 p95 ${ours.pan.toFixed(1)} ms；对照（同样绘制程序 ${programs.node}/${programs.edge} 的裸 sigma）${bare.pan.toFixed(1)} ms；比值 ${(ours.pan / bare.pan).toFixed(2)}（目标 ≤ 1.3，${verdict(ours.pan / bare.pan <= 1.3)}）`);
    figure('wiki graph build', b / r, 'reading every page through the file wrapper', '<= 1.5');
    figure('graph hover frame p95', ours.hover / bare.hover, 'a bare sigma with the same drawing programs', '<= 1.3');
    figure('graph pan frame p95', ours.pan / bare.pan, 'a bare sigma with the same drawing programs', '<= 1.3');
    await context.close();
  } finally {
    await stop();
  }
});
