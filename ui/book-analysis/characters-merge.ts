// Merging the chunks' profiles: records that share a name or an alias are one character (also
// through a chain: 张三 / 三哥 / 张老三), merged field by field, scored, and the thin ones dropped.
import { characterIdOf, type BookCharacter } from './characters-records';

const CORPUS_LIMIT = 12_000;
const CATEGORY_RANK: Record<string, number> = { protagonist: 4, antagonist: 3, supporting: 2, minor: 1 };

export const normalizeName = (s: string) => s.trim().toLowerCase().replace(/\s+/g, '');

function keysOf(c: BookCharacter): string[] {
  return [c.name, ...(c.aliases ?? [])].map(normalizeName).filter(Boolean);
}

/** Connected groups of records sharing a normalised name or alias, in first-seen order. */
export function groupCharacters(records: readonly BookCharacter[]): BookCharacter[][] {
  const parent = records.map((_, i) => i);
  const find = (i: number): number => (parent[i] === i ? i : (parent[i] = find(parent[i])));
  const owner = new Map<string, number>();
  records.forEach((r, i) => {
    for (const k of keysOf(r)) {
      const j = owner.get(k);
      if (j === undefined) owner.set(k, i);
      else {
        const a = find(i);
        const b = find(j);
        if (a !== b) parent[Math.max(a, b)] = Math.min(a, b);
      }
    }
  });
  const groups = new Map<number, BookCharacter[]>();
  records.forEach((r, i) => {
    const root = find(i);
    groups.set(root, [...(groups.get(root) ?? []), r]);
  });
  return [...groups.values()];
}

const longest = (values: string[]) => values.reduce((best, v) => ((v ?? '').length > best.length ? v : best), '');

function distinct<T>(items: T[], key: (t: T) => string): T[] {
  const seen = new Set<string>();
  return items.filter((t) => {
    const k = key(t);
    if (seen.has(k)) return false;
    seen.add(k);
    return true;
  });
}

export function mergeGroup(group: readonly BookCharacter[]): BookCharacter {
  const weights = new Map<string, { name: string; weight: number }>();
  for (const r of group) {
    const k = normalizeName(r.name);
    const w = weights.get(k) ?? { name: r.name, weight: 0 };
    w.weight += Math.max(1, r.appearanceCount || 0);
    weights.set(k, w);
  }
  let chosen = { name: group[0].name, weight: -1 };
  for (const w of weights.values()) if (w.weight > chosen.weight) chosen = w;
  const base = group.reduce((best, r) => ((r.appearanceCount || 0) > (best.appearanceCount || 0) ? r : best), group[0]);
  const chosenKey = normalizeName(chosen.name);
  const aliases = distinct(
    group.flatMap((r) => [r.name, ...(r.aliases ?? [])]).filter((n) => n && normalizeName(n) !== chosenKey),
    normalizeName,
  );
  const joined = (pick: (r: BookCharacter) => string) => distinct(group.map(pick).map((s) => (s ?? '').trim()).filter(Boolean), (s) => s).join('；');
  const category = group.reduce((best, r) => ((CATEGORY_RANK[r.category] ?? 0) > (CATEGORY_RANK[best] ?? 0) ? r.category : best), base.category || 'minor');
  return {
    ...base,
    id: characterIdOf(chosen.name),
    name: chosen.name,
    aliases,
    importance: Math.max(...group.map((r) => r.importance || 0)),
    category,
    firstAppearance: Math.min(...group.map((r) => r.firstAppearance)),
    lastAppearance: Math.max(...group.map((r) => r.lastAppearance)),
    appearanceCount: group.reduce((s, r) => s + (r.appearanceCount || 0), 0),
    description: longest(group.map((r) => r.description)),
    personality: longest(group.map((r) => r.personality)),
    motivation: longest(group.map((r) => r.motivation)),
    speechStyle: longest(group.map((r) => r.speechStyle)),
    goals: distinct(group.flatMap((r) => r.goals ?? []), normalizeName),
    fears: distinct(group.flatMap((r) => r.fears ?? []), normalizeName),
    growthArc: joined((r) => r.growthArc),
    behaviorPatterns: joined((r) => r.behaviorPatterns),
    relationships: distinct(group.flatMap((r) => r.relationships ?? []), (x) => normalizeName(`${x.target}+${x.relation}+${x.description}`)),
    keyEvents: distinct(group.flatMap((r) => r.keyEvents ?? []), (x) => normalizeName(`${x.chapterId}+${x.description}`)),
    representativeQuotes: distinct(group.flatMap((r) => r.representativeQuotes ?? []), (x) => normalizeName(`${x.chapterId}+${x.text}`)),
    corpus: group.map((r) => r.corpus ?? '').filter((c) => c.trim()).join('\n\n').slice(0, CORPUS_LIMIT),
  };
}

export function completenessOf(c: BookCharacter): number {
  const texts = [c.description, c.personality, c.motivation, c.speechStyle, c.growthArc, c.behaviorPatterns].filter((t) => (t ?? '').trim() !== '').length;
  return texts + Math.min(2, (c.keyEvents ?? []).length) + Math.min(2, (c.representativeQuotes ?? []).length);
}

/** Scores the characters, drops the thin ones and sorts the rest, best first. */
export function scoreCharacterCandidates(characters: readonly BookCharacter[]): BookCharacter[] {
  const scored: BookCharacter[] = [];
  for (const c of characters) {
    const completeness = completenessOf(c);
    const appearances = c.appearanceCount || 0;
    const importance = c.importance || 0;
    if (appearances <= 1 && importance <= 2 && completeness <= 1) continue;
    const candidateCategory =
      c.category === 'protagonist' || importance >= 8
        ? 'protagonist'
        : c.category === 'antagonist' || c.category === 'supporting' || importance >= 5 || appearances >= 3
          ? 'supporting'
          : 'minor';
    scored.push({ ...c, candidateScore: 2 * appearances + importance + 2 * completeness, candidateCategory });
  }
  return scored.sort((a, b) => (b.candidateScore ?? 0) - (a.candidateScore ?? 0));
}

export function mergeCharacterRecords(records: readonly BookCharacter[]): BookCharacter[] {
  return scoreCharacterCandidates(groupCharacters(records).map(mergeGroup));
}
