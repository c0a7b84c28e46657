// The graph settings live in the workspace store; these setters also keep the four that outlive
// the program (label mode, edge colour, strength and style) in browser storage.
import { useWikiStore, type GraphEdgeStyle, type GraphLabelDisplayMode } from '../../project/wiki-store';
import type { GraphMode } from '../graph-model';

function store(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Storage may be off; the setting still holds for this run.
  }
}

export type GraphDisplayMode = 'graph' | 'document' | 'mindmap';
export type GraphColorMode = 'type' | 'community';

export const graphSettings = {
  setMode: (graphMode: GraphMode) => useWikiStore.setState({ graphMode }),
  setDisplayMode: (graphDisplayMode: GraphDisplayMode) => useWikiStore.setState({ graphDisplayMode }),
  setColorMode: (graphColorMode: GraphColorMode) => useWikiStore.setState({ graphColorMode }),
  setLabelMode: (graphLabelDisplayMode: GraphLabelDisplayMode) => {
    useWikiStore.setState({ graphLabelDisplayMode });
    store('lk-graph-label-display-mode', graphLabelDisplayMode);
  },
  setShowFilters: (graphShowFilters: boolean) => useWikiStore.setState({ graphShowFilters }),
  setShowEdgeControls: (graphShowEdgeControls: boolean) => useWikiStore.setState({ graphShowEdgeControls }),
  setEdgeStyle: (graphEdgeStyle: GraphEdgeStyle) => {
    useWikiStore.setState({ graphEdgeStyle });
    store('lk-graph-edge-style', graphEdgeStyle);
  },
  setEdgeColor: (hex: string) => {
    if (!/^#[0-9a-fA-F]{6}$/.test(hex)) return;
    useWikiStore.setState({ graphEdgeColorHex: hex });
    store('lk-graph-edge-color', hex);
  },
  setEdgeStrength: (percent: number) => {
    const graphEdgeStrengthPercent = Math.min(260, Math.max(100, Math.round(percent)));
    useWikiStore.setState({ graphEdgeStrengthPercent });
    store('lk-graph-edge-strength', String(graphEdgeStrengthPercent));
  },
};
