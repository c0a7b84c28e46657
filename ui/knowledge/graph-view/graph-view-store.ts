// State the graph view shares with its settings panel beyond the workspace store: whether the
// insights panel is open (it is offered from the settings panel).
import { create } from 'zustand';

interface GraphViewState {
  insightsOpen: boolean;
  setInsightsOpen: (open: boolean) => void;
}

export const useGraphViewStore = create<GraphViewState>((set) => ({
  insightsOpen: false,
  setInsightsOpen: (insightsOpen) => set({ insightsOpen }),
}));
