// The queue of knowledge review items (missing pages, duplicates, …) and the novel review entries,
// saved with the project beside the chat. Items that say the same thing merge instead of piling up.
import { create } from 'zustand';

export interface ReviewItemOption {
  label: string;
  action: string;
}

export interface ReviewItem {
  id: string;
  type: string;
  title: string;
  description: string;
  sourcePath?: string;
  affectedPages?: string[];
  searchQueries?: string[];
  /** The choices offered to the writer; each action is handled by the review center. */
  options?: ReviewItemOption[];
  resolved: boolean;
  resolvedAction?: string;
  createdAt: number;
}

export type NovelReviewEntry = Record<string, unknown> & { id: string; resolved?: boolean };

export type NewReviewItem = Omit<ReviewItem, 'id' | 'resolved' | 'createdAt' | 'resolvedAction'>;

let counter = 0;
const nextId = () => `review-${++counter}`;

const TITLE_PREFIX = /^(?:missing[\s-]?page|duplicate[\s-]?page|possible[\s-]?duplicate|缺失页面|缺少页面|重复页面|疑似重复)\s*[:：]/i;

/** The comparable form of a review title: kind prefix gone, white space collapsed, lower case. */
export function reviewTitleKey(title: string): string {
  return title.trim().replace(TITLE_PREFIX, '').replace(/\s+/g, ' ').trim().toLowerCase();
}

function unite(a: string[] | undefined, b: string[] | undefined): string[] | undefined {
  const out = [...new Set([...(a ?? []), ...(b ?? [])])];
  return out.length > 0 ? out : undefined;
}

/** Adds the new items to the list, merging each into an unresolved one of the same type and title. */
export function mergeReviewItems(items: ReviewItem[], incoming: NewReviewItem[], now = Date.now()): ReviewItem[] {
  const out = [...items];
  for (const item of incoming) {
    const key = reviewTitleKey(item.title);
    const i = out.findIndex((x) => !x.resolved && x.type === item.type && reviewTitleKey(x.title) === key);
    if (i >= 0) {
      const cur = out[i];
      const merged: ReviewItem = {
        ...cur,
        description: item.description ? item.description : cur.description,
        sourcePath: item.sourcePath ?? cur.sourcePath,
        affectedPages: unite(cur.affectedPages, item.affectedPages),
        searchQueries: unite(cur.searchQueries, item.searchQueries),
      };
      if (!merged.affectedPages) delete merged.affectedPages;
      if (!merged.searchQueries) delete merged.searchQueries;
      out[i] = merged;
    } else {
      out.push({ ...item, id: nextId(), resolved: false, createdAt: now });
    }
  }
  return out;
}

interface ReviewState {
  items: ReviewItem[];
  novelReviewEntries: NovelReviewEntry[];
  addNovelReviewEntry: (entry: NovelReviewEntry) => void;
  dismissNovelReviewEntry: (id: string) => void;
  clearNovelReviewEntries: () => void;
  addItem: (item: NewReviewItem) => void;
  addItems: (items: NewReviewItem[]) => void;
  setItems: (items: ReviewItem[]) => void;
  resolveItem: (id: string, action: string) => void;
  dismissItem: (id: string) => void;
  clearResolved: () => void;
  reset: () => void;
}

export const useReviewStore = create<ReviewState>()((set) => ({
  items: [],
  novelReviewEntries: [],
  addNovelReviewEntry: (entry) => set((s) => ({ novelReviewEntries: [...s.novelReviewEntries, { ...entry, resolved: entry.resolved ?? false }] })),
  dismissNovelReviewEntry: (id) => set((s) => ({ novelReviewEntries: s.novelReviewEntries.filter((e) => e.id !== id) })),
  clearNovelReviewEntries: () => set({ novelReviewEntries: [] }),
  addItem: (item) => set((s) => ({ items: [...s.items, { ...item, id: nextId(), resolved: false, createdAt: Date.now() }] })),
  addItems: (items) => set((s) => ({ items: mergeReviewItems(s.items, items) })),
  setItems: (items) => set({ items }),
  resolveItem: (id, action) => set((s) => ({ items: s.items.map((x) => (x.id === id ? { ...x, resolved: true, resolvedAction: action } : x)) })),
  dismissItem: (id) => set((s) => ({ items: s.items.filter((x) => x.id !== id) })),
  clearResolved: () => set((s) => ({ items: s.items.filter((x) => !x.resolved) })),
  reset: () => set({ items: [], novelReviewEntries: [] }),
}));
