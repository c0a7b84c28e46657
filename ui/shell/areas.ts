// The one list of feature areas. A new area is a folder ui/<area>/ whose index.ts exports its
// registration; adding it here is the only edit the shell needs. Within one step slot the areas
// run in this order.
import type { AreaRegistration } from '../project/area';
import { bookAnalysisArea } from '../book-analysis';
import { contextArea } from '../context';
import { importArea } from '../import';
import { knowledgeArea } from '../knowledge';
import { memoryArea } from '../memory';
import { outlineArea } from '../outline';
import { profilesArea } from '../profiles';
import { reviewArea } from '../review';
import { settingsArea } from '../settings';
import { simulationArea } from '../simulation';
import { sidebarArea } from '../sidebar';
import { skillsArea } from '../skills';
import { writingArea } from '../writing';

export const AREAS: readonly AreaRegistration[] = [sidebarArea, settingsArea, writingArea, memoryArea, contextArea, knowledgeArea, profilesArea, skillsArea, reviewArea, simulationArea, outlineArea, importArea, bookAnalysisArea];
