import { describe, expect, it } from 'vitest';
import { computeLineDiff, countLineChanges, LCS_CELL_CAP, type LineDiffEntry } from './line-diff';

const brief = (entries: LineDiffEntry[]) => entries.map((e) => `${e.type[0]}:${e.content}:${e.originalLine ?? '-'}:${e.modifiedLine ?? '-'}`);

describe('computeLineDiff', () => {
  it.each([
    ['a,b,c → a,c,d', 'a\nb\nc', 'a\nc\nd', ['u:a:1:1', 'r:b:2:-', 'u:c:3:2', 'a:d:-:3']],
    ['removal before addition', 'x', 'y', ['r:x:1:-', 'a:y:-:1']],
    ['two empty texts', '', '', []],
    ['empty original', '', '第一段\n第二段', ['a:第一段:-:1', 'a:第二段:-:2']],
    ['CRLF and CR read as LF', 'a\r\nb\rc', 'a\nb\nc', ['u:a:1:1', 'u:b:2:2', 'u:c:3:3']],
    ['lines compared exactly', '\u3000\u3000段落', '段落', ['r:\u3000\u3000段落:1:-', 'a:段落:-:1']],
  ])('%s', (_name, oldText, newText, expected) => {
    expect(brief(computeLineDiff(oldText, newText))).toEqual(expected);
  });

  it('above the cell cap still turns the old text into the new one, removals first in each change', () => {
    const old = Array.from({ length: 2600 }, (_, i) => `第${i}行：原来的句子。`);
    const next = old.flatMap((line, i) => (i % 10 === 3 ? [`第${i}行：改过的句子。`, `第${i}行：新增一句。`] : i % 37 === 0 ? [] : [line]));
    expect((old.length + 1) * (next.length + 1)).toBeGreaterThan(LCS_CELL_CAP);
    const entries = computeLineDiff(old.join('\n'), next.join('\n'));
    expect(entries.filter((e) => e.type !== 'add').map((e) => e.content)).toEqual(old);
    expect(entries.filter((e) => e.type !== 'remove').map((e) => e.content)).toEqual(next);
    expect(entries.filter((e) => e.originalLine).map((e) => e.originalLine)).toEqual(old.map((_, i) => i + 1));
    expect(entries.filter((e) => e.modifiedLine).map((e) => e.modifiedLine)).toEqual(next.map((_, i) => i + 1));
    for (let k = 1; k < entries.length; k++) {
      expect(entries[k - 1].type === 'add' && entries[k].type === 'remove').toBe(false);
    }
  });
});

describe('long texts', () => {
  // Repeated lines (blank lines, a refrain) give no fixed points; moved lines break the order of the
  // fixed points; both must still come out as a diff that rebuilds each side.
  const refrain = (i: number) => (i % 5 === 0 ? '' : i % 7 === 0 ? '——' : `第${i}行。`);
  const old = Array.from({ length: 2600 }, (_, i) => refrain(i));
  it.each([
    ['a moved block', [...old.slice(1300), ...old.slice(0, 1300)]],
    ['refrains rewritten', old.map((l, i) => (i % 11 === 0 ? `改${i}` : l === '——' ? '～～' : l))],
    ['lines inserted at both ends', ['开头', ...old, '结尾']],
    ['everything replaced', old.map((_, i) => `新${i}`)],
  ])('%s', (_name, next) => {
    const entries = computeLineDiff(old.join('\n'), next.join('\n'));
    expect(entries.filter((e) => e.type !== 'add').map((e) => e.content)).toEqual(old);
    expect(entries.filter((e) => e.type !== 'remove').map((e) => e.content)).toEqual(next);
    const { adds, removes } = countLineChanges(old.join('\n'), next.join('\n'));
    expect([adds, removes]).toEqual([entries.filter((e) => e.type === 'add').length, entries.filter((e) => e.type === 'remove').length]);
  });

  it('a rewrite of every paragraph of a long chapter keeps its blank lines and stays a bounded walk', () => {
    // Paragraphs apart by blank lines, every paragraph rewritten: the blank lines are the only lines
    // the texts share, so nothing anchors the walk; uncapped, its cost was length times edits.
    const chapter = (word: string) => Array.from({ length: 6000 }, (_, i) => `${word}第${i + 1}段，雪落在长夜城的屋檐上。`).join('\n\n');
    const [before, after] = [chapter('原稿'), chapter('改稿')];
    const entries = computeLineDiff(before, after);
    expect(entries.filter((e) => e.type !== 'add').map((e) => e.content)).toEqual(before.split('\n'));
    expect(entries.filter((e) => e.type !== 'remove').map((e) => e.content)).toEqual(after.split('\n'));
    expect(entries.filter((e) => e.type === 'unchanged').every((e) => e.content === '')).toBe(true);
    expect(countLineChanges(before, after)).toEqual({ adds: 6000, removes: 6000 });
    // A few paragraphs in front of such a rewrite move the pairing by as many lines, never losing a line.
    const moved = `新开头\n\n${after}`;
    const shifted = computeLineDiff(before, moved);
    expect(shifted.filter((e) => e.type !== 'remove').map((e) => e.content)).toEqual(moved.split('\n'));
    expect(shifted.filter((e) => e.type !== 'add').map((e) => e.content)).toEqual(before.split('\n'));
  });

  it('counts a long rewrite like the package\'s whole line diff when the changes are sparse', () => {
    const next = old.map((l, i) => (i % 10 === 3 ? `改${i}` : l));
    expect(countLineChanges(old.join('\n'), next.join('\n'))).toEqual({ adds: 260, removes: 260 });
  });
});

describe('countLineChanges', () => {
  it.each([
    ['indentation only', '第一段。\n第二段。', '\u3000\u3000第一段。\n\u3000\u3000第二段。', 0, 0],
    ['tabs, spaces and no-break spaces too', '\t a\n\u00a0b', 'a\nb', 0, 0],
    ['missing final break ignored', 'a\nb\n', 'a\nb', 0, 0],
    ['one changed line', 'a\nb\nc', 'a\nB\nc', 1, 1],
    ['empty original', '', 'x\ny\nz', 3, 0],
    ['everything removed', 'x\ny', '', 0, 2],
  ])('%s', (_name, oldText, newText, adds, removes) => {
    expect(countLineChanges(oldText, newText)).toEqual({ adds, removes });
  });
});
