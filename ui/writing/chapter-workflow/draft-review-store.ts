// The state of the memory check of the latest chapter reply, shown in the review tab. Each check
// carries a run id: a later reply starts a new run, and a late answer of an earlier one is dropped
// instead of overwriting the newer review.
import { create } from 'zustand';
import type { DraftCheckResult, PlotSelfCheckOutcome } from './draft-checks';

export type DraftReviewStage = 'idle' | 'loading' | 'reviewing' | 'repairing' | 'done' | 'error';

export interface DraftReviewPhase {
  stage: DraftReviewStage;
  description: string;
  progress: number;
}

export interface DraftReviewHistoryEntry {
  timestamp: number;
  result: DraftCheckResult;
  originalDraft: string;
  accepted: boolean;
}

/** The reply a review belongs to, so an accepted revision can replace its content. */
export interface DraftReviewTarget {
  conversationId: string;
  messageId: string;
}

interface DraftReviewState {
  active: boolean;
  phase: DraftReviewPhase;
  currentRound: number;
  result: DraftCheckResult | null;
  originalDraft: string;
  acceptedRevisedDraft: string | null;
  dialogTabLocked: boolean;
  history: DraftReviewHistoryEntry[];
  decisionMade: boolean;
  runId: number;
  target: DraftReviewTarget | null;
  /** The plot self-check of the same reply, shown beside the memory check once it arrives. */
  plotCheck: PlotSelfCheckOutcome | null;
  /** The writer went back to the dialog; the review stays and its tab brings it back. */
  viewingDialog: boolean;
}

interface DraftReviewActions {
  /** Starts a new review and answers its run id. */
  startReview: (draft: string, target?: DraftReviewTarget | null) => number;
  /** Ignored when `runId` is given and is not the current run. */
  setPhase: (phase: Partial<DraftReviewPhase>, runId?: number) => void;
  setResult: (result: DraftCheckResult, runId?: number) => void;
  fail: (message: string, runId?: number) => void;
  setPlotCheck: (outcome: PlotSelfCheckOutcome, runId?: number) => void;
  /** To the dialog tab, keeping the review; refused while the dialog tab is locked. */
  showDialog: () => void;
  showReview: () => void;
  /** "返回对话" of the review tab: back to the dialog with the review kept for its tab, undecided. */
  leaveReview: () => void;
  nextRound: () => void;
  acceptRevision: () => void;
  rejectRevision: () => void;
  reset: () => void;
  pushHistory: () => void;
}

const initial = (): Omit<DraftReviewState, 'runId'> => ({
  active: false,
  phase: { stage: 'idle', description: '', progress: 0 },
  currentRound: 0,
  result: null,
  originalDraft: '',
  acceptedRevisedDraft: null,
  dialogTabLocked: false,
  history: [],
  decisionMade: false,
  target: null,
  plotCheck: null,
  viewingDialog: false,
});

export const useDraftReviewStore = create<DraftReviewState & DraftReviewActions>((set, get) => {
  const current = (runId?: number) => runId === undefined || runId === get().runId;
  return {
    ...initial(),
    runId: 0,
    startReview: (draft, target = null) => {
      const runId = get().runId + 1;
      set({
        ...initial(),
        runId,
        target,
        active: true,
        phase: { stage: 'loading', description: '正在加载记忆中心数据...', progress: 5 },
        originalDraft: draft,
        dialogTabLocked: true,
      });
      return runId;
    },
    setPhase: (phase, runId) => {
      if (!current(runId)) return;
      set((s) => ({ phase: { ...s.phase, ...phase } }));
    },
    setResult: (result, runId) => {
      if (!current(runId)) return;
      const clean = result.deviations.length === 0;
      set({
        result,
        phase: { stage: 'done', description: clean ? '校验完成，无偏差。' : '', progress: 100 },
        dialogTabLocked: !clean,
      });
    },
    fail: (message, runId) => {
      if (!current(runId)) return;
      set({ phase: { stage: 'error', description: `校验失败：${message}`, progress: 100 }, dialogTabLocked: false });
    },
    setPlotCheck: (outcome, runId) => {
      if (!current(runId)) return;
      set({ plotCheck: outcome });
    },
    showDialog: () => {
      if (!get().dialogTabLocked) set({ viewingDialog: true });
    },
    showReview: () => {
      if (get().active) set({ viewingDialog: false });
    },
    leaveReview: () => set({ viewingDialog: true, dialogTabLocked: false }),
    nextRound: () => {
      const round = get().currentRound;
      set({ currentRound: round + 1, phase: { stage: 'reviewing', description: `第 ${round + 1} 轮重校中...`, progress: 40 + 15 * round } });
    },
    acceptRevision: () => {
      const { result } = get();
      if (!result) return;
      set({ acceptedRevisedDraft: result.revisedDraft, decisionMade: true, dialogTabLocked: false, phase: { stage: 'done', description: '已接受修订。', progress: 100 } });
      get().pushHistory();
    },
    rejectRevision: () => set({ decisionMade: true, dialogTabLocked: false, acceptedRevisedDraft: null, phase: { stage: 'done', description: '已拒绝修订，保留原稿。', progress: 100 } }),
    reset: () => set({ ...initial(), runId: get().runId + 1 }),
    pushHistory: () => {
      const { result, originalDraft, acceptedRevisedDraft, history } = get();
      if (!result) return;
      set({
        history: [...history, { timestamp: Date.now(), result: { ...result, deviations: result.deviations.map((d) => ({ ...d })) }, originalDraft, accepted: acceptedRevisedDraft !== null }],
      });
    },
  };
});
