// What the chat panel shows around a turn besides the messages: the composer's warning, the save
// status under the last reply, the plan confirmations waiting for the writer, the reference chips
// waiting in each conversation's composer, and the requests to clear a conversation's composer
// once a turn has taken its text.
import { create } from 'zustand';
import type { ReferenceToken } from '../chat-store';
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

/** Where the chips of a composer wait while no conversation exists yet. */
export const NEW_CONVERSATION_KEY = '__new_conversation__';

interface TurnUiState {
  composerWarning: string;
  saveStatus: string;
  pendingPlans: Record<string, PendingPlan>;
  /** Bumped per conversation whenever a turn took the composer's text and chips. */
  composerClears: Record<string, number>;
  /** Reference chips per conversation id (or the new-conversation key); no key holds an empty list. */
  composerChips: Record<string, ReferenceToken[]>;
  setComposerChips: (key: string, chips: ReferenceToken[]) => void;
  addComposerChips: (key: string, chips: ReferenceToken[]) => void;
  /** Hands the chips of one key to another, e.g. to the conversation a first send creates. */
  moveComposerChips: (from: string, to: string) => void;
  /** Drops the chips of conversations that no longer exist. */
  keepComposerChips: (conversationIds: ReadonlySet<string>) => void;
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
  composerChips: {},
  setComposerChips: (key, chips) => set((s) => ({ composerChips: withChips(s.composerChips, key, chips) })),
  addComposerChips: (key, chips) => {
    if (chips.length > 0) set((s) => ({ composerChips: withChips(s.composerChips, key, [...(s.composerChips[key] ?? []), ...chips]) }));
  },
  moveComposerChips: (from, to) =>
    set((s) => {
      const moving = s.composerChips[from];
      if (!moving || from === to) return {};
      return { composerChips: withChips(withChips(s.composerChips, from, []), to, [...(s.composerChips[to] ?? []), ...moving]) };
    }),
  keepComposerChips: (ids) =>
    set((s) => {
      const gone = Object.keys(s.composerChips).filter((k) => k !== NEW_CONVERSATION_KEY && !ids.has(k));
      if (gone.length === 0) return {};
      const next = { ...s.composerChips };
      for (const k of gone) delete next[k];
      return { composerChips: next };
    }),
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
  clearComposer: (conversationId) =>
    set((s) => ({
      composerClears: { ...s.composerClears, [conversationId]: (s.composerClears[conversationId] ?? 0) + 1 },
      composerChips: withChips(s.composerChips, conversationId, []),
    })),
}));

function withChips(all: Record<string, ReferenceToken[]>, key: string, chips: ReferenceToken[]): Record<string, ReferenceToken[]> {
  if (chips.length > 0) return { ...all, [key]: chips };
  if (!(key in all)) return all;
  const next = { ...all };
  delete next[key];
  return next;
}
