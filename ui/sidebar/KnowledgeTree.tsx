// The chapter or outline tree of the directory aside: folders (volumes) and pages sorted by chapter
// number, with opening, two-click delete into the project trash, renames, moves, drag reorder with
// renumbering, batch moves and the memory entry points that are registered.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type KeyboardEvent, type PointerEvent as ReactPointerEvent } from 'react';
import { confirm as confirmDialog, message as messageDialog } from '../platform/dialog';
import { t } from '../lib/i18n';
import { getFileName, normalizeComparablePath, normalizePath } from '../lib/path-utils';
import { filterTreeByQuery } from '../lib/tree-helpers';
import { useImportProgressStore } from '../project/import-progress-store';
import { Button } from '../lib/ui/button';
import { chapterFileName, chapterTitle, numberInTitle, slugifyFileName } from '../project/chapter-naming';
import { copyFile, createDirectory, deleteFile, fileExists, listDirectory, openFileLocation, readFile, writeFile, type DirEntryInfo } from '../project/fs';
import { ChevronIcon, FolderIcon, GlobeIcon, MoreIcon, PageIcon, TrashIcon } from './icons';
import {
  comparePages,
  displayTitle,
  filesBeneath,
  freePath,
  pageNumber,
  pagesFromCatalogue,
  renamedContent,
  renumberChapters,
  reorderedChapters,
  sortEntries,
  type PageInfo,
  type PageType,
} from './knowledge-tree-model';
import { OutlineIngestButton, useOutlineIngestState } from './OutlineIngestButton';
import { rowWindow, TREE_ROW_HEIGHT, useTreeViewport } from './tree-window';
import { catalogueUpToDate, useCatalogue } from '../project/catalogue';
import { saveLastReadChapter } from '../project/project-store';
import { cascadeDeleteWikiPagesWithRefs } from '../knowledge/delete';
import { useWikiStore } from '../project/wiki-store';
import { subscribeWorkspaceServices, workspaceServices, type ReferenceItem } from '../project/workspace-services';

export interface CreationRequest {
  kind: 'chapter' | 'outline' | 'volume' | 'folder';
  parent?: string;
}

export interface PendingPage {
  path: string;
  title: string;
  type: PageType;
  tags: string[];
}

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

const DRAG_HOLD_MS = 300;
// One empty list for every render without pending pages: a new one each time would remake every list derived from it.
const NO_PENDING: PendingPage[] = [];

function referenceItem(page: PageInfo): ReferenceItem {
  const chars = [...page.title];
  return {
    id: globalThis.crypto?.randomUUID?.() ?? `${Date.now()}-${Math.random()}`,
    category: page.type,
    title: page.title,
    path: page.path,
    displayTitle: chars.length > 20 ? `${chars.slice(0, 20).join('')}...` : page.title,
  };
}

/** Every entry of the file tree by its path, made once per tree: a lookup is then one step. */
function nodeIndex(tree: DirEntryInfo[]): Map<string, DirEntryInfo> {
  const index = new Map<string, DirEntryInfo>();
  const walk = (list: DirEntryInfo[]) => {
    for (const e of list) {
      index.set(normalizeComparablePath(e.path), e);
      if (e.children) walk(e.children);
    }
  };
  walk(tree);
  return index;
}

/** One drawn row of the tree: a folder (volume) or a page, with its depth and place among siblings. */
type TreeRow =
  | { kind: 'folder'; path: string; entry: DirEntryInfo; depth: number; open: boolean; count: number; pos: number; size: number }
  | { kind: 'page'; path: string; page: PageInfo; depth: number; pos: number; size: number };

function markdownBeneath(node: DirEntryInfo): DirEntryInfo[] {
  return filesBeneath(node.children ?? []).filter((e) => /\.md$/i.test(e.name));
}

function parentOf(path: string): string {
  return path.slice(0, path.lastIndexOf('/'));
}

function useServices() {
  return useSyncExternalStore(subscribeWorkspaceServices, workspaceServices, workspaceServices);
}

