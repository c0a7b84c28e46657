// Line comparison of an old and a new text: the entries the comparison views draw and the added
// and removed line counts of their header.
import { diffArrays, diffLines } from 'diff';

export type LineDiffType = 'unchanged' | 'remove' | 'add';

export interface LineDiffEntry {
  type: LineDiffType;
  content: string;
  /** 1-based line of the old text (unchanged and remove). */
  originalLine?: number;
  /** 1-based line of the new text (unchanged and add). */
  modifiedLine?: number;
}

/**
 * Above this many table cells the exact longest-common-subsequence table would take hundreds of
 * megabytes for two long chapters, so the comparison switches to a Myers line diff.
 */
export const LCS_CELL_CAP = 4_000_000;

function linesOf(text: string): string[] {
  if (text === '') return [];
  return text.replace(/\r\n?/g, '\n').split('\n');
}

function lcsDiff(a: string[], b: string[]): LineDiffEntry[] {
  const m = a.length;
  const n = b.length;
  const w = n + 1;
  const table = new Uint32Array((m + 1) * w);
  for (let i = m - 1; i >= 0; i--) {
    for (let j = n - 1; j >= 0; j--) {
      table[i * w + j] = a[i] === b[j] ? table[(i + 1) * w + j + 1] + 1 : Math.max(table[(i + 1) * w + j], table[i * w + j + 1]);
    }
  }
  const out: LineDiffEntry[] = [];
  let i = 0;
  let j = 0;
  while (i < m && j < n) {
    if (a[i] === b[j]) {
      out.push({ type: 'unchanged', content: a[i], originalLine: i + 1, modifiedLine: j + 1 });
      i++;
      j++;
    } else if (table[(i + 1) * w + j] >= table[i * w + j + 1]) {
      out.push({ type: 'remove', content: a[i], originalLine: i + 1 });
      i++;
    } else {
      out.push({ type: 'add', content: b[j], modifiedLine: j + 1 });
      j++;
    }
  }
  for (; i < m; i++) out.push({ type: 'remove', content: a[i], originalLine: i + 1 });
  for (; j < n; j++) out.push({ type: 'add', content: b[j], modifiedLine: j + 1 });
  return out;
}

function myersDiff(a: string[], b: string[]): LineDiffEntry[] {
  const out: LineDiffEntry[] = [];
  let i = 0;
  let j = 0;
  let removed: string[] = [];
  let added: string[] = [];
  // Within one change every removal is listed before the additions, as the exact walk does.
  const flush = () => {
    for (const line of removed) out.push({ type: 'remove', content: line, originalLine: ++i });
    for (const line of added) out.push({ type: 'add', content: line, modifiedLine: ++j });
    removed = [];
    added = [];
  };
  for (const part of diffArrays(a, b)) {
    if (part.removed) removed.push(...part.value);
    else if (part.added) added.push(...part.value);
    else {
      flush();
      for (const line of part.value) out.push({ type: 'unchanged', content: line, originalLine: ++i, modifiedLine: ++j });
    }
  }
  flush();
  return out;
}

export function computeLineDiff(oldText: string, newText: string): LineDiffEntry[] {
  const a = linesOf(oldText);
  const b = linesOf(newText);
  if (a.length === 0 && b.length === 0) return [];
  return (a.length + 1) * (b.length + 1) > LCS_CELL_CAP ? myersDiff(a, b) : lcsDiff(a, b);
}

/** CRLF and CR as LF, and no indentation (tabs, spaces, U+00A0, U+3000) at the start of any line. */
export function indentationFree(text: string): string {
  return text.replace(/\r\n?/g, '\n').replace(/^[\t \u00a0\u3000]+/gm, '');
}

function withFinalBreak(text: string): string {
  return text === '' || text.endsWith('\n') ? text : `${text}\n`;
}

export function countLineChanges(oldText: string, newText: string): { adds: number; removes: number } {
  let adds = 0;
  let removes = 0;
  for (const part of diffLines(withFinalBreak(indentationFree(oldText)), withFinalBreak(indentationFree(newText)))) {
    if (part.added) adds += part.count ?? 0;
    else if (part.removed) removes += part.count ?? 0;
  }
  return { adds, removes };
}
