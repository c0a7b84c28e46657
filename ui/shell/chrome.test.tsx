import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { resetFileServiceForTests } from '../project/fs';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import { installAreas } from './area-host';
import { directoryIsDrawer, directoryShownInline, itemMenuSide, longPressDrifted, nextMenuIndex } from './nav-menus';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { activateProject } from './project-activation';
import { UiTestShell } from './UiTestShell';

// The shell's render asks whether the directory is a drawer: counting the asks counts its renders.
vi.mock('./nav-menus', async (actual) => {
  const real = await actual<typeof import('./nav-menus')>();
  return { ...real, directoryIsDrawer: vi.fn(real.directoryIsDrawer) };
});

describe('menu keys', () => {
  const enabled = [false, true, true, false, true];
  it.each([
    ['ArrowDown', 1, 2],
    ['ArrowDown', 4, 1],
    ['ArrowUp', 1, 4],
    ['ArrowUp', -1, 4],
    ['Home', 4, 1],
    ['End', 1, 4],
    ['Tab', 1, null],
  ])('%s from %s → %s', (key, from, to) => {
    expect(nextMenuIndex(key, from, enabled)).toBe(to);
  });
  it('a menu without enabled entries goes nowhere', () => {
    expect(nextMenuIndex('ArrowDown', 0, [false, false])).toBeNull();
  });
});

describe('placement and presses', () => {
  it.each([
    [1380, 1400, 'right'],
    [1181, 1400, 'right'],
    [1180, 1400, 'left'],
    [100, 1400, 'left'],
  ])('pointer at %s of %s opens on the %s', (x, w, side) => {
    expect(itemMenuSide(x, w)).toBe(side);
  });
  it('a press that drifts 8 pixels or more is no long press', () => {
    expect(longPressDrifted({ x: 10, y: 10 }, { x: 20, y: 10 })).toBe(true);
    expect(longPressDrifted({ x: 10, y: 10 }, { x: 15, y: 10 })).toBe(false);
    expect(longPressDrifted({ x: 0, y: 0 }, { x: 0, y: 8 })).toBe(true);
  });
  it.each([
    [{ innerWidth: 1100, frameWidth: 1052, writingWorkspace: false, assistantOpen: false }, true],
    [{ innerWidth: 1400, frameWidth: 1352, writingWorkspace: true, assistantOpen: false }, false],
    [{ innerWidth: 1400, frameWidth: 1100, writingWorkspace: true, assistantOpen: true }, true],
    [{ innerWidth: 1400, frameWidth: 1112, writingWorkspace: true, assistantOpen: true }, false],
    [{ innerWidth: 1400, frameWidth: 1300, writingWorkspace: true, assistantOpen: true, aiWidth: 600 }, true],
  ])('drawer for %j: %s', (inputs, drawer) => {
    expect(directoryIsDrawer(inputs)).toBe(drawer);
  });
  it('the inline directory is shown by default except beside the graph', () => {
    expect(directoryShownInline(undefined, 'wiki')).toBe(true);
    expect(directoryShownInline(undefined, 'graph')).toBe(false);
    expect(directoryShownInline({ graph: true, wiki: false }, 'wiki')).toBe(false);
  });
});

