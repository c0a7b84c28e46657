// The primary navigation of the header and its menus: each item opens its view, and a right click
// or a long press opens its menu (move left or right, replace with, add a view, delete) with
// submenus that close a moment after the pointer leaves. Every menu is walked by arrow keys.
import { useEffect, useLayoutEffect, useRef, type KeyboardEvent as ReactKeyboardEvent, type PointerEvent as ReactPointerEvent, type ReactNode } from 'react';
import { itemMenuSide, longPressDrifted, LONG_PRESS_MS, nextMenuIndex, SUBMENU_CLOSE_MS, type MenuSide } from './nav-menus';
import { addNavItem, canAddNavItem, deleteNavItem, moveNavItem, navigateToView, PRIMARY_NAV_VIEWS, replaceNavItem, viewLabel } from './views';

export type HeaderMenu = 'tools' | 'appearance' | null;
type Submenu = 'move' | 'replace' | 'add' | null;

export interface ItemMenuState {
  index: number;
  side: MenuSide;
  submenu: Submenu;
}

/** Arrow keys, Home and End between the enabled entries of the menu the key came from. */
export function onMenuKeys(e: ReactKeyboardEvent<HTMLElement>) {
  const menu = e.currentTarget;
  const items = [...menu.querySelectorAll<HTMLButtonElement>('[role^="menuitem"]')].filter((el) => el.closest('[role="menu"]') === menu);
  const current = items.indexOf(document.activeElement as HTMLButtonElement);
  const next = nextMenuIndex(e.key, current, items.map((el) => !el.disabled));
  if (next === null) return;
  e.preventDefault();
  e.stopPropagation();
  items[next]?.focus();
}

export function focusFirstEnabled(menu: HTMLElement | null) {
  menu?.querySelector<HTMLButtonElement>('[role^="menuitem"]:not(:disabled)')?.focus();
}

export interface ShellNavProps {
  nav: string[];
  setNav: (next: string[]) => void;
  hasProject: boolean;
  activeView: string;
  itemMenu: ItemMenuState | null;
  setItemMenu: (update: ItemMenuState | null | ((cur: ItemMenuState | null) => ItemMenuState | null)) => void;
  closeHeaderMenu: () => void;
}

export function ShellNav({ nav, setNav, hasProject, activeView, itemMenu, setItemMenu, closeHeaderMenu }: ShellNavProps) {
  const longPress = useRef<{ index: number; x: number; y: number; timer: ReturnType<typeof setTimeout> } | null>(null);
  const submenuTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const itemMenuRef = useRef<HTMLDivElement>(null);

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

  const openItemMenu = (index: number, pointerX: number) => {
    closeHeaderMenu();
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

  return (
    <nav className="ui-test-nav" aria-label="主模块">
      {nav.map((id, index) => (
        <div key={id} className="ui-test-nav-slot" data-nav-slot="">
          <button
            type="button"
            className="ui-test-nav-item"
            disabled={!hasProject}
            aria-current={hasProject && activeView === id ? 'page' : undefined}
            data-active={hasProject && activeView === id ? 'true' : undefined}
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
