// The toolbar over a selected passage of the chapter body: AI polish and de-AI of the selection.
// It floats 8 px above the selection, measured on a hidden copy of the text area, and follows
// scrolling and resizing.
import { useEffect, useState } from 'react';
import { measureOffset, type PositionOf } from './editor-dom';

export type SelectionAction = 'polish' | 'de-ai';

export interface SelectionInfo {
  start: number;
  end: number;
  text: string;
  bodySnapshot: string;
}

const TOOLBAR_HEIGHT = 32;

export interface SelectionToolbarProps {
  area: HTMLTextAreaElement;
  selection: SelectionInfo;
  /** Where a character sits inside the text area; a fresh hidden copy measures it by default. */
  positionOf?: PositionOf;
  onAction: (kind: SelectionAction) => void;
}

export function SelectionToolbar({ area, selection, positionOf, onAction }: SelectionToolbarProps) {
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  useEffect(() => {
    const place = () => {
      const box = area.getBoundingClientRect();
      const measure = positionOf ?? ((i: number) => measureOffset(area, i));
      const a = measure(selection.start);
      const b = measure(selection.end);
      const left = box.left + (a.top === b.top ? (a.left + b.left) / 2 : box.width / 2);
      setPos({ left, top: box.top + a.top - area.scrollTop - TOOLBAR_HEIGHT - 8 });
    };
    place();
    window.addEventListener('scroll', place, true);
    window.addEventListener('resize', place);
    return () => {
      window.removeEventListener('scroll', place, true);
      window.removeEventListener('resize', place);
    };
  }, [area, selection, positionOf]);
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
