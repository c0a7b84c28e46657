import { describe, expect, it } from 'vitest';
import { runWithConcurrency } from './async-pool';

const tick = () => new Promise((r) => setTimeout(r, 0));

describe('runWithConcurrency', () => {
  it('keeps input order when items finish out of order and never exceeds the limit', async () => {
    let active = 0;
    let peak = 0;
    const delays = [30, 5, 20, 1, 10];
    const done: number[] = [];
    const out = await runWithConcurrency(
      delays,
      2,
      async (ms, i) => {
        active++;
        peak = Math.max(peak, active);
        await new Promise((r) => setTimeout(r, ms));
        active--;
        return i * 10;
      },
      { onItemComplete: (i) => done.push(i) },
    );
    expect(out).toEqual([0, 10, 20, 30, 40]);
    expect(peak).toBe(2);
    expect([...done].sort()).toEqual([0, 1, 2, 3, 4]);
  });

  it.each([
    [Number.POSITIVE_INFINITY, 4],
    [2.9, 2],
    [10, 4],
  ])('a limit of %s runs %s items at once', async (limit, expected) => {
    let active = 0;
    let peak = 0;
    await runWithConcurrency([1, 2, 3, 4], limit, async () => {
      active++;
      peak = Math.max(peak, active);
      await tick();
      active--;
    });
    expect(peak).toBe(expected);
  });

  it.each([0, -3, Number.NaN, Number.NEGATIVE_INFINITY])('runs with one runner when the limit is %s', async (limit) => {
    let active = 0;
    let peak = 0;
    const out = await runWithConcurrency([1, 2, 3], limit, async (x) => {
      active++;
      peak = Math.max(peak, active);
      await tick();
      active--;
      return x * 2;
    });
    expect(out).toEqual([2, 4, 6]);
    expect(peak).toBe(1);
  });

  it('answers an empty list at once', async () => {
    expect(await runWithConcurrency([], 4, async () => 1)).toEqual([]);
  });

  it('leaves positions empty after an abort', async () => {
    const pre = new AbortController();
    pre.abort();
    const none = await runWithConcurrency([1, 2], 2, async (x) => x, { signal: pre.signal });
    expect(none).toHaveLength(2);
    expect(0 in none || 1 in none).toBe(false);

    const mid = new AbortController();
    const seen: number[] = [];
    const some = await runWithConcurrency([1, 2, 3, 4], 1, async (x) => {
      seen.push(x);
      if (x === 2) mid.abort();
      return x;
    }, { signal: mid.signal });
    expect(seen).toEqual([1, 2]);
    expect(some.slice(0, 2)).toEqual([1, 2]);
    expect(2 in some || 3 in some).toBe(false);
  });

  it('rejects the whole call when a worker throws', async () => {
    await expect(
      runWithConcurrency([1, 2, 3], 2, async (x) => {
        if (x === 2) throw new Error('第二项失败');
        return x;
      }),
    ).rejects.toThrow('第二项失败');
  });
});
