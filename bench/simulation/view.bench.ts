// The simulation view in Chromium, each figure against a peer measured in the same page:
// appending an event to a 3,000-event live timeline against a 30-event one (frame p95, ≤ 1.2×);
// clue relations of 2,000 clues in the simulation worker against the same work in place (≤ 1.2×,
// no main-thread task over 50 ms meanwhile); the clue board of 300 cards against 300 plain cards of
// the same text (≤ 1.5×); the clue map of 300 laid-out cards against 300 plain cards (≤ 1.5×), and
// the map's layout in the worker with the longest main-thread task meanwhile (≤ 50 ms).
//
//   make bench      (or: KAVI_SERVE=build/release/kavi-serve npx playwright test -c bench/simulation/playwright.config.ts)
import { readFileSync } from 'node:fs';
import { test } from '@playwright/test';
import { rolldown } from 'rolldown';
import { startServe } from '../../e2e/serve';
import { figure, sized } from '../figure.mjs';
import { openWithHarness } from '../../e2e/fakes/page-harness';

const HARNESS = '/__bench/simulation-view.js';
const WORKER = '/__bench/simulation-worker.js';

async function bundleWorker(): Promise<string> {
  const built = await rolldown({ input: 'ui/simulation/simulation.worker.ts', platform: 'browser', logLevel: 'silent' });
  const { output } = await built.generate({ format: 'esm', codeSplitting: false });
  return output[0].code;
}

// The sizes, and the repetitions of each measurement: fewer of both in a smoke run, which only shows
// the benchmark still runs end to end.
const EVENTS = sized(3000, 300);
const APPENDS = sized(60, 20);
const CLUES = sized(2000, 200);
const CARDS = sized(300, 50);
const REPS = sized({}, { rounds: 1 });

const ratio = (a: number, b: number) => (b > 0 ? a / b : Infinity);
const ms = (v: number) => `${v.toFixed(2)} ms`;

test('simulation view: timeline appends, clue relations in the worker, clue board', async ({ page }) => {
  const { served, stop } = await startServe();
  try {
    const worker = await bundleWorker();
    await page.route(`**${WORKER}`, (route) => route.fulfill({ status: 200, contentType: 'text/javascript; charset=utf-8', body: worker }));
    await openWithHarness(page, served.url, 'bench/simulation/view-harness.tsx', HARNESS);
    await page.evaluate(async (src) => {
      await import(src);
    }, HARNESS);
    // The view's own style sheet, as the program loads it.
    await page.addStyleTag({ content: readFileSync('ui/simulation/simulation.css', 'utf8') });
    type Bench = { simBench: Record<string, (...a: unknown[]) => Promise<Record<string, number | boolean>>> };

    const timeline = await page.evaluate(([n, appends, reps]) => (window as unknown as Bench).simBench.timelineBench(n, appends, reps), [EVENTS, APPENDS, REPS] as const);
    const t = ratio(timeline.large as number, timeline.small as number);
    console.log(`timeline append, frame p95: ${EVENTS} events ${ms(timeline.large as number)} vs 30 events ${ms(timeline.small as number)} → ${t.toFixed(2)}× (target ≤ 1.2×) ${t <= 1.2 ? 'MET' : 'NOT MET'}`);
    figure(`simulation timeline append frame p95, ${EVENTS}/30 events`, t, 'the same timeline holding 30 events', '<= 1.2');

    const clues = await page.evaluate(([n, w, reps]) => (window as unknown as Bench).simBench.clueBench(n, w, reps), [CLUES, WORKER, REPS] as const);
    const c = ratio(clues.inWorker as number, clues.inPlace as number);
    console.log(`clue relations of ${CLUES} clues: worker ${ms(clues.inWorker as number)} vs in place ${ms(clues.inPlace as number)} → ${c.toFixed(2)}× (target ≤ 1.2×) ${c <= 1.2 ? 'MET' : 'NOT MET'}; worker used: ${clues.usedWorker}`);
    // The middle half of each side's turns: when one side's quartiles sit well above the other's all
    // through, that side's thread spent the run on a slower processor, not in more work.
    console.log(`clue relations, middle half of the turns: worker ${ms(clues.workerQ1 as number)}–${ms(clues.workerQ3 as number)}, in place ${ms(clues.placeQ1 as number)}–${ms(clues.placeQ3 as number)}`);
    figure('simulation clue relations in the worker', c, 'the same relations computed in place', '<= 1.2');
    console.log(`longest main-thread task meanwhile: ${ms(clues.longestTask as number)} (target ≤ 50 ms) ${(clues.longestTask as number) <= 50 ? 'MET' : 'NOT MET'}`);

    const board = await page.evaluate(([n, reps]) => (window as unknown as Bench).simBench.boardBench(n, reps), [CARDS, REPS] as const);
    const b = ratio(board.board as number, board.plain as number);
    console.log(`clue board of ${CARDS} cards: ${ms(board.board as number)} vs ${CARDS} plain cards ${ms(board.plain as number)} → ${b.toFixed(2)}× (target ≤ 1.5×) ${b <= 1.5 ? 'MET' : 'NOT MET'}`);
    figure('simulation clue board', b, 'as many plain cards', '<= 1.5');

    const map = await page.evaluate(([n, w, reps]) => (window as unknown as Bench).simBench.mapBench(n, w, reps), [CARDS, WORKER, REPS] as const);
    const m = ratio(map.map as number, map.plain as number);
    console.log(`clue map of ${CARDS} laid-out cards: ${ms(map.map as number)} vs ${CARDS} plain cards ${ms(map.plain as number)} → ${m.toFixed(2)}× (target ≤ 1.5×) ${m <= 1.5 ? 'MET' : 'NOT MET'}`);
    figure('simulation clue map', m, 'as many plain cards', '<= 1.5');
    console.log(`clue map layout of ${CARDS} cards in the worker: ${ms(map.layoutInWorker as number)}, longest main-thread task meanwhile ${ms(map.longestTask as number)} (target ≤ 50 ms) ${(map.longestTask as number) <= 50 ? 'MET' : 'NOT MET'}; worker used: ${map.usedWorker}`);
  } finally {
    await stop();
  }
});
