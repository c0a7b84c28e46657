// The comparison work that runs in the simulation worker (or in place when the worker is missing,
// fails or is slow): clue relations, the clue board's layout and the difference of two branches.
// Pure functions over plain data, so both sides compute the same thing.
import type { DirectorScores, SimulationBranch } from './records';

export const DIMENSIONS: ReadonlyArray<[keyof DirectorScores, string]> = [
  ['tension', '剧情张力'],
  ['pace', '节奏把控'],
  ['characterUtilization', '角色发挥'],
  ['characterArc', '人物弧光'],
  ['infoDensity', '信息密度'],
  ['emotionalResonance', '情感共鸣'],
  ['logicConsistency', '逻辑自洽'],
];
export const dimensionLabel = (key: string) => DIMENSIONS.find(([k]) => k === key)?.[1] ?? key;
export const BRANCH_COLORS = ['#3b82f6', '#f97316', '#10b981'];

const r1 = (v: number) => Math.round(v * 10) / 10;

export function branchDimensionScores(branch: Pick<SimulationBranch, 'directorEvaluations'>): Record<keyof DirectorScores, number> {
  const out = {} as Record<keyof DirectorScores, number>;
  const evals = branch.directorEvaluations ?? [];
  for (const [key] of DIMENSIONS) out[key] = evals.length === 0 ? 3 : r1(evals.reduce((s, e) => s + (Number(e.scores?.[key]) || 0), 0) / evals.length);
  return out;
}

export interface BranchDiff {
  scoresList: Array<Record<keyof DirectorScores, number>>;
  dimensionDiffs: Array<{ key: keyof DirectorScores; diff: number; maxBranchName: string; maxValue: number; minValue: number }>;
  eventCounts: [number, number];
  characterCounts: [number, number];
  topSentimentDiffs: Array<{ charId: string; charName: string; maxDiff: number; maxBranch: string; values: number[] }>;
  divergenceRound: number;
  bestBranchIdx: number;
}

export function calcBranchDiff(a: SimulationBranch, b: SimulationBranch): BranchDiff {
  const pair = [a, b];
  const scoresList = pair.map(branchDimensionScores);
  const dimensionDiffs = DIMENSIONS.map(([key]) => {
    const values = scoresList.map((s) => s[key]);
    const maxValue = Math.max(...values);
    const minValue = Math.min(...values);
    return { key, diff: r1(maxValue - minValue), maxBranchName: pair[values.indexOf(maxValue)].name, maxValue, minValue };
  })
    .sort((x, y) => y.diff - x.diff)
    .slice(0, 3);
  const names = new Map<string, string>();
  for (const br of pair) for (const s of br.finalAgentSnapshots ?? []) names.set(s.agentId, s.name);
  const topSentimentDiffs = [...names.entries()]
    .map(([charId, charName]) => {
      const values = pair.map((br) => {
        const snap = (br.finalAgentSnapshots ?? []).find((s) => s.agentId === charId);
        const vs = snap ? snap.sentiments.map(([, v]) => v) : [];
        return vs.length === 0 ? 0 : vs.reduce((s, v) => s + v, 0) / vs.length;
      });
      const max = Math.max(...values);
      return { charId, charName, maxDiff: max - Math.min(...values), maxBranch: pair[values.indexOf(max)].name, values };
    })
    .sort((x, y) => y.maxDiff - x.maxDiff)
    .slice(0, 3);
  const highest = Math.max(-1, ...pair.flatMap((br) => br.timelineEvents.map((e) => e.round)));
  let divergenceRound = -1;
  for (let r = 0; r <= highest; r++) {
    const sig = pair.map((br) => br.timelineEvents.filter((e) => e.round === r).map((e) => Array.from(e.content).slice(0, 10).join('')).join('|'));
    if (sig[0] !== sig[1]) {
      divergenceRound = r + 1;
      break;
    }
  }
  const scores = pair.map((br) => br.score.overallScore);
  return {
    scoresList,
    dimensionDiffs,
    eventCounts: [a.timelineEvents.length, b.timelineEvents.length],
    characterCounts: [(a.finalAgentSnapshots ?? []).length, (b.finalAgentSnapshots ?? []).length],
    topSentimentDiffs,
    divergenceRound,
    bestBranchIdx: scores.indexOf(Math.max(...scores)),
  };
}

// What ends a keyword: these marks and particles and every white space character (those of \s).
// All are single UTF-16 units, so a text is cut by one look-up per unit.
const SEPARATOR_CHARS = '，。？！、的了是在有和与等,.!?;:\t\n\v\f\r \u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000\ufeff';
const SEPARATOR = new Uint8Array(0x10000);
for (let i = 0; i < SEPARATOR_CHARS.length; i++) SEPARATOR[SEPARATOR_CHARS.charCodeAt(i)] = 1;

