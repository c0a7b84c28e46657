// What the review center and the consistency check found in a chapter, kept per chapter in
// ".novel/revision-feedback.json" (must fix, should improve, carry into the next chapter), and the
// window of it that goes into the prompt when a later chapter is written.
import { joinPath, normalizePath } from '../lib/path-utils';
import { createDirectory } from '../project/fs';
import { loadStoreFile, salvageJsonMembers, saveStoreFile } from '../project/keep-aside';
import type { RevisionFeedbackWindowConfig } from '../project/workspace-settings';

export interface RevisionFeedback {
  mustFix: string[];
  shouldImprove: string[];
  carryToNextChapter: string[];
}

interface ChapterFeedbackEntry {
  fromReview: RevisionFeedback;
  fromLint: RevisionFeedback;
}

type StoredFeedback = { kind: 'chapters'; chapters: Record<string, ChapterFeedbackEntry> } | { kind: 'legacy'; record: RevisionFeedback } | { kind: 'none' };

export const DEFAULT_WINDOW: RevisionFeedbackWindowConfig = {
  currentChapterIncludeShouldImprove: true,
  previousChapterCarryEnabled: true,
  lookbackChapterCount: 2,
  lookbackIncludeMustFixOnly: true,
};

const FIELDS = ['mustFix', 'shouldImprove', 'carryToNextChapter'] as const;
const emptyFeedback = (): RevisionFeedback => ({ mustFix: [], shouldImprove: [], carryToNextChapter: [] });

function normalizeList(list: unknown): string[] {
  const out: string[] = [];
  for (const item of Array.isArray(list) ? list : []) {
    const t = typeof item === 'string' ? item.trim() : '';
    if (t && !out.includes(t)) out.push(t);
  }
  return out;
}

export function normalizeFeedback(value: Partial<RevisionFeedback> | null | undefined): RevisionFeedback {
  return { mustFix: normalizeList(value?.mustFix), shouldImprove: normalizeList(value?.shouldImprove), carryToNextChapter: normalizeList(value?.carryToNextChapter) };
}

export function mergeFeedback(...records: RevisionFeedback[]): RevisionFeedback {
  const out = emptyFeedback();
  for (const r of records) for (const f of FIELDS) out[f].push(...r[f]);
  return normalizeFeedback(out);
}

const isFeedbackShape = (v: unknown): v is Partial<RevisionFeedback> =>
  !!v && typeof v === 'object' && FIELDS.some((f) => Array.isArray((v as Record<string, unknown>)[f]));

const CARRY_REVIEW = /下一章|继续承接|承接|继续推进|回收/;
const CARRY_LINT = /下一章|继续承接|承接|回收|铺设/;

export function feedbackFromReviewIssues(issues: ReadonlyArray<{ severity?: string; message?: string; suggestion?: string }>): RevisionFeedback {
  const out = emptyFeedback();
  for (const issue of issues ?? []) {
    const message = String(issue?.message ?? '').trim();
    const suggestion = String(issue?.suggestion ?? '').trim();
    const parts = [...new Set([message, suggestion].filter(Boolean))];
    if (parts.length === 0) continue;
    const text = parts.join('；');
    (issue.severity === 'error' ? out.mustFix : out.shouldImprove).push(text);
    if (CARRY_REVIEW.test(`${message} ${suggestion}`)) out.carryToNextChapter.push(text);
  }
  return normalizeFeedback(out);
}

export function feedbackFromLintIssues(issues: ReadonlyArray<{ type?: string; detail?: string }>): RevisionFeedback {
  const out = emptyFeedback();
  for (const issue of issues ?? []) {
    if (issue?.type !== 'semantic') continue;
    const detail = String(issue.detail ?? '').trim();
    if (!detail) continue;
    if (detail.includes('[contradiction]') || detail.includes('[stale]')) out.mustFix.push(detail);
    else if (detail.includes('[suggestion]')) out.shouldImprove.push(detail);
    if (CARRY_LINT.test(detail)) out.carryToNextChapter.push(detail);
  }
  return normalizeFeedback(out);
}

const feedbackPath = (projectPath: string) => joinPath(normalizePath(projectPath), '.novel', 'revision-feedback.json');