type Menu = { kind: 'folder'; folder: string | null; x: number; y: number } | { kind: 'page'; page: PageInfo; x: number; y: number };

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
  const [drag, setDrag] = useState<{ page: PageInfo; dropIndex: number | null; dropFolder: string | null } | null>(null);
  const holdTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const rootRef = useRef<HTMLDivElement>(null);
  const listRef = useRef<HTMLUListElement>(null);
  const [focusPath, setFocusPath] = useState<string | null>(null);
  const keyboardMove = useRef(false);

  const projectPath = project ? normalizeComparablePath(project.path) : null;
  const rootPath = projectPath ? `${projectPath}/wiki/${filterType === 'chapter' ? 'chapters' : 'outlines'}` : null;

  // The pages come from the catalogue, which follows every change on its own: an autosave
  // (which bumps the data version) reads nothing here.
  const pages = useMemo(() => (catalogue ? pagesFromCatalogue(catalogue).filter((p) => !hidden.has(p.path)) : []), [catalogue, hidden]);
  useEffect(() => setHidden((h) => (h.size ? new Set() : h)), [catalogue]);

  useEffect(() => {
    if (refreshToken && projectPath) void catalogueUpToDate(projectPath).catch(() => undefined);
  }, [refreshToken, projectPath]);

  const refreshAll = useCallback(async () => {
    if (!projectPath) return;
    await catalogueUpToDate(projectPath).catch((err) => console.error('[KnowledgeTree] catalogue refresh failed:', err));
    try {
      const tree = await listDirectory(projectPath);
      if (useWikiStore.getState().project && normalizeComparablePath(useWikiStore.getState().project!.path) === projectPath) {
        useWikiStore.getState().setFileTree(tree);
      }
    } catch (err) {
      console.error('[KnowledgeTree] tree refresh failed:', err);
    }
    useWikiStore.getState().bumpDataVersion();
  }, [projectPath]);

  // Pending pages from the sidebar win over loaded ones; they are dropped once their files load.
  const shown = useMemo(() => {
    const byPath = new Map<string, PageInfo>();
    for (const p of pages) if (p.type === filterType) byPath.set(p.path, p);
    for (const p of pendingPages) if (p.type === filterType) byPath.set(normalizePath(p.path), { ...p, path: normalizePath(p.path) });
    return byPath;
  }, [pages, pendingPages, filterType]);

  useEffect(() => {
    if (!pendingPages.length) return;
    const loaded = new Set(pages.map((l) => l.path));
    for (const p of pendingPages) if (loaded.has(normalizePath(p.path))) onDropPendingPage?.(p.path);
  }, [pages, pendingPages, onDropPendingPage]);

  const sortedChapters = useMemo(() => [...shown.values()].sort(comparePages), [shown]);
  const outlinePaths = useMemo(() => (filterType === 'outline' ? [...shown.keys()].sort() : []), [shown, filterType]);
  const ingest = useOutlineIngestState(services, projectPath, outlinePaths, dataVersion);

  const nodes = useMemo(() => nodeIndex(fileTree), [fileTree]);
  const rootNode = useMemo(() => (rootPath ? nodes.get(rootPath) ?? null : null), [nodes, rootPath]);
  const rootChildren = useMemo(() => {
    const children = [...(rootNode?.children ?? [])];
    for (const p of shown.values()) {
      if (!nodes.has(p.path) && parentOf(p.path) === rootPath) children.push({ name: getFileName(p.path), path: p.path, is_dir: false });
    }
    const titles: Record<string, string> = {};
    for (const p of shown.values()) titles[p.path] = p.title;
    return filterTreeByQuery(children, searchQuery, titles);
  }, [rootNode, shown, nodes, rootPath, searchQuery]);

  const chapterIndex = useMemo(() => new Map(sortedChapters.map((p, i) => [p.path, i])), [sortedChapters]);

  // The tree flattened into the rows a writer could scroll to; only the window in view is drawn.
  const rows = useMemo(() => {
    const out: TreeRow[] = [];
    const searching = searchQuery.trim() !== '';
    const add = (entries: DirEntryInfo[], depth: number): number => {
      let pages = 0;
      const sorted = sortEntries(entries, shown).filter((e) => e.is_dir || (/\.md$/i.test(e.name) && shown.has(normalizeComparablePath(e.path))));
      sorted.forEach((entry, i) => {
        const path = normalizeComparablePath(entry.path);
        if (entry.is_dir) {
          const open = searching || !collapsed.has(path);
          const row: TreeRow = { kind: 'folder', path, entry, depth, open, count: markdownBeneath(entry).length, pos: i + 1, size: sorted.length };
          out.push(row);
          if (open && entry.children) add(entry.children, depth + 1);
        } else {
          pages += 1;
          out.push({ kind: 'page', path, page: shown.get(path)!, depth, pos: i + 1, size: sorted.length });
        }
      });
      return pages;
    };
    add(rootChildren, 0);
    return out;
  }, [rootChildren, shown, collapsed, searchQuery]);
  const rowIndex = useMemo(() => new Map(rows.map((r, i) => [r.path, i])), [rows]);
  const viewport = useTreeViewport(listRef, rootChildren.length > 0);
  const win = rowWindow(rows.length, viewport.offset, viewport.height);

  const volumes = useMemo(() => {
    const out: string[] = [];
    const walk = (list: DirEntryInfo[]) => {
      for (const e of list) if (e.is_dir) {
        out.push(normalizeComparablePath(e.path));
        walk(e.children ?? []);
      }
    };
    walk(rootNode?.children ?? []);
    return out;
  }, [rootNode]);

  // A press outside the tree or Escape disarms a delete and closes the menus.
  useEffect(() => {
    const onDown = (e: PointerEvent) => {
      if (rootRef.current && !rootRef.current.contains(e.target as Node)) {
        setArmed(null);
        setMenu(null);
      }
    };
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key === 'Escape') {
        setArmed(null);
        setMenu(null);
      }
    };
    document.addEventListener('pointerdown', onDown);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('pointerdown', onDown);
      document.removeEventListener('keydown', onKey);
    };
  }, []);

  useEffect(() => {
    setPicked((prev) => new Set([...prev].filter((p) => shown.has(p))));
  }, [shown]);

  // The row reached by a key takes the focus once it is drawn (the row left may no longer be).
  useEffect(() => {
    if (!keyboardMove.current || !focusPath || !listRef.current) return;
    const el = [...listRef.current.querySelectorAll<HTMLElement>('[data-row-path]')].find((r) => r.dataset.rowPath === focusPath);
    const target = el?.querySelector<HTMLElement>('.kv-tree-open, .kv-tree-toggle');
    if (!target) return;
    keyboardMove.current = false;
    if (document.activeElement !== target) target.focus();
  });

  if (!project || !projectPath || !rootPath) return <div className="kv-tree-empty">未打开项目</div>;

  const label = filterType === 'chapter' ? t('sidebar.knowledge') : t('sidebar.files');

  const openPage = (page: PageInfo) => {
    setArmed(null);
    if (renamingPage?.path === page.path) return;
    useWikiStore.getState().setSelectedFile(page.path);
    if (page.path.includes('/wiki/chapters/')) {
      saveLastReadChapter(page.path, project.id).catch(() => undefined);
      try {
        window.sessionStorage.setItem('lk-last-chapter-path', page.path);
      } catch {
        // Session storage may be off.
      }
    }
  };

  const cleanMemory = async (page: PageInfo, content: string | undefined) => {
    const clean = services.deleteNovelSourceMemory;
    if (!clean) return;
    if (page.type === 'chapter') {
      clean(projectPath, { kind: 'chapter', pagePath: page.path, content }).catch((err) => console.error('[KnowledgeTree] 后台清理章节关联记忆失败:', err));
    } else {
      try {
        await clean(projectPath, { kind: 'outline', pagePath: page.path });
      } catch (err) {
        console.error('[KnowledgeTree] 清理关联记忆失败:', err);
      }
    }
  };

  const deletePage = async (page: PageInfo) => {
    if (armed !== page.path) {
      setArmed(page.path);
      return;
    }
    setArmed(null);
    setDeleting(page.path);
    try {
      let content: string | undefined;
      if (page.type === 'chapter') content = await readFile(page.path).catch(() => undefined);
      const { deletedPaths } = await cascadeDeleteWikiPagesWithRefs(projectPath, [page.path], page.type);
      if (!deletedPaths.length) return;
      setHidden((set) => new Set([...set, page.path]));
      onDropPendingPage?.(page.path);
      if (useWikiStore.getState().selectedFile === page.path) useWikiStore.getState().setSelectedFile(null);
      await cleanMemory(page, content);
      await refreshAll();
    } catch (err) {
      console.error('[KnowledgeTree] delete failed:', err);
    } finally {
      setDeleting(null);
    }
  };

  const commitPageRename = async () => {
    const state = renamingPage;
    setRenamingPage(null);
    if (!state) return;
    const page = shown.get(state.path);
    const text = state.text.trim();
    if (!text || !page || text === page.title) return;
    try {
      if ([...shown.values()].some((p) => p.path !== page.path && p.title.trim() === text)) return;
      const old = await readFile(page.path);
      const oldNumber = pageNumber(page);
      const newNumber = numberInTitle(text);
      const number = page.type === 'chapter' && newNumber !== null ? newNumber : oldNumber;
      if (page.type === 'chapter' && number !== null && [...shown.values()].some((p) => p.path !== page.path && pageNumber(p) === number)) return;
      const title = page.type === 'chapter' && number !== null ? chapterTitle(number, text) : text;
      const content = renamedContent(old, title, page.type === 'chapter' ? number : null);
      const name = page.type === 'chapter' ? chapterFileName(title, number) : `${slugifyFileName(text)}.md`;
      const target = await freePath(parentOf(page.path), name, page.path);
      await writeFile(target, content);
      if (target !== page.path) {
        await deleteFile(page.path);
        if (useWikiStore.getState().selectedFile === page.path) useWikiStore.getState().setSelectedFile(target);
        onDropPendingPage?.(page.path);
      }
      await refreshAll();
    } catch (err) {
      console.error('[KnowledgeTree] rename failed:', err);
    }
  };

  const commitFolderRename = async () => {
    const state = renamingFolder;
    if (!state) return;
    const name = state.text.trim();
    if (!name || name === getFileName(state.path)) {
      setRenamingFolder(null);
      return;
    }
    const target = `${parentOf(state.path)}/${slugifyFileName(name, 'folder')}`;
    try {
      if (target !== state.path && (await fileExists(target))) {
        void messageDialog('目标文件夹已存在，请换一个名称。');
        return;
      }
      setRenamingFolder(null);
      // The whole folder moves: pictures and notes beside the pages go with them.
      const files = filesBeneath(await listDirectory(state.path, { includeHidden: true }));
      await createDirectory(target);
      for (const f of files) {
        const dest = `${target}/${normalizePath(f.path).slice(state.path.length + 1)}`;
        await createDirectory(parentOf(dest)).catch(() => undefined);
        if (await fileExists(dest)) {
          void messageDialog('目标文件已存在，请先改名或选择其他文件夹。');
          return;
        }
        await copyFile(f.path, dest);
      }
      for (const f of files) {
        await deleteFile(f.path);
        onDropPendingPage?.(f.path);
      }
      const rest = await listDirectory(state.path, { includeHidden: true }).catch(() => null);
      if (rest && filesBeneath(rest).length === 0) await deleteFile(state.path);
      await refreshAll();
      const sel = useWikiStore.getState().selectedFile;
      if (sel && sel.startsWith(`${state.path}/`)) useWikiStore.getState().setSelectedFile(`${target}${sel.slice(state.path.length)}`);
    } catch (err) {
      setRenamingFolder(null);
      console.error('[KnowledgeTree] folder rename failed:', err);
      void messageDialog('重命名文件夹失败，请稍后重试。');
    }
  };

  const deleteFolder = async (folder: string) => {
    setMenu(null);
    const node = nodes.get(folder) ?? null;
    const files = node ? markdownBeneath(node) : [];
    const name = getFileName(folder);
    const question = files.length
      ? t('knowledgeTree.deleteFolderConfirm', { name, count: files.length })
      : t('knowledgeTree.deleteEmptyFolderConfirm', { name });
    if (!(await confirmDialog(question))) return;
    try {
      const contents = new Map<string, string | undefined>();
      if (filterType === 'chapter') for (const f of files) contents.set(f.path, await readFile(f.path).catch(() => undefined));
      // A page that fails to move stays in place with its links; the others go on.
      const { deletedPaths } = await cascadeDeleteWikiPagesWithRefs(projectPath, files.map((f) => f.path), filterType);
      for (const path of deletedPaths) {
        const page = shown.get(normalizePath(path)) ?? { path: normalizePath(path), title: getFileName(path), type: filterType, tags: [] };
        await cleanMemory(page, contents.get(path));
      }
      for (const f of files) onDropPendingPage?.(f.path);
      // Only a listing that worked and shows nothing left may remove the folder: a failed one could
      // hide a chapter whose move to the trash just failed.
      const rest = await listDirectory(folder, { includeHidden: true }).catch((err) => {
        console.error('[KnowledgeTree] folder listing failed:', err);
        return null;
      });
      if (rest && filesBeneath(rest).length === 0) await deleteFile(folder);
      else void messageDialog(t('knowledgeTree.deleteFolderBlocked', { name }));
      const sel = useWikiStore.getState().selectedFile;
      if (sel && sel.startsWith(`${folder}/`)) useWikiStore.getState().setSelectedFile(null);
      await refreshAll();
    } catch (err) {
      console.error('[KnowledgeTree] folder delete failed:', err);
    }
  };

  const moveInto = async (sources: PageInfo[], target: string) => {
    setMenu(null);
    const planned = new Set<string>();
    const moves: Array<{ from: string; to: string }> = [];
    for (const s of sources) {
      if (parentOf(s.path) === target || moves.some((m) => m.from === s.path)) continue;
      const to = `${target}/${getFileName(s.path)}`;
      if (planned.has(to) || (await fileExists(to))) {
        void messageDialog('目标卷中已存在同名文件，无法移动');
        return;
      }
      planned.add(to);
      moves.push({ from: s.path, to });
    }
    if (!moves.length) return;
    try {
      if (filterType === 'outline') await createDirectory(target).catch(() => undefined);
      for (const m of moves) {
        await copyFile(m.from, m.to);
        await deleteFile(m.from);
        if (filterType === 'outline') onDropPendingPage?.(m.from);
      }
      await refreshAll();
      const sel = useWikiStore.getState().selectedFile;
      const moved = moves.find((m) => m.from === sel);
      if (moved) useWikiStore.getState().setSelectedFile(moved.to);
      if (filterType === 'chapter') {
        setBatch(false);
        setPicked(new Set());
      }
    } catch (err) {
      if (filterType === 'outline') {
        console.error('[KnowledgeTree] move to folder failed:', err);
        void messageDialog('移动失败，请稍后重试。');
      } else console.error('[KnowledgeTree] move to volume failed:', err);
    }
  };

  const reorder = async (page: PageInfo, dropIndex: number) => {
    const from = sortedChapters.findIndex((p) => p.path === page.path);
    if (from < 0) return;
    try {
      await renumberChapters(reorderedChapters(sortedChapters, from, dropIndex));
    } catch (err) {
      console.error('[KnowledgeTree] chapter reorder failed:', err);
    }
    await refreshAll();
  };

  const extractAll = async () => {
    setMenu(null);
    const ingest = services.ingestChapter;
    if (!ingest) return;
    if (!sortedChapters.length) {
      void messageDialog('当前没有可提取的章节。');
      return;
    }
    const controller = new AbortController();
    const tasks = useImportProgressStore.getState();
    const total = sortedChapters.length;
    const id = tasks.startTask({ projectPath, kind: 'chapter', total, currentTitle: sortedChapters[0].title, message: '正在一键提取所有章节记忆', abortController: controller });
    let done = 0;
    let failed = 0;
    let lastError = '';
    try {
      for (const ch of sortedChapters) {
        if (controller.signal.aborted) {
          tasks.finishTask(id, 'cancelled', { message: `已取消章节记忆提取，已完成 ${done}/${total} 个章节。` });
          return;
        }
        useImportProgressStore.getState().updateTask(id, { completed: done + failed, currentTitle: ch.title });
        const result = await ingest(projectPath, ch.path, undefined, controller.signal, pageNumber(ch) ?? undefined, { allowDraft: true });
        if (result.snapshot) done += 1;
        else {
          failed += 1;
          lastError = result.error ?? result.failReason ?? lastError;
        }
      }
      if (failed) tasks.finishTask(id, 'error', { completed: done, message: `章节记忆提取完成：成功 ${done} 个，失败 ${failed} 个。${lastError ? ` 最近错误：${lastError}` : ''}` });
      else tasks.finishTask(id, 'done', { completed: done, message: `章节记忆提取完成：成功 ${done} 个章节。` });
      await refreshAll();
    } catch (err) {
      if (controller.signal.aborted) tasks.finishTask(id, 'cancelled', { message: `已取消章节记忆提取，已完成 ${done}/${total} 个章节。` });
      else {
        console.error('[KnowledgeTree] extract all chapter memories failed:', err);
        tasks.finishTask(id, 'error', { message: `章节记忆提取失败：已完成 ${done}/${total} 个章节。 ${String(err instanceof Error ? err.message : err)}` });
      }
    }
  };

  // --- dragging ---
  const onPagePointerDown = (page: PageInfo) => (e: ReactPointerEvent) => {
    if (e.pointerType !== 'mouse' || e.button !== 0 || selectedFile !== page.path || renamingPage || drag) return;
    holdTimer.current = setTimeout(() => setDrag({ page, dropIndex: null, dropFolder: null }), DRAG_HOLD_MS);
  };
  const endPress = () => {
    if (holdTimer.current) clearTimeout(holdTimer.current);
    holdTimer.current = null;
  };
  const onPointerMove = (e: ReactPointerEvent) => {
    if (!drag) return;
    const el = (document.elementFromPoint?.(e.clientX, e.clientY) as HTMLElement | null)?.closest<HTMLElement>('[data-page-path],[data-folder-path]');
    if (!el) return;
    if (filterType === 'chapter' && el.dataset.pagePath) {
      const index = chapterIndex.get(el.dataset.pagePath) ?? -1;
      const rect = el.getBoundingClientRect();
      setDrag({ ...drag, dropIndex: index + (e.clientY > rect.top + rect.height / 2 ? 1 : 0) });
    } else if (filterType === 'outline' && el.dataset.folderPath && el.dataset.folderPath !== parentOf(drag.page.path)) {
      setDrag({ ...drag, dropFolder: el.dataset.folderPath });
    }
  };
  const onPointerUp = () => {
    endPress();
    if (!drag) return;
    const d = drag;
    setDrag(null);
    if (filterType === 'chapter' && d.dropIndex !== null) void reorder(d.page, d.dropIndex);
    if (filterType === 'outline' && d.dropFolder) void moveInto([d.page], d.dropFolder);
  };

  const openMenu = (m: Menu) => {
    const x = Math.max(12, Math.min(m.x, window.innerWidth - 228));
    const y = Math.max(12, Math.min(m.y, window.innerHeight - 380));
    setMenu({ ...m, x, y } as Menu);
  };

  const menuKeys = (e: KeyboardEvent<HTMLDivElement>) => {
    const items = [...e.currentTarget.querySelectorAll<HTMLButtonElement>('button:not([disabled])')];
    const i = items.indexOf(document.activeElement as HTMLButtonElement);
    const go = (n: number) => items[(n + items.length) % items.length]?.focus();
    if (e.key === 'ArrowDown') go(i + 1);
    else if (e.key === 'ArrowUp') go(i - 1);
    else if (e.key === 'Home') go(0);
    else if (e.key === 'End') go(items.length - 1);
    else return;
    e.preventDefault();
  };

  const folderKindNew = filterType === 'chapter' ? ('volume' as const) : ('folder' as const);
  const sendChat = filterType === 'chapter' ? onSendToChat ?? (services.sendToChat ? (i: ReferenceItem) => services.sendToChat!([i]) : undefined) : undefined;
  const sendOutline = onSendToOutlineChat ?? (services.sendToOutlineChat ? (i: ReferenceItem) => services.sendToOutlineChat!([i]) : undefined);

  const toggleFolder = (path: string) =>
    setCollapsed((s) => {
      const next = new Set(s);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });

  // Arrow keys walk the rows (drawn or not), Left and Right close and open volumes, Home and End
  // jump to the ends; the row reached is scrolled into view and takes the focus.
  const moveFocus = (index: number) => {
    const row = rows[Math.max(0, Math.min(rows.length - 1, index))];
    if (!row) return;
    viewport.reveal(rowIndex.get(row.path) ?? 0);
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

  const rowProps = (row: TreeRow, index: number) => ({
    role: 'treeitem',
    'data-row-path': row.path,
    'aria-level': row.depth + 1,
    'aria-posinset': row.pos,
    'aria-setsize': row.size,
    className: 'kv-tree-row',
    style: { top: index * TREE_ROW_HEIGHT },
    onFocus: () => setFocusPath(row.path),
  });

  const renderRow = (row: TreeRow, index: number): React.ReactNode => {
    {
      const path = row.path;
      const depth = row.depth;
      const tabIndex = (focusPath ?? rows[0]?.path) === path ? 0 : -1;
      if (row.kind === 'folder') {
        const { entry, open, count } = row;
        return (
          <li key={path} {...rowProps(row, index)} aria-expanded={open}>
            <div
              className={`kv-tree-folder${drag?.dropFolder === path ? ' kv-drop-ring' : ''}`}
              data-folder-path={path}
              style={{ paddingLeft: 4 + depth * 14 }}
              onContextMenu={(e) => {
                e.preventDefault();
                openMenu({ kind: 'folder', folder: path, x: e.clientX, y: e.clientY });
              }}
            >
              {renamingFolder?.path === path ? (
                <input
                  autoFocus
                  className="kv-input kv-tree-rename"
                  aria-label="文件夹名称"
                  value={renamingFolder.text}
                  onChange={(e) => setRenamingFolder({ path, text: e.target.value })}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter') void commitFolderRename();
                    if (e.key === 'Escape') setRenamingFolder(null);
                  }}
                  onBlur={() => void commitFolderRename()}
                />
              ) : (
                <button type="button" className="kv-tree-toggle" tabIndex={tabIndex} onClick={() => toggleFolder(path)}>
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
      const page = row.page;
      const isArmed = armed === path;
      const isDeleting = deleting === path;
      const dropBefore = drag && filterType === 'chapter' && drag.dropIndex === chapterIndex.get(path);
      return (
        <li key={path} {...rowProps(row, index)} aria-selected={selectedFile === path}>
          <div
            className={`kv-tree-page${selectedFile === path ? ' kv-selected' : ''}${dropBefore ? ' kv-drop-top' : ''}`}
            data-page-path={path}
            style={{ paddingLeft: 4 + depth * 14, userSelect: filterType === 'chapter' ? 'none' : undefined }}
            onPointerDown={onPagePointerDown(page)}
            onPointerUp={endPress}
            onPointerLeave={endPress}
            onContextMenu={(e) => {
              e.preventDefault();
              if (filterType === 'chapter' && (e.nativeEvent as PointerEvent).pointerType && (e.nativeEvent as PointerEvent).pointerType !== 'mouse') return;
              openMenu({ kind: 'page', page, x: e.clientX, y: e.clientY });
            }}
          >
            {batch && filterType === 'chapter' && (
              <input
                type="checkbox"
                className="kv-tree-check"
                aria-label={`选择章节：${page.title}`}
                checked={picked.has(path)}
                onChange={() =>
                  setPicked((s) => {
                    const next = new Set(s);
                    if (next.has(path)) next.delete(path);
                    else next.add(path);
                    return next;
                  })
                }
              />
            )}
            {renamingPage?.path === path ? (
              <input
                autoFocus
                className="kv-input kv-tree-rename"
                aria-label="标题"
                value={renamingPage.text}
                onChange={(e) => setRenamingPage({ path, text: e.target.value })}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') void commitPageRename();
                  if (e.key === 'Escape') setRenamingPage(null);
                }}
                onBlur={() => void commitPageRename()}
              />
            ) : (
              <button type="button" className="kv-tree-open" tabIndex={tabIndex} onClick={() => openPage(page)}>
                <span className="kv-tree-icons" aria-hidden="true">
                  {page.origin === 'web-clip' ? <GlobeIcon /> : <PageIcon />}
                </span>
                <span className="kv-tree-name">{displayTitle(page.title)}</span>
                {page.type === 'chapter' && page.wordCount !== undefined && <span className="kv-tree-count">{page.wordCount}</span>}
              </button>
            )}
            {page.type === 'outline' && novelMode && services.startOutlineIngestTask && (
              <OutlineIngestButton
                extracted={ingest.extracted.has(page.path)}
                busy={ingest.busy(page.path)}
                onStart={() => services.startOutlineIngestTask!(projectPath, page.path)}
              />
            )}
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
            <button
              type="button"
              className={`kv-tree-action${isArmed ? ' kv-danger' : ''}`}
              tabIndex={tabIndex}
              disabled={isDeleting}
              aria-busy={isDeleting}
              title={isDeleting ? `正在移入回收站：${page.title}…` : isArmed ? `再次点击确认移入回收站：${page.title}` : `移入回收站：${page.title}`}
              aria-label={isDeleting ? `正在移入回收站：${page.title}…` : isArmed ? `再次点击确认移入回收站：${page.title}` : `移入回收站：${page.title}`}
              onClick={() => void deletePage(page)}
            >
              {isArmed ? '确认' : <TrashIcon />}
            </button>
          </div>
        </li>
      );
    }
  };

  const menuPages = (page: PageInfo) => (batch && picked.has(page.path) ? sortedChapters.filter((p) => picked.has(p.path)) : [page]);
  const newLabel = filterType === 'chapter' ? '新建章节' : '新建大纲';
  const newFolderLabel = filterType === 'chapter' ? '新建卷' : '新建文件夹';

  return (
    <div
      ref={rootRef}
      className="kv-knowledge-tree"
      data-testid={`knowledge-tree-${filterType}`}
      onPointerMove={onPointerMove}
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
        <div className="kv-batch-bar">
          <Button variant="outline" size="xs" onClick={() => setPicked(picked.size === sortedChapters.length ? new Set() : new Set(sortedChapters.map((p) => p.path)))}>
            {picked.size === sortedChapters.length ? '取消选择' : '全选章节'}
          </Button>
          <span className="kv-batch-note">{picked.size ? `已选 ${picked.size} 章` : '勾选章节后可批量移动到卷'}</span>
          <select
            className="kv-input kv-batch-select"
            aria-label="移动选中到卷"
            value=""
            disabled={!picked.size}
            onChange={(e) => e.target.value && void moveInto(sortedChapters.filter((p) => picked.has(p.path)), e.target.value)}
          >
            <option value="">移动选中到卷</option>
            {volumes.map((v) => (
              <option key={v} value={v}>
                {getFileName(v)}
              </option>
            ))}
          </select>
          <Button variant="ghost" size="xs" onClick={() => setBatch(false)}>
            取消
          </Button>
        </div>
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
        <div role="menu" className="kv-menu" style={{ position: 'fixed', left: menu.x, top: menu.y }} onKeyDown={menuKeys} onPointerDown={(e) => e.stopPropagation()}>
          {menu.kind === 'folder' ? (
            <>
              <button type="button" role="menuitem" onClick={() => (setMenu(null), onRequestCreate?.({ kind: filterType, parent: menu.folder ?? undefined }))}>
                {newLabel}
              </button>
              <button type="button" role="menuitem" onClick={() => (setMenu(null), onRequestCreate?.({ kind: folderKindNew, parent: menu.folder ?? undefined }))}>
                {newFolderLabel}
              </button>
              {menu.folder && (
                <>
                  <button type="button" role="menuitem" onClick={() => (setMenu(null), setRenamingFolder({ path: menu.folder!, text: getFileName(menu.folder!) }))}>
                    重命名
                  </button>
                  <button type="button" role="menuitem" onClick={() => void deleteFolder(menu.folder!)}>
                    {filterType === 'chapter' ? '删除卷' : '删除文件夹'}
                  </button>
                </>
              )}
            </>
          ) : (
            <>
              <button type="button" role="menuitem" onClick={() => (setMenu(null), onRequestCreate?.({ kind: filterType, parent: parentOf(menu.page.path) }))}>
                {newLabel}
              </button>
              <button type="button" role="menuitem" onClick={() => (setMenu(null), onRequestCreate?.({ kind: folderKindNew, parent: parentOf(menu.page.path) }))}>
                {newFolderLabel}
              </button>
              <button type="button" role="menuitem" onClick={() => (setMenu(null), setRenamingPage({ path: menu.page.path, text: menu.page.title }))}>
                重命名
              </button>
              {volumes.length > 0 && (
                <div role="group" className="kv-menu-group" aria-label={filterType === 'chapter' ? '移动到卷' : '移动'}>
                  <span className="kv-menu-title">{filterType === 'chapter' ? '移动到卷' : '移动'}</span>
                  {filterType === 'chapter' && (
                    <button type="button" role="menuitem" onClick={() => (setMenu(null), setBatch(true))}>
                      批量
                    </button>
                  )}
                  {volumes.map((v) => {
                    const all = menuPages(menu.page).every((p) => parentOf(p.path) === v);
                    return (
                      <button key={v} type="button" role="menuitem" disabled={all} onClick={() => void moveInto(menuPages(menu.page), v)}>
                        {getFileName(v)}
                        {all ? ' 当前' : ''}
                      </button>
                    );
                  })}
                </div>
              )}
              {filterType === 'chapter' && services.ingestChapter && (
                <button type="button" role="menuitem" onClick={() => void extractAll()}>
                  一键提取所有章节
                </button>
              )}
              <button
                type="button"
                role="menuitem"
                onClick={() => {
                  setMenu(null);
                  openFileLocation(menu.page.path).catch((err) => console.error('打开文件位置失败:', err));
                }}
              >
                打开文件所在位置
              </button>
              {filterType === 'chapter' && sendChat && (
                <button type="button" role="menuitem" onClick={() => (setMenu(null), sendChat(referenceItem(menu.page)))}>
                  发送到AI会话
                </button>
              )}
              {sendOutline && (
                <button type="button" role="menuitem" onClick={() => (setMenu(null), sendOutline(referenceItem(menu.page)))}>
                  {filterType === 'chapter' ? '发送到AI大纲' : '发送到对话'}
                </button>
              )}
            </>
          )}
        </div>
      )}
    </div>
  );
}
