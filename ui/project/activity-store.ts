// Knowledge maintenance runs (lint and the like), newest first; cleared when the project changes.
import { create } from 'zustand';

export interface ActivityItem {
  id: string;
  createdAt: number;
  type?: string;
  title?: string;
  status?: 'running' | 'done' | 'error';
  detail?: string;
  filesWritten?: string[];
  [field: string]: unknown;
}

interface ActivityState {
  items: ActivityItem[];
  addItem: (fields: Omit<ActivityItem, 'id' | 'createdAt'>) => string;
  updateItem: (id: string, fields: Partial<ActivityItem>) => void;
  appendDetail: (id: string, text: string) => void;
  clearDone: () => void;
  clearAll: () => void;
}

let counter = 0;

export const useActivityStore = create<ActivityState>((set) => ({
  items: [],
  addItem: (fields) => {
    const id = `activity-${++counter}`;
    set((s) => ({ items: [{ ...fields, id, createdAt: Date.now() }, ...s.items] }));
    return id;
  },
  updateItem: (id, fields) => set((s) => ({ items: s.items.map((i) => (i.id === id ? { ...i, ...fields, id } : i)) })),
  appendDetail: (id, text) =>
    set((s) => ({ items: s.items.map((i) => (i.id === id ? { ...i, detail: `${i.detail ?? ''}${text}` } : i)) })),
  clearDone: () => set((s) => ({ items: s.items.filter((i) => i.status === 'running') })),
  clearAll: () => set({ items: [] }),
}));