async function readStored(projectPath: string): Promise<StoredFeedback> {
  // A missing file holds no feedback; a damaged one is kept aside and its chapters that still
  // parse are kept.
  const loaded = await loadStoreFile<unknown>(feedbackPath(projectPath), {
    empty: () => null,
    parse: (data) => (data !== null && typeof data === 'object' ? data : null),
    salvage: (text) => ({ chapters: salvageJsonMembers(text, 'chapters') }),
    count: (v) => Object.keys((v as { chapters: object }).chapters ?? {}).length,
  });
  if (loaded.value === null) return { kind: 'none' };
  const parsed: unknown = loaded.value;
  if (isFeedbackShape(parsed)) return { kind: 'legacy', record: normalizeFeedback(parsed) };
  const raw = parsed && typeof parsed === 'object' ? (parsed as { chapters?: unknown }).chapters : undefined;
  const chapters: Record<string, ChapterFeedbackEntry> = {};
  if (raw && typeof raw === 'object') {
    for (const [key, entry] of Object.entries(raw as Record<string, unknown>)) {
      const e = (entry ?? {}) as Record<string, unknown>;
      chapters[key] = {
        fromReview: isFeedbackShape(e.fromReview) ? normalizeFeedback(e.fromReview) : emptyFeedback(),
        fromLint: isFeedbackShape(e.fromLint) ? normalizeFeedback(e.fromLint) : emptyFeedback(),
      };
    }
  }
  return { kind: 'chapters', chapters };
}

let lastValue: RevisionFeedback = emptyFeedback();

/** The last window or aggregate this module produced (kept in memory only). */
export function lastRevisionFeedback(): RevisionFeedback {
  return lastValue;
}

export async function recordChapterRevisionFeedback(projectPath: string, chapterNumber: number, origin: 'review' | 'lint' | string, feedback: RevisionFeedback): Promise<void> {
  const stored = await readStored(projectPath);
  const chapters = stored.kind === 'chapters' ? stored.chapters : {};
  const key = String(chapterNumber);
  const entry = chapters[key] ?? { fromReview: emptyFeedback(), fromLint: emptyFeedback() };
  if (origin === 'review') entry.fromReview = normalizeFeedback(feedback);
  else entry.fromLint = normalizeFeedback(feedback);
  chapters[key] = entry;
  lastValue = mergeFeedback(entry.fromReview, entry.fromLint);
  await createDirectory(joinPath(normalizePath(projectPath), '.novel'));
  await saveStoreFile(feedbackPath(projectPath), JSON.stringify({ chapters }, null, 2));
}

export async function loadRevisionFeedbackWindow(
  projectPath: string,
  chapterNumber: number | undefined | null,
  settings: Partial<RevisionFeedbackWindowConfig> = DEFAULT_WINDOW,
): Promise<RevisionFeedback> {
  const s = { ...DEFAULT_WINDOW, ...settings };
  const stored = await readStored(projectPath);
  let result: RevisionFeedback;
  if (!chapterNumber || chapterNumber <= 0) {
    if (stored.kind === 'legacy') result = stored.record;
    else if (stored.kind === 'chapters') result = mergeFeedback(...Object.values(stored.chapters).flatMap((e) => [e.fromReview, e.fromLint]));
    else result = emptyFeedback();
  } else {
    const chapters = stored.kind === 'chapters' ? stored.chapters : {};
    const of = (n: number) => chapters[String(n)];
    const n = chapterNumber;
    const parts: RevisionFeedback[] = [];
    const own = of(n);
    if (own) {
      parts.push({
        mustFix: [...own.fromReview.mustFix, ...own.fromLint.mustFix],
        shouldImprove: s.currentChapterIncludeShouldImprove ? [...own.fromReview.shouldImprove, ...own.fromLint.shouldImprove] : [],
        carryToNextChapter: [...own.fromReview.carryToNextChapter, ...own.fromLint.carryToNextChapter],
      });
    }
    const previous = of(n - 1);
    if (s.previousChapterCarryEnabled && previous) {
      parts.push({ mustFix: [], shouldImprove: [], carryToNextChapter: [...previous.fromReview.carryToNextChapter, ...previous.fromLint.carryToNextChapter] });
    }
    const lookback = Math.max(0, Math.floor(Number(s.lookbackChapterCount) || 0));
    for (let k = 1; k <= lookback && n - k >= 1; k++) {
      const e = of(n - k);
      if (!e) continue;
      parts.push({
        mustFix: [...e.fromReview.mustFix, ...e.fromLint.mustFix],
        shouldImprove: s.lookbackIncludeMustFixOnly ? [] : [...e.fromReview.shouldImprove, ...e.fromLint.shouldImprove],
        carryToNextChapter: [],
      });
    }
    result = mergeFeedback(...parts);
  }
  lastValue = result;
  return result;
}

/** The window as prompt lines (the `revisionDirectives` field of a context pack). */
export function renderRevisionDirectives(feedback: RevisionFeedback): string {
  const lines: string[] = [];
  const group = (title: string, items: string[]) => {
    if (items.length === 0) return;
    lines.push(title, ...items.map((i) => `  - ${i}`));
  };
  group('- 优先修正以下硬性问题：', feedback.mustFix);
  group('- 继续优化以下问题：', feedback.shouldImprove);
  group('- 下一章继续记住：', feedback.carryToNextChapter);
  return lines.join('\n');
}
