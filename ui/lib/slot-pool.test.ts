import { describe, expect, it } from 'vitest';
import { createSlotPool } from './slot-pool';

const settled = () => new Promise((r) => setTimeout(r, 0));

describe('createSlotPool', () => {
  it('holds at most its size and hands a freed slot to the longest waiter', async () => {
    const pool = createSlotPool(2);
    const order: number[] = [];
    const takers = [1, 2, 3, 4].map((n) => pool.acquire().then((ok) => ok && order.push(n)));
    await settled();
    expect(order).toEqual([1, 2]);
    expect(pool.active).toBe(2);
    pool.release();
    await settled();
    expect(order).toEqual([1, 2, 3]);
    // A new caller queues behind the one still waiting.
    const late = pool.acquire().then((ok) => ok && order.push(5));
    pool.release();
    await settled();
    expect(order).toEqual([1, 2, 3, 4]);
    pool.release();
    await Promise.all([...takers, late]);
    expect(order).toEqual([1, 2, 3, 4, 5]);
    expect(pool.active).toBe(2);
  });

  it('refuses waiting and later callers once closed, and counts no slot for them', async () => {
    const pool = createSlotPool(1);
    expect(await pool.acquire()).toBe(true);
    const waiter = pool.acquire();
    pool.close();
    expect(await waiter).toBe(false);
    expect(await pool.acquire()).toBe(false);
    pool.release();
    pool.release();
    expect(pool.active).toBe(0);
  });

  it.each([[0, 1], [Number.NaN, 1], [2.7, 2]])('a size of %s gives %s slots', async (size, slots) => {
    const pool = createSlotPool(size);
    const got = [pool.acquire(), pool.acquire(), pool.acquire()];
    await settled();
    expect(pool.active).toBe(slots);
    pool.close();
    expect((await Promise.all(got)).filter(Boolean)).toHaveLength(slots);
  });
});
