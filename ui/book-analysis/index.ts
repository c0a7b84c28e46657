// The reference-book library: importing plain-text novels as books (tasks, queue and store), the
// library's side panel with the import dialog, and its view.
import { lazy } from 'react';
import type { AreaRegistration } from '../project/area';

export const bookAnalysisArea: AreaRegistration = {
  id: 'book-analysis',
  views: { bookAnalysis: lazy(() => import('./BookAnalysisView').then((m) => ({ default: m.BookAnalysisView }))) },
  sidePanels: { bookAnalysis: lazy(() => import('./BookAnalysisSidebarPanel').then((m) => ({ default: m.BookAnalysisSidebarPanel }))) },
};
