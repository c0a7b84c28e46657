// Finding a review's evidence in a chapter body: tolerant locating for opening and single fixes,
// several anchors at once for the multi-edit prompt, and the strict locating that a multi-edit
// write needs (one occurrence, whitespace aside).
import type { PassageSelection } from '../project/chapter-body';

export interface LocatedPassage {
  evidence: string;
  selection: PassageSelection;
}

const OPEN = '“"\'[（(';
const CLOSE = '”"\']）)';

export function cleanCandidate(candidate: string): string {
  let t = candidate.trim().replace(/^第\d+章[：:]/, '').replace(/^\[[^\]]*\]/, '');
  let s = 0;
  while (s < t.length && OPEN.includes(t[s])) s += 1;
  let e = t.length;
  while (e > s && CLOSE.includes(t[e - 1])) e -= 1;
  t = t.slice(s, e);
  return t;
}

const SPLIT = /[，。！？；：、,.!?;:“”"'‘’「」『』（）()\n…]+/;

export function candidateVariants(cleaned: string): string[] {
  const out: string[] = [];
  const add = (v: string) => {
    if (v && !out.includes(v)) out.push(v);
  };
  add(cleaned.replace(/(?:\.\.\.|…)+$/, '').replace(/[“”]/g, ''));
  cleaned
    .split(SPLIT)
    .map((f) => f.trim())
    .filter((f) => f.length >= 4)
    .sort((a, b) => b.length - a.length)
    .forEach(add);
  for (const n of [24, 18, 12]) {
    const head = cleaned.slice(0, n);
    if (head.length >= 8) add(head);
  }
  return out;
}

function passage(body: string, start: number, text: string, evidence: string): LocatedPassage {
  return { evidence, selection: { start, end: start + text.length, text, bodySnapshot: body } };
}

export function locatePassage(body: string, candidates: string[]): LocatedPassage | null {
  for (const candidate of candidates) {
    if (!candidate?.trim()) continue;
    for (const v of candidateVariants(cleanCandidate(candidate))) {
      const at = body.indexOf(v);
      if (at >= 0) return passage(body, at, v, candidate);
    }
  }
  return null;
}

export function locateAnchors(body: string, candidates: string[]): LocatedPassage[] {
  const out: LocatedPassage[] = [];
  const seen = new Set<string>();
  for (const candidate of candidates) {
    if (!candidate?.trim()) continue;
    const parts = [candidate, ...candidate.split(/[「」“”\n]+/).map((p) => p.trim()).filter((p) => p.length >= 4)];
    for (const part of parts) {
      const found = locatePassage(body, [part]);
      if (!found) continue;
      const key = `${found.selection.start}:${found.selection.end}`;
      if (seen.has(key)) continue;
      seen.add(key);
      out.push(found);
    }
  }
  return out;
}

/** One occurrence of the text in the body, or of its whitespace-free form mapped back; else null. */
export function locateExact(body: string, text: string): { start: number; end: number } | null {
  const wanted = text.trim();
  if (!wanted) return null;
  const first = body.indexOf(wanted);
  if (first >= 0) return body.indexOf(wanted, first + 1) >= 0 ? null : { start: first, end: first + wanted.length };
  const map: number[] = [];
  let squeezed = '';
  for (let i = 0; i < body.length; i += 1) {
    if (/\s/.test(body[i])) continue;
    map.push(i);
    squeezed += body[i];
  }
  const target = wanted.replace(/\s+/g, '');
  const at = squeezed.indexOf(target);
  if (at < 0 || squeezed.indexOf(target, at + 1) >= 0) return null;
  return { start: map[at], end: map[at + target.length - 1] + 1 };
}
