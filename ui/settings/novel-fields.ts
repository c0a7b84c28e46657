// What a typed number of the writing settings becomes before it is stored.

export type NovelNumberField = 'recentSummaryWindow' | 'deAiBatchConcurrency' | 'searchTopK' | 'chapterTargetChars' | 'communitySummaryInterval' | 'lookbackChapterCount';

interface Rule {
  /** Taken for an empty field (and for zero, except where zero is a real choice). */
  fallback: number;
  min: number;
  max: number;
  zeroAllowed?: boolean;
  whole?: boolean;
}

const RULES: Record<NovelNumberField, Rule> = {
  recentSummaryWindow: { fallback: 1, min: 1, max: 30 },
  deAiBatchConcurrency: { fallback: 3, min: 1, max: 5, whole: true },
  searchTopK: { fallback: 1, min: 1, max: 20 },
  chapterTargetChars: { fallback: 3000, min: 1000, max: 10000 },
  communitySummaryInterval: { fallback: 1, min: 1, max: 50 },
  lookbackChapterCount: { fallback: 0, min: 0, max: Number.POSITIVE_INFINITY, zeroAllowed: true },
};

export function convertNovelNumber(field: NovelNumberField, raw: string): number {
  const rule = RULES[field];
  const text = raw.trim();
  let n = text === '' ? Number.NaN : Number(text);
  if (!Number.isFinite(n) || (n === 0 && !rule.zeroAllowed)) n = rule.fallback;
  if (rule.whole) n = Math.trunc(n);
  return Math.min(rule.max, Math.max(rule.min, n));
}

export const NOVEL_SAVE_FAILED = '写作设置未能保存，本次修改尚未写入磁盘；页面保留当前值，请稍后重试。';
