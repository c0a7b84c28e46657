// The checks a chapter reply starts after it is finished: the plot self-check, whose result goes
// into the reply's trace, and the memory check, whose result the review tab shows. Both run
// detached; the chat turn does not wait for them.
import type { ContextPack } from '../../context';
import type { LlmConfig } from '../../llm';
import { runDraftMemoryCheck, runPlotSelfCheck, type CheckModel, type PlotSelfCheckOutcome } from './draft-checks';
import { useDraftReviewStore, type DraftReviewTarget } from './draft-review-store';

export interface PostWriteChecks {
  projectPath: string;
  content: string;
  /** The chapter of the turn's route; 0 or absent when none. */
  chapterNumber?: number;
  config: LlmConfig | null;
  contextPack?: ContextPack | null;
  target?: DraftReviewTarget | null;
  onPlotCheck?: (outcome: PlotSelfCheckOutcome) => void;
  model?: Pick<CheckModel, 'streamChat' | 'resolveModel'>;
}

/** Starts both checks and returns at once; the promise settles when both are done (tests wait on it). */
export function startPostWriteChecks(args: PostWriteChecks): Promise<void> {
  const model: CheckModel = { config: args.config, ...args.model };
  const store = useDraftReviewStore.getState();
  const runId = store.startReview(args.content, args.target ?? null);
  const plot = runPlotSelfCheck({ content: args.content, contextPack: args.contextPack, ...model })
    .then((outcome) => {
      useDraftReviewStore.getState().setPlotCheck(outcome, runId);
      try {
        args.onPlotCheck?.(outcome);
      } catch (e) {
        console.error('[Stage D] AI 自检失败:', e);
      }
    })
    .catch((e) => console.error('[Stage D] 执行失败:', e));

  store.setPhase({ stage: 'loading', description: '正在读取记忆中心...', progress: 10 }, runId);
  const memory = runDraftMemoryCheck(
    { projectPath: args.projectPath, draftChapterText: args.content, draftChapterNumber: args.chapterNumber || undefined, mode: 'full' },
    model,
  )
    .then((result) => useDraftReviewStore.getState().setResult(result, runId))
    .catch((e) => {
      console.error('[Stage E] 草稿校验失败:', e);
      useDraftReviewStore.getState().fail(e instanceof Error ? e.message : String(e), runId);
    });
  return Promise.all([plot, memory]).then(() => undefined);
}
