// The application's chrome: header with brand, bookshelf control, primary navigation and actions;
// the directory beside the work area (inline, or as a drawer when the window is narrow); the
// bookshelf while no novel is open; and the shell's dialogs.
import { Suspense, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type PointerEvent as ReactPointerEvent, type ReactNode } from 'react';
import { appWindow, DRAG_REGION_ATTRIBUTE, installDragRegions, type ResizeDirection } from '../platform/window';
import { isDesktopShell, isMacPlatform } from '../lib/platform';
import { Button } from '../lib/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '../lib/ui/dialog';
import type { OpenProjectRecord } from '../project/fs';
import { refreshProjectFileTree } from '../project/file-tree-refresh';
import { saveTheme } from '../project/project-store';
import { useWikiStore } from '../project/wiki-store';
import { ActivityPanel } from './ActivityPanel';
import { confirmLeaveView, directoryComponent, hasLeaveGuard, workspacePane } from './area-host';
import { Bookshelf } from './Bookshelf';
import { addToBookshelf, type BookshelfEntry } from './bookshelf-index';
import { ErrorBoundary } from './ErrorBoundary';
import { directoryIsDrawer, directoryShownInline, itemMenuSide, longPressDrifted, LONG_PRESS_MS, nextMenuIndex, SUBMENU_CLOSE_MS, type MenuSide } from './nav-menus';
import { NewNovelDialog } from './NewNovelDialog';
import { applySkin, clearSkinAttribute } from './theme';
import { isSkinId, loadSkin, SKIN_CHANGE_EVENT, SKINS, type SkinId } from './ui-test';
import { UiTestWorkspace, useMeasuredWidth } from './UiTestWorkspace';
import {
  addNavItem,
  canAddNavItem,
  CREATION_TOOL_GROUPS,
  deleteNavItem,
  loadPrimaryNav,
  moveNavItem,
  navigateToView,
  PRIMARY_NAV_VIEWS,
  replaceNavItem,
  savePrimaryNav,
  setNavigationHost,
  viewLabel,
  type NavigationHost,
} from './views';
import { ViewLoading, ViewSwitch } from './ViewSwitch';
import { loadWorkspaceLayout, saveWorkspaceLayout, trackWorkspaceLayout, type WorkspaceLayoutRecord } from './workspace-layout';

export interface UiTestShellProps {
  project: OpenProjectRecord | null;
  onOpenExisting: () => void;
  onSelectProject: (entry: BookshelfEntry) => void;
  onSwitchProject: () => void;
  onProjectOpened: (project: OpenProjectRecord) => Promise<void>;
}

const SKIN_DOTS: Record<SkinId, string> = { jing: '#d8e3d5', zhi: '#e6d9bd', xing: '#34483b' };

const RESIZE_HANDLES: ReadonlyArray<{ edge: string; direction: ResizeDirection }> = [
  { edge: 'top', direction: 'North' },
  { edge: 'right', direction: 'East' },
  { edge: 'bottom', direction: 'South' },
  { edge: 'left', direction: 'West' },
  { edge: 'nw', direction: 'NorthWest' },
  { edge: 'ne', direction: 'NorthEast' },
  { edge: 'sw', direction: 'SouthWest' },
  { edge: 'se', direction: 'SouthEast' },
];

/** The shell draws its own frame only where the system frame is switched off: on Windows. On
 * Linux the window manager's frame stays, with its own buttons and resize borders. */
export function drawsOwnFrame(nav: Navigator | undefined = typeof navigator === 'undefined' ? undefined : navigator): boolean {
  return isDesktopShell() && !!nav && /Windows/i.test(`${nav.userAgent} ${nav.platform ?? ''}`);
}

function ignore(p: Promise<unknown>): void {
  p.catch(() => undefined);
}

type HeaderMenu = 'tools' | 'appearance' | null;
type Submenu = 'move' | 'replace' | 'add' | null;

interface ItemMenuState {
  index: number;
  side: MenuSide;
  submenu: Submenu;
}

/** Arrow keys, Home and End between the enabled entries of the menu the key came from. */
function onMenuKeys(e: ReactKeyboardEvent<HTMLElement>) {
  const menu = e.currentTarget;
  const items = [...menu.querySelectorAll<HTMLButtonElement>('[role^="menuitem"]')].filter((el) => el.closest('[role="menu"]') === menu);
  const current = items.indexOf(document.activeElement as HTMLButtonElement);
  const next = nextMenuIndex(e.key, current, items.map((el) => !el.disabled));
  if (next === null) return;
  e.preventDefault();
  e.stopPropagation();
  items[next]?.focus();
}

