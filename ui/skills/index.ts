// The skill library area: the page of the de-AI and writing skill libraries and the favourites,
// its side panel, and the favourites' load and reset around an open project.
import { lazy } from 'react';
import type { AreaRegistration } from '../project/area';
import { useFavoriteSkillStore } from '../project/skills/favorite-skill-store';

const page = lazy(() => import('./UnifiedSkillLibraryView').then((m) => ({ default: m.UnifiedSkillLibraryView })));
const panel = lazy(() => import('./UnifiedSkillLibrarySidebarPanel').then((m) => ({ default: m.UnifiedSkillLibrarySidebarPanel })));

export const skillsArea: AreaRegistration = {
  id: 'skills',
  views: { skillLibrary: page, writingSkillLibrary: page, skillFavorites: page },
  sidePanels: { skillLibrary: panel, writingSkillLibrary: panel, skillFavorites: panel },
  background: {
    loadFavoriteSkills: {
      run: (project, { isOpen }) => (isOpen() ? useFavoriteSkillStore.getState().load(project.path) : undefined),
      failure: '[startup] 加载技能收藏失败:',
    },
  },
  resetClear: { clearStores: () => useFavoriteSkillStore.setState({ currentProjectPath: '' }) },
};
