// The chapter or outline tree of the directory aside: folders (volumes) and pages sorted by chapter
// number, with opening, two-click delete into the project trash, renames, moves, drag reorder with
// renumbering, batch moves and the memory entry points that are registered. This file holds the
// tree's state and what it shows; the rows, the menus, the file actions, dragging and the keyboard
// each have a file of their own.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { t } from '../lib/i18n';
import { getFileName, normalizeComparablePath } from '../lib/path-utils';
import type { PageInfo, PageType } from './knowledge-tree-model';
import { BatchBar, placeMenu, TreeMenu, useDismissOutside, type CreationRequest, type Menu } from './KnowledgeTreeMenu';
import { FolderRow, PageRow, type RowFrame } from './KnowledgeTreeRow';
import { useOutlineIngestState } from './OutlineIngestButton';
import { treeActions } from './tree-actions';
import { chapterPlaceIndex, folderPaths, nodeIndex, treeLayout, type TreeRow } from './tree-rows';
import { rowWindow, TREE_ROW_HEIGHT, useTreeViewport } from './tree-window';
import { useTreeDrag } from './use-tree-drag';
import { useTreeKeys } from './use-tree-keys';
import { useTreePages, type PendingPage } from './use-tree-pages';
import { useCatalogue } from '../project/catalogue';
import { useWikiStore } from '../project/wiki-store';
import { subscribeWorkspaceServices, workspaceServices, type ReferenceItem } from '../project/workspace-services';

export type { CreationRequest };

export type { PendingPage };

export interface KnowledgeTreeProps {
  searchQuery?: string;
  filterType: PageType;
  refreshToken?: number;
  pendingPages?: PendingPage[];
  onDropPendingPage?: (path: string) => void;
  onRequestCreate?: (request: CreationRequest) => void;
  onSendToChat?: (item: ReferenceItem) => void;
  onSendToOutlineChat?: (item: ReferenceItem) => void;
}

// One empty list for every render without pending pages: a new one each time would remake every list derived from it.
const NO_PENDING: PendingPage[] = [];

function useServices() {
  return useSyncExternalStore(subscribeWorkspaceServices, workspaceServices, workspaceServices);
}