function focusFirstEnabled(menu: HTMLElement | null) {
  menu?.querySelector<HTMLButtonElement>('[role^="menuitem"]:not(:disabled)')?.focus();
}

export function UiTestShell({ project, onOpenExisting, onSelectProject, onSwitchProject, onProjectOpened }: UiTestShellProps) {
  const activeView = useWikiStore((s) => s.activeView);
  const selectedFile = useWikiStore((s) => s.selectedFile);
  const chatExpanded = useWikiStore((s) => s.chatExpanded);

  const [skin, setSkin] = useState<SkinId>(loadSkin);
  const [focused, setFocused] = useState(() => (typeof document === 'undefined' ? true : document.hasFocus()));
  const [filled, setFilled] = useState(false);
  const [innerWidth, setInnerWidth] = useState(() => window.innerWidth);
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
  const [newNovelOpen, setNewNovelOpen] = useState(false);
  const [activityOpen, setActivityOpen] = useState(false);
  const [contactOpen, setContactOpen] = useState(false);
  const [outlineAssistantOpen, setOutlineAssistantOpen] = useState(true);
  const [nav, setNavState] = useState<string[]>(loadPrimaryNav);
  const extractionCancel = useRef<(() => void) | null>(null);
  const longPress = useRef<{ index: number; x: number; y: number; timer: ReturnType<typeof setTimeout> } | null>(null);
  const submenuTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const toolsButton = useRef<HTMLButtonElement>(null);
  const appearanceButton = useRef<HTMLButtonElement>(null);
  const directoryToggle = useRef<HTMLButtonElement>(null);
  const headerMenuRef = useRef<HTMLDivElement>(null);
  const itemMenuRef = useRef<HTMLDivElement>(null);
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

  // --- the navigation host ---------------------------------------------------------------------
  const projectRef = useRef(project);
  projectRef.current = project;
  const layoutRef = useRef(layout);
  layoutRef.current = layout;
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
  useEffect(() => {
    const onFocus = () => setFocused(true);
    const onBlur = () => setFocused(false);
    const onResize = () => setInnerWidth(window.innerWidth);
    window.addEventListener('focus', onFocus);
    window.addEventListener('blur', onBlur);
    window.addEventListener('resize', onResize);
    return () => {
      window.removeEventListener('focus', onFocus);
      window.removeEventListener('blur', onBlur);
      window.removeEventListener('resize', onResize);
    };
  }, []);

  // The header moves the window only where the shell draws the frame itself.
  useEffect(() => (ownFrame ? installDragRegions() : undefined), [ownFrame]);

  useEffect(() => {
    if (!isDesktopShell()) return;
    let live = true;
    let unlisten: (() => void) | null = null;
    const readFilled = async () => {
      const [max, full] = await Promise.all([appWindow.isMaximized(), appWindow.isFullscreen()]);
      if (live) setFilled(max || full);
    };
    void (async () => {
      try {
        if (ownFrame) {
          await appWindow.setDecorations(false);
          await appWindow.setShadow(false);
        }
        await readFilled();
        const stop = await appWindow.onResized(() => void readFilled().catch(() => undefined));
        if (live) unlisten = stop;
        else stop();
      } catch (err) {
        console.error('设置测试版窗口外观失败：', err);
      }
    })();
    return () => {
      live = false;
      unlisten?.();
    };
  }, [ownFrame]);

  // --- the open project --------------------------------------------------------------------------
  useEffect(() => {
    const id = project?.id ?? null;
    if (id !== lastProjectId.current) {
      lastProjectId.current = id;
      setLayout(loadWorkspaceLayout(id));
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
  useEffect(() => setDrawerOpen(false), [selectedFile, activeView]);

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

  useLayoutEffect(() => {
    if (headerMenu) focusFirstEnabled(headerMenuRef.current);
  }, [headerMenu]);
  useLayoutEffect(() => {
    if (itemMenu) focusFirstEnabled(itemMenuRef.current);
  }, [itemMenu?.index]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(
    () => () => {
      if (longPress.current) clearTimeout(longPress.current.timer);
      if (submenuTimer.current) clearTimeout(submenuTimer.current);
    },
    [],
  );

  const toggleHeaderMenu = (menu: Exclude<HeaderMenu, null>) => {
    setItemMenu(null);
    setHeaderMenu((cur) => (cur === menu ? null : menu));
  };

  // --- navigation items ------------------------------------------------------------------------
  const openItemMenu = (index: number, pointerX: number) => {
    setHeaderMenu(null);
    setItemMenu({ index, side: itemMenuSide(pointerX, window.innerWidth), submenu: null });
  };

  const cancelLongPress = () => {
    if (longPress.current) clearTimeout(longPress.current.timer);
    longPress.current = null;
  };

  const onItemPointerDown = (index: number, e: ReactPointerEvent<HTMLButtonElement>) => {
    if (e.button !== 0) return;
    cancelLongPress();
    const x = e.clientX;
    const y = e.clientY;
    longPress.current = {
      index,
      x,
      y,
      timer: setTimeout(() => {
        longPress.current = null;
        openItemMenu(index, x);
      }, LONG_PRESS_MS),
    };
  };

  const onItemPointerMove = (e: ReactPointerEvent<HTMLButtonElement>) => {
    const lp = longPress.current;
    if (lp && longPressDrifted(lp, { x: e.clientX, y: e.clientY })) cancelLongPress();
  };

  const openSubmenu = (submenu: Submenu) => {
    if (submenuTimer.current) clearTimeout(submenuTimer.current);
    submenuTimer.current = null;
    setItemMenu((cur) => (cur ? { ...cur, submenu } : cur));
  };

  const scheduleSubmenuClose = () => {
    if (submenuTimer.current) clearTimeout(submenuTimer.current);
    submenuTimer.current = setTimeout(() => {
      submenuTimer.current = null;
      setItemMenu((cur) => (cur ? { ...cur, submenu: null } : cur));
    }, SUBMENU_CLOSE_MS);
  };

  const missingViews = PRIMARY_NAV_VIEWS.filter((v) => !nav.includes(v.id));

  const applyNav = async (op: () => string[] | Promise<string[]>) => {
    setItemMenu(null);
    setNav(await op());
  };

  // --- directory -------------------------------------------------------------------------------
  const writingWorkspace = !!project && (activeView === 'wiki' || activeView === 'sources');
  const assistantOpen = activeView === 'sources' ? outlineAssistantOpen : chatExpanded;
  const Directory = directoryComponent();
  const directoryExists = !!project && !!Directory && activeView !== 'settings';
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
    setLayout(next);
    saveWorkspaceLayout(project?.id ?? null, next);
  };

  // The last file per view, the last view and the assistant's state follow what the writer does.
  useEffect(() => {
    if (!project || layoutOwner !== project.id) return;
    const next = trackWorkspaceLayout(layoutRef.current, { projectPath: project.path, view: activeView, selectedFile, assistantOpen });
    if (next !== layoutRef.current) updateLayout(next);
  }, [project?.id, project?.path, layoutOwner, activeView, selectedFile, assistantOpen]); // eslint-disable-line react-hooks/exhaustive-deps

  // --- header actions --------------------------------------------------------------------------
  const showShelf = !project && !settingsOpened;

  const onBookshelfControl = async () => {
    if (!showShelf && hasLeaveGuard(activeView) && !(await confirmLeaveView(activeView))) return;
    setSettingsOpened(false);
    closeMenus();
    if (project) onSwitchProject();
  };

  const toggleAssistant = () => {
    if (activeView === 'sources') setOutlineAssistantOpen((o) => !o);
    else useWikiStore.getState().setChatExpanded(!chatExpanded);
  };

  const chooseSkin = (id: SkinId) => {
    setSkin(id);
    setHeaderMenu(null);
    appearanceButton.current?.focus();
  };

  // --- the work area ---------------------------------------------------------------------------
  let workArea: ReactNode;
  if (showShelf) {
    workArea = <Bookshelf onCreate={() => setNewNovelOpen(true)} onOpenExisting={onOpenExisting} onSelectProject={onSelectProject} />;
  } else {
    const mode = activeView === 'sources' ? 'outline' : 'chapter';
    const Editor = workspacePane(mode === 'outline' ? 'outlineEditor' : 'chapterEditor');
    const Assistant = workspacePane(mode === 'outline' ? 'outlineAssistant' : 'chapterAssistant');
    const main = writingWorkspace ? (
      <Suspense fallback={<div className="kv-view-loading">正在打开工作区…</div>}>
        <UiTestWorkspace
          mode={mode}
          requestedWidth={layout.aiWidth}
          viewportWidth={innerWidth}
          onWidthChange={(w) => updateLayout({ aiWidth: w })}
          assistantOpen={assistantOpen}
          editor={Editor ? <Editor /> : <WorkspaceHint file={selectedFile} mode={mode} />}
          assistant={Assistant ? <Assistant /> : <div className="kv-view-missing">AI 对话模块暂不可用。</div>}
        />
      </Suspense>
    ) : (
      <ViewSwitch />
    );
    workArea = (
      <div className="ui-test-workspace-body">
        {directoryExists && drawerMode && directoryShown && (
          <button type="button" className="ui-test-scrim" aria-label="关闭目录遮罩" onClick={() => setDrawerOpen(false)} />
        )}
        {directoryShown && Directory && (
          <aside
            id="ui-test-directory"
            aria-label="工作区目录"
            className="ui-test-directory"
            data-drawer={drawerMode ? 'true' : undefined}
            style={drawerMode ? { width: Math.min(280, frameWidth - 48) } : undefined}
          >
            <Suspense fallback={<ViewLoading />}>
              <Directory
                onUiTestCloseDirectory={toggleDirectory}
                onUiTestRegisterCancel={(cancel) => {
                  extractionCancel.current = cancel;
                }}
              />
            </Suspense>
          </aside>
        )}
        <main className="ui-test-main">
          <ErrorBoundary>{main}</ErrorBoundary>
        </main>
      </div>
    );
  }

  const toolsTitle = `创作工具 · ${project?.name ?? '未选择小说'}`;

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
      {ownFrame &&
        !filled &&
        RESIZE_HANDLES.map((h) => (
          <div
            key={h.edge}
            className={`ui-test-resize ui-test-resize-${h.edge}`}
            data-resize={h.edge}
            onPointerDown={(e) => {
              if (e.button === 0) ignore(appWindow.startResizeDragging(h.direction));
            }}
          />
        ))}
      <div ref={frameRef} className="ui-test-app">
        <header className="ui-test-header" {...{ [DRAG_REGION_ATTRIBUTE]: '' }}>
          <div className="ui-test-brand">
            <img src="/KZ-LOGO.png" alt="" width={34} height={34} className="ui-test-logo" />
            <span className="ui-test-product">澜笺AI写作</span>
            <button type="button" className="ui-test-shelf-button" aria-label="返回书架" title="返回书架" onClick={() => void onBookshelfControl()}>
              <BookIcon />
              <span>书架</span>
            </button>
            {project && (
              <span className="ui-test-project-name" title={project.name}>
                {project.name}
              </span>
            )}
          </div>
          <nav className="ui-test-nav" aria-label="主模块">
            {nav.map((id, index) => (
              <div key={id} className="ui-test-nav-slot" data-nav-slot="">
                <button
                  type="button"
                  className="ui-test-nav-item"
                  disabled={!project}
                  aria-current={project && activeView === id ? 'page' : undefined}
                  data-active={project && activeView === id ? 'true' : undefined}
                  onClick={() => void navigateToView(id)}
                  onContextMenu={(e) => {
                    e.preventDefault();
                    cancelLongPress();
                    openItemMenu(index, e.clientX);
                  }}
                  onPointerDown={(e) => onItemPointerDown(index, e)}
                  onPointerMove={onItemPointerMove}
                  onPointerUp={cancelLongPress}
                  onPointerCancel={cancelLongPress}
                  onPointerLeave={cancelLongPress}
                >
                  {viewLabel(id)}
                </button>
                {itemMenu?.index === index && (
                  <div
                    ref={itemMenuRef}
                    role="menu"
                    aria-label={`${viewLabel(id)}功能菜单`}
                    className="kv-menu ui-test-item-menu"
                    data-side={itemMenu.side}
                    onKeyDown={onMenuKeys}
                    onMouseLeave={scheduleSubmenuClose}
                    onMouseEnter={() => submenuTimer.current && clearTimeout(submenuTimer.current)}
                  >
                    <SubmenuEntry label="移动" open={itemMenu.submenu === 'move'} side={itemMenu.side} owner={viewLabel(id)} onOpen={() => openSubmenu('move')}>
                      <button type="button" role="menuitem" disabled={index === 0} onClick={() => void applyNav(() => moveNavItem(nav, index, -1))}>
                        左移
                      </button>
                      <button type="button" role="menuitem" disabled={index === nav.length - 1} onClick={() => void applyNav(() => moveNavItem(nav, index, 1))}>
                        右移
                      </button>
                    </SubmenuEntry>
                    <SubmenuEntry label="替换为" open={itemMenu.submenu === 'replace'} side={itemMenu.side} owner={viewLabel(id)} disabled={!missingViews.length} onOpen={() => openSubmenu('replace')}>
                      {missingViews.map((v) => (
                        <button key={v.id} type="button" role="menuitem" onClick={() => void applyNav(() => replaceNavItem(nav, index, v.id))}>
                          {v.label}
                        </button>
                      ))}
                    </SubmenuEntry>
                    <SubmenuEntry
                      label="新增功能"
                      open={itemMenu.submenu === 'add'}
                      side={itemMenu.side}
                      owner={viewLabel(id)}
                      disabled={!canAddNavItem(nav) || !missingViews.length}
                      onOpen={() => openSubmenu('add')}
                    >
                      {missingViews.map((v) => (
                        <button key={v.id} type="button" role="menuitem" onClick={() => void applyNav(() => addNavItem(nav, v.id))}>
                          {v.label}
                        </button>
                      ))}
                    </SubmenuEntry>
                    <div role="separator" className="kv-menu-separator" />
                    <button type="button" role="menuitem" className="kv-menu-danger" disabled={nav.length <= 1} onClick={() => void applyNav(() => deleteNavItem(nav, index))}>
                      删除
                    </button>
                  </div>
                )}
              </div>
            ))}
          </nav>
          <div className="ui-test-actions">
            {directoryExists && (
              <button
                ref={directoryToggle}
                type="button"
                className="ui-test-action"
                aria-label={directoryShown ? '收起目录' : '展开目录'}
                title={directoryShown ? '收起目录' : '展开目录'}
                aria-controls="ui-test-directory"
                aria-expanded={directoryShown}
                onClick={toggleDirectory}
              >
                目录
              </button>
            )}
            {writingWorkspace ? (
              <button type="button" className="ui-test-action" aria-pressed={assistantOpen} onClick={toggleAssistant}>
                AI 对话
              </button>
            ) : (
              <>
                <button
                  type="button"
                  className="ui-test-action"
                  aria-label="剧情搜索"
                  title={project ? '剧情搜索' : '请先打开小说'}
                  disabled={!project}
                  onClick={() => void navigateToView('search')}
                >
                  搜索
                </button>
                <button type="button" className="ui-test-action" onClick={() => void navigateToView('settings')}>
                  设置
                </button>
              </>
            )}
            <div className="ui-test-menu-anchor" data-header-menu="">
              <button
                ref={toolsButton}
                type="button"
                className="ui-test-action"
                aria-haspopup="menu"
                aria-expanded={headerMenu === 'tools'}
                onClick={() => toggleHeaderMenu('tools')}
              >
                创作工具
              </button>
              {headerMenu === 'tools' && (
                <div ref={headerMenuRef} role="menu" aria-label={toolsTitle} className="kv-menu ui-test-header-menu" onKeyDown={onMenuKeys}>
                  <div className="kv-menu-title">{toolsTitle}</div>
                  {CREATION_TOOL_GROUPS.map((group, gi) => (
                    <div key={gi} role="group" className="kv-menu-group">
                      {group.map((entry) => (
                        <button
                          key={entry.id}
                          type="button"
                          role="menuitem"
                          disabled={!project && entry.id !== 'settings'}
                          onClick={() => void navigateToView(entry.id)}
                        >
                          {entry.label}
                        </button>
                      ))}
                    </div>
                  ))}
                </div>
              )}
            </div>
            <div className="ui-test-menu-anchor" data-header-menu="">
              <button
                ref={appearanceButton}
                type="button"
                className="ui-test-action"
                aria-haspopup="menu"
                aria-expanded={headerMenu === 'appearance'}
                onClick={() => toggleHeaderMenu('appearance')}
              >
                外观
              </button>
              {headerMenu === 'appearance' && (
                <div ref={headerMenuRef} role="menu" aria-label="外观" className="kv-menu ui-test-header-menu" onKeyDown={onMenuKeys}>
                  <div className="kv-menu-title">外观</div>
                  {SKINS.map((s) => (
                    <button key={s.id} type="button" role="menuitemradio" aria-checked={skin === s.id} className="ui-test-skin-entry" onClick={() => chooseSkin(s.id)}>
                      <span className="ui-test-skin-dot" style={{ background: SKIN_DOTS[s.id] }} aria-hidden="true" />
                      <span className="ui-test-skin-text">
                        <span className="ui-test-skin-name">{s.name}</span>
                        <span className="ui-test-skin-hint">{s.hint}</span>
                      </span>
                      {skin === s.id && <span aria-hidden="true">✓</span>}
                    </button>
                  ))}
                </div>
              )}
            </div>
            <button type="button" className="ui-test-action" aria-label="后台活动" title="后台活动" onClick={() => setActivityOpen(true)}>
              活动
            </button>
            <button type="button" className="ui-test-action" aria-label="联系与支持" title="联系与支持" onClick={() => setContactOpen(true)}>
              支持
            </button>
            {ownFrame && !mac && (
              <div className="ui-test-window-buttons">
                <button type="button" aria-label="最小化" onClick={() => ignore(appWindow.minimize())}>
                  –
                </button>
                <button type="button" aria-label="最大化或还原" onClick={() => ignore(appWindow.toggleMaximize())}>
                  ☐
                </button>
                <button type="button" aria-label="关闭窗口" className="ui-test-window-close" onClick={() => ignore(appWindow.close())}>
                  ×
                </button>
              </div>
            )}
          </div>
        </header>
        {warning && (
          <p role="alert" className="ui-test-warning">
            {warning}
          </p>
        )}
        {workArea}
      </div>
      <NewNovelDialog
        open={newNovelOpen}
        onOpenChange={setNewNovelOpen}
        onCreated={async (created) => {
          await onProjectOpened(created);
          await useWikiStore.getState().setActiveView('sources');
        }}
      />
      <Dialog open={activityOpen} onOpenChange={setActivityOpen}>
        <DialogContent>
          <DialogHeader>
            <DialogTitle>后台活动</DialogTitle>
            <DialogDescription>查看进度、重试错误，不必离开写作。</DialogDescription>
          </DialogHeader>
          <ActivityPanel projectPath={project?.path ?? null} onCancelExtraction={() => extractionCancel.current?.()} />
          <DialogFooter>
            <Button onClick={() => setActivityOpen(false)}>关闭</Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
      <Dialog open={contactOpen} onOpenChange={setContactOpen}>
        <DialogContent>
          <DialogHeader>
            <DialogTitle>联系与支持</DialogTitle>
            <DialogDescription>遇到问题或有建议，可以在「设置」中提交反馈；反馈会附带你填写的说明，不含小说内容。</DialogDescription>
          </DialogHeader>
          <DialogFooter>
            <Button onClick={() => setContactOpen(false)}>知道了</Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </div>
  );
}

function SubmenuEntry({
  label,
  owner,
  open,
  side,
  disabled,
  onOpen,
  children,
}: {
  label: string;
  owner: string;
  open: boolean;
  side: MenuSide;
  disabled?: boolean;
  onOpen: () => void;
  children: ReactNode;
}) {
  return (
    <div className="kv-submenu-anchor">
      <button type="button" role="menuitem" aria-haspopup="menu" aria-expanded={open} disabled={disabled} onMouseEnter={onOpen} onFocus={onOpen} onClick={onOpen}>
        {label}
      </button>
      {open && !disabled && (
        <div role="menu" aria-label={`${owner}二级菜单`} className="kv-menu kv-submenu" data-opens={side === 'right' ? 'left' : 'right'} onKeyDown={onMenuKeys}>
          {children}
        </div>
      )}
    </div>
  );
}

function WorkspaceHint({ file, mode }: { file: string | null; mode: 'outline' | 'chapter' }) {
  return (
    <div className="kv-view-missing" data-testid="workspace-hint">
      {file ? file.split('/').pop() : mode === 'outline' ? '在左侧目录中选择或新建大纲。' : '在左侧目录中选择或新建章节。'}
    </div>
  );
}

function BookIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.4">
      <path d="M2.5 3.2c1.8-.7 3.7-.6 5.5.5v9.5c-1.8-1.1-3.7-1.2-5.5-.5zM13.5 3.2c-1.8-.7-3.7-.6-5.5.5v9.5c1.8-1.1 3.7-1.2 5.5-.5z" />
    </svg>
  );
}
