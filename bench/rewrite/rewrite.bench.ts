// The comparison a de-AI pass of a long chapter ends in: two 300,000-character chapters (6,000
// lines, one line in ten rewritten).
// - `computeLineDiff` against the `diff` package's line diff and GNU diff on the same texts in the
//   same run (targets ≤ 150 ms and ≤ 3× the package), and the heap it takes (≤ 50 MB);
// - the comparison pane in Chromium, from being handed the two texts to painted, against the same
//   line diff with the pane's first rows put in a plain scroller (target ≤ 3×), and its scroll to the
//   last row against a plain scroller of as many rows scrolled to its end.
//
//   make bench      (or: npx playwright test -c bench/rewrite/playwright.config.ts)
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join } from 'node:path';
import { setFlagsFromString } from 'node:v8';
import { runInNewContext } from 'node:vm';
import { expect, test } from '@playwright/test';
import { diffLines } from 'diff';
import { computeLineDiff } from '../../ui/lib/line-diff';
import { buildComparePage } from './build';
import { LINES, longChapters } from './chapters';
import { figure, sized } from '../figure.mjs';

const RUNS = sized(7, 2);
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
function timed(f: () => unknown): number {
  const t = performance.now();
  f();
  return performance.now() - t;
}

test('line diff of two long chapters against its peers', () => {
  const { before, after, changed } = longChapters();
  const dir = mkdtempSync(join(tmpdir(), 'kavi-bench-diff-'));
  try {
    const [a, b] = [join(dir, 'a.md'), join(dir, 'b.md')];
    writeFileSync(a, before);
    writeFileSync(b, after);
    const ours: number[] = [];
    const pkg: number[] = [];
    const gnu: number[] = [];
    let entries = 0;
    // The three take turns, so a busy moment of the machine falls on each alike.
    for (let r = 0; r < RUNS; r++) {
      ours.push(timed(() => (entries = computeLineDiff(before, after).length)));
      pkg.push(timed(() => diffLines(before, after)));
      gnu.push(timed(() => spawnSync('diff', [a, b], { encoding: 'utf8', maxBuffer: 64 << 20 })));
    }
    expect(entries).toBe(before.split('\n').length + changed);

    setFlagsFromString('--expose-gc');
    const gc = runInNewContext('gc') as () => void;
    gc();
    const base = process.memoryUsage().heapUsed;
    const kept = computeLineDiff(before, after);
    // Read before any collection: the garbage of the walk still counts.
    const peak = process.memoryUsage().heapUsed - base;
    gc();
    const retained = process.memoryUsage().heapUsed - base;
    expect(kept.length).toBe(entries);
    const mb = (n: number) => (n / 2 ** 20).toFixed(1);

    const [o, p, g] = [median(ours), median(pkg), median(gnu)];
    figure('line diff', o / p, "the diff package's diffLines on the same texts", '<= 3');
    figure('line diff vs GNU diff', o / g, 'GNU diff, process start and file reads included', 'none');
    console.log(
      `逐行差异（两章各 ${before.length.toLocaleString('zh-CN')} 字、${LINES} 行，改动 ${changed} 行，${entries} 条）：computeLineDiff 中位数 ${o.toFixed(1)} ms（目标 ≤ 150 ms）；` +
        `对照 diff 包的 diffLines ${p.toFixed(1)} ms：比值 ${(o / p).toFixed(2)}×（目标 ≤ 3×）；对照 GNU diff（含进程启动与读文件）${g.toFixed(1)} ms：比值 ${(o / g).toFixed(2)}×`,
    );
    console.log(`逐行差异的堆增长：计算后未回收 ${mb(peak)} MB，结果保留 ${mb(retained)} MB（目标 ≤ 50 MB）；对照两章原文 ${mb((before.length + after.length) * 2)} MB：比值 ${(Math.max(peak, retained) / ((before.length + after.length) * 2)).toFixed(2)}×`);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

const TYPES: Record<string, string> = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

test('the comparison pane painted for two long chapters', async ({ page }) => {
  const pageDir = await buildComparePage();
  await page.route('http://compare.bench/**', async (route) => {
    const rel = new URL(route.request().url()).pathname.slice(1);
    const file = join(pageDir, rel || 'compare-bench.html');
    await route.fulfill({ body: readFileSync(file), contentType: TYPES[extname(file)] ?? 'application/octet-stream' });
  });
  await page.goto('http://compare.bench/compare-bench.html');
  await page.waitForFunction(() => '__compare' in window);
  const { before, after } = longChapters();
  const runs: Array<{ ms: number; rows: number; head: string }> = [];
  const ends: Array<{ ms: number; last: string }> = [];
  const bare: number[] = [];
  const bareEnds: number[] = [];
  for (let r = 0; r < 5; r++) {
    runs.push(await page.evaluate(([x, y]) => (window as any).__compare.paint(x, y), [before, after]));
    ends.push(await page.evaluate(() => (window as any).__compare.scrollToEnd()));
    const rows = runs[0].rows;
    bare.push(await page.evaluate(([x, y, n]) => (window as any).__compare.barePaint(x, y, n), [before, after, rows] as const));
    bareEnds.push(await page.evaluate((lines) => (window as any).__compare.bareEnd(lines), after.split('\n').slice(-rows)));
  }
  const m = median(runs.map((r) => r.ms));
  const e = median(ends.map((r) => r.ms));
  const bm = median(bare);
  const be = median(bareEnds);
  expect(runs[0].head).toBe(`+${LINES / 10} / -${LINES / 10} 行`);
  expect(ends[0].last).toContain(after.slice(after.lastIndexOf('\n') + 1));
  console.log(
    `对比视图（两章各 ${before.length} 字，${runs[0].head}）从交给视图到绘出：五次中位数 ${m.toFixed(0)} ms（${runs.map((r) => r.ms.toFixed(0)).join('、')}；首屏画出 ${runs[0].rows} 行）；` +
      `对照（同样的逐行差异，首屏行数写入普通滚动框）${bm.toFixed(0)} ms：比值 ${(m / bm).toFixed(2)}×`,
  );
  console.log(`对比视图滚到末行并绘出：五次中位数 ${e.toFixed(0)} ms（${ends.map((r) => r.ms.toFixed(0)).join('、')}）；对照（同样行数的普通滚动框滚到末尾）${be.toFixed(0)} ms：比值 ${(e / be).toFixed(2)}×`);
  figure('comparison pane paint', m / bm, "the same line diff, the pane's first rows in a plain scroller", '<= 3');
  figure('comparison pane scroll to end', e / be, 'a plain scroller of as many rows scrolled to its end', 'none');
});
