// The directory aside: the chapter and outline lists with the knowledge tree, the project trash
// panel, and the side panels other areas register for their views.
import { lazy } from 'react';
import type { AreaRegistration } from '../project/area';

export const sidebarArea: AreaRegistration = {
  id: 'sidebar',
  directory: lazy(() => import('./SidebarPanel').then((m) => ({ default: m.SidebarPanel }))),
};
