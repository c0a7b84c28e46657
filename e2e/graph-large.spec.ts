// The knowledge graph of a web-novel-length novel through kavi-serve: 2,000 chapters, 10,000 linked
// story pages and an index page linking every one of them. 小说图谱 opens from the catalogue without
// reading any page's text, and a second open reuses the model (and the layout) it built. The main
// thread's long tasks of each open are printed (PerformanceObserver "longtask"), and neither open
// has one over 100 ms: the first builds the model in its worker, hands the graph to sigma in short
// slices and draws the seeded picture a layer a frame while the layout goes on in its worker alone
// (its helpers start once that picture is drawn); the open again only draws the kept canvas's
// picture a layer a frame.
//   GRAPH_LARGE_TRACE=<folder> records a Chromium trace of the first open (each run its own file).
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page, Request } from '@playwright/test';
import { expect, test } from './serve';
import { shotsInSkins } from './skins';
import { longTasksSince, watchedNovel } from './long-tasks';

const CHAPTERS = 2000;
const PAGES = 10_000;
const KINDS = ['character', 'location', 'event', 'organization', 'item'];

function writeNovel(project: string): void {
  const kz = join(project, 'KZ');
  mkdirSync(join(kz, 'chapters'), { recursive: true });
  for (let n = 1; n <= CHAPTERS; n++) {
    writeFileSync(join(kz, 'chapters', `第${n}章.md`), `---\ntype: chapter\ntitle: "第${n}章"\nchapter_number: ${n}\n---\n\n# 第${n}章\n\n　　雪落在长夜城的屋檐上。\n`);
  }
  for (let i = 1; i <= PAGES; i++) {
    const a = ((i * 7) % PAGES) + 1;
    const b = ((i * 13) % PAGES) + 1;
    const folder = join(kz, 'entities', `g${Math.floor(i / 500)}`);
    mkdirSync(folder, { recursive: true });
    const text = `---\ntype: ${KINDS[i % KINDS.length]}\ntitle: 人物${i}\naliases: [别名${i}]\n---\n\n# 人物${i}\n\n人物${i}与[[人物${a}]]相识，曾在北门见过[[人物${b}|旧友]]。\n\n## 关系\n- [[人物${a}]] — 盟友\n- [[人物${b}]] — 敌对\n`;
    writeFileSync(join(folder, `人物${i}.md`), text);
  }
  // A writer's index page links every story page: one node with ten thousand edges.
  const index = Array.from({ length: PAGES }, (_, i) => `- [[人物${i + 1}]]`).join('\n');
  writeFileSync(join(kz, '总览.md'), `---\ntype: overview\ntitle: 总览\n---\n\n# 总览\n\n${index}\n`);
}

/** The texts of pages the page asks the back end for, from now on. */
function recordReads(page: Page): { reads: string[]; clear: () => void } {
  const reads: string[] = [];
  page.on('request', (req: Request) => {
    const m = /\/ipc\/(read_file|read_files)\b/.exec(req.url());
    if (!m || req.method() !== 'POST') return;
    const args = (req.postDataJSON() as { path?: string; paths?: string[] }) ?? {};
    for (const p of args.paths ?? (args.path ? [args.path] : [])) if (/\.md$/i.test(p)) reads.push(p);
  });
  return { reads, clear: () => reads.splice(0) };
}

const now = (page: Page) => page.evaluate(() => performance.now());
const modelBuilds = (page: Page) => page.evaluate(() => performance.getEntriesByName('kv-graph-model-start').length);

async function openGraph(page: Page): Promise<void> {
  await page.getByRole('button', { name: '创作工具' }).click();
  await page.getByRole('menuitem', { name: '小说图谱' }).click();
  await expect(page.locator('.kv-graph')).toHaveAttribute('data-state', 'graph', { timeout: 120_000 });
  await expect(page.getByTestId('graph-canvas')).toHaveAttribute('data-layout', 'done', { timeout: 240_000 });
}

