// Walking the tree by keyboard: the arrow keys move through the rows (drawn or not), Left and Right
// close and open volumes or go up to the parent, Home and End jump to the ends. The row reached is
// scrolled into view and takes the focus once it is drawn (the row left may no longer be).
import { useEffect, useRef, useState, type KeyboardEvent, type RefObject } from 'react';
import { parentOf, type TreeRow } from './tree-rows';

export function useTreeKeys(rows: TreeRow[], rowIndex: ReadonlyMap<string, number>, listRef: RefObject<HTMLUListElement | null>, reveal: (index: number) => void, toggleFolder: (path: string) => void) {
  const [focusPath, setFocusPath] = useState<string | null>(null);
  const keyboardMove = useRef(false);

  useEffect(() => {
    if (!keyboardMove.current || !focusPath || !listRef.current) return;
    const el = [...listRef.current.querySelectorAll<HTMLElement>('[data-row-path]')].find((r) => r.dataset.rowPath === focusPath);
    const target = el?.querySelector<HTMLElement>('.kv-tree-open, .kv-tree-toggle');
    if (!target) return;
    keyboardMove.current = false;
    if (document.activeElement !== target) target.focus();
  });

  const moveFocus = (index: number) => {
    const row = rows[Math.max(0, Math.min(rows.length - 1, index))];
    if (!row) return;
    reveal(rowIndex.get(row.path) ?? 0);
    keyboardMove.current = true;
    setFocusPath(row.path);
  };
  const treeKeys = (e: KeyboardEvent<HTMLUListElement>) => {
    if ((e.target as HTMLElement).tagName === 'INPUT') return;
    const from = (e.target as HTMLElement).closest<HTMLElement>('[data-row-path]')?.dataset.rowPath ?? focusPath;
    const at = from ? rowIndex.get(from) ?? -1 : -1;
    const row = at >= 0 ? rows[at] : undefined;
    if (e.key === 'ArrowDown') moveFocus(at + 1);
    else if (e.key === 'ArrowUp') moveFocus(at <= 0 ? 0 : at - 1);
    else if (e.key === 'Home') moveFocus(0);
    else if (e.key === 'End') moveFocus(rows.length - 1);
    else if (e.key === 'ArrowRight' && row?.kind === 'folder' && !row.open) toggleFolder(row.path);
    else if (e.key === 'ArrowLeft' && row?.kind === 'folder' && row.open) toggleFolder(row.path);
    else if (e.key === 'ArrowLeft' && row && row.depth > 0) {
      const parent = rowIndex.get(parentOf(row.path));
      if (parent !== undefined) moveFocus(parent);
    } else return;
    e.preventDefault();
  };
  return { focusPath, setFocusPath, treeKeys };
}
