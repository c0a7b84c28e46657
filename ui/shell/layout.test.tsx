import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { applyVisualStyle, resolveStoredVisualStyle } from '../lib/visual-style-settings';
import { applySkinToHtml, DOCUMENT_SKIN_STYLE_ID } from './document-skin';
import { applySkin, applyTheme } from './theme';
import { loadSkin, SKIN_STORAGE_KEY } from './ui-test';
import {
  addNavItem, canAddNavItem, deleteNavItem, loadPrimaryNav, moveNavItem, navigateToView, normalizePrimaryNav, replaceNavItem,
  PRIMARY_NAV_STORAGE_KEY, type NavigationHost,
} from './views';
import {
  computeWritingLayout, loadWorkspaceLayout, resolveWorkspaceFile, restoreWorkspaceLayout, stepAiPaneWidth, trackWorkspaceLayout, workspaceLayoutKey,
  type WorkspaceLayoutRecord,
} from './workspace-layout';

beforeEach(() => window.localStorage.clear());
afterEach(() => {
  document.documentElement.className = '';
  document.documentElement.removeAttribute('data-ui-test-skin');
});

describe('computeWritingLayout', () => {
  it.each([
    [1000, 900, 1100, { mode: 'split', aiWidth: 500, editorWidth: 488, maxAiWidth: 500 }],
    [1000, 300, 1100, { mode: 'split', aiWidth: 400, editorWidth: 588, maxAiWidth: 500 }],
    [1000, Number.NaN, 1100, { mode: 'split', aiWidth: 400, editorWidth: 588, maxAiWidth: 500 }],
    [760, 500, 1200, { mode: 'tabs', aiWidth: 760, editorWidth: 760, maxAiWidth: 400 }],
    [1400, 600, 700, { mode: 'tabs', aiWidth: 1400, editorWidth: 1400, maxAiWidth: 700 }],
    [892, 600, 1200, { mode: 'split', aiWidth: 400, editorWidth: 480, maxAiWidth: 400 }],
    [Number.NaN, 400, 1200, { mode: 'tabs', aiWidth: 0, editorWidth: 0, maxAiWidth: 400 }],
  ])('available %s, requested %s, window %s', (w, requested, viewport, expected) => {
    expect(computeWritingLayout(w, requested, viewport)).toEqual(expected);
  });
});

describe('stepAiPaneWidth', () => {
  it.each([
    [450, 'End', 1000, 500],
    [450, 'Home', 1000, 400],
    [400, 'ArrowRight', 1000, 400],
    [400, 'ArrowLeft', 1000, 416],
    [495, 'ArrowLeft', 1000, 500],
    [900, 'x', 1000, 500],
    [450, 'End', undefined, 520],
  ])('%s + %s in %s → %s', (current, key, width, expected) => {
    expect(stepAiPaneWidth(current, key, width)).toBe(expected);
  });
});

describe('resolveWorkspaceFile', () => {
  it.each([
    ['/n/A', 'wiki/chapters/第1章.md', 'wiki', '/n/A/wiki/chapters/第1章.md'],
    ['C:\\Novels\\A', 'C:/Novels/A/wiki/chapters/1.MD', 'wiki', 'C:/Novels/A/wiki/chapters/1.MD'],
    ['/n/A/', 'wiki\\outlines\\卷一.md', 'sources', '/n/A/wiki/outlines/卷一.md'],
    ['/n/A', 'wiki/chapters/../x.md', 'wiki', null],
    ['/n/A', './wiki/chapters/x.md', 'wiki', null],
    ['/n/A', 'wiki/outlines/a.md', 'wiki', null],
    ['/n/A', '/n/B/wiki/chapters/a.md', 'wiki', null],
    ['/n/A', 'wiki/chapters/a.txt', 'wiki', null],
    ['/n/A', 42, 'wiki', null],
  ] as const)('%s + %j for %s', (project, stored, view, expected) => {
    expect(resolveWorkspaceFile(project, stored, view)).toBe(expected);
  });
});

