// Sigma's frames of a 10,000-page graph (20,000 edges) in Debian's Chromium drawing WebGL in
// software: the graph canvas's programs for that size (point sprites, one-pixel lines) against
// sigma's defaults (its circle and rectangle programs), alternating, median of five. Printed: the
// first frame (from making the instance to the end of the frame) and a whole repaint after the
// nodes moved, with the ratio to the defaults. The two draw differently (that is the choice it
// shows), so it is no peer comparison and gives no figure to the performance table.
//
//   make bench      (or: npx playwright test -c bench/graph/playwright.config.ts frame-programs)
import { test } from '@playwright/test';
import { sized } from '../figure.mjs';
import { frameProgramsScript } from './bare-sigma-build';

const RUNS = sized(5, 1);
const NODES = sized(10_000, 500);
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

test('sigma frames of a 10,000-page graph with the canvas programs against the defaults', async ({ page }) => {
  await page.setContent('<div id="stage" style="width:1100px;height:800px"></div>');
  await page.addScriptTag({ content: await frameProgramsScript() });
  const runs: Record<'ours' | 'bare', Array<{ first: number; again: number }>> = { ours: [], bare: [] };
  let programs = '';
  for (let i = 0; i < RUNS; i++) {
    for (const side of ['ours', 'bare'] as const) {
      const r = await page.evaluate(
        ([ours, n]) => (window as unknown as { KaviFramePrograms: { mount(c: HTMLElement, n: number, o: boolean): Promise<{ first: number; again: number; programs: string }> } }).KaviFramePrograms.mount(document.getElementById('stage')!, n, ours),
        [side === 'ours', NODES] as const,
      );
      if (side === 'ours') programs = r.programs;
      runs[side].push(r);
    }
  }
  const f = (side: 'ours' | 'bare', k: 'first' | 'again') => median(runs[side].map((r) => r[k]));
  console.log(`sigma 绘制 ${NODES} 个节点、约 ${NODES * 2} 条边（软件 WebGL），本视图的程序 ${programs} 对照 sigma 默认程序，${RUNS} 次中位数`);
  console.log(`  首帧 ${f('ours', 'first').toFixed(0)} ms；默认 ${f('bare', 'first').toFixed(0)} ms；比值 ${(f('ours', 'first') / f('bare', 'first')).toFixed(2)}`);
  console.log(`  节点移动后的整图重绘 ${f('ours', 'again').toFixed(0)} ms；默认 ${f('bare', 'again').toFixed(0)} ms；比值 ${(f('ours', 'again') / f('bare', 'again')).toFixed(2)}`);
});
