// Knowledge pages: their format, deletion with reference clean-up, the knowledge graph and its
// views, and their upkeep (duplicate merging with its queue, the lint view). Feature areas import this floor directly; story memory, below it, reaches the graph
// through the services table (community summaries).
import { createElement, lazy, useState, type ComponentType } from 'react';
import { isDesktopShell } from '../lib/platform';
import { resetStop, type AreaRegistration } from '../project/area';
import { buildWikiGraph } from './graph-source';

export * from './page-format';
export * from './dedup';
export * from './dedup-queue';
export * from './dedup-scan-state';
export { cascadeDeleteWikiPage, cascadeDeleteWikiPagesWithRefs, type CascadeDeleteResult } from './delete';
export { buildWikiGraph } from './graph-source';
export {
  detectKnowledgeGaps,
  filterGraph,
  findSurprisingConnections,
  GRAPH_MODE_LABELS,
  GRAPH_MODE_PRESETS,
  isStructuralNode,
  type WikiGraph,
  type WikiGraphEdge,
  type WikiGraphNode,
  type WikiCommunity,
} from './graph-model';

// The graph view's code is loaded a few seconds after the page starts: opened after that, the view
// renders at once instead of suspending, whose fallback React keeps for at least 300 ms.
let graphView: ComponentType | null = null;
const loadGraphView = () => import('./graph-view/GraphView').then((m) => (graphView = m.GraphView));
const LazyGraphView = lazy(() => loadGraphView().then((view) => ({ default: view })));
const GRAPH_VIEW_PRELOAD_MS = 3000;

function GraphViewEntry() {
  // Chosen once per mount: switching from the lazy one to the loaded one would mount the view twice.
  const [View] = useState<ComponentType>(() => graphView ?? LazyGraphView);
  return createElement(View);
}

export const knowledgeArea: AreaRegistration = {
  id: 'knowledge',
  views: { graph: GraphViewEntry },
  whileMounted: () => {
    const timer = setTimeout(() => void loadGraphView().catch(() => undefined), GRAPH_VIEW_PRELOAD_MS);
    return () => clearTimeout(timer);
  },
  sidePanels: { graph: lazy(() => import('./graph-view/GraphSettingsPanel').then((m) => ({ default: m.GraphSettingsPanel }))) },
  resetStop: {
    pauseDedup: resetStop('dedup-queue', () => import('./dedup-queue'), 'dedup pauseQueue', (m) => m.pauseQueue()),
  },
  background: {
    // The desktop shell resumes the merges left queued; a browser page restores them when the
    // maintenance panel opens.
    restoreDedupQueue: {
      run: async (project) => {
        if (!isDesktopShell()) return;
        const { restoreQueue } = await import('./dedup-queue');
        await restoreQueue(project.id, project.path);
      },
      failure: '恢复去重队列失败:',
    },
  },
  services: {
    LintView: lazy(() => import('./LintView').then((m) => ({ default: m.LintView }))),
    getKnowledgeGraph: async (projectPath) => {
      const g = await buildWikiGraph(projectPath);
      return { nodes: g.nodes, communities: g.communities };
    },
  },
};