export function KnowledgeTree({
  searchQuery = '',
  filterType,
  refreshToken = 0,
  pendingPages = NO_PENDING,
  onDropPendingPage,
  onRequestCreate,
  onSendToChat,
  onSendToOutlineChat,
}: KnowledgeTreeProps) {
  const project = useWikiStore((s) => s.project);
  const novelMode = useWikiStore((s) => s.novelMode);
  const selectedFile = useWikiStore((s) => s.selectedFile);
  const fileTree = useWikiStore((s) => s.fileTree);
  const dataVersion = useWikiStore((s) => s.dataVersion);
  const services = useServices();
  const catalogue = useCatalogue(project?.path);
  // Pages gone from disk by the tree's own hand are hidden at once, before the catalogue says so.
  const [hidden, setHidden] = useState<ReadonlySet<string>>(new Set());
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());
  const [armed, setArmed] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [menu, setMenu] = useState<Menu | null>(null);
  const [renamingPage, setRenamingPage] = useState<{ path: string; text: string } | null>(null);
  const [renamingFolder, setRenamingFolder] = useState<{ path: string; text: string } | null>(null);
  const [batch, setBatch] = useState(false);
  const [picked, setPicked] = useState<Set<string>>(new Set());
  const rootRef = useRef<HTMLDivElement>(null);
  const listRef = useRef<HTMLUListElement>(null);

  const projectPath = project ? normalizeComparablePath(project.path) : null;
  const rootPath = projectPath ? `${projectPath}/wiki/${filterType === 'chapter' ? 'chapters' : 'outlines'}` : null;

  const { shown, sortedChapters, outlinePaths, refreshAll } = useTreePages(catalogue, projectPath, filterType, hidden, setHidden, refreshToken, pendingPages, onDropPendingPage);
  const ingest = useOutlineIngestState(services, projectPath, outlinePaths, dataVersion);

  const nodes = useMemo(() => nodeIndex(fileTree), [fileTree]);
  const rootNode = useMemo(() => (rootPath ? nodes.get(rootPath) ?? null : null), [nodes, rootPath]);
  const chapterIndex = useMemo(() => chapterPlaceIndex(sortedChapters), [sortedChapters]);
  const dragging = useTreeDrag(filterType, chapterIndex);
  const drag = dragging.drag;

  // The tree flattened into the rows a writer could scroll to; only the window in view is drawn.
  const { rootChildren, rows, rowIndex } = useMemo(() => treeLayout(nodes, rootPath, shown, collapsed, searchQuery), [nodes, rootPath, shown, collapsed, searchQuery]);
  const viewport = useTreeViewport(listRef, rootChildren.length > 0);
  const win = rowWindow(rows.length, viewport.offset, viewport.height);

  const volumes = useMemo(() => folderPaths(rootNode), [rootNode]);

  useDismissOutside(rootRef, () => {
    setArmed(null);
    setMenu(null);
  });

  useEffect(() => {
    setPicked((prev) => new Set([...prev].filter((p) => shown.has(p))));
  }, [shown]);

  const toggleFolder = (path: string) =>
    setCollapsed((s) => {
      const next = new Set(s);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });
  const { focusPath, setFocusPath, treeKeys } = useTreeKeys(rows, rowIndex, listRef, (index) => viewport.reveal(index), toggleFolder);

  if (!project || !projectPath || !rootPath) return <div className="kv-tree-empty">未打开项目</div>;

  const label = filterType === 'chapter' ? t('sidebar.knowledge') : t('sidebar.files');
  const closeMenu = () => setMenu(null);
  const actions = treeActions({
    projectPath,
    projectId: project.id,
    filterType,
    services,
    shown,
    sortedChapters,
    nodes,
    armed,
    renamingPage,
    renamingFolder,
    setArmed,
    setDeleting,
    setHidden,
    setRenamingPage,
    setRenamingFolder,
    setBatch,
    setPicked,
    closeMenu,
    onDropPendingPage,
    refreshAll,
  });

  const onPointerUp = () => {
    const d = dragging.release();
    if (!d) return;
    if (filterType === 'chapter' && d.dropIndex !== null) void actions.reorder(d.page, d.dropIndex);
    if (filterType === 'outline' && d.dropFolder) void actions.moveInto([d.page], d.dropFolder);
  };

  const openMenu = (m: Menu) => setMenu(placeMenu(m));
  const sendChat = filterType === 'chapter' ? onSendToChat ?? (services.sendToChat ? (i: ReferenceItem) => services.sendToChat!([i]) : undefined) : undefined;
  const sendOutline = onSendToOutlineChat ?? (services.sendToOutlineChat ? (i: ReferenceItem) => services.sendToOutlineChat!([i]) : undefined);
  const menuPages = (page: PageInfo) => (batch && picked.has(page.path) ? sortedChapters.filter((p) => picked.has(p.path)) : [page]);

  const rowFrame = (row: TreeRow, index: number): RowFrame => ({
    role: 'treeitem',
    'data-row-path': row.path,
    'aria-level': row.depth + 1,
    'aria-posinset': row.pos,
    'aria-setsize': row.size,
    className: 'kv-tree-row',
    style: { top: index * TREE_ROW_HEIGHT },
    onFocus: () => setFocusPath(row.path),
  });

  const renderRow = (row: TreeRow, index: number) => {
    const path = row.path;
    const tabIndex = (focusPath ?? rows[0]?.path) === path ? 0 : -1;
    if (row.kind === 'folder') {
      const rename = renamingFolder?.path === path ? { text: renamingFolder.text, change: (text: string) => setRenamingFolder({ path, text }), commit: () => void actions.commitFolderRename(), cancel: () => setRenamingFolder(null) } : null;
      return <FolderRow key={path} row={row} frame={rowFrame(row, index)} tabIndex={tabIndex} dropTarget={drag?.dropFolder === path} rename={rename} toggle={() => toggleFolder(path)} openMenu={openMenu} />;
    }
    const page = row.page;
    const rename = renamingPage?.path === path ? { text: renamingPage.text, change: (text: string) => setRenamingPage({ path, text }), commit: () => void actions.commitPageRename(), cancel: () => setRenamingPage(null) } : null;
    const startIngest = services.startOutlineIngestTask;
    return (
      <PageRow
        key={path}
        page={page}
        depth={row.depth}
        frame={rowFrame(row, index)}
        tabIndex={tabIndex}
        filterType={filterType}
        selected={selectedFile === path}
        dropBefore={!!drag && filterType === 'chapter' && drag.dropIndex === chapterIndex.get(path)}
        picked={batch && filterType === 'chapter' ? picked.has(path) : undefined}
        togglePicked={() =>
          setPicked((s) => {
            const next = new Set(s);
            if (next.has(path)) next.delete(path);
            else next.add(path);
            return next;
          })
        }
        armed={armed === path}
        deleting={deleting === path}
        rename={rename}
        ingest={page.type === 'outline' && novelMode && startIngest ? { extracted: ingest.extracted.has(page.path), busy: ingest.busy(page.path), start: () => startIngest(projectPath, page.path) } : undefined}
        press={dragging.pressPage(page, selectedFile === page.path && !renamingPage)}
        endPress={dragging.endPress}
        open={() => actions.openPage(page)}
        openMenu={openMenu}
        remove={() => void actions.deletePage(page)}
      />
    );
  };

  return (
    <div
      ref={rootRef}
      className="kv-knowledge-tree"
      data-testid={`knowledge-tree-${filterType}`}
      onPointerMove={dragging.track}
      onPointerUp={onPointerUp}
      onPointerCancel={onPointerUp}
      onContextMenu={(e) => {
        if (e.defaultPrevented) return;
        e.preventDefault();
        openMenu({ kind: 'folder', folder: null, x: e.clientX, y: e.clientY });
      }}
    >
      <h3 className="kv-tree-head">{label}</h3>
      {batch && filterType === 'chapter' && (
        <BatchBar chapters={sortedChapters} picked={picked} volumes={volumes} setPicked={setPicked} moveInto={(list, v) => void actions.moveInto(list, v)} close={() => setBatch(false)} />
      )}
      {rootChildren.length === 0 ? (
        <p className="kv-tree-empty">{searchQuery.trim() ? '没有找到匹配的文档' : t('knowledgeTree.emptyFiltered', { label })}</p>
      ) : (
        <ul
          ref={listRef}
          role="tree"
          className="kv-tree kv-tree-virtual"
          aria-label={label}
          style={{ height: rows.length * TREE_ROW_HEIGHT }}
          onKeyDown={treeKeys}
        >
          {rows.slice(win.start, win.end).map((row, i) => renderRow(row, win.start + i))}
        </ul>
      )}
      {menu && (
        <TreeMenu
          menu={menu}
          filterType={filterType}
          volumes={volumes}
          menuPages={menuPages}
          canExtract={!!services.ingestChapter}
          sendChat={sendChat}
          sendOutline={sendOutline}
          close={closeMenu}
          onRequestCreate={onRequestCreate}
          renameFolder={(folder) => setRenamingFolder({ path: folder, text: getFileName(folder) })}
          deleteFolder={(folder) => void actions.deleteFolder(folder)}
          renamePage={(page) => setRenamingPage({ path: page.path, text: page.title })}
          moveInto={(list, v) => void actions.moveInto(list, v)}
          startBatch={() => setBatch(true)}
          extractAll={() => void actions.extractAll()}
        />
      )}
    </div>
  );
}