describe('the shell with a novel open', () => {
  const project = { id: 'a', name: '长夜', path: '/书/长夜' };
  let bridge: FakeBridge;

  beforeEach(() => {
    localStorage.clear();
    bridge = new FakeBridge();
    bridge.mkdirs('/书/长夜/wiki/chapters');
    setTransport(bridge);
    resetFileServiceForTests();
    useWikiStore.setState({ ...initialWikiState(), project, activeView: 'graph' });
    installAreas();
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    installAreas([]);
  });

  function shell(width: number) {
    Object.defineProperty(window, 'innerWidth', { configurable: true, value: width });
    return render(<UiTestShell project={project} onOpenExisting={vi.fn()} onSelectProject={vi.fn()} onSwitchProject={vi.fn()} onProjectOpened={vi.fn()} />);
  }
  const item = (label: string) => [...screen.getByRole('navigation', { name: '主模块' }).querySelectorAll<HTMLButtonElement>('.ui-test-nav-item')].find((b) => b.textContent === label)!;

  it('a right click near the right edge hangs the menu right with submenus to the left', async () => {
    shell(1400);
    fireEvent.contextMenu(item('灵魂'), { clientX: 1380, clientY: 30 });
    const menu = screen.getByRole('menu', { name: '灵魂功能菜单' });
    expect(menu.dataset.side).toBe('right');
    expect(document.activeElement?.textContent).toBe('移动');
    fireEvent.focus(screen.getByRole('menuitem', { name: '替换为' }));
    expect(screen.getByRole('menu', { name: '灵魂二级菜单' }).dataset.opens).toBe('left');
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('a long press opens the menu after 500 ms unless the pointer drifted', () => {
    vi.useFakeTimers();
    shell(1400);
    fireEvent.pointerDown(item('大纲'), { button: 0, clientX: 100, clientY: 30 });
    fireEvent.pointerMove(item('大纲'), { clientX: 110, clientY: 30 });
    act(() => vi.advanceTimersByTime(600));
    expect(screen.queryByRole('menu')).toBeNull();
    fireEvent.pointerDown(item('大纲'), { button: 0, clientX: 100, clientY: 30 });
    fireEvent.pointerMove(item('大纲'), { clientX: 105, clientY: 30 });
    act(() => vi.advanceTimersByTime(499));
    expect(screen.queryByRole('menu')).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByRole('menu', { name: '大纲功能菜单' }).dataset.side).toBe('left');
  });

  it('adding a view from the item menu puts it at the end of the navigation and remembers it', () => {
    shell(1400);
    fireEvent.contextMenu(item('章节'), { clientX: 200, clientY: 30 });
    fireEvent.mouseEnter(screen.getByRole('menuitem', { name: '新增功能' }));
    fireEvent.click(screen.getByRole('menuitem', { name: '审查中心' }));
    return vi.waitFor(() => {
      expect([...document.querySelectorAll('.ui-test-nav-item')].map((b) => b.textContent)).toEqual(['大纲', '章节', '灵魂', '审查中心']);
      expect(JSON.parse(localStorage.getItem('kz-uitest-primary-nav-v1')!)).toEqual(['sources', 'wiki', 'soul', 'reviewCenter']);
    });
  });

  it('at 1100 pixels the directory is a drawer that closes when a file is chosen', () => {
    shell(1100);
    expect(screen.queryByRole('complementary', { name: '工作区目录' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '展开目录' }));
    expect(screen.getByRole('complementary', { name: '工作区目录' }).dataset.drawer).toBe('true');
    act(() => useWikiStore.getState().setSelectedFile('/书/长夜/wiki/chapters/第1章.md'));
    expect(screen.queryByRole('complementary', { name: '工作区目录' })).toBeNull();
  });

  it('wears the skin while it shows and takes the skin attribute away when it goes', () => {
    localStorage.setItem('kz-uitest-skin', 'xing');
    const { unmount } = shell(1400);
    expect(document.documentElement.getAttribute('data-ui-test-skin')).toBe('xing');
    unmount();
    expect(document.documentElement.hasAttribute('data-ui-test-skin')).toBe(false);
  });

  it('keeps the chapter across 章节 → 大纲 → 章节, and reopening the novel restores it with the assistant', async () => {
    const chapter = '/书/长夜/wiki/chapters/第1章.md';
    bridge.put(chapter, '# 第1章');
    useWikiStore.setState({ activeView: 'wiki', selectedFile: chapter, chatExpanded: true });
    shell(1400);
    const record = () => JSON.parse(localStorage.getItem('kz-uitest-workspace-v1-a') ?? '{}');
    await vi.waitFor(() => expect(record().files).toEqual({ wiki: 'wiki/chapters/第1章.md' }));
    fireEvent.click(item('大纲'));
    await vi.waitFor(() => expect(record().lastView).toBe('sources'));
    fireEvent.click(item('章节'));
    await vi.waitFor(() => expect(record().lastView).toBe('wiki'));
    expect(useWikiStore.getState().selectedFile).toBe(chapter);
    fireEvent.click(screen.getByRole('button', { name: 'AI 对话' }));
    await vi.waitFor(() => expect(record().assistant).toEqual({ wiki: false, sources: true }));

    cleanup();
    useWikiStore.setState({ ...initialWikiState() });
    await activateProject(project);
    expect(useWikiStore.getState()).toMatchObject({ activeView: 'wiki', selectedFile: chapter, chatExpanded: false });
  });

  it('a chapter switch draws no part of the shell again, and the layout saved after it still names that chapter', async () => {
    useWikiStore.setState({ activeView: 'wiki', selectedFile: '/书/长夜/wiki/chapters/第1章.md', chatExpanded: true });
    shell(1400);
    const record = () => JSON.parse(localStorage.getItem('kz-uitest-workspace-v1-a') ?? '{}');
    await vi.waitFor(() => expect(record().files).toEqual({ wiki: 'wiki/chapters/第1章.md' }));
    const renders = vi.mocked(directoryIsDrawer).mock.calls.length;
    act(() => useWikiStore.getState().setSelectedFile('/书/长夜/wiki/chapters/第2章.md'));
    expect(record().files).toEqual({ wiki: 'wiki/chapters/第2章.md' });
    expect(vi.mocked(directoryIsDrawer).mock.calls.length).toBe(renders);
    // The shell drawing again for something else (a menu) does not take it back to the record it last drew,
    // and a change it does draw writes the whole record, the chapter chosen since included.
    fireEvent.contextMenu(item('灵魂'), { clientX: 200, clientY: 30 });
    fireEvent.keyDown(document, { key: 'Escape' });
    // The header's toggle (the directory's own panel, once loaded, has one of the same name).
    fireEvent.click(document.querySelector<HTMLButtonElement>('.ui-test-action[aria-controls="ui-test-directory"]')!);
    expect(screen.queryByRole('complementary', { name: '工作区目录' })).toBeNull();
    expect(record()).toMatchObject({ files: { wiki: 'wiki/chapters/第2章.md' }, directory: { wiki: false }, lastView: 'wiki' });
  });

  it('at 1400 pixels the inline directory remembers its state per view', async () => {
    shell(1400);
    // Hidden by default beside the graph; shown once toggled, and remembered for the graph only.
    expect(screen.queryByRole('complementary', { name: '工作区目录' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '展开目录' }));
    expect(screen.getByRole('complementary', { name: '工作区目录' }).dataset.drawer).toBeUndefined();
    expect(JSON.parse(localStorage.getItem('kz-uitest-workspace-v1-a')!).directory).toEqual({ graph: true });
    await act(() => useWikiStore.getState().setActiveView('lint'));
    // The directory's own panel carries a collapse button of the same name once it has loaded.
    fireEvent.click(document.querySelector<HTMLButtonElement>('.ui-test-action[aria-controls="ui-test-directory"]')!);
    expect(JSON.parse(localStorage.getItem('kz-uitest-workspace-v1-a')!).directory).toEqual({ graph: true, lint: false });
  });
});
