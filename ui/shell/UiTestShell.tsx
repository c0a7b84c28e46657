// The application's chrome: header with brand, bookshelf control, primary navigation and actions;
// the directory beside the work area (inline, or as a drawer when the window is narrow); the
// bookshelf while no novel is open; and the shell's dialogs. This file holds the shell's state —
// skin, layout record, menus, drawer, dialogs — and the navigation host; the window, the header
// and its menus, the panes and the dialogs are drawn by their own files.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { isMacPlatform } from '../lib/platform';
import { useOutlineTaskStore } from '../memory/outline-tasks';
import type { OpenProjectRecord } from '../project/fs';
import { refreshProjectFileTree } from '../project/file-tree-refresh';
import { saveTheme } from '../project/project-store';
import { useWikiStore } from '../project/wiki-store';
import { onLeaveFlushFailed } from '../writing/preview-controller-flushes';
import { confirmLeaveView, directoryComponent, hasLeaveGuard } from './area-host';
import { addToBookshelf, type BookshelfEntry } from './bookshelf-index';
import { directoryIsDrawer, directoryShownInline } from './nav-menus';
import { ShellDialogs, type ShellDialog } from './ShellDialogs';
import { ShellHeader } from './ShellHeader';
import type { HeaderMenu, ItemMenuState } from './ShellNav';
import { drawsOwnFrame, ResizeHandles, useWindowState } from './ShellWindow';
import { ShellWorkArea } from './ShellWorkArea';
import { toast } from './toast';
import { applySkin, clearSkinAttribute } from './theme';
import { isSkinId, loadSkin, SKIN_CHANGE_EVENT, type SkinId } from './ui-test';
import { useMeasuredWidth } from './UiTestWorkspace';
import { loadPrimaryNav, savePrimaryNav, setNavigationHost, type NavigationHost } from './views';
import { loadWorkspaceLayout, saveWorkspaceLayout, trackWorkspaceLayout, type WorkspaceLayoutRecord } from './workspace-layout';

export { drawsOwnFrame };

export interface UiTestShellProps {
  project: OpenProjectRecord | null;
  onOpenExisting: () => void;
  onSelectProject: (entry: BookshelfEntry) => void;
  onSwitchProject: () => void;
  onProjectOpened: (project: OpenProjectRecord) => Promise<void>;
}

