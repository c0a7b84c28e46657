// The directory tree's menus: the folder menu (new page, new volume or folder, rename, delete) and
// the page menu (new, rename, move to a volume or folder, batch moves, extract every chapter's
// memory, open the file's place, send to a chat), walked by arrow keys; and the batch bar that
// moves the picked chapters into a volume.
import { useEffect, type KeyboardEvent, type RefObject } from 'react';
import { getFileName } from '../lib/path-utils';
import { Button } from '../lib/ui/button';
import { openFileLocation } from '../project/fs';
import type { ReferenceItem } from '../project/workspace-services';
import type { PageInfo, PageType } from './knowledge-tree-model';
import { parentOf, referenceItem } from './tree-rows';

export type Menu = { kind: 'folder'; folder: string | null; x: number; y: number } | { kind: 'page'; page: PageInfo; x: number; y: number };

export interface CreationRequest {
  kind: 'chapter' | 'outline' | 'volume' | 'folder';
  parent?: string;
}

/** The menu kept inside the window, clear of its edges. */
export function placeMenu(m: Menu): Menu {
  const x = Math.max(12, Math.min(m.x, window.innerWidth - 228));
  const y = Math.max(12, Math.min(m.y, window.innerHeight - 380));
  return { ...m, x, y } as Menu;
}

/** A press outside the tree or Escape disarms a delete and closes the menus. */
export function useDismissOutside(rootRef: RefObject<HTMLElement | null>, dismiss: () => void): void {
  useEffect(() => {
    const onDown = (e: PointerEvent) => {
      if (rootRef.current && !rootRef.current.contains(e.target as Node)) dismiss();
    };
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key === 'Escape') dismiss();
    };
    document.addEventListener('pointerdown', onDown);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('pointerdown', onDown);
      document.removeEventListener('keydown', onKey);
    };
    // The listeners are added once: what dismiss calls are state setters, which never change.
  }, []);
}

function menuKeys(e: KeyboardEvent<HTMLDivElement>) {
  const items = [...e.currentTarget.querySelectorAll<HTMLButtonElement>('button:not([disabled])')];
  const i = items.indexOf(document.activeElement as HTMLButtonElement);
  const go = (n: number) => items[(n + items.length) % items.length]?.focus();
  if (e.key === 'ArrowDown') go(i + 1);
  else if (e.key === 'ArrowUp') go(i - 1);
  else if (e.key === 'Home') go(0);
  else if (e.key === 'End') go(items.length - 1);
  else return;
  e.preventDefault();
}

export interface TreeMenuProps {
  menu: Menu;
  filterType: PageType;
  volumes: string[];
  /** The pages a page menu's move acts on: the picked chapters in batch mode, else the page. */
  menuPages: (page: PageInfo) => PageInfo[];
  canExtract: boolean;
  sendChat?: (item: ReferenceItem) => void;
  sendOutline?: (item: ReferenceItem) => void;
  close: () => void;
  onRequestCreate?: (request: CreationRequest) => void;
  renameFolder: (folder: string) => void;
  deleteFolder: (folder: string) => void;
  renamePage: (page: PageInfo) => void;
  moveInto: (pages: PageInfo[], target: string) => void;
  startBatch: () => void;
  extractAll: () => void;
}