/**
 * The distinct pieces of at least two characters between separators, in order of first appearance.
 * One pass over the units: a board of 2,000 clues otherwise made an array per piece only to count
 * its characters, and the garbage weighed most in the worker's small heap.
 */
export function keywordsOf(text: string): string[] {
  const out: string[] = [];
  // A clue holds a handful of pieces, found fastest by looking through them; a long text, by a set.
  let seen: Set<string> | null = null;
  let start = 0;
  for (let i = 0; i <= text.length; i++) {
    if (i < text.length && SEPARATOR[text.charCodeAt(i)] === 0) continue;
    const len = i - start;
    // Two units are one character when they are a surrogate pair.
    if (len >= 3 || (len === 2 && !(isHigh(text.charCodeAt(start)) && isLow(text.charCodeAt(start + 1))))) {
      const piece = text.slice(start, i);
      if (seen ? !seen.has(piece) : !out.includes(piece)) {
        out.push(piece);
        if (seen) seen.add(piece);
        else if (out.length === 16) seen = new Set(out);
      }
    }
    start = i + 1;
  }
  return out;
}

const isHigh = (c: number) => c >= 0xd800 && c <= 0xdbff;
const isLow = (c: number) => c >= 0xdc00 && c <= 0xdfff;

export function similarity(a: readonly string[], b: readonly string[]): number {
  if (a.length === 0 || b.length === 0) return 0;
  const first = new Set(a);
  let hits = 0;
  for (const k of b) if (first.has(k)) hits++;
  return hits / Math.min(a.length, b.length);
}

const RELATED = 0.3;
const TOP_RELATIONS = 50;

/**
 * The 50 most similar pairs of clues (similarity above 0.3), most similar first; equal ones in the
 * order of the first clue, then the second. Keywords are numbered once and each clue meets only
 * the clues sharing one of its keywords, counted through a posting list per keyword, and only the
 * best 50 pairs are ever held: a pass over every pair, keeping every related one, made hundreds of
 * thousands of short-lived pairs on a board of 2,000 clues.
 */
export function calcClueRelations(clues: ReadonlyArray<{ id: string; content: string }>): { pairs: Array<[string, string, number]> } {
  const n = clues.length;
  const ids = new Map<string, number>();
  const postings: number[][] = [];
  const keys: number[][] = [];
  for (let i = 0; i < n; i++) {
    const own: number[] = [];
    for (const word of keywordsOf(clues[i].content)) {
      let k = ids.get(word);
      if (k === undefined) {
        k = postings.length;
        ids.set(word, k);
        postings.push([]);
      }
      own.push(k);
      postings[k].push(i);
    }
    keys.push(own);
  }
  // The best pairs so far, ordered as the answer is: [similarity, first, second] flattened.
  const top: number[] = [];
  const hits = new Int32Array(n);
  const touched: number[] = [];
  for (let i = 0; i < n; i++) {
    const own = keys[i];
    if (own.length === 0) continue;
    for (const k of own) {
      for (const j of postings[k]) {
        if (j <= i) continue;
        if (hits[j] === 0) touched.push(j);
        hits[j]++;
      }
    }
    for (const j of touched) {
      const s = hits[j] / Math.min(own.length, keys[j].length);
      hits[j] = 0;
      if (s <= RELATED) continue;
      const full = top.length === TOP_RELATIONS * 3;
      if (full && !ranksBefore(s, i, j, top, top.length - 3)) continue;
      if (full) top.length -= 3;
      let at = top.length;
      while (at > 0 && ranksBefore(s, i, j, top, at - 3)) at -= 3;
      top.splice(at, 0, s, i, j);
    }
    touched.length = 0;
  }
  const pairs: Array<[string, string, number]> = [];
  for (let t = 0; t < top.length; t += 3) pairs.push([clues[top[t + 1]].id, clues[top[t + 2]].id, top[t]]);
  return { pairs };
}

function ranksBefore(s: number, i: number, j: number, top: readonly number[], at: number): boolean {
  return s > top[at] || (s === top[at] && (i < top[at + 1] || (i === top[at + 1] && j < top[at + 2])));
}

/**
 * Clues as they cross to the worker: the ids and the contents each run together with their end
 * offsets. Copying four flat values across costs a fraction of copying a thousand small records.
 */
export interface PackedClues {
  ids: string;
  idEnds: Int32Array;
  contents: string;
  contentEnds: Int32Array;
}

