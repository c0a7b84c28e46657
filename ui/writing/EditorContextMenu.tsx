// The editors' right-click menu: undo, redo, clipboard, select all, find and replace.
import { useEffect, useRef } from 'react';

export type ContextCommand = 'undo' | 'redo' | 'copy' | 'cut' | 'paste' | 'selectAll' | 'find' | 'replace';

const ITEMS: Array<[ContextCommand, string]> = [
  ['undo', '撤销'],
  ['redo', '重做'],
  ['copy', '复制'],
  ['cut', '剪切'],
  ['paste', '粘贴'],
  ['selectAll', '全选'],
  ['find', '查找'],
  ['replace', '替换'],
];

export const MENU_WIDTH = 148;
export const MENU_HEIGHT = 280;

/** The pointer position moved left and up so the whole menu fits in the window. */
export function placeMenu(x: number, y: number, viewW: number, viewH: number): { left: number; top: number } {
  return { left: Math.max(0, Math.min(x, viewW - MENU_WIDTH)), top: Math.max(0, Math.min(y, viewH - MENU_HEIGHT)) };
}

export interface EditorContextMenuProps {
  x: number;
  y: number;
  hasSelection: boolean;
  onCommand: (command: ContextCommand) => void;
  onClose: () => void;
}

export function EditorContextMenu({ x, y, hasSelection, onCommand, onClose }: EditorContextMenuProps) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    const onDown = (e: MouseEvent) => !ref.current?.contains(e.target as Node) && onClose();
    window.addEventListener('keydown', onKey);
    window.addEventListener('mousedown', onDown);
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('mousedown', onDown);
    };
  }, [onClose]);
  const pos = placeMenu(x, y, window.innerWidth, window.innerHeight);
  return (
    <div ref={ref} role="menu" aria-label="编辑菜单" className="kv-menu kv-editor-menu" style={{ position: 'fixed', left: pos.left, top: pos.top }}>
      {ITEMS.map(([command, label]) => (
        <button
          key={command}
          type="button"
          role="menuitem"
          className="kv-menu-item"
          disabled={(command === 'copy' || command === 'cut') && !hasSelection}
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => {
            onClose();
            onCommand(command);
          }}
        >
          {label}
        </button>
      ))}
    </div>
  );
}
