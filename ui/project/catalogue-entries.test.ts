import { describe, expect, it } from 'vitest';
import { CatalogueEntries } from './catalogue-entries';

interface Row {
  rel: string;
  n: number;
}
type Step = { removed?: string[]; upserts?: Array<[string, number]> };

/** The same steps on a plain Map, removals first: what the rows must read as. */
function model(start: Array<[string, number]>, steps: Step[]): Map<string, Row> {
  const m = new Map<string, Row>(start.map(([rel, n]) => [rel, { rel, n }]));
  for (const s of steps) {
    for (const rel of s.removed ?? []) m.delete(rel);
    for (const [rel, n] of s.upserts ?? []) m.set(rel, { rel, n });
  }
  return m;
}

function layered(start: Array<[string, number]>, steps: Step[]): CatalogueEntries<Row> {
  let rows = CatalogueEntries.of(new Map<string, Row>(start.map(([rel, n]) => [rel, { rel, n }])));
  for (const s of steps) rows = rows.with(s.removed ?? [], (s.upserts ?? []).map(([rel, n]) => ({ rel, n })));
  return rows;
}

const START: Array<[string, number]> = [['a', 1], ['b', 2], ['c', 3]];

describe('the catalogue rows kept in layers', () => {
  it.each<[string, Step[]]>([
    ['a row changed in place keeps its place', [{ upserts: [['b', 20]] }]],
    ['a new row comes last', [{ upserts: [['d', 4]] }, { upserts: [['e', 5]] }]],
    ['a removed row is gone', [{ removed: ['a'] }]],
    ['removed and set again in one change comes last', [{ removed: ['a'], upserts: [['a', 10]] }]],
    ['removed, then set again later, comes last', [{ removed: ['b'] }, { upserts: [['d', 4]] }, { upserts: [['b', 22]] }]],
    ['a new row changed keeps its new place', [{ upserts: [['d', 4], ['e', 5]] }, { upserts: [['d', 40]] }]],
    ['a new row removed is gone', [{ upserts: [['d', 4]] }, { removed: ['d'] }]],
    ['removing what is not there changes nothing', [{ removed: ['zz', 'a'] }, { removed: ['a'] }]],
    ['the same row twice in one change takes the last', [{ upserts: [['d', 4], ['d', 5], ['a', 6], ['a', 7]] }]],
  ])('%s', (_name, steps) => {
    const want = model(START, steps);
    const got = layered(START, steps);
    expect([...got]).toEqual([...want]);
    expect([...got.keys()]).toEqual([...want.keys()]);
    expect(got.size).toBe(want.size);
    for (const rel of ['a', 'b', 'c', 'd', 'e', 'zz']) {
      expect(got.has(rel)).toBe(want.has(rel));
      expect(got.get(rel)).toEqual(want.get(rel));
    }
  });

  it('folds its layer into a new copy as it grows, and still reads as the plain map', () => {
    const start = Array.from({ length: 3000 }, (_, i): [string, number] => [`p${i}`, i]);
    const steps: Step[] = Array.from({ length: 400 }, (_, i) => ({ removed: [`p${(i * 7) % 3000}`], upserts: [[`q${i}`, i], [`p${(i * 11) % 3000}`, -i]] }));
    const got = layered(start, steps);
    expect([...got]).toEqual([...model(start, steps)]);
    expect(got.layered).toBeLessThanOrEqual(Math.max(256, 3000 / 8) + 3);
  });

  it('one change to ten thousand rows carries that row alone, over the rows it shares', () => {
    const before = CatalogueEntries.of(new Map(Array.from({ length: 10_000 }, (_, i): [string, Row] => [`p${i}`, { rel: `p${i}`, n: i }])));
    const after = before.with([], [{ rel: 'p5', n: -5 }]);
    expect(after.layered).toBe(1);
    expect(after.sharesCopyWith(before)).toBe(true);
    expect(after.get('p5')).toEqual({ rel: 'p5', n: -5 });
    expect(before.get('p5')).toEqual({ rel: 'p5', n: 5 });
  });
});
