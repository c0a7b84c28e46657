// The dashboard's extras of a project: its chapter snapshots run through the fact check, and the
// foreshadowing tracker scored against the chapter the story has reached.
import { readFiles } from '../project/fs';
import { loadForeshadowingTracker } from '../memory/foreshadowing';
import { chapterSnapshotJsonPath, listSnapshots } from '../memory/snapshot-store';
import { normalizeSnapshot, type ChapterSnapshot } from '../memory/snapshot';
import { currentChapterOf, foreshadowingDebt, runFactCheck, type DebtSummary, type FactCheckRun } from './fact-check';

export interface DashboardExtras {
  facts: FactCheckRun;
  debt: DebtSummary;
}

/** Every snapshot of the project, a few hundred to a call: a long novel has one per chapter. One
 * that cannot be read or parsed is left out, as is every one when the read fails as a whole. */
async function loadAllSnapshots(projectPath: string): Promise<ChapterSnapshot[]> {
  const numbers = await listSnapshots(projectPath);
  if (numbers.length === 0) return [];
  const read = await readFiles(projectPath, numbers.map((n) => chapterSnapshotJsonPath(projectPath, n))).catch(() => []);
  const snapshots: ChapterSnapshot[] = [];
  numbers.forEach((n, i) => {
    const answer = read[i];
    if (!answer || !('text' in answer)) return;
    try {
      const s = normalizeSnapshot(JSON.parse(answer.text), `chapter-${n}`, n);
      if (s) snapshots.push(s);
    } catch {
      // A damaged snapshot checks nothing.
    }
  });
  return snapshots;
}

export async function loadDashboardExtras(projectPath: string): Promise<DashboardExtras> {
  const [snapshots, tracker] = await Promise.all([loadAllSnapshots(projectPath), loadForeshadowingTracker(projectPath)]);
  return { facts: runFactCheck(snapshots), debt: foreshadowingDebt(tracker.items, currentChapterOf(snapshots)) };
}
