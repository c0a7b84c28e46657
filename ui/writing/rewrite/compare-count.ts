// The header's added and removed line counts taken from the comparison's own line diff, instead of
// a second diff of two long texts. The header counts lines the way a text ending in a line break has
// no empty last line, while the comparison shows that empty line; the count is reused only where
// that difference provably leaves the numbers as a separate count would give them.
import { countLineChanges, LCS_CELL_CAP, type LineDiffEntry } from '../../lib/line-diff';

/** The lines the comparison shows. */
const lineCount = (text: string) => (text === '' ? 0 : text.split('\n').length);

/** The empty lines the count sees in a text ending in a line break (its last break ends a line). */
function blankLines(text: string): number {
  let n = text.startsWith('\n') ? 1 : 0;
  for (let at = text.indexOf('\n\n'); at >= 0; at = text.indexOf('\n\n', at + 1)) n++;
  return n;
}

/**
 * `oldText` and `newText` are the indentation-free texts `entries` compares. Where the texts end
 * differently (one in a line break, one not), or where the empty last line changes how the long
 * texts are cut, the count is made apart.
 */
export function changeCounts(oldText: string, newText: string, entries: LineDiffEntry[]): { adds: number; removes: number } {
  const oldBreak = oldText.endsWith('\n');
  const newBreak = newText.endsWith('\n');
  const derive = () => {
    let adds = 0;
    let removes = 0;
    for (const e of entries) {
      if (e.type === 'add') adds++;
      else if (e.type === 'remove') removes++;
    }
    return { adds, removes };
  };
  if (oldBreak !== newBreak) return countLineChanges(oldText, newText);
  if (!oldBreak) return derive();
  // Both end in a line break: the shown diff has one common empty line more at the end of each. The
  // exact table always pairs it, but the comparison and the count must take the same kind of walk.
  const a = lineCount(oldText);
  const b = lineCount(newText);
  const shownLong = (a + 1) * (b + 1) > LCS_CELL_CAP;
  const countedLong = a * b > LCS_CELL_CAP;
  if (!shownLong && !countedLong) return derive();
  if (shownLong !== countedLong) return countLineChanges(oldText, newText);
  // The long walk cuts at lines found once in each text. The last empty line changes those cuts only
  // when each text holds exactly one other empty line, which then stops being found once.
  if (blankLines(oldText) !== 1 || blankLines(newText) !== 1) return derive();
  return countLineChanges(oldText, newText);
}
