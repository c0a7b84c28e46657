// The review center's runs: an AI review or a six-dimension review of the chosen chapter, stored as
// the workspace's one current review run. Every update names its run, so a newer run silences an
// older one; finished runs go into the generation history.
import { yieldToBrowser } from '../lib/yield-to-browser';
import { withWritingWakeLock } from '../llm';
import { parseFrontmatter } from '../lib/frontmatter';
import { readChapterMeta } from '../project/chapter-frontmatter';
import { readFile } from '../project/fs';
import { useWikiStore } from '../project/wiki-store';
import { reviewChapter, type ReviewIssue } from './chapter-review';
import { reviewContextLink } from './context-link';
import { saveGenerationHistory } from './generation-history';
import { defaultDimensionDeps, runSixDimensionReview, type DimensionDeps, type DimensionKey, type DimensionResult, type DimensionResults } from './six-dimensions';

export interface ReviewRun {
  runId: string;
  projectPath: string;
  filePath: string;
  running: boolean;
  results: ReviewIssue[];
  thinking?: string;
  dimensionResults?: DimensionResults;
  dimensionThinking?: Partial<Record<DimensionKey, string>>;
  activeDimension?: DimensionKey | null;
  dimensionProgress?: string;
  error?: string;
}

export const RUN_FAILED = '审稿失败，请稍后重试';
export const THINKING_LIMIT = 12_000;
export const THINKING_INTERVAL_MS = 300;

export function currentRun(): ReviewRun | null {
  return useWikiStore.getState().reviewRun as unknown as ReviewRun | null;
}

export function newRunId(now: number = Date.now()): string {
  return `${now}-${Math.floor(Math.random() * 1e9)}`;
}

/** Long thinking keeps its last 12,000 characters behind a note of how much was folded away. */
export function foldThinking(text: string): string {
  if (text.length <= THINKING_LIMIT) return text;
  const left = text.length - THINKING_LIMIT;
  return `[前方 ${left} 字审阅过程已折叠，避免页面卡顿]\n${text.slice(left)}`;
}

/** Publishes text at most every `interval` ms and only when it changed; `flush` sends the last. */
export function throttledPublisher(publish: (text: string) => void, interval = THINKING_INTERVAL_MS, now: () => number = Date.now) {
  let last = '';
  let pending: string | null = null;
  let lastAt = -Infinity;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const send = () => {
    timer = null;
    if (pending === null || pending === last) return;
    last = pending;
    pending = null;
    lastAt = now();
    publish(last);
  };
  return {
    push(text: string) {
      pending = text;
      const wait = lastAt + interval - now();
      if (wait <= 0) send();
      else if (!timer) timer = setTimeout(send, wait);
    },
    flush() {
      if (timer) clearTimeout(timer);
      send();
    },
  };
}

const CHAPTER_NAME = /^第\s*0*(\d+)\s*章/;
const CHAPTER_WORD = /^chapter[-_\s]*0*(\d+)/i;

/** The chapter number of a review file: from its name, else from its front matter. */
export function reviewChapterNumber(filePath: string, content: string): number | undefined {
  const stem = (filePath.replace(/\\/g, '/').split('/').pop() ?? '').replace(/\.[^.]+$/, '');
  const m = CHAPTER_NAME.exec(stem) ?? CHAPTER_WORD.exec(stem) ?? /^0*(\d+)$/.exec(stem);
  if (m && Number(m[1]) > 0) return Number(m[1]);
  const meta = readChapterMeta(parseFrontmatter(content).frontmatter);
  return meta?.chapterNumber ?? undefined;
}

function storeRun(run: ReviewRun): void {
  useWikiStore.getState().setReviewRun(run as unknown as WikiReviewRun);
}
type WikiReviewRun = NonNullable<ReturnType<typeof useWikiStore.getState>['reviewRun']>;

function patchRun(runId: string, patch: Partial<ReviewRun>): void {
  useWikiStore.getState().finishReviewRun(runId, patch as Record<string, unknown>);
}

export function historyTitle(chapterNumber: number | undefined): string {
  return chapterNumber !== undefined ? `第${chapterNumber}章审稿` : 'AI 审稿';
}

export interface RunHooks {
  /** The history list reloads after a run stored its entry. */
  onHistorySaved?: () => void;
}

