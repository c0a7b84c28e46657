// The workspace's own steps in the shell's phases: the novel's scope ends and the activity list is
// emptied with the other project-bound stores, and the scheduled import and the project file sync
// stop when a project is left. The shell runs them in their slots before the areas' steps of the
// same slot.
import { useActivityStore } from './activity-store';
import { resetStop, type AreaRegistration } from './area';
import { disposeProjectScope } from './project-scope';

export const workspaceSteps: AreaRegistration = {
  id: 'project',
  resetClear: {
    clearStores: () => {
      // First of the stores' slot: a running job of the novel left stops before its store empties.
      disposeProjectScope();
      useActivityStore.getState().clearAll();
    },
  },
  resetStop: {
    stopScheduledImport: resetStop('scheduled-import', () => import('./scheduled-import'), 'stopScheduledImport', (m) => m.stopScheduledImport()),
    stopProjectFileSync: resetStop('project-file-sync', () => import('./project-file-sync'), 'stopProjectFileSync', (m) => m.stopProjectFileSync()),
  },
};
