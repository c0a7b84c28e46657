// The toolbar over a selected passage of the chapter body: AI polish and de-AI of the selection.
// It floats 8 px above the selection, measured by the editor that holds the body, and follows
// scrolling and resizing.
import { useEffect, useState } from 'react';
import type { PositionOf } from './editor-dom';

export type SelectionAction = 'polish' | 'de-ai';

export interface SelectionInfo {
  start: number;
  end: number;
  text: string;
  bodySnapshot: string;
}

const TOOLBAR_HEIGHT = 32;

export interface SelectionToolbarProps {
  /** The element the body is laid out in. */
  element: HTMLElement;
  selection: SelectionInfo;
  /** Where a character sits relative to the element's top left corner. */
  positionOf: PositionOf;
  onAction: (kind: SelectionAction) => void;
}

export function SelectionToolbar({ element, selection, positionOf, onAction }: SelectionToolbarProps) {
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  useEffect(() => {
    const place = () => {
      const box = element.getBoundingClientRect();
      const a = positionOf(selection.start);
      const b = positionOf(selection.end);
      const left = box.left + (a.top === b.top ? (a.left + b.left) / 2 : box.width / 2);
      setPos({ left, top: box.top + a.top - element.scrollTop - TOOLBAR_HEIGHT - 8 });
    };
    place();
    window.addEventListener('scroll', place, true);
    window.addEventListener('resize', place);
    return () => {
      window.removeEventListener('scroll', place, true);
      window.removeEventListener('resize', place);
    };
  }, [element, selection, positionOf]);
  if (!pos) return null;
  return (
    <div className="kv-selection-toolbar" role="toolbar" aria-label="选中文本操作" tabIndex={-1} style={{ left: pos.left, top: pos.top }}>
      <button type="button" onMouseDown={(e) => e.preventDefault()} onClick={() => onAction('polish')}>
        AI润色
      </button>
      <button type="button" onMouseDown={(e) => e.preventDefault()} onClick={() => onAction('de-ai')}>
        去AI味
      </button>
    </div>
  );
}
