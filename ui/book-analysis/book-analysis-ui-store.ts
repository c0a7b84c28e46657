// What the library's sidebar and view share: the chosen book and a counter that makes the sidebar
// read the library again.
import { create } from 'zustand';

interface BookAnalysisUiState {
  selectedLibraryBookId: string | null;
  setSelectedLibraryBookId: (id: string | null) => void;
  sidebarRefreshCounter: number;
  triggerSidebarRefresh: () => void;
}

export const useBookAnalysisUiStore = create<BookAnalysisUiState>((set) => ({
  selectedLibraryBookId: null,
  setSelectedLibraryBookId: (id) => set({ selectedLibraryBookId: id }),
  sidebarRefreshCounter: 0,
  triggerSidebarRefresh: () => set((s) => ({ sidebarRefreshCounter: s.sidebarRefreshCounter + 1 })),
}));
