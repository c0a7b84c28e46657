// What the Node, Playwright and page benchmarks share: the tiny sizes of a smoke run
// (KAVI_BENCH_SMOKE=1, which only checks that the benchmark still runs end to end) and the one line
// per figure that the performance table is written from.

/** True in a smoke run. Page code has no `process`: the driver passes the sizes in instead. */
export const SMOKE = typeof process !== 'undefined' && !!process.env.KAVI_BENCH_SMOKE && process.env.KAVI_BENCH_SMOKE !== '0';

/** `full` in a measuring run, `tiny` in a smoke run. */
export function sized(full, tiny) {
  return SMOKE ? tiny : full;
}

/**
 * Prints one figure: our time over the peer's doing the same work in the same run. `target` reads
 * as "<= 1.5" or ">= 0.8" (a ratio), or "none" where the ratio is shown for what it says.
 */
export function figure(name, ratio, peer, target = 'none') {
  if (!Number.isFinite(ratio)) throw new Error(`${name}: no ratio (${ratio}); the peer or our side measured nothing`);
  console.log(`[figure] ${name} = ${ratio.toFixed(3)}× | peer: ${peer} | target: ${target}`);
}