describe('trackWorkspaceLayout', () => {
  const base: WorkspaceLayoutRecord = { version: 1, files: { sources: 'wiki/outlines/全书.md' }, aiWidth: 500 };
  it.each([
    ['a chapter in the chapter view', { view: 'wiki', selectedFile: '/n/A/wiki/chapters/第1章.md', assistantOpen: true },
      { ...base, files: { sources: 'wiki/outlines/全书.md', wiki: 'wiki/chapters/第1章.md' }, lastView: 'wiki', assistant: { wiki: true } }],
    ['an outline selected while the chapter view shows', { view: 'wiki', selectedFile: '/n/A/wiki/outlines/卷一.md', assistantOpen: false },
      { ...base, lastView: 'wiki', assistant: { wiki: false } }],
    ['a file of another novel', { view: 'sources', selectedFile: '/n/B/wiki/outlines/x.md', assistantOpen: true },
      { ...base, lastView: 'sources', assistant: { sources: true } }],
    ['the soul view', { view: 'soul', selectedFile: '/n/A/wiki/chapters/第1章.md', assistantOpen: false }, { ...base, lastView: 'soul' }],
    ['another view', { view: 'graph', selectedFile: '/n/A/wiki/chapters/第1章.md', assistantOpen: false }, base],
  ] as const)('%s', (_, moment, expected) => {
    expect(trackWorkspaceLayout(base, { projectPath: '/n/A/', ...moment })).toEqual(expected);
  });

  it('answers the same record when nothing changed', () => {
    const seen = trackWorkspaceLayout(base, { projectPath: '/n/A', view: 'sources', selectedFile: '/n/A/wiki/outlines/全书.md', assistantOpen: true });
    expect(trackWorkspaceLayout(seen, { projectPath: '/n/A', view: 'sources', selectedFile: '/n/A/wiki/outlines/全书.md', assistantOpen: true })).toBe(seen);
    expect(trackWorkspaceLayout(base, { projectPath: '/n/A', view: 'graph', selectedFile: null, assistantOpen: true })).toBe(base);
  });
});

describe('workspace layout record', () => {
  it('reads another version or unreadable JSON as a fresh record', () => {
    window.localStorage.setItem(workspaceLayoutKey('p1'), JSON.stringify({ version: 2, aiWidth: 600 }));
    expect(loadWorkspaceLayout('p1')).toEqual({ version: 1 });
    window.localStorage.setItem(workspaceLayoutKey(null), '{oops');
    expect(workspaceLayoutKey(null)).toBe('kz-uitest-workspace-v1-library');
    expect(loadWorkspaceLayout(null)).toEqual({ version: 1 });
    window.localStorage.setItem(workspaceLayoutKey('p1'), JSON.stringify({ version: 1, aiWidth: 600 }));
    expect(loadWorkspaceLayout('p1')).toEqual({ version: 1, aiWidth: 600 });
  });

  it('restores the chapter view, an existing file and the assistant state while the project stays open', async () => {
    const project = { id: 'p', name: '长夜', path: '/n/长夜' };
    const host = {
      isOpenProject: vi.fn(() => true),
      fileExists: vi.fn(async () => true),
      setActiveView: vi.fn(),
      selectFile: vi.fn(),
      setChatExpanded: vi.fn(),
    };
    await restoreWorkspaceLayout(project, { version: 1, files: { wiki: 'wiki/chapters/1.md' }, assistant: { wiki: false } }, host);
    expect(host.setActiveView).toHaveBeenCalledWith('wiki');
    expect(host.selectFile).toHaveBeenCalledWith('/n/长夜/wiki/chapters/1.md');
    expect(host.setChatExpanded).toHaveBeenCalledWith(false);

    const gone = { ...host, fileExists: vi.fn(async () => Promise.reject(new Error('io'))), selectFile: vi.fn() };
    await restoreWorkspaceLayout(project, { version: 1, files: { wiki: 'wiki/chapters/1.md' } }, gone);
    expect(gone.selectFile).not.toHaveBeenCalled();

    let open = true;
    const switched = { ...host, isOpenProject: () => open, fileExists: vi.fn(async () => ((open = false), true)), setActiveView: vi.fn() };
    await restoreWorkspaceLayout(project, { version: 1, files: { wiki: 'wiki/chapters/1.md' } }, switched);
    expect(switched.setActiveView).not.toHaveBeenCalled();
  });
});

