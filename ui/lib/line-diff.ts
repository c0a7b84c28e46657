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

type Part = { kind: LineDiffType; lines: string[] };

/**
 * Lines found exactly once in each text, paired, keeping the longest run of pairs whose order agrees
 * in both: fixed points between which the rest can be compared piece by piece.
 */
function anchorsOf(a: string[], b: string[]): Array<[number, number]> {
  const seen = new Map<string, { a: number; b: number; at: number }>();
  a.forEach((line, i) => {
    const s = seen.get(line);
    if (s) s.a++;
    else seen.set(line, { a: 1, b: 0, at: i });
  });
  const pairs: Array<[number, number]> = [];
  for (const line of b) {
    const s = seen.get(line);
    if (s) s.b++;
  }
  b.forEach((line, j) => {
    const s = seen.get(line);
    if (s && s.a === 1 && s.b === 1) pairs.push([s.at, j]);
  });
  pairs.sort((x, y) => x[0] - y[0]);
  // Longest increasing run of the second positions (patience sorting with back links).
  const tails: number[] = [];
  const back = new Int32Array(pairs.length);
  pairs.forEach(([, j], k) => {
    let lo = 0;
    let hi = tails.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (pairs[tails[mid]][1] < j) lo = mid + 1;
      else hi = mid;
    }
    back[k] = lo > 0 ? tails[lo - 1] : -1;
    tails[lo] = k;
  });
  const out: Array<[number, number]> = [];
  for (let k = tails.length ? tails[tails.length - 1] : -1; k >= 0; k = back[k]) out.push(pairs[k]);
  return out.reverse();
}

/**
 * The most edits the Myers walk of one stretch between anchors may find before the stretch is
 * compared line by line instead. A rewrite of a long chapter changes nearly every paragraph and
 * shares only its blank lines, where the walk's cost grows with length times edits: two
 * 12,000-line texts took 15 s of the page's main thread on every keystroke in the comparison. With
 * the cap the walks of all stretches together cost at most (lines of both texts) × this many steps.
 */
export const MAX_WALK_EDITS = 500;

/** A stretch too changed for the walk: its lines paired in order, equal ones kept, the rest replaced. */
function alignedParts(a: string[], i0: number, i1: number, b: string[], j0: number, j1: number): Part[] {
  const parts: Part[] = [];
  const n = Math.max(i1 - i0, j1 - j0);
  for (let k = 0; k < n; k++) {
    const i = i0 + k;
    const j = j0 + k;
    if (i < i1 && j < j1 && a[i] === b[j]) parts.push({ kind: 'unchanged', lines: [a[i]] });
    else {
      if (i < i1) parts.push({ kind: 'remove', lines: [a[i]] });
      if (j < j1) parts.push({ kind: 'add', lines: [b[j]] });
    }
  }
  return parts;
}

function shareALine(a: string[], i0: number, i1: number, b: string[], j0: number, j1: number): boolean {
  const lines = new Set(a.slice(i0, i1));
  for (let j = j0; j < j1; j++) if (lines.has(b[j])) return true;
  return false;
}

/**
 * A Myers line diff of long texts. The package's Myers walk costs time in the product of length and
 * number of edits (a sixth of a second for two 6,000-line chapters with 600 changed lines), so the
 * texts are first cut at lines found once in each and only the stretches between them are walked.
 */
function myersParts(a: string[], b: string[]): Part[] {
  const parts: Part[] = [];
  const walk = (i0: number, i1: number, j0: number, j1: number) => {
    if (i0 === i1 && j0 === j1) return;
    if (i0 === i1) parts.push({ kind: 'add', lines: b.slice(j0, j1) });
    else if (j0 === j1) parts.push({ kind: 'remove', lines: a.slice(i0, i1) });
    else if (!shareALine(a, i0, i1, b, j0, j1)) {
      // Nothing in common (a rewrite of the whole stretch): the walk would only prove it, slowly.
      parts.push({ kind: 'remove', lines: a.slice(i0, i1) }, { kind: 'add', lines: b.slice(j0, j1) });
    } else {
      const walked = diffArrays(a.slice(i0, i1), b.slice(j0, j1), { maxEditLength: MAX_WALK_EDITS });
      if (!walked) for (const p of alignedParts(a, i0, i1, b, j0, j1)) parts.push(p);
      else
        for (const p of walked) {
          parts.push({ kind: p.removed ? 'remove' : p.added ? 'add' : 'unchanged', lines: p.value });
        }
    }
  };
  let i = 0;
  let j = 0;
  for (const [ai, bj] of anchorsOf(a, b)) {
    walk(i, ai, j, bj);
    parts.push({ kind: 'unchanged', lines: [a[ai]] });
    i = ai + 1;
    j = bj + 1;
  }
  walk(i, a.length, j, b.length);
  return parts;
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
  for (const part of myersParts(a, b)) {
    if (part.kind === 'remove') removed.push(...part.lines);
    else if (part.kind === 'add') added.push(...part.lines);
    else {
      flush();
      for (const line of part.lines) out.push({ type: 'unchanged', content: line, originalLine: ++i, modifiedLine: ++j });
    }
  }
  flush();
  return out;
}

const aboveCap = (a: unknown[], b: unknown[]) => (a.length + 1) * (b.length + 1) > LCS_CELL_CAP;

export function computeLineDiff(oldText: string, newText: string): LineDiffEntry[] {
  const a = linesOf(oldText);
  const b = linesOf(newText);
  if (a.length === 0 && b.length === 0) return [];
  return aboveCap(a, b) ? myersDiff(a, b) : lcsDiff(a, b);
}

/** CRLF and CR as LF, and no indentation (tabs, spaces, U+00A0, U+3000) at the start of any line. */
export function indentationFree(text: string): string {
  return text.replace(/\r\n?/g, '\n').replace(/^[\t \u00a0\u3000]+/gm, '');
}

function withFinalBreak(text: string): string {
  return text === '' || text.endsWith('\n') ? text : `${text}\n`;
}

export function countLineChanges(oldText: string, newText: string): { adds: number; removes: number } {
  const before = withFinalBreak(indentationFree(oldText));
  const after = withFinalBreak(indentationFree(newText));
  let adds = 0;
  let removes = 0;
  const a = linesOf(before).slice(0, -1);
  const b = linesOf(after).slice(0, -1);
  // Long texts are counted over the same cut walk as their comparison, never one whole Myers walk.
  const parts = aboveCap(a, b) ? myersParts(a, b).map((p) => ({ added: p.kind === 'add', removed: p.kind === 'remove', count: p.lines.length })) : diffLines(before, after);
  for (const part of parts) {
    if (part.added) adds += part.count ?? 0;
    else if (part.removed) removes += part.count ?? 0;
  }
  return { adds, removes };
}
