// The soul area: the soul view (project soul and character auras) and its side panel.
import { lazy } from 'react';
import type { AreaRegistration } from '../project/area';

export const profilesArea: AreaRegistration = {
  id: 'profiles',
  views: { soul: lazy(() => import('./SoulView').then((m) => ({ default: m.SoulView }))) },
  sidePanels: { soul: lazy(() => import('./SoulSidebarPanel').then((m) => ({ default: m.SoulSidebarPanel }))) },
};
