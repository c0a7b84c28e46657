// The reference-book library: importing plain-text novels as books (tasks, queue and store), the
// library's side panel with the import dialog, and its view.
import { lazy } from 'react';
import type { AreaRegistration } from '../project/area';

export const bookAnalysisArea: AreaRegistration = {
  id: 'book-analysis',
  views: { bookAnalysis: lazy(() => import('./BookAnalysisView').then((m) => ({ default: m.BookAnalysisView }))) },
  sidePanels: { bookAnalysis: lazy(() => import('./BookAnalysisSidebarPanel').then((m) => ({ default: m.BookAnalysisSidebarPanel }))) },
  // A switch of novels stops the old novel's analyses through the novel's scope, which the task
  // store joins when it first follows a novel.
  // The soul counts, orphan clean-up, index rebuild and reference-book search, loaded apart from
  // the page's first script.
  whileMounted: () => {
    let stop: (() => void) | null = null;
    let gone = false;
    import('./souls-wiring').then(
      (m) => {
        if (!gone) stop = m.installBookAnalysisSouls();
      },
      (err) => console.warn('[book-analysis] 拆书灵魂与索引模块加载失败', err),
    );
    return () => {
      gone = true;
      stop?.();
    };
  },
};
