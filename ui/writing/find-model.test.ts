import { describe, expect, it } from 'vitest';
import { findMatches, nextMatch, positionLabel, previousMatch, replaceAll, matchAtOrAfter } from './find-model';

describe('find model', () => {
  const text = 'Aa风a-aa风';
  it('finds case-insensitive, non-overlapping matches', () => {
    expect(findMatches(text, 'aa').map((m) => m.start)).toEqual([0, 5]);
    expect(findMatches('a.b(a.b', '.b(').map((m) => m.start)).toEqual([1]);
    expect(findMatches(text, '')).toEqual([]);
  });

  it.each([
    ['first at or after the caret', () => matchAtOrAfter(findMatches(text, '风'), 3), 1],
    ['next steps past the current match', () => nextMatch(findMatches(text, '风'), 2, 1), 1],
    ['next wraps to the first', () => nextMatch(findMatches(text, '风'), 7, 1), 0],
    ['previous takes the last before the caret', () => previousMatch(findMatches(text, '风'), 7), 0],
    ['previous wraps to the last', () => previousMatch(findMatches(text, '风'), 2), 1],
    ['previous from inside the text', () => previousMatch(findMatches(text, 'a'), 4), 2],
  ])('%s', (_name, run, expected) => {
    expect(run()).toBe(expected);
  });

  it('replaces every occurrence regardless of case and labels the position', () => {
    expect(replaceAll('林渊 and 林渊', '林渊', '$&x')).toBe('$&x and $&x');
    expect(replaceAll('Aa aA', 'aa', 'b')).toBe('b b');
    expect(positionLabel(1, 3)).toBe('2/3');
    expect(positionLabel(-1, 0)).toBe('未找到');
  });
});
