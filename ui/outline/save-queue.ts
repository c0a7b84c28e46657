// The save dialogs waiting for the writer: one shown at a time; a new list of outline files joins
// the outline dialog already open (the newer version of a file replacing the older), anything else
// waits its turn.
import { create } from 'zustand';
import type { OutlineSaveRequest } from './save-requests';

export interface CharacterDraft {
  id: string;
  role: string;
  name: string;
  fileName: string;
  content: string;
  selected: boolean;
  confidence: 'high' | 'medium' | 'low';
}

export interface OutlineSaveDialogRequest {
  title: string;
  mode: 'normal' | 'character';
  requests: OutlineSaveRequest[];
  characterDrafts: CharacterDraft[];
}

export interface SaveQueueState {
  current: OutlineSaveDialogRequest | null;
  waiting: OutlineSaveDialogRequest[];
}

const requestKey = (r: OutlineSaveRequest) => `${r.targetFolder}/${r.fileName}`;

/** Requests by folder and file name: the newer one wins, the order first seen is kept. */
export function mergeSaveRequests(older: readonly OutlineSaveRequest[], newer: readonly OutlineSaveRequest[]): OutlineSaveRequest[] {
  const byKey = new Map<string, OutlineSaveRequest>();
  for (const r of older) byKey.set(requestKey(r), r);
  for (const r of newer) byKey.set(requestKey(r), r);
  return [...byKey.values()];
}

export function enqueueSaveDialog(state: SaveQueueState, item: OutlineSaveDialogRequest): SaveQueueState {
  if (!state.current) return { current: item, waiting: state.waiting };
  if (item.mode === 'normal' && state.current.mode === 'normal') {
    const current = state.current;
    return {
      current: { ...current, title: current.title || item.title, requests: mergeSaveRequests(current.requests, item.requests) },
      waiting: state.waiting,
    };
  }
  return { current: state.current, waiting: [...state.waiting, item] };
}

export function closeSaveDialog(state: SaveQueueState): SaveQueueState {
  const [next, ...rest] = state.waiting;
  return { current: next ?? null, waiting: rest };
}

/**
 * A character dialog with the outline files of the same reply: the outline files join an open
 * outline dialog first; otherwise the characters are asked about first.
 */
export function enqueueCharacterAndOutline(state: SaveQueueState, character: OutlineSaveDialogRequest, normal: OutlineSaveDialogRequest | null): SaveQueueState {
  if (normal && state.current?.mode === 'normal') return enqueueSaveDialog(enqueueSaveDialog(state, normal), character);
  const withCharacter = enqueueSaveDialog(state, character);
  return normal ? enqueueSaveDialog(withCharacter, normal) : withCharacter;
}

interface SaveQueueStore extends SaveQueueState {
  enqueue: (item: OutlineSaveDialogRequest) => void;
  enqueueCharacterAndOutline: (character: OutlineSaveDialogRequest, normal: OutlineSaveDialogRequest | null) => void;
  close: () => void;
  reset: () => void;
}

export const useOutlineSaveQueue = create<SaveQueueStore>()((set, get) => ({
  current: null,
  waiting: [],
  enqueue: (item) => set(enqueueSaveDialog(get(), item)),
  enqueueCharacterAndOutline: (character, normal) => set(enqueueCharacterAndOutline(get(), character, normal)),
  close: () => set(closeSaveDialog(get())),
  reset: () => set({ current: null, waiting: [] }),
}));
