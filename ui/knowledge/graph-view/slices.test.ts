import { describe, expect, it } from 'vitest';
import { forceSliceBudget } from '../../lib/test-support/slices';
import { runSteps } from './graph-draw';
import { runStepsInSlices } from './slices';

/** Sums 1..n, pausing after every item; counts how far it got. */
function* summing(n: number, progress: { done: number }): Generator<void, number> {
  let sum = 0;
  for (let i = 1; i <= n; i++) {
    sum += i;
    progress.done = i;
    yield;
  }
  return sum;
}

describe('step-wise work spread over tasks', () => {
  it.each([
    ['no pauses needed', 1e9, null, 100, 0],
    ['a pause after every step', 0, null, 5, 5],
    ['no steps at all', 0, null, 0, 0],
    ['a long share the budget is forced out of', 1e9, 0, 7, 7],
  ])('with %s, answers what running it at once answers', async (_what, sliceMs, forced, n, pauses) => {
    let paused = 0;
    const pause = async () => {
      paused++;
    };
    forceSliceBudget(forced);
    try {
      const sliced = await runStepsInSlices(summing(n, { done: 0 }), () => true, sliceMs, pause);
      expect(sliced).toBe(runSteps(summing(n, { done: 0 })));
      expect(sliced).toBe((n * (n + 1)) / 2);
      expect(paused).toBe(pauses);
    } finally {
      forceSliceBudget(null);
    }
  });

  it('stops at the first pause after it is no longer wanted', async () => {
    const progress = { done: 0 };
    let wanted = true;
    const pause = async () => {
      if (progress.done === 3) wanted = false;
    };
    expect(await runStepsInSlices(summing(10, progress), () => wanted, 0, pause)).toBeNull();
    expect(progress.done).toBe(3);
  });
});
