// The header of files that are not chapters or outlines, and of a project-trash item.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { buttonClassName } from '../lib/ui/button';
import { pathOnDisk } from '../project/disk-path';
import { trashKindLabel, type TrashEntry } from '../project/trash';
import { useWikiStore } from '../project/wiki-store';

export const NARROW_HEADER_PX = 720;

export function PlainHeader({ actions, status }: { actions: ReactNode | null; status: string }) {
  const area = useRef<HTMLDivElement>(null);
  const [narrow, setNarrow] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  useEffect(() => {
    const el = area.current;
    if (!el || typeof ResizeObserver !== 'function') return;
    const ro = new ResizeObserver(() => setNarrow(el.clientWidth < NARROW_HEADER_PX));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  return (
    <header className="kv-plain-head">
      <div className="kv-plain-head-row">
        <div className="kv-plain-title" ref={area} />
        {actions &&
          (narrow ? (
            <span className="kv-plain-more">
              <button type="button" className={buttonClassName('outline', 'sm')} aria-expanded={menuOpen} onClick={() => setMenuOpen(!menuOpen)}>
                更多功能
              </button>
              {menuOpen && (
                <div role="menu" className="kv-menu kv-plain-menu" onClick={() => setMenuOpen(false)}>
                  {actions}
                </div>
              )}
            </span>
          ) : (
            <div className="kv-plain-actions">{actions}</div>
          ))}
        <button type="button" className={buttonClassName('ghost', 'sm')} aria-label="关闭文档" onClick={() => useWikiStore.getState().setSelectedFile(null)}>
          ×
        </button>
      </div>
      {status && <p className="kv-plain-status">{status}</p>}
    </header>
  );
}

export function TrashHeader({ item }: { item: TrashEntry }) {
  const projectPath = useWikiStore((s) => s.project?.path);
  return (
    <header className="kv-trash-preview-head">
      <div>
        <strong>{item.name}</strong>
        <span>已删除项目 · {trashKindLabel(item.kind)}</span>
        <span>原路径: {pathOnDisk(item.originalPath, projectPath)}</span>
      </div>
      <button type="button" className={buttonClassName('ghost', 'sm')} title="关闭预览" aria-label="关闭预览" onClick={() => useWikiStore.getState().setSelectedTrashItem(null)}>
        ×
      </button>
    </header>
  );
}
