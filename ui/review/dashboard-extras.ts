// The dashboard's extras of a project: its chapter snapshots run through the fact check, and the
// foreshadowing tracker scored against the chapter the story has reached.
import { loadForeshadowingTracker } from '../memory/foreshadowing';
import { listSnapshots, loadSnapshot } from '../memory/snapshot-store';
import type { ChapterSnapshot } from '../memory/snapshot';
import { currentChapterOf, foreshadowingDebt, runFactCheck, type DebtSummary, type FactCheckRun } from './fact-check';

export interface DashboardExtras {
  facts: FactCheckRun;
  debt: DebtSummary;
}

export async function loadDashboardExtras(projectPath: string): Promise<DashboardExtras> {
  const numbers = await listSnapshots(projectPath);
  const loaded = await Promise.all(numbers.map((n) => loadSnapshot(projectPath, n).catch(() => null)));
  const snapshots = loaded.filter((s): s is ChapterSnapshot => !!s);
  const tracker = await loadForeshadowingTracker(projectPath);
  return { facts: runFactCheck(snapshots), debt: foreshadowingDebt(tracker.items, currentChapterOf(snapshots)) };
}
