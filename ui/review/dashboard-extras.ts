// The dashboard's extras of a project: its chapter snapshots run through the fact check, and the
// foreshadowing tracker scored against the chapter the story has reached.
import { loadForeshadowingTracker } from '../memory/foreshadowing';
import { listSnapshots, loadSnapshots } from '../memory/snapshot-store';
import { currentChapterOf, foreshadowingDebt, runFactCheck, type DebtSummary, type FactCheckRun } from './fact-check';

export interface DashboardExtras {
  facts: FactCheckRun;
  debt: DebtSummary;
}

export async function loadDashboardExtras(projectPath: string): Promise<DashboardExtras> {
  // A long novel has a snapshot per chapter: they come in batched reads, beside the tracker.
  const snapshots = listSnapshots(projectPath).then((numbers) => loadSnapshots(projectPath, numbers));
  const [all, tracker] = await Promise.all([snapshots, loadForeshadowingTracker(projectPath)]);
  return { facts: runFactCheck(all), debt: foreshadowingDebt(tracker.items, currentChapterOf(all)) };
}