test('小说图谱 of a novel of 2,000 chapters and 10,000 pages: no page text read, the model and layout kept', async ({ page, served }, testInfo) => {
  test.setTimeout(600_000);
  const project = await watchedNovel(page, served);
  writeNovel(project);
  // The novel opens again with all its pages in the catalogue.
  await page.reload();
  await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
  await expect(page.getByTestId('knowledge-tree-chapter').getByRole('treeitem').first()).toBeVisible({ timeout: 120_000 });

  const { reads, clear } = recordReads(page);
  // Work the open started in the background (the search index reading what changed) settles
  // before the graph's own stretch is watched: three seconds without a read.
  let seen = -1;
  await expect
    .poll(
      () => {
        const quiet = reads.length === seen;
        seen = reads.length;
        return quiet;
      },
      { timeout: 300_000, intervals: [3000] },
    )
    .toBe(true);
  console.log(`reads before the graph opened: ${reads.length}`);
  clear();
  const traceDir = process.env.GRAPH_LARGE_TRACE;
  const tracing = traceDir ? page.context().browser() : null;
  if (tracing) {
    mkdirSync(traceDir!, { recursive: true });
    const path = join(traceDir!, `first-open-${testInfo.repeatEachIndex}-${testInfo.retry}-${process.pid}.json`);
    await tracing.startTracing(page, { path, categories: ['toplevel', 'devtools.timeline', 'blink.user_timing', 'v8', 'disabled-by-default-devtools.timeline'] });
  }
  const t0 = await now(page);
  await openGraph(page);
  // The first frame of the laid-out graph comes at the next animation frame after the mark.
  await page.waitForFunction(() => performance.getEntriesByName('kv-graph-drawn').length > 0);
  await page.waitForTimeout(500);
  if (tracing) await tracing.stopTracing();
  const firstOpen = await longTasksSince(page, t0);
  const marks = await page.evaluate(() => performance.getEntriesByType('mark').filter((m) => m.name.startsWith('kv-graph')).map((m) => `${m.name} ${m.startTime.toFixed(0)}`));
  console.log(`graph opened at ${t0.toFixed(0)}; ${marks.join('; ')}; long tasks ${firstOpen.map((x) => `${x.start.toFixed(0)}+${x.duration.toFixed(0)}`).join(' ')}`);
  expect(firstOpen.filter((x) => x.duration > 100)).toEqual([]);
  expect(reads, reads.slice(0, 5).join('\n')).toEqual([]);
  expect(await modelBuilds(page)).toBe(1);
  // The writer sees the graph at its seed positions while the worker lays it out, then laid out.
  const [seeded, laidOut, drawnAt] = await page.evaluate(() => ['kv-graph-seeded', 'kv-graph-layout-end', 'kv-graph-drawn'].map((n) => performance.getEntriesByName(n)[0]?.startTime ?? NaN));
  expect(seeded).toBeLessThan(laidOut);
  expect(drawnAt).toBeGreaterThan(laidOut);
  // The pages are on the canvas: every story page is linked, the chapters are not.
  const drawn = await page.getByTestId('graph-canvas').evaluate((el) => (el as unknown as { kvGraph: { order: number } }).kvGraph.order);
  expect(drawn).toBeGreaterThan(PAGES / 2);
  await shotsInSkins(page, testInfo, 'graph-large', 'canvas');
  await page.getByTestId('graph-canvas').evaluate((el) => ((el as unknown as { kvFirstOpen: boolean }).kvFirstOpen = true));

  // Away to the chapters and back: the same model, nothing read, nothing long.
  await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
  await expect(page.locator('.kv-graph')).toHaveCount(0);
  clear();
  const t1 = await now(page);
  await openGraph(page);
  await page.waitForTimeout(500);
  expect(reads).toEqual([]);
  expect(await modelBuilds(page)).toBe(1);
  const secondOpen = await longTasksSince(page, t1);
  // No layout either: the positions of the first open are kept with the model.
  expect(await page.evaluate(() => performance.getEntriesByName('kv-graph-layout-start').length)).toBe(1);
  console.log(`second open: long tasks ${secondOpen.map((x) => `${x.start.toFixed(0)}+${x.duration.toFixed(0)}`).join(' ')}`);
  expect(secondOpen.filter((x) => x.duration > 100)).toEqual([]);
  const redrawn = await page.getByTestId('graph-canvas').evaluate((el) => (el as unknown as { kvGraph: { order: number } }).kvGraph.order);
  expect(redrawn).toBe(drawn);
  // The canvas of the first open is shown again: no new WebGL context, no graph handed over anew.
  expect(await page.getByTestId('graph-canvas').evaluate((el) => (el as unknown as { kvFirstOpen?: boolean }).kvFirstOpen === true)).toBe(true);

  // Opening a page from the graph reads that page's text, and only it.
  clear();
  const label = await page.getByTestId('graph-canvas').evaluate((el) => {
    const g = (el as unknown as { kvGraph: { nodes(): string[]; getNodeAttribute(k: string, a: string): string } }).kvGraph;
    return g.getNodeAttribute(g.nodes()[0], 'label');
  });
  const at = await page.getByTestId('graph-canvas').evaluate((el, l) => (el as unknown as { kvNodePosition(l: string): { x: number; y: number } | null }).kvNodePosition(l), label);
  const box = (await page.getByTestId('graph-canvas').boundingBox())!;
  await page.mouse.click(box.x + at!.x, box.y + at!.y);
  // A frame of 10,000 nodes in software GL takes seconds on a busy machine; the click waits for it.
  await expect(page.locator('.kv-graph')).toHaveAttribute('data-selected-file', /\.md$/, { timeout: 60_000 });
  expect(reads.length).toBe(1);
});
