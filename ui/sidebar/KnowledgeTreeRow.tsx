// One row of the directory tree. A folder (volume): its toggle with the page count, or its name
// being renamed. A page: the batch check box, its title (or the rename field), the word count,
// the outline's ingest button, its menu button and the two-click delete into the trash. The row
// carries the drag's drop marks and starts a drag when pressed.
import type { CSSProperties, PointerEvent as ReactPointerEvent } from 'react';
import { ChevronIcon, FolderIcon, GlobeIcon, MoreIcon, PageIcon, TrashIcon } from './icons';
import { displayTitle, type PageInfo, type PageType } from './knowledge-tree-model';
import { OutlineIngestButton } from './OutlineIngestButton';
import type { Menu } from './KnowledgeTreeMenu';
import type { TreeRow } from './tree-rows';

/** The attributes every row carries: its place in the tree for assistive technology and its top. */
export interface RowFrame {
  role: string;
  'data-row-path': string;
  'aria-level': number;
  'aria-posinset': number;
  'aria-setsize': number;
  className: string;
  style: CSSProperties;
  onFocus: () => void;
}

interface Rename {
  text: string;
  change: (text: string) => void;
  commit: () => void;
  cancel: () => void;
}

function RenameInput({ label, rename }: { label: string; rename: Rename }) {
  return (
    <input
      autoFocus
      className="kv-input kv-tree-rename"
      aria-label={label}
      value={rename.text}
      onChange={(e) => rename.change(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') rename.commit();
        if (e.key === 'Escape') rename.cancel();
      }}
      onBlur={() => rename.commit()}
    />
  );
}

export interface FolderRowProps {
  row: Extract<TreeRow, { kind: 'folder' }>;
  frame: RowFrame;
  tabIndex: number;
  dropTarget: boolean;
  rename: Rename | null;
  toggle: () => void;
  openMenu: (menu: Menu) => void;
}

export function FolderRow({ row, frame, tabIndex, dropTarget, rename, toggle, openMenu }: FolderRowProps) {
  const { path, depth, entry, open, count } = row;
  return (
    <li {...frame} aria-expanded={open}>
      <div
        className={`kv-tree-folder${dropTarget ? ' kv-drop-ring' : ''}`}
        data-folder-path={path}
        style={{ paddingLeft: 4 + depth * 14 }}
        onContextMenu={(e) => {
          e.preventDefault();
          openMenu({ kind: 'folder', folder: path, x: e.clientX, y: e.clientY });
        }}
      >
        {rename ? (
          <RenameInput label="文件夹名称" rename={rename} />
        ) : (
          <button type="button" className="kv-tree-toggle" tabIndex={tabIndex} title={entry.name} onClick={toggle}>
            <span className="kv-tree-icons" aria-hidden="true">
              <ChevronIcon open={open} />
              <FolderIcon />
            </span>
            <span className="kv-tree-name">{entry.name}</span> <span className="kv-tree-count">{count}</span>
          </button>
        )}
      </div>
    </li>
  );
}

export interface PageRowProps {
  page: PageInfo;
  depth: number;
  frame: RowFrame;
  tabIndex: number;
  filterType: PageType;
  selected: boolean;
  dropBefore: boolean;
  /** Batch mode: whether the page's box is ticked; undefined outside batch mode. */
  picked?: boolean;
  togglePicked: () => void;
  armed: boolean;
  deleting: boolean;
  rename: Rename | null;
  /** The outline's ingest button, when memory can be drawn from outlines here. */
  ingest?: { extracted: boolean; busy: boolean; start: () => void };
  press: (e: ReactPointerEvent) => void;
  endPress: () => void;
  open: () => void;
  openMenu: (menu: Menu) => void;
  remove: () => void;
}

export function PageRow({ page, depth, frame, tabIndex, filterType, selected, dropBefore, picked, togglePicked, armed, deleting, rename, ingest, press, endPress, open, openMenu, remove }: PageRowProps) {
  const deleteLabel = deleting ? `正在移入回收站：${page.title}…` : armed ? `再次点击确认移入回收站：${page.title}` : `移入回收站：${page.title}`;
  return (
    <li {...frame} aria-selected={selected}>
      <div
        className={`kv-tree-page${selected ? ' kv-selected' : ''}${dropBefore ? ' kv-drop-top' : ''}`}
        data-page-path={page.path}
        style={{ paddingLeft: 4 + depth * 14, userSelect: filterType === 'chapter' ? 'none' : undefined }}
        onPointerDown={press}
        onPointerUp={endPress}
        onPointerLeave={endPress}
        onContextMenu={(e) => {
          e.preventDefault();
          if (filterType === 'chapter' && (e.nativeEvent as PointerEvent).pointerType && (e.nativeEvent as PointerEvent).pointerType !== 'mouse') return;
          openMenu({ kind: 'page', page, x: e.clientX, y: e.clientY });
        }}
      >
        {picked !== undefined && <input type="checkbox" className="kv-tree-check" aria-label={`选择章节：${page.title}`} checked={picked} onChange={togglePicked} />}
        {rename ? (
          <RenameInput label="标题" rename={rename} />
        ) : (
          // A name cut to the row's width is read whole from its tooltip.
          <button type="button" className="kv-tree-open" tabIndex={tabIndex} title={page.title} onClick={open}>
            <span className="kv-tree-icons" aria-hidden="true">
              {page.origin === 'web-clip' ? <GlobeIcon /> : <PageIcon />}
            </span>
            <span className="kv-tree-name">{displayTitle(page.title)}</span>
            {page.type === 'chapter' && page.wordCount !== undefined && <span className="kv-tree-count">{page.wordCount}</span>}
          </button>
        )}
        {ingest && <OutlineIngestButton extracted={ingest.extracted} busy={ingest.busy} onStart={ingest.start} />}
        <button
          type="button"
          className="kv-tree-action"
          tabIndex={tabIndex}
          aria-label={`${page.title}的更多操作`}
          title="更多操作"
          onClick={(e) => openMenu({ kind: 'page', page, x: e.clientX, y: e.clientY })}
        >
          <MoreIcon />
        </button>
        <button type="button" className={`kv-tree-action${armed ? ' kv-danger' : ''}`} tabIndex={tabIndex} disabled={deleting} aria-busy={deleting} title={deleteLabel} aria-label={deleteLabel} onClick={remove}>
          {armed ? '确认' : <TrashIcon />}
        </button>
      </div>
    </li>
  );
}