export function packClues(clues: ReadonlyArray<{ id: string; content: string }>): PackedClues {
  const idEnds = new Int32Array(clues.length);
  const contentEnds = new Int32Array(clues.length);
  let idAt = 0;
  let contentAt = 0;
  clues.forEach((c, i) => {
    idAt += c.id.length;
    contentAt += c.content.length;
    idEnds[i] = idAt;
    contentEnds[i] = contentAt;
  });
  return { ids: clues.map((c) => c.id).join(''), idEnds, contents: clues.map((c) => c.content).join(''), contentEnds };
}

/** The clues back; a packing whose parts do not agree in length or order answers no clues at all. */
export function unpackClues(packed: unknown): Array<{ id: string; content: string }> {
  const p = (packed ?? {}) as Partial<PackedClues>;
  if (typeof p.ids !== 'string' || typeof p.contents !== 'string' || !(p.idEnds instanceof Int32Array) || !(p.contentEnds instanceof Int32Array)) return [];
  const n = p.idEnds.length;
  if (p.contentEnds.length !== n || (n > 0 && (p.idEnds[n - 1] !== p.ids.length || p.contentEnds[n - 1] !== p.contents.length))) return [];
  const out: Array<{ id: string; content: string }> = [];
  let idAt = 0;
  let contentAt = 0;
  for (let i = 0; i < n; i++) {
    const idEnd = p.idEnds[i];
    const contentEnd = p.contentEnds[i];
    if (idEnd < idAt || contentEnd < contentAt) return [];
    out.push({ id: p.ids.slice(idAt, idEnd), content: p.contents.slice(contentAt, contentEnd) });
    idAt = idEnd;
    contentAt = contentEnd;
  }
  return out;
}

export interface BoardCard {
  id: string;
  x: number;
  y: number;
  width: number;
}

export function calcBoardLayout(cards: readonly BoardCard[], connections: ReadonlyArray<{ fromCardId: string; toCardId: string }>): Array<{ id: string; x: number; y: number }> {
  const n = cards.length;
  const cx = cards.map((c) => c.x + c.width / 2);
  const cy = cards.map((c) => c.y + 60);
  const index = new Map(cards.map((c, i) => [c.id, i]));
  const links = connections.map((c) => [index.get(c.fromCardId), index.get(c.toCardId)] as const).filter((l): l is readonly [number, number] => l[0] !== undefined && l[1] !== undefined);
  const vx = new Float64Array(n);
  const vy = new Float64Array(n);
  let limit = 50;
  for (let it = 0; it < 80; it++) {
    vx.fill(0);
    vy.fill(0);
    for (let i = 0; i < n; i++) {
      for (let j = i + 1; j < n; j++) {
        const dx = cx[i] - cx[j];
        const dy = cy[i] - cy[j];
        const d = Math.max(1, Math.hypot(dx, dy));
        const f = 6400 / d;
        const ux = dx / d;
        const uy = dy / d;
        vx[i] += ux * f;
        vy[i] += uy * f;
        vx[j] -= ux * f;
        vy[j] -= uy * f;
      }
    }
    for (const [i, j] of links) {
      const dx = cx[j] - cx[i];
      const dy = cy[j] - cy[i];
      const d = Math.max(1, Math.hypot(dx, dy));
      const f = d / 80;
      vx[i] += (dx / d) * f;
      vy[i] += (dy / d) * f;
      vx[j] -= (dx / d) * f;
      vy[j] -= (dy / d) * f;
    }
    for (let i = 0; i < n; i++) {
      const speed = Math.hypot(vx[i], vy[i]);
      const k = speed > limit ? limit / speed : 1;
      cx[i] += vx[i] * k;
      cy[i] += vy[i] * k;
    }
    limit *= 0.95;
  }
  return cards.map((c, i) => ({ id: c.id, x: cx[i] - c.width / 2, y: cy[i] - 60 }));
}

export interface WorkerRequest {
  id: string;
  type: string;
  payload: unknown;
}

/** The worker's answer to one request; null for a type it does not know. */
export function handleWorkerRequest(req: WorkerRequest): { id: string; type: string; payload: unknown } | null {
  const p = (req.payload ?? {}) as Record<string, unknown>;
  switch (req.type) {
    case 'calc-clue-relations':
      return { id: req.id, type: 'clue-relations', payload: calcClueRelations(p.packed ? unpackClues(p.packed) : ((p.clues as Array<{ id: string; content: string }>) ?? [])) };
    case 'calc-board-layout':
      return { id: req.id, type: 'board-layout', payload: calcBoardLayout((p.cards as BoardCard[]) ?? [], (p.connections as Array<{ fromCardId: string; toCardId: string }>) ?? []) };
    case 'calc-branch-diff':
      return { id: req.id, type: 'branch-diff', payload: calcBranchDiff(p.branchA as SimulationBranch, p.branchB as SimulationBranch) };
    default:
      return null;
  }
}