export function UiTestShell({ project, onOpenExisting, onSelectProject, onSwitchProject, onProjectOpened }: UiTestShellProps) {
  const activeView = useWikiStore((s) => s.activeView);
  // The selected file is followed through the store, not read in render: a chapter switch re-renders
  // the panes that show it (the tree, the editor), not the header, the chat and every pane of the shell.
  const chatExpanded = useWikiStore((s) => s.chatExpanded);

  const [skin, setSkin] = useState<SkinId>(loadSkin);
  const frameRef = useRef<HTMLDivElement>(null);
  const frameWidth = useMeasuredWidth(frameRef, window.innerWidth - 48);
  const [layout, setLayout] = useState<WorkspaceLayoutRecord>(() => loadWorkspaceLayout(project?.id ?? null));
  // Whose record `layout` is: updates wait until the open project's own record has been loaded.
  const [layoutOwner, setLayoutOwner] = useState<string | null>(project?.id ?? null);
  const [settingsOpened, setSettingsOpened] = useState(false);
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [headerMenu, setHeaderMenu] = useState<HeaderMenu>(null);
  const [itemMenu, setItemMenu] = useState<ItemMenuState | null>(null);
  const [warning, setWarning] = useState('');
  const [dialogs, setDialogs] = useState<Record<ShellDialog, boolean>>({ newNovel: false, activity: false, contact: false });
  const outlineAssistantOpen = useOutlineTaskStore((s) => s.panelOpen);
  const [nav, setNavState] = useState<string[]>(loadPrimaryNav);
  const extractionCancel = useRef<(() => void) | null>(null);
  const toolsButton = useRef<HTMLButtonElement>(null);
  const appearanceButton = useRef<HTMLButtonElement>(null);
  const directoryToggle = useRef<HTMLButtonElement>(null);
  const lastProjectId = useRef<string | null>(project?.id ?? null);
  const ownFrame = useMemo(() => drawsOwnFrame(), []);
  const mac = useMemo(() => isMacPlatform(), []);

  const setNav = useCallback((next: string[]) => {
    setNavState(next);
    savePrimaryNav(next);
  }, []);

  const closeMenus = useCallback(() => {
    setHeaderMenu(null);
    setItemMenu(null);
  }, []);

  const setDialog = useCallback((dialog: ShellDialog, open: boolean) => setDialogs((d) => ({ ...d, [dialog]: open })), []);

  // --- the navigation host ---------------------------------------------------------------------
  const projectRef = useRef(project);
  projectRef.current = project;
  // The whole record, which the state follows only in what the shell draws (the widths, the directory):
  // the last file per view changes on every chapter switch and is kept and saved without a render.
  const layoutRef = useRef(layout);
  useEffect(() => {
    const host: NavigationHost = {
      hasProject: () => !!projectRef.current,
      projectPath: () => projectRef.current?.path ?? null,
      activeView: () => useWikiStore.getState().activeView,
      setActiveView: (view) => useWikiStore.getState().setActiveView(view),
      selectedFile: () => useWikiStore.getState().selectedFile,
      selectFile: (path) => useWikiStore.getState().setSelectedFile(path),
      layoutRecord: () => layoutRef.current,
      confirmLeave: confirmLeaveView,
      closeMenus,
      markSettingsOpened: () => setSettingsOpened(true),
    };
    setNavigationHost(host);
    return () => setNavigationHost(null);
  }, [closeMenus]);

  // A chapter the editor could not write as the writer left it: said on screen, never only logged.
  useEffect(
    () =>
      onLeaveFlushFailed(({ path, reason }) =>
        toast.error(`「${path.split('/').pop()}」离开前的修改未能保存，文件仍是修改前的内容。`, { title: '保存失败', detail: reason, persistent: true }),
      ),
    [],
  );

  // --- skin ------------------------------------------------------------------------------------
  useEffect(() => {
    applySkin(skin, { setTheme: (t) => useWikiStore.getState().setTheme(t), saveTheme });
  }, [skin]);
  // The skin belongs to the shell: once the shell goes, the page wears none.
  useEffect(() => () => clearSkinAttribute(), []);
  useEffect(() => {
    const onSkin = (e: Event) => {
      const detail = (e as CustomEvent<unknown>).detail;
      if (isSkinId(detail)) setSkin(detail);
    };
    window.addEventListener(SKIN_CHANGE_EVENT, onSkin);
    return () => window.removeEventListener(SKIN_CHANGE_EVENT, onSkin);
  }, []);

  // --- window ----------------------------------------------------------------------------------
  const { focused, filled, innerWidth } = useWindowState(ownFrame);

  // --- the open project --------------------------------------------------------------------------
  useEffect(() => {
    const id = project?.id ?? null;
    if (id !== lastProjectId.current) {
      lastProjectId.current = id;
      layoutRef.current = loadWorkspaceLayout(id);
      setLayout(layoutRef.current);
      setLayoutOwner(id);
      setDrawerOpen(false);
      setSettingsOpened(false);
    }
    if (!project) return;
    try {
      addToBookshelf(project);
      setWarning('');
    } catch (err) {
      setWarning(err instanceof Error && err.message ? err.message : '书架索引保存失败，小说仍可正常打开。');
    }
    void refreshProjectFileTree(project.path, { projectId: project.id, clearDisplayTreeFirst: false });
  }, [project?.id, project?.path]); // eslint-disable-line react-hooks/exhaustive-deps

  // The drawer is a passing view: choosing a file or another view closes it.
  useEffect(() => setDrawerOpen(false), [activeView]);
  useEffect(
    () =>
      useWikiStore.subscribe((s, prev) => {
        if (s.selectedFile !== prev.selectedFile) setDrawerOpen(false);
      }),
    [],
  );

  // --- menus: outside presses and Escape -------------------------------------------------------
  useEffect(() => {
    const onDown = (e: PointerEvent) => {
      const target = e.target as Element | null;
      if (!target?.closest) return;
      if (target.closest('[data-header-menu]') || target.closest('[data-nav-slot]')) return;
      closeMenus();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      if (headerMenu) {
        const opener = headerMenu === 'tools' ? toolsButton.current : appearanceButton.current;
        closeMenus();
        opener?.focus();
        return;
      }
      if (itemMenu) {
        closeMenus();
        return;
      }
      if (drawerOpen) {
        setDrawerOpen(false);
        directoryToggle.current?.focus();
      }
    };
    document.addEventListener('pointerdown', onDown);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('pointerdown', onDown);
      document.removeEventListener('keydown', onKey);
    };
  }, [headerMenu, itemMenu, drawerOpen, closeMenus]);

  // --- directory -------------------------------------------------------------------------------
  const writingWorkspace = !!project && (activeView === 'wiki' || activeView === 'sources');
  const assistantOpen = activeView === 'sources' ? outlineAssistantOpen : chatExpanded;
  const directoryExists = !!project && !!directoryComponent() && activeView !== 'settings';
  const drawerMode = directoryIsDrawer({ innerWidth, frameWidth, writingWorkspace, assistantOpen, aiWidth: layout.aiWidth });
  const directoryShown = directoryExists && (drawerMode ? drawerOpen : directoryShownInline(layout.directory, activeView));

  const toggleDirectory = () => {
    if (drawerMode) {
      setDrawerOpen((o) => !o);
      return;
    }
    const current = layoutRef.current.directory;
    updateLayout({ directory: { ...(current ?? {}), [activeView]: !directoryShownInline(current, activeView) } });
  };

  const updateLayout = (patch: Partial<WorkspaceLayoutRecord>) => {
    const next: WorkspaceLayoutRecord = { ...layoutRef.current, ...patch, version: 1 };
    layoutRef.current = next;
    setLayout((drawn) => (drawn.aiWidth === next.aiWidth && drawn.directory === next.directory ? drawn : next));
    saveWorkspaceLayout(project?.id ?? null, next);
  };

  // The last file per view, the last view and the assistant's state follow what the writer does.
  useEffect(() => {
    if (!project || layoutOwner !== project.id) return;
    const track = () => {
      const next = trackWorkspaceLayout(layoutRef.current, { projectPath: project.path, view: activeView, selectedFile: useWikiStore.getState().selectedFile, assistantOpen });
      if (next !== layoutRef.current) updateLayout(next);
    };
    track();
    return useWikiStore.subscribe((s, prev) => {
      if (s.selectedFile !== prev.selectedFile) track();
    });
  }, [project?.id, project?.path, layoutOwner, activeView, assistantOpen]); // eslint-disable-line react-hooks/exhaustive-deps

  // --- header actions --------------------------------------------------------------------------
  const showShelf = !project && !settingsOpened;

  const onBookshelfControl = async () => {
    if (!showShelf && hasLeaveGuard(activeView) && !(await confirmLeaveView(activeView))) return;
    setSettingsOpened(false);
    closeMenus();
    if (project) onSwitchProject();
  };

  const toggleAssistant = () => {
    if (activeView === 'sources') useOutlineTaskStore.getState().setPanelOpen(!outlineAssistantOpen);
    else useWikiStore.getState().setChatExpanded(!chatExpanded);
  };

  const chooseSkin = (id: SkinId) => {
    setSkin(id);
    setHeaderMenu(null);
    appearanceButton.current?.focus();
  };

  return (
    <div
      className="ui-test-root"
      data-skin={skin}
      data-view={showShelf ? 'shelf' : activeView}
      data-platform={mac ? 'macos' : undefined}
      data-window-focused={focused ? 'true' : 'false'}
      data-window-filled={filled ? 'true' : undefined}
      onContextMenu={(e) => e.preventDefault()}
    >
      {ownFrame && !filled && <ResizeHandles />}
      <div ref={frameRef} className="ui-test-app">
        <ShellHeader
          project={project}
          activeView={activeView}
          nav={nav}
          setNav={setNav}
          headerMenu={headerMenu}
          setHeaderMenu={setHeaderMenu}
          itemMenu={itemMenu}
          setItemMenu={setItemMenu}
          toolsButton={toolsButton}
          appearanceButton={appearanceButton}
          directory={{ exists: directoryExists, shown: directoryShown, toggle: toggleDirectory, button: directoryToggle }}
          writingWorkspace={writingWorkspace}
          assistantOpen={assistantOpen}
          toggleAssistant={toggleAssistant}
          skin={skin}
          chooseSkin={chooseSkin}
          onBookshelfControl={() => void onBookshelfControl()}
          openActivity={() => setDialog('activity', true)}
          openContact={() => setDialog('contact', true)}
          windowButtons={ownFrame && !mac}
        />
        {warning && (
          <p role="alert" className="ui-test-warning">
            {warning}
          </p>
        )}
        <ShellWorkArea
          showShelf={showShelf}
          activeView={activeView}
          writingWorkspace={writingWorkspace}
          assistantOpen={assistantOpen}
          aiWidth={layout.aiWidth}
          viewportWidth={innerWidth}
          onAiWidthChange={(w) => updateLayout({ aiWidth: w })}
          directory={{ exists: directoryExists, drawer: drawerMode, shown: directoryShown, toggle: toggleDirectory, closeDrawer: () => setDrawerOpen(false), frameWidth }}
          extractionCancel={extractionCancel}
          onCreateNovel={() => setDialog('newNovel', true)}
          onOpenExisting={onOpenExisting}
          onSelectProject={onSelectProject}
        />
      </div>
      <ShellDialogs open={dialogs} setOpen={setDialog} projectPath={project?.path ?? null} onProjectOpened={onProjectOpened} onCancelExtraction={() => extractionCancel.current?.()} />
    </div>
  );
}
