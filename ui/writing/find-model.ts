// Find and replace over the chapter body: case-insensitive, non-overlapping matches, and the
// stepping rules of the find bar (first at or after the caret, wrapping at both ends).
export interface Match {
  start: number;
  end: number;
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

function pattern(query: string): RegExp {
  return new RegExp(escapeRegExp(query), 'giu');
}

export function findMatches(text: string, query: string): Match[] {
  if (!query) return [];
  const out: Match[] = [];
  const re = pattern(query);
  for (let m = re.exec(text); m; m = re.exec(text)) {
    out.push({ start: m.index, end: m.index + m[0].length });
    if (m[0].length === 0) re.lastIndex += 1;
  }
  return out;
}

/** Index of the first match at or after `from`, wrapping to the first; -1 without matches. */
export function matchAtOrAfter(matches: Match[], from: number): number {
  if (!matches.length) return -1;
  let lo = 0;
  let hi = matches.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (matches[mid].start < from) lo = mid + 1;
    else hi = mid;
  }
  return lo < matches.length ? lo : 0;
}

export function nextMatch(matches: Match[], caret: number, queryLength: number): number {
  return matchAtOrAfter(matches, caret + queryLength);
}

/** The last match that starts before the caret, wrapping to the last. */
export function previousMatch(matches: Match[], caret: number): number {
  if (!matches.length) return -1;
  const i = matchAtOrAfter(matches, caret);
  const firstAtOrAfter = matches[i].start >= caret ? i : matches.length;
  return firstAtOrAfter === 0 ? matches.length - 1 : firstAtOrAfter - 1;
}

export function replaceAll(text: string, query: string, replacement: string): string {
  if (!query) return text;
  return text.replace(pattern(query), () => replacement);
}

export function positionLabel(active: number, total: number): string {
  return total ? `${active + 1}/${total}` : '未找到';
}