describe('skins and theme', () => {
  it.each([[null], ['dark'], ['']])('a stored skin %j reads as jing', (stored) => {
    if (stored !== null) window.localStorage.setItem(SKIN_STORAGE_KEY, stored);
    expect(loadSkin()).toBe('jing');
  });

  it('applies the skin scheme as theme and stores both', () => {
    const setTheme = vi.fn();
    const saveTheme = vi.fn(async () => Promise.reject(new Error('settings unavailable')));
    applySkin('xing', { setTheme, saveTheme });
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    expect(document.documentElement.getAttribute('data-ui-test-skin')).toBe('xing');
    expect(setTheme).toHaveBeenLastCalledWith('dark');
    expect(saveTheme).toHaveBeenLastCalledWith('dark');
    expect(loadSkin()).toBe('xing');
    applySkin('zhi', { setTheme, saveTheme });
    expect(document.documentElement.classList.contains('dark')).toBe(false);
    expect(setTheme).toHaveBeenLastCalledWith('light');
  });

  it('follows the system for the theme "system"', () => {
    const mm = vi.fn(() => ({ matches: true }) as MediaQueryList);
    vi.stubGlobal('matchMedia', mm);
    window.matchMedia = mm;
    applyTheme('system');
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    applyTheme('light');
    expect(document.documentElement.classList.contains('dark')).toBe(false);
    vi.unstubAllGlobals();
  });
});

describe('applySkinToHtml', () => {
  const count = (html: string) => html.match(new RegExp(`id="${DOCUMENT_SKIN_STYLE_ID}"`, 'g'))?.length ?? 0;
  it.each([
    ['<html><head><title>t</title></head><body>x</body></html>', /<title>t<\/title><style id="kavi-document-appearance">/],
    ['<html><head><meta charset="utf-8"><body>x</body></html>', /<head><style id="kavi-document-appearance">/],
    ['<html lang="zh"><body>x</body></html>', /^<html lang="zh"><head><style id="kavi-document-appearance">/],
    ['<p>片段</p>', /^<head><style id="kavi-document-appearance">[\s\S]*<\/head><p>片段<\/p>$/],
  ])('places the style in %j', (html, where) => {
    const out = applySkinToHtml(html, 'jing');
    expect(out).toMatch(where);
    expect(count(out)).toBe(1);
  });

  it('leaves exactly one style element after re-skinning', () => {
    const once = applySkinToHtml('<html><head></head><body></body></html>', 'jing');
    const twice = applySkinToHtml(once.replace('<style id=', '<STYLE ID='), 'xing');
    expect(count(twice.replace(/ID=/g, 'id='))).toBe(1);
    expect(twice).toContain('color-scheme:dark');
    expect(twice).toContain('--bg:#222f2a');
    expect(twice).not.toContain('--bg:#fcfdfb');
  });
});

describe('visual style', () => {
  it('accepts a stored style only under the current version and toggles classes', () => {
    expect(resolveStoredVisualStyle('gumo', 'old')).toBe('fangzheng');
    expect(resolveStoredVisualStyle('gumo', 'fangzheng-20260707')).toBe('gumo');
    expect(resolveStoredVisualStyle('neon', 'fangzheng-20260707')).toBe('fangzheng');
    applyVisualStyle('gumo');
    applyVisualStyle('qingci');
    expect(document.documentElement.className).toBe('visual-qingci');
    applyVisualStyle('classic');
    expect(document.documentElement.className).toBe('');
  });
});

describe('primary navigation', () => {
  it.each([
    [['lint', 'lint', 'settings', 'graph', 'x'], ['lint', 'graph']],
    [[], ['sources', 'wiki', 'soul']],
    ['graph', ['sources', 'wiki', 'soul']],
    [['sources', 'wiki', 'soul', 'graph', 'lint', 'search', 'skillLibrary'], ['sources', 'wiki', 'soul', 'graph', 'lint']],
  ])('normalizePrimaryNav(%j)', (stored, expected) => {
    expect(normalizePrimaryNav(stored)).toEqual(expected);
  });

  it('reads unreadable storage as the default list', () => {
    window.localStorage.setItem(PRIMARY_NAV_STORAGE_KEY, '[oops');
    expect(loadPrimaryNav()).toEqual(['sources', 'wiki', 'soul']);
  });

  it('moves, adds and refuses additions at five', () => {
    expect(moveNavItem(['a', 'b', 'c'], 0, -1)).toEqual(['a', 'b', 'c']);
    expect(moveNavItem(['a', 'b', 'c'], 0, 1)).toEqual(['b', 'a', 'c']);
    const five = ['sources', 'wiki', 'soul', 'graph', 'lint'];
    expect(canAddNavItem(five)).toBe(false);
    expect(addNavItem(five, 'search')).toBe(five);
    expect(addNavItem(['wiki'], 'wiki')).toEqual(['wiki']);
    expect(addNavItem(['wiki'], 'graph')).toEqual(['wiki', 'graph']);
  });
});

