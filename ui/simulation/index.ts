// The story simulation (剧情推演室): extraction of what the novel holds, story frameworks, agents
// that act the framework out with rumours and a director, and the store the simulation view reads.
// The view itself is not in the shell yet; the writing chat reaches the store through initWithPreset.
import type { AreaRegistration } from '../project/area';

export const simulationArea: AreaRegistration = {
  id: 'simulation',
};