export async function runAiReview(projectPath: string, filePath: string, content: string, hooks: RunHooks = {}): Promise<void> {
  if (!content.trim()) return;
  const chapterNumber = reviewChapterNumber(filePath, content);
  const runId = newRunId();
  storeRun({ runId, projectPath, filePath, running: true, results: [] });
  await yieldToBrowser();
  await withWritingWakeLock(true, async () => {
    const thinking = throttledPublisher((t) => patchRun(runId, { running: true, thinking: foldThinking(t) }));
    try {
      const results = await reviewChapter(projectPath, content, chapterNumber, { onThinking: (t) => thinking.push(t) });
      thinking.flush();
      patchRun(runId, { results, error: undefined });
      await saveGenerationHistory(projectPath, { kind: 'review', title: historyTitle(chapterNumber), chapterNumber, sourcePath: filePath, results });
      hooks.onHistorySaved?.();
      const link = reviewContextLink();
      if (link && chapterNumber !== undefined) {
        // The review stands even when its feedback for the next revision cannot be stored.
        await link.recordFeedback(projectPath, chapterNumber, results).catch((err) => console.warn('[Novel Review] 记录修订反馈失败:', err));
      }
    } catch (err) {
      thinking.flush();
      console.error('审查失败:', err);
      patchRun(runId, { running: false, error: RUN_FAILED });
    } finally {
      if (currentRun()?.runId === runId) patchRun(runId, { running: false });
    }
  });
}

export async function runDimensionReview(
  projectPath: string,
  filePath: string,
  content: string,
  dimensionKeys: DimensionKey[] | undefined,
  hooks: RunHooks = {},
  deps: DimensionDeps = defaultDimensionDeps,
): Promise<void> {
  if (!filePath || !content.trim()) return;
  const chapterNumber = reviewChapterNumber(filePath, content);
  const previous = currentRun();
  const keep: DimensionResults =
    dimensionKeys?.length === 1 && previous && previous.filePath === filePath && previous.projectPath === projectPath ? { ...(previous.dimensionResults ?? {}) } : {};
  // A one-dimension re-run of the same chapter also keeps that run's AI review issues: the
  // dashboard would otherwise lose them only because one dimension was looked at again.
  const keptIssues = Object.keys(keep).length || (dimensionKeys?.length === 1 && previous?.filePath === filePath) ? (previous?.results ?? []) : [];
  const runId = newRunId();
  storeRun({ runId, projectPath, filePath, running: true, results: keptIssues, dimensionResults: keep, dimensionThinking: {} });
  const live = { results: { ...keep } as DimensionResults, thinking: {} as Partial<Record<DimensionKey, string>> };
  try {
    await withWritingWakeLock(true, async () => {
      const fresh = await runSixDimensionReview({
        projectPath,
        chapterContent: content,
        chapterNumber,
        dimensionKeys,
        callbacks: {
          onDimensionProgress: (key, text) => patchRun(runId, { running: true, activeDimension: key, dimensionProgress: text }),
          onDimensionThinking: (key, text) => {
            live.thinking = { ...live.thinking, [key]: text };
            patchRun(runId, { running: true, dimensionThinking: live.thinking });
          },
          onDimensionResult: (key, result: DimensionResult) => {
            live.results = { ...live.results, [key]: result };
            patchRun(runId, { running: true, dimensionResults: live.results });
          },
        },
      }, deps);
      const merged: DimensionResults = { ...keep, ...fresh };
      patchRun(runId, { dimensionResults: merged, error: undefined });
      await saveGenerationHistory(projectPath, { kind: 'review', title: historyTitle(chapterNumber), chapterNumber, sourcePath: filePath, results: [], dimensionResults: merged });
      hooks.onHistorySaved?.();
    });
  } catch (err) {
    console.error('六维审查失败:', err);
    patchRun(runId, { running: false, error: RUN_FAILED });
  } finally {
    if (currentRun()?.runId === runId) patchRun(runId, { running: false, activeDimension: null });
  }
}

/** The chapter text a run reviews: the editor's text when the file is the open one, else the file. */
export async function reviewFileContent(filePath: string): Promise<string> {
  const s = useWikiStore.getState();
  if (s.selectedFile === filePath) return s.fileContent;
  return readFile(filePath);
}
