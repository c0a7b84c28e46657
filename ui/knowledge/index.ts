// Knowledge pages: their format, deletion with reference clean-up, the knowledge graph and its
// views. Feature areas import this floor directly; story memory, below it, reaches the graph
// through the services table (community summaries).
import { lazy } from 'react';
import type { AreaRegistration } from '../project/area';
import { buildWikiGraph } from './graph-model';

export * from './page-format';
export { cascadeDeleteWikiPage, cascadeDeleteWikiPagesWithRefs, type CascadeDeleteResult } from './delete';
export {
  buildWikiGraph,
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

export const knowledgeArea: AreaRegistration = {
  id: 'knowledge',
  views: { graph: lazy(() => import('./graph-view/GraphView').then((m) => ({ default: m.GraphView }))) },
  sidePanels: { graph: lazy(() => import('./graph-view/GraphSettingsPanel').then((m) => ({ default: m.GraphSettingsPanel }))) },
  services: {
    getKnowledgeGraph: async (projectPath) => {
      const g = await buildWikiGraph(projectPath);
      return { nodes: g.nodes, communities: g.communities };
    },
  },
};
