// The duplicate scan as every mount of the maintenance panel sees it: one per running program, so a
// scan keeps going (and its result stays) while the writer is elsewhere in the settings.
import { normalizeComparablePath } from '../lib/path-utils';
import type { ScanCacheGroup } from './dedup';

export interface DedupScanState {
  projectId: string | null;
  projectPath: string | null;
  scanning: boolean;
  scanError: string | null;
  groups: ScanCacheGroup[];
  scanCompleted: boolean;
  scannedPageCount: number | null;
  /** The scan log: local time, two spaces, message. */
  log: string[];
}

export const EMPTY_DEDUP_SCAN: DedupScanState = { projectId: null, projectPath: null, scanning: false, scanError: null, groups: [], scanCompleted: false, scannedPageCount: null, log: [] };

let state: DedupScanState = EMPTY_DEDUP_SCAN;
const listeners = new Set<() => void>();

export function getDedupScanState(): DedupScanState {
  return state;
}

export function setDedupScanState(next: DedupScanState | ((s: DedupScanState) => DedupScanState)): void {
  state = typeof next === 'function' ? next(state) : next;
  for (const l of [...listeners]) l();
}

export function subscribeDedupScanState(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export function scanBelongsTo(s: DedupScanState, project: { id: string; path: string } | null): boolean {
  if (!project) return false;
  if (s.projectId) return s.projectId === project.id;
  return !!s.projectPath && s.projectPath === normalizeComparablePath(project.path);
}

const CONFIDENCE_ORDER = { high: 0, medium: 1, low: 2 } as const;

/** The groups the panel lists: not skipped, high before medium before low, otherwise in order. */
export function visibleGroups(groups: readonly ScanCacheGroup[]): ScanCacheGroup[] {
  return groups
    .map((g, i) => ({ g, i }))
    .filter(({ g }) => !g.skipped)
    .sort((a, b) => CONFIDENCE_ORDER[a.g.group.confidence] - CONFIDENCE_ORDER[b.g.group.confidence] || a.i - b.i)
    .map(({ g }) => g);
}