export function TreeMenu({ menu, filterType, volumes, menuPages, canExtract, sendChat, sendOutline, close, onRequestCreate, renameFolder, deleteFolder, renamePage, moveInto, startBatch, extractAll }: TreeMenuProps) {
  const folderKindNew = filterType === 'chapter' ? ('volume' as const) : ('folder' as const);
  const newLabel = filterType === 'chapter' ? '新建章节' : '新建大纲';
  const newFolderLabel = filterType === 'chapter' ? '新建卷' : '新建文件夹';
  return (
    <div role="menu" className="kv-menu" style={{ position: 'fixed', left: menu.x, top: menu.y }} onKeyDown={menuKeys} onPointerDown={(e) => e.stopPropagation()}>
      {menu.kind === 'folder' ? (
        <>
          <button type="button" role="menuitem" onClick={() => (close(), onRequestCreate?.({ kind: filterType, parent: menu.folder ?? undefined }))}>
            {newLabel}
          </button>
          <button type="button" role="menuitem" onClick={() => (close(), onRequestCreate?.({ kind: folderKindNew, parent: menu.folder ?? undefined }))}>
            {newFolderLabel}
          </button>
          {menu.folder && (
            <>
              <button type="button" role="menuitem" onClick={() => (close(), renameFolder(menu.folder!))}>
                重命名
              </button>
              <button type="button" role="menuitem" onClick={() => deleteFolder(menu.folder!)}>
                {filterType === 'chapter' ? '删除卷' : '删除文件夹'}
              </button>
            </>
          )}
        </>
      ) : (
        <>
          <button type="button" role="menuitem" onClick={() => (close(), onRequestCreate?.({ kind: filterType, parent: parentOf(menu.page.path) }))}>
            {newLabel}
          </button>
          <button type="button" role="menuitem" onClick={() => (close(), onRequestCreate?.({ kind: folderKindNew, parent: parentOf(menu.page.path) }))}>
            {newFolderLabel}
          </button>
          <button type="button" role="menuitem" onClick={() => (close(), renamePage(menu.page))}>
            重命名
          </button>
          {volumes.length > 0 && (
            <div role="group" className="kv-menu-group" aria-label={filterType === 'chapter' ? '移动到卷' : '移动'}>
              <span className="kv-menu-title">{filterType === 'chapter' ? '移动到卷' : '移动'}</span>
              {filterType === 'chapter' && (
                <button type="button" role="menuitem" onClick={() => (close(), startBatch())}>
                  批量
                </button>
              )}
              {volumes.map((v) => {
                const all = menuPages(menu.page).every((p) => parentOf(p.path) === v);
                return (
                  <button key={v} type="button" role="menuitem" disabled={all} onClick={() => moveInto(menuPages(menu.page), v)}>
                    {getFileName(v)}
                    {all ? ' 当前' : ''}
                  </button>
                );
              })}
            </div>
          )}
          {filterType === 'chapter' && canExtract && (
            <button type="button" role="menuitem" onClick={() => extractAll()}>
              一键提取所有章节
            </button>
          )}
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              close();
              openFileLocation(menu.page.path).catch((err) => console.error('打开文件位置失败:', err));
            }}
          >
            打开文件所在位置
          </button>
          {filterType === 'chapter' && sendChat && (
            <button type="button" role="menuitem" onClick={() => (close(), sendChat(referenceItem(menu.page)))}>
              发送到AI会话
            </button>
          )}
          {sendOutline && (
            <button type="button" role="menuitem" onClick={() => (close(), sendOutline(referenceItem(menu.page)))}>
              {filterType === 'chapter' ? '发送到AI大纲' : '发送到对话'}
            </button>
          )}
        </>
      )}
    </div>
  );
}

export interface BatchBarProps {
  chapters: PageInfo[];
  picked: Set<string>;
  volumes: string[];
  setPicked: (picked: Set<string>) => void;
  moveInto: (pages: PageInfo[], target: string) => void;
  close: () => void;
}

/** Batch mode of the chapter list: pick chapters, then move them into a volume at once. */
export function BatchBar({ chapters, picked, volumes, setPicked, moveInto, close }: BatchBarProps) {
  return (
    <div className="kv-batch-bar">
      <Button variant="outline" size="xs" onClick={() => setPicked(picked.size === chapters.length ? new Set() : new Set(chapters.map((p) => p.path)))}>
        {picked.size === chapters.length ? '取消选择' : '全选章节'}
      </Button>
      <span className="kv-batch-note">{picked.size ? `已选 ${picked.size} 章` : '勾选章节后可批量移动到卷'}</span>
      <select
        className="kv-input kv-batch-select"
        aria-label="移动选中到卷"
        value=""
        disabled={!picked.size}
        onChange={(e) => e.target.value && moveInto(chapters.filter((p) => picked.has(p.path)), e.target.value)}
      >
        <option value="">移动选中到卷</option>
        {volumes.map((v) => (
          <option key={v} value={v}>
            {getFileName(v)}
          </option>
        ))}
      </select>
      <Button variant="ghost" size="xs" onClick={close}>
        取消
      </Button>
    </div>
  );
}
