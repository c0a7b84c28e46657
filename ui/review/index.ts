// The review center: chapter reviews and six-dimension reviews with their history, the project
// dashboard of open issues with AI fixes, and its side panel in the directory aside.
import { lazy } from 'react';
import type { AreaRegistration } from '../project/area';


export const reviewArea: AreaRegistration = {
  id: 'review',
  views: { reviewCenter: lazy(() => import('./ReviewCenterView').then((m) => ({ default: m.ReviewCenterView }))) },
  sidePanels: { reviewCenter: lazy(() => import('./ReviewSidebar').then((m) => ({ default: m.ReviewSidebar }))) },
};
