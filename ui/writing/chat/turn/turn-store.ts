// What the chat panel shows around a turn besides the messages: the composer's warning, the save
// status under the last reply, the plan confirmations waiting for the writer, and the requests to
// clear a conversation's composer once a turn has taken its text.
import { create } from 'zustand';
import type { PlanAnswer } from './chapter-plan';
import type { ContextPack } from './pre-turn-chain';

export interface PendingPlan {
  planContent: string;
  fullContent: string;
  conversationId: string;
  contextPack: ContextPack | null;
  assistantMessageId: string;
  workflowMode: string;
  resolve: (answer: PlanAnswer) => void;
}

interface TurnUiState {
  composerWarning: string;
  saveStatus: string;
  pendingPlans: Record<string, PendingPlan>;
  /** Bumped per conversation whenever a turn took the composer's text and chips. */
  composerClears: Record<string, number>;
  setComposerWarning: (text: string) => void;
  setSaveStatus: (text: string) => void;
  addPendingPlan: (plan: PendingPlan) => void;
  answerPendingPlan: (conversationId: string, answer: PlanAnswer) => void;
  cancelAllPendingPlans: () => void;
  clearComposer: (conversationId: string) => void;
}

export const useTurnStore = create<TurnUiState>()((set, get) => ({
  composerWarning: '',
  saveStatus: '',
  pendingPlans: {},
  composerClears: {},
  setComposerWarning: (composerWarning) => set({ composerWarning }),
  setSaveStatus: (saveStatus) => set({ saveStatus }),
  addPendingPlan: (plan) => {
    const previous = get().pendingPlans[plan.conversationId];
    set((s) => ({ pendingPlans: { ...s.pendingPlans, [plan.conversationId]: plan } }));
    previous?.resolve('cancel');
  },
  answerPendingPlan: (conversationId, answer) => {
    const plan = get().pendingPlans[conversationId];
    if (!plan) return;
    set((s) => {
      const next = { ...s.pendingPlans };
      delete next[conversationId];
      return { pendingPlans: next };
    });
    plan.resolve(answer);
  },
  cancelAllPendingPlans: () => {
    const plans = Object.values(get().pendingPlans);
    set({ pendingPlans: {} });
    for (const p of plans) p.resolve('cancel');
  },
  clearComposer: (conversationId) => set((s) => ({ composerClears: { ...s.composerClears, [conversationId]: (s.composerClears[conversationId] ?? 0) + 1 } })),
}));
