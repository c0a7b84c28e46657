// The search area: the embedding client and the vector write queue, knowledge search and rerank,
// the mixed search for plot questions, and the search view with its history panel. Other areas
// reach the search and embedding calls through the services table.
import { lazy } from 'react';
import { resetStop, type AreaRegistration } from '../project/area';
import {
  dropLegacyVectorTable,
  embedAllPages,
  embedPage,
  fetchEmbedding,
  getEmbeddingCount,
  getLastEmbeddingError,
  legacyVectorRowCount,
  removePageEmbedding,
  searchByEmbedding,
} from './embedding';
import { callRerankEndpoint, isDirectRerankEndpoint } from './rerank-api';
import { rerankCandidates } from './rerank';
import { searchWiki, tokenizeQuery, warmSearchOfOpenNovel } from './search';
import { novelMixedSearch } from './search-adapter';
import { loadSearchHistory } from './search-view-model';
import { useWikiStore } from '../project/wiki-store';
import { setOutlineTaskReconciler } from '../project/import-progress-store';
import { ingestChapter } from './ingest';
import {
  hasOutlineSnapshot,
  isOutlineIngesting,
  outlineIngestView,
  outlineSnapshotNumber,
  reconcileStaleOutlineIngestTasks,
  runOutlineIngestPaths,
  startOutlineIngestTask,
  subscribeOutlineIngestTasks,
} from './outline-tasks';
import { deleteNovelSourceMemory } from './source-memory';
import { openSnapshotViewer } from './snapshot-viewer-host';
import { installStoryGraph } from './story-graph';
import { warmGraphOfOpenNovel } from './graph-relevance';
import { isDesktopShell } from '../lib/platform';

/** While the area is mounted, ingest and sync write the story graph's pages and indexes; a project
 * that opens brings its own search history into the sidebar's list, and its keyword index and
 * retrieval graph are made ready in the background; outline tasks left running by a stopped
 * background task are settled. */
function followProjectHistory(): () => void {
  setOutlineTaskReconciler(reconcileStaleOutlineIngestTasks);
  const stops = [installStoryGraph(), followSearchHistory(), warmSearchOfOpenNovel(), warmGraphOfOpenNovel()];
  return () => {
    setOutlineTaskReconciler(null);
    stops.forEach((stop) => stop());
  };
}

function followSearchHistory(): () => void {
  return useWikiStore.subscribe((s, prev) => {
    if (!s.project || s.project.id === prev.project?.id) return;
    const stored = loadSearchHistory(s.project.id);
    if (stored.length > 0) s.setSearchHistory(stored);
  });
}

export * from './embedding';
export * from './search';
export * from './rerank';
export * from './rerank-api';
export * from './search-adapter';
export * from './ingest';
export * from './snapshot-store';
export * from './outline-tasks';
export * from './source-memory';
export * from './graph-relevance';
export * from './entity-pages';
export * from './retrieval-index';
export * from './foreshadowing';
export * from './foreshadowing-cleanup-files';
export * from './foreshadowing-scan';
export * from './foreshadowing-cleanup';
export * from './foreshadowing-queue';
export * from './memory-center-data';

export const memoryArea: AreaRegistration = {
  id: 'memory',
  views: {
    search: lazy(() => import('./SearchView').then((m) => ({ default: m.SearchView }))),
    lint: lazy(() => import('./LintSlot').then((m) => ({ default: m.LintSlot }))),
  },
  sidePanels: {
    search: lazy(() => import('./SearchHistoryPanel').then((m) => ({ default: m.SearchHistoryPanel }))),
    lint: lazy(() => import('./MemorySectionList').then((m) => ({ default: m.MemorySectionList }))),
  },
  whileMounted: followProjectHistory,
  resetStop: {
    pauseForeshadowingCleanup: resetStop('foreshadowing-cleanup-queue', () => import('./foreshadowing-queue'), 'foreshadowing cleanup pauseQueue', (m) => m.pauseForeshadowingCleanupQueue()),
    clearGraphCache: resetStop('graph-relevance', () => import('./graph-relevance'), 'clearGraphCache', (m) => m.clearGraphCache()),
  },
  background: {
    // The desktop shell picks up the fixes left queued; a browser page restores them when the
    // maintenance panel opens.
    restoreForeshadowingQueue: {
      run: async (project) => {
        if (!isDesktopShell()) return;
        const { restoreForeshadowingCleanupQueue } = await import('./foreshadowing-queue');
        await restoreForeshadowingCleanupQueue(project.id, project.path);
      },
      failure: '恢复伏笔清理队列失败:',
    },
  },
  services: {
    searchWiki,
    tokenizeQuery,
    rerankCandidates,
    novelMixedSearch,
    embedPage,
    embedAllPages,
    removePageEmbedding,
    searchByEmbedding,
    fetchEmbedding: (text, config, retries) => fetchEmbedding(text, config, retries),
    getEmbeddingCount,
    legacyVectorRowCount,
    dropLegacyVectorTable,
    getLastEmbeddingError,
    isDirectRerankEndpoint,
    callRerankEndpoint,
    ingestChapter: (projectPath, chapterPath, model, signal, chapterNumber, options) => ingestChapter(projectPath, chapterPath, model, signal, chapterNumber, options),
    deleteNovelSourceMemory,
    startOutlineIngestTask,
    runOutlineIngestPaths,
    hasOutlineSnapshot,
    isOutlineIngesting,
    outlineIngestView,
    outlineSnapshotNumber,
    subscribeOutlineIngestTasks,
    openSnapshotViewer,
    CognitionPanel: lazy(() => import('./CognitionPanel').then((m) => ({ default: m.CognitionPanel }))),
    BulkExtractionConfirm: lazy(() => import('./BulkExtractionConfirm').then((m) => ({ default: m.BulkExtractionConfirm }))),
  },
};
