// The writer's confirmed foreshadowing cleanups (merges, deletions, abandon notes), kept beside the
// tracker so that a rebuild from the snapshots — which re-issues every id — does not silently undo
// them. Decisions name items by their names, and are re-applied in the order they were made.
import { normalizePath } from '../lib/path-utils';
import { createDirectory } from '../project/fs';
import { loadStoreFile, salvageJsonRecords, saveStoreFile } from '../project/keep-aside';
import { isActive, type ForeshadowingItem, type ForeshadowingTracker } from './foreshadowing';

export type ForeshadowingDecision =
  | { kind: 'merge'; canonicalName: string; mergedName: string; otherNames: string[]; at: number }
  | { kind: 'delete'; names: string[]; at: number }
  | { kind: 'abandon'; names: string[]; note: string; at: number };

const decisionsPath = (projectPath: string) => `${normalizePath(projectPath)}/.kavi/foreshadowing-decisions.json`;

const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string' && x.trim() !== '') : []);

function readDecision(raw: unknown): ForeshadowingDecision | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const at = typeof r.at === 'number' ? r.at : 0;
  if (r.kind === 'merge' && typeof r.canonicalName === 'string' && texts(r.otherNames).length) {
    return { kind: 'merge', canonicalName: r.canonicalName, mergedName: typeof r.mergedName === 'string' ? r.mergedName : r.canonicalName, otherNames: texts(r.otherNames), at };
  }
  if (r.kind === 'delete' && texts(r.names).length) return { kind: 'delete', names: texts(r.names), at };
  if (r.kind === 'abandon' && texts(r.names).length) return { kind: 'abandon', names: texts(r.names), note: typeof r.note === 'string' ? r.note : '', at };
  return null;
}

export async function loadForeshadowingDecisions(projectPath: string): Promise<ForeshadowingDecision[]> {
  // No file yet: no decisions. One the writer broke by hand is kept aside; the decisions that
  // still parse are re-applied and kept by the next record.
  const loaded = await loadStoreFile<unknown[]>(decisionsPath(projectPath), {
    empty: () => [],
    parse: (data) => (Array.isArray(data) ? data : null),
    salvage: (text) => salvageJsonRecords(text),
    count: (list) => list.length,
  });
  return loaded.value.map(readDecision).filter((d): d is ForeshadowingDecision => d !== null);
}

export async function recordForeshadowingDecisions(projectPath: string, more: ForeshadowingDecision[]): Promise<void> {
  if (!more.length) return;
  const all = [...(await loadForeshadowingDecisions(projectPath)), ...more];
  await createDirectory(`${normalizePath(projectPath)}/.kavi`).catch(() => undefined);
  await saveStoreFile(decisionsPath(projectPath), JSON.stringify(all, null, 2));
}

// --- the operations themselves, shared by the cleanup and the re-apply ------------------------------

/** Folds the other items into the canonical one and removes them (the canonical must exist). */
export function mergeForeshadowingItems(tracker: ForeshadowingTracker, canonicalId: string, otherIds: string[]): void {
  const canonical = tracker.items.find((i) => i.id === canonicalId);
  if (!canonical) throw new Error(`Canonical foreshadowing ${canonicalId} not found`);
  const merged = new Set<string>();
  for (const id of otherIds) {
    if (id === canonicalId) continue;
    const other = tracker.items.find((i) => i.id === id);
    if (!other) continue;
    mergeOne(canonical, other);
    merged.add(id);
  }
  tracker.items = tracker.items.filter((i) => !merged.has(i.id));
}

function mergeOne(into: ForeshadowingItem, other: ForeshadowingItem): void {
  into.plantedChapter = Math.min(into.plantedChapter, other.plantedChapter);
  into.advancedChapters = [...new Set([...(into.advancedChapters ?? []), ...(other.advancedChapters ?? [])])].sort((a, b) => a - b);
  if ((other.description ?? '').length > (into.description ?? '').length) into.description = other.description;
  const otherName = (other.name ?? '').trim();
  if (otherName && otherName.length <= 18 && otherName.length <= into.name.trim().length - 7) into.name = otherName;
  into.relatedCharacters = [...new Set([...(into.relatedCharacters ?? []), ...(other.relatedCharacters ?? [])])];
  if (into.status === 'planted' && other.status === 'advanced') into.status = 'advanced';
  if (other.status === 'resolved') {
    into.status = 'resolved';
    into.resolvedChapter = other.resolvedChapter ?? into.resolvedChapter;
  }
}

export function deleteForeshadowingItems(tracker: ForeshadowingTracker, ids: string[]): void {
  const gone = new Set(ids);
  tracker.items = tracker.items.filter((i) => !gone.has(i.id));
}

export function abandonForeshadowingItem(item: ForeshadowingItem, note: string): void {
  item.status = 'abandoned';
  item.notes = item.notes ? `${item.notes}；${note}` : note;
}

// --- re-apply ---------------------------------------------------------------------------------------

const byName = (tracker: ForeshadowingTracker, name: string) => tracker.items.find((i) => i.name.trim() === name.trim());

/** Re-applies the decisions to a tracker rebuilt from the snapshots; a decision whose items are
 * no longer there is passed over. Answers whether anything changed. */
export function applyForeshadowingDecisions(tracker: ForeshadowingTracker, decisions: ForeshadowingDecision[]): boolean {
  let changed = false;
  for (const d of decisions) {
    if (d.kind === 'merge') {
      const canonical = byName(tracker, d.canonicalName) ?? byName(tracker, d.mergedName);
      if (!canonical) continue;
      const others = d.otherNames.map((n) => byName(tracker, n)).filter((i): i is ForeshadowingItem => !!i && i !== canonical);
      if (!others.length) continue;
      mergeForeshadowingItems(tracker, canonical.id, others.map((i) => i.id));
      changed = true;
    } else if (d.kind === 'delete') {
      const ids = d.names.map((n) => byName(tracker, n)?.id).filter((id): id is string => !!id);
      if (!ids.length) continue;
      deleteForeshadowingItems(tracker, ids);
      changed = true;
    } else {
      for (const name of d.names) {
        const item = byName(tracker, name);
        // A thread a later chapter resolved stays resolved; an abandoned one keeps its one note.
        if (!item || !isActive(item)) continue;
        abandonForeshadowingItem(item, d.note);
        changed = true;
      }
    }
  }
  return changed;
}

export async function reapplyForeshadowingDecisions(projectPath: string, tracker: ForeshadowingTracker): Promise<ForeshadowingTracker> {
  applyForeshadowingDecisions(tracker, await loadForeshadowingDecisions(projectPath));
  return tracker;
}
