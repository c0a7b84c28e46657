// What the panel shows of the turns while it is open: each conversation's workflow phase (the header
// chip), the status line of a reply being retried, and a counter that asks the message list to
// follow the newest reply again. Nothing here is saved: reopening the panel starts every
// conversation at "idle".
import { create } from 'zustand';
import type { OutlineReferenceToken } from '../outline-chat-types';
import type { OutlineWorkflowPhase } from '../workflow-phase';

interface OutlineTurnState {
  phases: Record<string, OutlineWorkflowPhase>;
  status: Record<string, string>;
  followScroll: number;
  setPhase: (conversationId: string, phase: OutlineWorkflowPhase) => void;
  setStatus: (conversationId: string, text: string) => void;
  followNewest: () => void;
  reset: () => void;
}

export const useOutlineTurnStore = create<OutlineTurnState>()((set) => ({
  phases: {},
  status: {},
  followScroll: 0,
  setPhase: (id, phase) => set((s) => (s.phases[id] === phase ? {} : { phases: { ...s.phases, [id]: phase } })),
  setStatus: (id, text) =>
    set((s) => {
      if (text) return { status: { ...s.status, [id]: text } };
      if (!(id in s.status)) return {};
      const { [id]: _gone, ...rest } = s.status;
      return { status: rest };
    }),
  followNewest: () => set((s) => ({ followScroll: s.followScroll + 1 })),
  reset: () => set({ phases: {}, status: {} }),
}));

/** The panel's composer, as the turn and the cards reach it. */
export interface OutlineComposerBridge {
  references: () => OutlineReferenceToken[];
  clearReferences: () => void;
  /** Empties the text and the reference tokens. */
  clearDraft: () => void;
  focus: () => void;
}

let composer: OutlineComposerBridge | null = null;

export function setOutlineComposer(bridge: OutlineComposerBridge | null): void {
  composer = bridge;
}

export function outlineComposer(): OutlineComposerBridge | null {
  return composer;
}
