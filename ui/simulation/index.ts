// The story simulation (剧情推演室): extraction of what the novel holds, story frameworks, agents
// that act the framework out with rumours and a director, the view that runs and reports it, and
// the framework binding the writing chat follows.
import { lazy } from 'react';
import type { AreaRegistration } from '../project/area';
import { useWikiStore } from '../project/wiki-store';
import { useSimulationStore } from './simulation-store';

/** What the writing chat calls for a story-simulation request: the store takes the request and the
 * main view becomes 剧情推演. */
export async function openStorySimulation(preset: { intent: string; userInput: string; hasFramework: boolean }): Promise<void> {
  useSimulationStore.getState().initWithPreset(preset);
  await useWikiStore.getState().setActiveView('storySimulation');
}

/** On a novel switch the store forgets the old novel; a running job has stopped with the novel's
 * scope by then (its interrupted save still goes to its own novel). */
export function clearSimulationStores(): void {
  const s = useSimulationStore.getState();
  s.reset();
  s.clearBranches();
  s.setFrameworks([]);
  s.setBinding(null);
  s.setInfoMessage(null);
}

export const simulationArea: AreaRegistration = {
  id: 'simulation',
  views: { storySimulation: lazy(() => import('./StorySimulationView').then((m) => ({ default: m.StorySimulationView }))) },
  sidePanels: { storySimulation: lazy(() => import('./SidePanel').then((m) => ({ default: m.StorySimulationSidePanel }))) },
  services: { openStorySimulation },
  resetClear: { clearStores: clearSimulationStores },
};
