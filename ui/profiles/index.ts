// The soul area: the soul view (project soul and character auras) and its side panel, and the web
// search the aura research workflow asks the services table for.
import { lazy } from 'react';
import type { AreaRegistration } from '../project/area';

export const profilesArea: AreaRegistration = {
  id: 'profiles',
  views: { soul: lazy(() => import('./SoulView').then((m) => ({ default: m.SoulView }))) },
  sidePanels: { soul: lazy(() => import('./SoulSidebarPanel').then((m) => ({ default: m.SoulSidebarPanel }))) },
  services: {
    searchWeb: async (query, searchApiConfig, limit) => {
      const { searchWeb } = await import('../agent/web-search');
      return searchWeb(query, searchApiConfig as Parameters<typeof searchWeb>[1], limit);
    },
  },
};
