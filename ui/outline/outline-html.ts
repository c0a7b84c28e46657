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
  const th = head.map((h) => `<th>${esc(h)}</th>`).join('');
  const tr = rows.map((r) => `<tr>${r.map((c) => `<td>${esc(c)}</td>`).join('')}</tr>`).join('');
  return `<table><thead><tr>${th}</tr></thead><tbody>${tr}</tbody></table>`;
}

export const CURVE = { width: 1200, height: 240, left: 46, span: 1138, top: 22, depth: 184, floor: 206 } as const;

/** Where beat i of n sits on the curve. */
export function curvePoint(i: number, n: number, beat: string): { x: number; y: number } {
  const x = CURVE.left + (n > 1 ? (CURVE.span * i) / (n - 1) : 0);
  const y = CURVE.top + CURVE.depth * (1 - (beatWeight(beat) - 1) / 4);
  return { x: Math.round(x * 10) / 10, y: Math.round(y * 10) / 10 };
}

/**
 * The expectation curve over a run of beats. `separators` are the beat indexes where a new story
 * starts; `labels` are the numbers written under the axis with the index they sit at.
 */
export function beatCurveSvg(beats: readonly string[], separators: readonly number[], labels: ReadonlyArray<{ at: number; text: string }>): string {
  const n = beats.length;
  const pts = beats.map((b, i) => curvePoint(i, n, b));
  let line = '';
  for (let i = 0; i < n; i++) line += (i > 0 ? ' ' : '') + pts[i].x + ',' + pts[i].y;
  const area = `${CURVE.left},${CURVE.floor} ${line} ${pts[n - 1].x},${CURVE.floor}`;
  const guides = (['顶', '起', '平'] as const)
    .map((b) => {
      const y = curvePoint(0, n, b).y;
      return `<line class="guide" x1="${CURVE.left}" x2="${CURVE.left + CURVE.span}" y1="${y}" y2="${y}"/><text class="guide-label" x="8" y="${y + 4}">${b}</text>`;
    })
    .join('');
  const seps = separators
    .filter((i) => i > 0 && i < n)
    .map((i) => {
      const x = (pts[i - 1].x + pts[i].x) / 2;
      return `<line class="sep" stroke-dasharray="4 4" x1="${x}" x2="${x}" y1="${CURVE.top}" y2="${CURVE.floor}"/>`;
    })
    .join('');
  const dots = pts
    .map((p, i) => (beats[i] === '顶' ? `<circle class="peak" cx="${p.x}" cy="${p.y}" r="4"/>` : ''))
    .join('');
  const marks = labels.map((l) => `<text class="axis" x="${pts[l.at]?.x ?? CURVE.left}" y="${CURVE.floor + 22}">${esc(l.text)}</text>`).join('');
  return (
    `<svg class="curve" viewBox="0 0 ${CURVE.width} ${CURVE.height}" role="img">` +
    `${guides}<polygon class="area" points="${area}"/><polyline class="line" points="${line}"/>${seps}${dots}${marks}</svg>`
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
