// The shell's header: the brand with the way back to the bookshelf and the open novel's name, the
// primary navigation, and the actions (directory, AI chat or search and settings, the 创作工具 and
// 外观 menus, background activity, support, and the window buttons of a self-drawn frame).
import { useLayoutEffect, useRef, type RefObject } from 'react';
import { DRAG_REGION_ATTRIBUTE } from '../platform/window';
import type { OpenProjectRecord } from '../project/fs';
import { focusFirstEnabled, onMenuKeys, ShellNav, type HeaderMenu, type ItemMenuState, type ShellNavProps } from './ShellNav';
import { WindowButtons } from './ShellWindow';
import { SKINS, type SkinId } from './ui-test';
import { CREATION_TOOL_GROUPS, navigateToView } from './views';

const SKIN_DOTS: Record<SkinId, string> = { jing: '#d8e3d5', zhi: '#e6d9bd', xing: '#34483b' };

export interface ShellHeaderProps {
  project: OpenProjectRecord | null;
  activeView: string;
  nav: string[];
  setNav: (next: string[]) => void;
  headerMenu: HeaderMenu;
  setHeaderMenu: (update: HeaderMenu | ((cur: HeaderMenu) => HeaderMenu)) => void;
  itemMenu: ItemMenuState | null;
  setItemMenu: ShellNavProps['setItemMenu'];
  /** The buttons that opened the header menus, where Escape gives the focus back. */
  toolsButton: RefObject<HTMLButtonElement | null>;
  appearanceButton: RefObject<HTMLButtonElement | null>;
  directory: { exists: boolean; shown: boolean; toggle: () => void; button: RefObject<HTMLButtonElement | null> };
  writingWorkspace: boolean;
  assistantOpen: boolean;
  toggleAssistant: () => void;
  skin: SkinId;
  chooseSkin: (id: SkinId) => void;
  onBookshelfControl: () => void;
  openActivity: () => void;
  openContact: () => void;
  windowButtons: boolean;
}

export function ShellHeader(props: ShellHeaderProps) {
  const { project, activeView, headerMenu, setHeaderMenu, setItemMenu, directory, skin } = props;
  const headerMenuRef = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    if (headerMenu) focusFirstEnabled(headerMenuRef.current);
  }, [headerMenu]);

  const toggleHeaderMenu = (menu: Exclude<HeaderMenu, null>) => {
    setItemMenu(null);
    setHeaderMenu((cur) => (cur === menu ? null : menu));
  };

  const toolsTitle = `创作工具 · ${project?.name ?? '未选择小说'}`;

  return (
    <header className="ui-test-header" {...{ [DRAG_REGION_ATTRIBUTE]: '' }}>
      <div className="ui-test-brand">
        <img src="/KZ-LOGO.png" alt="" width={34} height={34} className="ui-test-logo" />
        <span className="ui-test-product">澜笺AI写作</span>
        <button type="button" className="ui-test-shelf-button" aria-label="返回书架" title="返回书架" onClick={props.onBookshelfControl}>
          <BookIcon />
          <span>书架</span>
        </button>
        {project && (
          <span className="ui-test-project-name" title={project.name}>
            {project.name}
          </span>
        )}
      </div>
      <ShellNav nav={props.nav} setNav={props.setNav} hasProject={!!project} activeView={activeView} itemMenu={props.itemMenu} setItemMenu={setItemMenu} closeHeaderMenu={() => setHeaderMenu(null)} />
      <div className="ui-test-actions">
        {directory.exists && (
          <button
            ref={directory.button}
            type="button"
            className="ui-test-action"
            aria-label={directory.shown ? '收起目录' : '展开目录'}
            title={directory.shown ? '收起目录' : '展开目录'}
            aria-controls="ui-test-directory"
            aria-expanded={directory.shown}
            onClick={directory.toggle}
          >
            目录
          </button>
        )}
        {props.writingWorkspace ? (
          <button type="button" className="ui-test-action" aria-pressed={props.assistantOpen} onClick={props.toggleAssistant}>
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
            ref={props.toolsButton}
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
            ref={props.appearanceButton}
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
                <button key={s.id} type="button" role="menuitemradio" aria-checked={skin === s.id} className="ui-test-skin-entry" onClick={() => props.chooseSkin(s.id)}>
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
        <button type="button" className="ui-test-action" aria-label="后台活动" title="后台活动" onClick={props.openActivity}>
          活动
        </button>
        <button type="button" className="ui-test-action" aria-label="联系与支持" title="联系与支持" onClick={props.openContact}>
          支持
        </button>
        {props.windowButtons && <WindowButtons />}
      </div>
    </header>
  );
}

function BookIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.4">
      <path d="M2.5 3.2c1.8-.7 3.7-.6 5.5.5v9.5c-1.8-1.1-3.7-1.2-5.5-.5zM13.5 3.2c-1.8-.7-3.7-.6-5.5.5v9.5c1.8-1.1 3.7-1.2 5.5-.5z" />
    </svg>
  );
}
