// How a file tree was carried from the one before by a few changed pages. The lookups made from a
// tree (its path index, the chapter tree's node index) follow the same changes from the lookups of
// the tree before, rather than walking twelve thousand entries again after a save.
import type { DirEntryInfo } from './fs';

/** What a carried tree changed of the tree it came from: the entries made anew (the folders copied
 * on the way and the changed pages' rows) and the paths of pages taken out. */
export interface TreeCarry {
  from: DirEntryInfo[];
  made: DirEntryInfo[];
  removed: string[];
}

const carriedTrees = new WeakMap<DirEntryInfo[], TreeCarry>();

export function noteTreeCarried(tree: DirEntryInfo[], carry: TreeCarry): void {
  carriedTrees.set(tree, carry);
}

/** How a tree was carried from the one before, when it was. */
export function treeCarriedFrom(tree: DirEntryInfo[]): TreeCarry | undefined {
  return carriedTrees.get(tree);
}
