// The formatting toolbar over a selection in the outline editor: bold, italic, strikethrough,
// underline and a heading menu. It floats above the selection like the chapter editor's toolbar.
import { useState } from 'react';

export type FormatCommand = 'bold' | 'italic' | 'strike' | 'underline' | `heading-${1 | 2 | 3 | 4 | 5 | 6}`;

const MARKS: Array<[FormatCommand, string, string]> = [
  ['bold', 'B', '加粗'],
  ['italic', 'I', '斜体'],
  ['strike', 'S', '删除线'],
  ['underline', 'U', '下划线'],
];

const HEADINGS = ['一级标题', '二级标题', '三级标题', '四级标题', '五级标题', '六级标题'];

export function FormatToolbar({ left, top, onCommand }: { left: number; top: number; onCommand: (command: FormatCommand) => void }) {
  const [headings, setHeadings] = useState(false);
  return (
    <div className="kv-selection-toolbar kv-format-toolbar" role="toolbar" aria-label="格式" tabIndex={-1} style={{ left, top }}>
      {MARKS.map(([command, label, name]) => (
        <button key={command} type="button" data-format={command} aria-label={name} title={name} onMouseDown={(e) => e.preventDefault()} onClick={() => onCommand(command)}>
          {label}
        </button>
      ))}
      <button type="button" aria-label="标题" title="标题" aria-haspopup="menu" aria-expanded={headings} onMouseDown={(e) => e.preventDefault()} onClick={() => setHeadings(!headings)}>
        H
      </button>
      {headings && (
        <div role="menu" aria-label="标题级别" className="kv-menu kv-format-headings">
          {HEADINGS.map((name, i) => (
            <button
              key={name}
              type="button"
              role="menuitem"
              className="kv-menu-item"
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => {
                setHeadings(false);
                onCommand(`heading-${(i + 1) as 1 | 2 | 3 | 4 | 5 | 6}`);
              }}
            >
              {name}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
