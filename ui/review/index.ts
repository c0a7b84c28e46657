// The review center: chapter reviews and six-dimension reviews with their history, the project
// dashboard of open issues with AI fixes, and its side panel in the directory aside.
import { lazy } from 'react';
import type { AreaRegistration } from '../project/area';
import { deleteGenerationHistory, listGenerationHistory, saveGenerationHistory } from './generation-history';
import type { WorkspaceServices } from '../project/workspace-services';

/** The chapter review for the chapter workflow, loaded with the review code on first use. */
const reviewChapter: NonNullable<WorkspaceServices['reviewChapter']> = (projectPath, content, chapterNumber, options, signal) =>
  import('./chapter-review').then((m) => m.reviewChapter(projectPath, content, chapterNumber, options, signal));

export const reviewArea: AreaRegistration = {
  id: 'review',
  views: { reviewCenter: lazy(() => import('./ReviewCenterView').then((m) => ({ default: m.ReviewCenterView }))) },
  sidePanels: { reviewCenter: lazy(() => import('./ReviewSidebar').then((m) => ({ default: m.ReviewSidebar }))) },
  // The knowledge check keeps its runs in the same history.
  services: { reviewChapter, saveGenerationHistory, listGenerationHistory, deleteGenerationHistory },
};
