import { act, cleanup, render, screen } from '@testing-library/react';
import { lazy, type ComponentType } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { pageScope } from '../lib/scope';
import type { AreaRegistration } from '../project/area';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import { installAreas } from './area-host';
import { ErrorBoundary } from './ErrorBoundary';
import { preloadableViews, viewPreloadTurns } from './view-preload';
import { ViewSwitch } from './ViewSwitch';

/** Paint and idle turns the test lets go one at a time. */
function heldTurns() {
  const paints: Array<() => void> = [];
  const idles: Array<() => void> = [];
  pageScope.current().set(viewPreloadTurns.slot, {
    afterPaint: () => new Promise<void>((resolve) => paints.push(resolve)),
    idle: () => new Promise<void>((resolve) => idles.push(resolve)),
  });
  return { paints, idles };
}

const settle = () => act(async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
});

/** A lazy view whose loader counts its calls; `hold` keeps the module until `release`. */
function countedView(text: string, options: { hold?: boolean; fail?: boolean } = {}) {
  const calls = { n: 0 };
  let release: () => void = () => undefined;
  const module = { default: (() => <p>{text}</p>) as ComponentType };
  const View = lazy(() => {
    calls.n++;
    if (options.fail) return Promise.reject(new Error(`${text} 的代码加载失败`));
    if (!options.hold) return Promise.resolve(module);
    return new Promise<typeof module>((resolve) => (release = () => resolve(module)));
  });
  return { View, calls, release: () => release() };
}

function open(view: string) {
  act(() => useWikiStore.setState({ activeView: view }));
}

beforeEach(() => {
  pageScope.renew();
  useWikiStore.setState({ ...initialWikiState(), project: { id: 'a', name: '长夜', path: '/书/长夜' } });
});
afterEach(() => {
  cleanup();
  installAreas([]);
  pageScope.renew();
});

describe('loading the views ahead of their first open', () => {
  it('waits for the first view to paint and the page to idle, then imports one view per idle turn, once a page', async () => {
    const first = countedView('首个视图', { hold: true });
    const second = countedView('第二个视图');
    const secondPanel = countedView('第二个侧栏');
    const third = countedView('第三个视图');
    installAreas([{ id: 't', views: { first: first.View, second: second.View, third: third.View }, sidePanels: { second: secondPanel.View } }]);
    const { paints, idles } = heldTurns();
    useWikiStore.setState({ activeView: 'first' });
    render(<ViewSwitch />);
    await settle();
    // The first view is still loading: nothing else may start.
    expect(screen.getByText('加载中...')).toBeTruthy();
    expect(paints).toHaveLength(0);

    await act(async () => first.release());
    expect(await screen.findByText('首个视图')).toBeTruthy();
    expect(paints).toHaveLength(1);
    expect(idles).toHaveLength(0);
    paints[0]();
    await settle();
    expect([second.calls.n, secondPanel.calls.n, third.calls.n]).toEqual([0, 0, 0]);

    const after: number[][] = [];
    while (idles.length > 0) {
      idles.shift()!();
      await settle();
      after.push([first.calls.n, second.calls.n, secondPanel.calls.n, third.calls.n]);
    }
    // The first view's turn finds it loaded; then each view with its side panel, one a turn.
    expect(after).toEqual([
      [1, 0, 0, 0],
      [1, 1, 0, 0],
      [1, 1, 1, 0],
      [1, 1, 1, 1],
    ]);

    // A later first open renders at once, without its loading line, and starts nothing again.
    open('second');
    expect(screen.getByText('第二个视图')).toBeTruthy();
    expect(screen.queryByText('加载中...')).toBeNull();
    await settle();
    expect(paints).toHaveLength(1);
    expect(second.calls.n).toBe(1);
  });

  it('shares the import of a view opened before its turn, and leaves a failing import for the view to load again', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const broken = countedView('坏视图', { fail: true });
    const slow = countedView('慢视图', { hold: true });
    const last = countedView('最后的视图');
    installAreas([{ id: 't', views: { plain: () => <p>普通视图</p>, broken: broken.View, slow: slow.View, last: last.View } }]);
    const { paints, idles } = heldTurns();
    useWikiStore.setState({ activeView: 'plain' });
    render(
      <ErrorBoundary fallback={<p>视图出错</p>}>
        <ViewSwitch />
      </ErrorBoundary>,
    );
    await settle();
    paints[0]();
    await settle();

    // The writer opens the slow view while the preload has not reached it.
    open('slow');
    expect(slow.calls.n).toBe(1);
    idles.shift()!(); // the broken view: its import fails and is swallowed
    await settle();
    expect(broken.calls.n).toBe(1);
    idles.shift()!(); // the slow view: the open's import is joined, not made again
    await settle();
    expect(slow.calls.n).toBe(1);
    // The preload waits for that import before the next turn.
    expect(idles).toHaveLength(0);
    await act(async () => slow.release());
    expect(await screen.findByText('慢视图')).toBeTruthy();
    await settle();
    idles.shift()!();
    await settle();
    expect(last.calls.n).toBe(1);

    // The view's own open loads it anew and shows its failure.
    open('broken');
    expect(await screen.findByText('视图出错')).toBeTruthy();
    expect(broken.calls.n).toBe(2);
    expect(errors.mock.calls.some((call) => String(call[1] ?? call[0]).includes('坏视图 的代码加载失败'))).toBe(true);
    errors.mockRestore();
  });

  it('stops with the page', async () => {
    const first = countedView('第一个');
    const second = countedView('第二个');
    installAreas([{ id: 't', views: { plain: () => <p>普通视图</p>, first: first.View, second: second.View } }]);
    const { paints, idles } = heldTurns();
    useWikiStore.setState({ activeView: 'plain' });
    render(<ViewSwitch />);
    await settle();
    paints[0]();
    await settle();
    idles.shift()!();
    await settle();
    expect(first.calls.n).toBe(1);
    const waiting = idles.shift()!;
    pageScope.renew();
    waiting();
    await settle();
    expect(second.calls.n).toBe(0);
  });

  it('lists the directory and the workspace panes first, then each view with its side panel, each lazy component once', () => {
    const L = (name: string) => Object.assign(lazy(async () => ({ default: () => <p>{name}</p> })), { displayName: name });
    const [directory, editor, assistant, view, panel, orphanPanel, other] = ['目录', '编辑器', '助手', '视图', '侧栏', '孤立侧栏', '另一视图'].map(L);
    const areas: AreaRegistration[] = [
      { id: 'a', views: { one: view, trash: editor, plain: () => null }, sidePanels: { orphan: orphanPanel } },
      { id: 'b', directory, workspacePanes: { chapterEditor: editor, outlineEditor: editor, chapterAssistant: assistant }, views: { two: other }, sidePanels: { one: panel } },
    ];
    expect(preloadableViews(areas).map((c) => (c as { displayName: string }).displayName)).toEqual(['目录', '编辑器', '助手', '视图', '侧栏', '另一视图', '孤立侧栏']);
  });
});
