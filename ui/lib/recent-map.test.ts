import { describe, expect, it } from 'vitest';
import { keepRecent } from './recent-map';

describe('keepRecent', () => {
  it('lets the least recently set entry go, a key set again counting as the most recent', () => {
    const m = new Map<string, number>();
    keepRecent(m, 'a', 1, 3);
    keepRecent(m, 'b', 2, 3);
    keepRecent(m, 'c', 3, 3);
    // 'a' set again: 'b' is now the oldest, and no entry goes for a key already held.
    keepRecent(m, 'a', 10, 3);
    expect([...m]).toEqual([['b', 2], ['c', 3], ['a', 10]]);
    keepRecent(m, 'd', 4, 3);
    expect([...m]).toEqual([['c', 3], ['a', 10], ['d', 4]]);
  });
});
