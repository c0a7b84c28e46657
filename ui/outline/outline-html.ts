// Pieces shared by the volume and chapter reports: escaping, panels, tables and the beat curve.
// Every value written into a report is escaped, quotes included, because a report is a page the
// model's words end up in; values go only into text and double-quoted attributes.
import { beatWeight } from './volume-outline';

const ESCAPES: Readonly<Record<string, string>> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
const UNSAFE = /[&<>"']/;
const UNSAFE_ALL = /[&<>"']/g;

export function esc(value: unknown): string {
  const text = typeof value === 'string' ? value : String(value ?? '');
  // most values need nothing: skip the replace pass for them
  return UNSAFE.test(text) ? text.replace(UNSAFE_ALL, (c) => ESCAPES[c]) : text;
}

/** A panel: raw inner HTML, an escaped title and note. */
export function panel(title: string, note: string, inner: string): string {
  return `<section class="panel"><header class="panel-head"><h2>${esc(title)}</h2>${note ? `<span class="note">${esc(note)}</span>` : ''}</header>${inner}</section>`;
}

export const empty = (sentence: string): string => `<p class="empty">${esc(sentence)}</p>`;

/** A table of escaped cells. */
export function table(head: readonly string[], rows: ReadonlyArray<readonly string[]>): string {
  let h = '<table><thead><tr>';
  for (const c of head) h += `<th>${esc(c)}</th>`;
  h += '</tr></thead><tbody>';
  for (const r of rows) {
    h += '<tr>';
    for (const c of r) h += `<td>${esc(c)}</td>`;
    h += '</tr>';
  }
  return h + '</tbody></table>';
}

export const CURVE = { width: 1200, height: 240, left: 46, span: 1138, top: 22, depth: 184, floor: 206 } as const;

/** Where beat i of n sits on the curve. */
export function curvePoint(i: number, n: number, beat: string): { x: number; y: number } {
  const x = CURVE.left + (n > 1 ? (CURVE.span * i) / (n - 1) : 0);
  const y = CURVE.top + CURVE.depth * (1 - (beatWeight(beat) - 1) / 4);
  return { x: Math.round(x * 10) / 10, y: Math.round(y * 10) / 10 };
}

/**
 * A coordinate as `String` writes it once rounded to tenths, from its tenths as a whole number:
 * whole numbers print without a table lookup, and the shortest form of n / 10 is its one decimal.
 */
function tenths(t: number): string {
  const r = t % 10;
  return r === 0 ? String(t / 10) : `${(t - r) / 10}.${r}`;
}

// y depends on the beat alone: its text is worked out once per beat the curve knows
const beatY = new Map<string, { y: number; text: string }>();
function yOf(beat: string): { y: number; text: string } {
  let hit = beatY.get(beat);
  if (!hit) {
    const y = curvePoint(0, 1, beat).y;
    hit = { y, text: String(y) };
    if (beatY.size < 64) beatY.set(beat, hit);
  }
  return hit;
}

const GUIDES = (['顶', '起', '平'] as const)
  .map((b) => {
    const y = curvePoint(0, 1, b).y;
    return `<line class="guide" x1="${CURVE.left}" x2="${CURVE.left + CURVE.span}" y1="${y}" y2="${y}"/><text class="guide-label" x="8" y="${y + 4}">${b}</text>`;
  })
  .join('');

/**
 * The expectation curve over a run of beats. `separators` are the beat indexes where a new story
 * starts; `labels` are the numbers written under the axis with the index they sit at.
 */
export function beatCurveSvg(beats: readonly string[], separators: readonly number[], labels: ReadonlyArray<{ at: number; text: string }>): string {
  const n = beats.length;
  // the points as curvePoint places them, each coordinate printed once
  const xs: number[] = new Array(n);
  const xt: string[] = new Array(n);
  const yt: string[] = new Array(n);
  let line = '';
  let dots = '';
  for (let i = 0; i < n; i++) {
    const t = Math.round((CURVE.left + (n > 1 ? (CURVE.span * i) / (n - 1) : 0)) * 10);
    xs[i] = t / 10;
    xt[i] = tenths(t);
    yt[i] = yOf(beats[i]).text;
    line += (i > 0 ? ' ' : '') + xt[i] + ',' + yt[i];
    if (beats[i] === '顶') dots += `<circle class="peak" cx="${xt[i]}" cy="${yt[i]}" r="4"/>`;
  }
  const area = `${CURVE.left},${CURVE.floor} ${line} ${xt[n - 1]},${CURVE.floor}`;
  let seps = '';
  for (const i of separators) {
    if (i > 0 && i < n) seps += `<line class="sep" stroke-dasharray="4 4" x1="${(xs[i - 1] + xs[i]) / 2}" x2="${(xs[i - 1] + xs[i]) / 2}" y1="${CURVE.top}" y2="${CURVE.floor}"/>`;
  }
  let marks = '';
  for (const l of labels) marks += `<text class="axis" x="${xt[l.at] ?? CURVE.left}" y="${CURVE.floor + 22}">${esc(l.text)}</text>`;
  return (
    `<svg class="curve" viewBox="0 0 ${CURVE.width} ${CURVE.height}" role="img">` +
    `${GUIDES}<polygon class="area" points="${area}"/><polyline class="line" points="${line}"/>${seps}${dots}${marks}</svg>`
  );
}

/**
 * Replaces the first occurrence of each placeholder in the template itself, so a value that
 * happens to contain another placeholder's name is never filled in turn.
 */
export function fillTemplate(template: string, order: readonly string[], values: Readonly<Record<string, string>>): string {
  const spots = order
    .map((key) => ({ key, at: template.indexOf(key) }))
    .filter((s) => s.at >= 0)
    .sort((a, b) => a.at - b.at);
  let out = '';
  let from = 0;
  for (const { key, at } of spots) {
    if (at < from) continue; // overlapping names: the earlier one already took this text
    out += template.slice(from, at) + (values[key] ?? '');
    from = at + key.length;
  }
  return out + template.slice(from);
}

export const hasAllPlaceholders = (template: string, order: readonly string[]): boolean => order.every((k) => template.includes(k));
