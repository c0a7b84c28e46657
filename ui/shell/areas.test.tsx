import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { lazy } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { resetFileServiceForTests } from '../project/fs';
import { workspaceServices } from '../project/workspace-services';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import { sidebarArea } from '../sidebar';
import { installAreas } from './area-host';
import { AREAS } from './areas';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { UiTestShell } from './UiTestShell';
import { isViewAvailable } from './views';
import { ViewSwitch } from './ViewSwitch';

const project = { id: 'a', name: '长夜', path: '/书/长夜' };

const graphArea = {
  id: 'graph',
  views: { graph: lazy(async () => ({ default: () => <p>图谱视图</p> })), trash: () => <p>回收站内容</p> },
  sidePanels: { graph: () => <p>图谱侧栏</p> },
  workspacePanes: { chapterAssistant: () => <p>写作助手</p> },
  services: { outlineDocumentText: (title: string) => `# ${title}` },
};

beforeEach(() => {
  localStorage.clear();
  const bridge = new FakeBridge();
  bridge.mkdirs('/书/长夜/wiki/chapters');
  setTransport(bridge);
  resetFileServiceForTests();
  useWikiStore.setState({ ...initialWikiState(), project });
});
afterEach(() => {
  cleanup();
  installAreas([]);
});

describe('installing the areas', () => {
  it('the area list holds the directory', () => {
    expect(AREAS).toContain(sidebarArea);
    expect(AREAS.filter((a) => a.directory)).toHaveLength(1);
  });

  it("shows an area's views, its chat beside the trash, and the missing line for a view no area has", async () => {
    installAreas([graphArea]);
    useWikiStore.setState({ activeView: 'graph', chatExpanded: true });
    render(<ViewSwitch />);
    expect(await screen.findByText('图谱视图')).toBeTruthy();
    act(() => useWikiStore.setState({ activeView: 'trash' }));
    expect(screen.getByText('回收站内容')).toBeTruthy();
    expect(screen.getByText('写作助手')).toBeTruthy();
    act(() => useWikiStore.setState({ activeView: 'soul' }));
    expect(screen.getByTestId('view-missing').textContent).toBe('「灵魂」暂不可用。');
  });

  it('offers its services and side panel, and forgets them when the areas are installed again', async () => {
    installAreas([sidebarArea, graphArea]);
    expect(workspaceServices().outlineDocumentText?.('序', '')).toBe('# 序');
    expect(isViewAvailable('graph')).toBe(true);
    useWikiStore.setState({ activeView: 'graph' });
    render(<UiTestShell project={project} onOpenExisting={vi.fn()} onSelectProject={vi.fn()} onSwitchProject={vi.fn()} onProjectOpened={vi.fn()} />);
    fireEvent.click(screen.getByRole('button', { name: '展开目录' }));
    expect(await screen.findByText('图谱侧栏')).toBeTruthy();
    act(() => installAreas([sidebarArea]));
    // The side panel leaves with the next render of the shell, which a busy machine may delay.
    await waitFor(() => expect(screen.queryByText('图谱侧栏')).toBeNull());
    expect(workspaceServices().outlineDocumentText).toBeUndefined();
    expect(isViewAvailable('graph')).toBe(false);
  });

  it('without an area that draws it there is no directory', () => {
    installAreas([graphArea]);
    useWikiStore.setState({ activeView: 'graph' });
    render(<UiTestShell project={project} onOpenExisting={vi.fn()} onSelectProject={vi.fn()} onSwitchProject={vi.fn()} onProjectOpened={vi.fn()} />);
    expect(screen.queryByRole('button', { name: '展开目录' })).toBeNull();
  });

  it.each([
    [false, 0, 'graph'],
    [true, 1, 'soul'],
  ])("a leave guard answering %s decides the bookshelf control and the navigation", async (agree, switches, after) => {
    const guard = vi.fn(() => agree);
    installAreas([sidebarArea, graphArea, { id: 'guarded', leaveGuards: { graph: guard } }]);
    useWikiStore.setState({ activeView: 'graph' });
    const onSwitchProject = vi.fn();
    render(<UiTestShell project={project} onOpenExisting={vi.fn()} onSelectProject={vi.fn()} onSwitchProject={onSwitchProject} onProjectOpened={vi.fn()} />);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '返回书架' })));
    expect(onSwitchProject).toHaveBeenCalledTimes(switches);
    const soul = [...document.querySelectorAll<HTMLButtonElement>('.ui-test-nav-item')].find((b) => b.textContent === '灵魂')!;
    await act(async () => fireEvent.click(soul));
    expect(useWikiStore.getState().activeView).toBe(after);
    expect(guard).toHaveBeenCalledTimes(2);
  });
});
