import { describe, expect, it } from 'vitest';
import { computeLineDiff, countLineChanges, indentationFree } from '../../lib/line-diff';
import { changeCounts } from './compare-count';

const fromDiff = (oldText: string, newText: string) => {
  const [a, b] = [indentationFree(oldText), indentationFree(newText)];
  return changeCounts(a, b, computeLineDiff(a, b));
};

/** A deterministic stream of numbers in [0, 1). */
function random(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

// Long enough that the comparison takes its cut walk instead of the exact table.
const LONG = 2100;
const longLines = (mark: string) => Array.from({ length: LONG }, (_, i) => `${mark}${i}行。`);
const edited = (lines: string[], every: number) => lines.map((l, i) => (i % every === 3 ? `改${l}` : l));

describe('the header count taken from the comparison', () => {
  const base = longLines('第');
  const withBlank = (lines: string[], ...at: number[]) => lines.map((l, i) => (at.includes(i) ? '' : l));
  it.each([
    ['both empty', '', ''],
    ['empty against one line', '', '一'],
    ['empty against a line break', '', '\n'],
    ['a line break against one line', '\n', '一'],
    ['same lines, only the old ends in a break', '一\n二\n', '一\n二'],
    ['same lines, only the new ends in a break', '一\n二', '一\n二\n'],
    ['both end in a break', '一\n二\n', '一\n三\n'],
    ['neither ends in a break', '一\n二', '一\n三'],
    ['an added empty last line', '一\n二\n', '一\n二\n\n'],
    ['empty lines inside, breaks on one side', '一\n\n二', '一\n\n\n二\n'],
    ['CRLF and indentation', '\u3000\u3000甲。\r\n乙。\r\n', '甲。\n\t丙。\n'],
    ['long, neither ends in a break', base.join('\n'), edited(base, 10).join('\n')],
    ['long, both end in a break, no empty lines', `${base.join('\n')}\n`, `${edited(base, 10).join('\n')}\n`],
    ['long, both end in a break, one empty line in each', `${withBlank(base, 700).join('\n')}\n`, `${withBlank(edited(base, 10), 1500).join('\n')}\n`],
    ['long, both end in a break, one empty line in one', `${withBlank(base, 700).join('\n')}\n`, `${edited(base, 10).join('\n')}\n`],
    ['long, both end in a break, empty lines in each', `${withBlank(base, 5, 700).join('\n')}\n`, `${withBlank(edited(base, 10), 1500, 9).join('\n')}\n`],
    ['long, breaks on one side', `${base.join('\n')}\n`, edited(base, 7).join('\n')],
    ['long against empty', base.join('\n'), ''],
    // 1,999 lines and a final break: the count fits the exact table, the shown diff does not.
    ['long, the table and the cut walk either side of the limit', `${base.slice(0, 1999).join('\n')}\n`, `${edited(base.slice(0, 1999), 9).join('\n')}\n`],
  ])('%s', (_name, oldText, newText) => {
    expect(fromDiff(oldText, newText)).toEqual(countLineChanges(oldText, newText));
  });

  it('agrees with a separate count over random short texts, empty lines and final breaks included', () => {
    const next = random(7);
    const words = ['甲', '乙', '丙', '', '  甲', '丁'];
    const text = () => {
      const lines = Array.from({ length: Math.floor(next() * 9) }, () => words[Math.floor(next() * words.length)]);
      return lines.join('\n') + (next() < 0.5 ? '\n' : '');
    };
    const misses: string[] = [];
    for (let k = 0; k < 3000; k++) {
      const [a, b] = [text(), text()];
      if (JSON.stringify(fromDiff(a, b)) !== JSON.stringify(countLineChanges(a, b))) misses.push(JSON.stringify([a, b]));
    }
    expect(misses).toEqual([]);
  });
});