function fakeHost(overrides: Partial<NavigationHost> & { view?: string; project?: string | null; refuse?: boolean; leave?: boolean; guarded?: string; asks?: boolean } = {}) {
  const state = { view: overrides.view ?? 'wiki', file: null as string | null, settingsOpened: false };
  const host: NavigationHost = {
    hasProject: () => overrides.project !== null,
    projectPath: () => (overrides.project === null ? null : overrides.project ?? '/n/A'),
    activeView: () => state.view,
    setActiveView: (v) => {
      // A store that asks first (the skill-library draft question) answers later.
      if (overrides.asks) return new Promise<void>((resolve) => setTimeout(() => ((state.view = overrides.refuse ? state.view : v), resolve())));
      if (!overrides.refuse) state.view = v;
    },
    selectedFile: () => state.file,
    selectFile: (p) => {
      state.file = p;
    },
    layoutRecord: () => ({ version: 1, files: { sources: 'wiki/outlines/全书.md', wiki: 'wiki/chapters/../x.md' } }),
    // One guarded view (the settings view unless told otherwise) answers `leave`.
    confirmLeave: async (view) => view !== (overrides.guarded ?? 'settings') || (overrides.leave ?? true),
    markSettingsOpened: () => {
      state.settingsOpened = true;
    },
  };
  return { host, state };
}

describe('navigateToView', () => {
  it('reaches only settings without a project', async () => {
    const { host, state } = fakeHost({ project: null, view: 'welcome' });
    await navigateToView('graph', host);
    expect(state.view).toBe('welcome');
    await navigateToView('settings', host);
    expect(state).toMatchObject({ view: 'settings', settingsOpened: true });
  });

  it('selects the remembered file for the workspace views', async () => {
    const { host, state } = fakeHost();
    await navigateToView('sources', host);
    expect(state).toMatchObject({ view: 'sources', file: '/n/A/wiki/outlines/全书.md' });
    await navigateToView('wiki', host);
    // The remembered chapter path climbs out with "..", so nothing is selected.
    expect(state).toMatchObject({ view: 'wiki', file: null });
  });

  it('stays when the settings leave guard or the store refuses', async () => {
    const guarded = fakeHost({ view: 'settings', leave: false });
    await navigateToView('graph', guarded.host);
    expect(guarded.state.view).toBe('settings');
    const refused = fakeHost({ refuse: true });
    await navigateToView('sources', refused.host);
    expect(refused.state).toMatchObject({ view: 'wiki', file: null });
  });

  it.each([
    [false, { view: 'sources', file: '/n/A/wiki/outlines/全书.md' }],
    [true, { view: 'wiki', file: null }],
  ])('waits for a store that asks first (refused: %s)', async (refuse, expected) => {
    const asking = fakeHost({ asks: true, refuse });
    await navigateToView('sources', asking.host);
    expect(asking.state).toMatchObject(expected);
  });

  it('replaces the current item only when the view follows, and deleting it moves to the first', async () => {
    const ok = fakeHost({ view: 'soul' });
    expect(await replaceNavItem(['sources', 'wiki', 'soul'], 2, 'graph', ok.host)).toEqual(['sources', 'wiki', 'graph']);
    expect(ok.state.view).toBe('graph');
    const refused = fakeHost({ view: 'soul', refuse: true });
    const list = ['sources', 'wiki', 'soul'];
    expect(await replaceNavItem(list, 2, 'graph', refused.host)).toBe(list);
    const kept = fakeHost({ view: 'soul', guarded: 'soul', leave: false });
    expect(await replaceNavItem(list, 2, 'graph', kept.host)).toBe(list);
    expect(kept.state.view).toBe('soul');
    const del = fakeHost({ view: 'wiki' });
    expect(await deleteNavItem(['wiki', 'soul'], 0, del.host)).toEqual(['soul']);
    expect(del.state.view).toBe('soul');
    expect(await deleteNavItem(['soul'], 0, del.host)).toEqual(['soul']);
  });
});
