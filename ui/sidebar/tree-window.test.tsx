import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { listDirectory, writeFileAtomic } from '../project/fs';
import { installFakeFiles } from '../project/test-support/fake-files';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import { KnowledgeTree } from './KnowledgeTree';
import { comparePages } from './knowledge-tree-model';
import { forgetTreeViewport, rowWindow, TREE_OVERSCAN, TREE_ROW_HEIGHT } from './tree-window';

// The chapters' order, watched: sorting the whole novel again is what a needless rebuild costs.
vi.mock('./knowledge-tree-model', async (actual) => {
  const model = await actual<typeof import('./knowledge-tree-model')>();
  return { ...model, comparePages: vi.fn(model.comparePages) };
});

const P = '/书/长夜';
const C = `${P}/wiki/chapters`;

describe('the drawn window of rows', () => {
  it.each([
    ['top of the list', 2000, 0, 620, 0, 20 + TREE_OVERSCAN],
    ['middle', 2000, 31 * 1000, 620, 1000 - TREE_OVERSCAN, 1020 + TREE_OVERSCAN],
    ['list starting below the viewport top', 2000, -300, 620, 0, 11 + TREE_OVERSCAN],
    ['scrolled past the end', 2000, 31 * 5000, 620, 2000, 2000],
    ['fewer rows than fit', 5, 0, 620, 0, 5],
    ['no rows', 0, 0, 620, 0, 0],
  ])('%s', (_name, count, offset, height, start, end) => {
    expect(rowWindow(count, offset, height, 31)).toEqual({ start, end });
  });
});

describe('a volume of two thousand chapters', () => {
  let bridge: FakeBridge;
  beforeEach(async () => {
    bridge = installFakeFiles();
    for (let n = 1; n <= 2000; n++) bridge.put(`${C}/第${n}章.md`, `---\nchapter_number: ${n}\n---\n# 第${n}章\n${'字'.repeat(n % 7)}`);
    useWikiStore.setState({ ...initialWikiState(), project: { id: 'p', name: '长夜', path: P }, fileTree: await listDirectory(P) });
  });
  afterEach(cleanup);

  const drawn = () => screen.queryAllByRole('treeitem');

  it('draws only the rows in view, in chapter order, with their place in the list for a screen reader', async () => {
    render(<KnowledgeTree filterType="chapter" />);
    await waitFor(() => expect(drawn().length).toBeGreaterThan(0));
    const rows = drawn();
    const fit = Math.ceil(window.innerHeight / TREE_ROW_HEIGHT);
    expect(rows.length).toBeLessThanOrEqual(fit + TREE_OVERSCAN);
    expect(rows[0].getAttribute('data-row-path')).toBe(`${C}/第1章.md`);
    expect(rows[rows.length - 1].getAttribute('data-row-path')).toBe(`${C}/第${rows.length}章.md`);
    expect(rows[0].getAttribute('aria-posinset')).toBe('1');
    expect(rows[0].getAttribute('aria-setsize')).toBe('2000');
    expect(rows[0].getAttribute('aria-level')).toBe('1');
    // The list keeps the height of all the rows, so the scroll bar is a novel's.
    expect(screen.getByRole('tree').style.height).toBe(`${2000 * TREE_ROW_HEIGHT}px`);
    expect(bridge.count('read_file')).toBe(0);
  });

  it('End takes the focus to the last chapter, drawing it; Home back to the first', async () => {
    render(<KnowledgeTree filterType="chapter" />);
    await waitFor(() => expect(drawn().length).toBeGreaterThan(0));
    // The tree measures its viewport in the frame after it is drawn; this page never scrolls, so a
    // measure after the key would find the top again.
    await act(() => new Promise<void>((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
    const first = drawn()[0].querySelector<HTMLButtonElement>('.kv-tree-open')!;
    expect(first.tabIndex).toBe(0);
    first.focus();
    await act(async () => {
      fireEvent.keyDown(first, { key: 'End' });
    });
    await waitFor(() => expect(document.activeElement?.closest('[role="treeitem"]')?.getAttribute('aria-posinset')).toBe('2000'));
    expect(drawn().length).toBeLessThanOrEqual(Math.ceil(window.innerHeight / TREE_ROW_HEIGHT) + 2 * TREE_OVERSCAN + 1);
    await act(async () => {
      fireEvent.keyDown(document.activeElement!, { key: 'ArrowUp' });
    });
    await waitFor(() => expect(document.activeElement?.closest('[role="treeitem"]')?.getAttribute('aria-posinset')).toBe('1999'));
    await act(async () => {
      fireEvent.keyDown(document.activeElement!, { key: 'Home' });
    });
    await waitFor(() => expect(document.activeElement?.closest('[role="treeitem"]')?.getAttribute('aria-posinset')).toBe('1'));
  });

  it('a volume closes and opens with Left and Right, and its chapters follow', async () => {
    for (let n = 1; n <= 3; n++) bridge.put(`${C}/卷一/第${2000 + n}章.md`, `# 第${2000 + n}章`);
    useWikiStore.setState({ fileTree: await listDirectory(P) });
    render(<KnowledgeTree filterType="chapter" />);
    // The folder is drawn from the file tree at once, its chapters once the catalogue is read.
    await waitFor(() => expect(drawn().length).toBeGreaterThan(1));
    const volume = drawn()[0];
    expect(volume.getAttribute('aria-expanded')).toBe('true');
    expect(drawn()[1].getAttribute('aria-level')).toBe('2');
    const toggle = volume.querySelector<HTMLButtonElement>('.kv-tree-toggle')!;
    toggle.focus();
    await act(async () => {
      fireEvent.keyDown(toggle, { key: 'ArrowLeft' });
    });
    await waitFor(() => expect(drawn()[0].getAttribute('aria-expanded')).toBe('false'));
    expect(drawn()[1].getAttribute('aria-level')).toBe('1');
    await act(async () => {
      fireEvent.keyDown(drawn()[0].querySelector('.kv-tree-toggle')!, { key: 'ArrowRight' });
    });
    await waitFor(() => expect(drawn()[1].getAttribute('aria-level')).toBe('2'));
  });

  it('a re-render with nothing of the tree changed (a chapter switch, a new empty list of pending pages) sorts and lists nothing again', async () => {
    const pending = () => [];
    const { rerender } = render(<KnowledgeTree filterType="chapter" pendingPages={pending()} />);
    await waitFor(() => expect(drawn().length).toBeGreaterThan(0));
    const sorted = vi.mocked(comparePages).mock.calls.length;
    expect(sorted).toBeGreaterThan(0);
    act(() => useWikiStore.setState({ selectedFile: `${C}/第2章.md` }));
    rerender(<KnowledgeTree filterType="chapter" pendingPages={pending()} />);
    expect(drawn()[0].getAttribute('data-row-path')).toBe(`${C}/第1章.md`);
    expect(vi.mocked(comparePages).mock.calls.length).toBe(sorted);
  });

  it('mounted again over the same catalogue (back at the chapters from another view), it lists and sorts nothing again', async () => {
    const first = render(<KnowledgeTree filterType="chapter" />);
    await waitFor(() => expect(drawn().length).toBeGreaterThan(0));
    first.unmount();
    const sorted = vi.mocked(comparePages).mock.calls.length;
    render(<KnowledgeTree filterType="chapter" />);
    await waitFor(() => expect(drawn().length).toBeGreaterThan(0));
    expect(drawn()[0].getAttribute('data-row-path')).toBe(`${C}/第1章.md`);
    expect(drawn()[0].getAttribute('aria-setsize')).toBe('2000');
    expect(vi.mocked(comparePages).mock.calls.length).toBe(sorted);
  });

  it('a chapter written meanwhile is counted in the tree mounted again', async () => {
    const first = render(<KnowledgeTree filterType="chapter" />);
    await waitFor(() => expect(drawn().length).toBeGreaterThan(0));
    first.unmount();
    await writeFileAtomic(`${C}/第0章.md`, '---\nchapter_number: 0\n---\n# 序章');
    render(<KnowledgeTree filterType="chapter" />);
    await waitFor(() => expect(drawn()[0]?.getAttribute('aria-setsize')).toBe('2001'));
  });

  describe('in a scrolling aside', () => {
    let aside: HTMLDivElement;
    beforeEach(() => {
      forgetTreeViewport();
      aside = document.createElement('div');
      aside.style.overflowY = 'auto';
      Object.defineProperty(aside, 'clientHeight', { value: 10 * TREE_ROW_HEIGHT, configurable: true });
      document.body.appendChild(aside);
    });
    afterEach(() => {
      aside.remove();
      forgetTreeViewport();
    });

    it('a tree mounted again in the same aside draws the window it measured before, without asking styles or drawing other rows first', async () => {
      const first = render(<KnowledgeTree filterType="chapter" />, { container: aside.appendChild(document.createElement('div')) });
      await waitFor(() => expect(drawn().length).toBe(10 + TREE_OVERSCAN));
      first.unmount();
      const styles = vi.spyOn(window, 'getComputedStyle');
      let removed = 0;
      const observer = new MutationObserver((records) => {
        for (const r of records) for (const n of r.removedNodes) if (n instanceof HTMLElement && n.getAttribute('role') === 'treeitem') removed++;
      });
      observer.observe(aside, { childList: true, subtree: true });
      render(<KnowledgeTree filterType="chapter" />, { container: aside.appendChild(document.createElement('div')) });
      await act(async () => {});
      // Asked before the role queries below, which look at styles themselves.
      expect(styles).not.toHaveBeenCalled();
      styles.mockRestore();
      await waitFor(() => expect(drawn().length).toBe(10 + TREE_OVERSCAN));
      await new Promise((r) => setTimeout(r, 0));
      observer.disconnect();
      expect(removed).toBe(0);
    });
  });

  describe('in a scrolling aside made anew', () => {
    const asides: HTMLDivElement[] = [];
    const newAside = () => {
      const aside = document.createElement('div');
      aside.className = 'kv-test-aside';
      aside.style.overflowY = 'auto';
      Object.defineProperty(aside, 'clientHeight', { value: 10 * TREE_ROW_HEIGHT, configurable: true });
      document.body.appendChild(aside);
      asides.push(aside);
      return aside;
    };
    beforeEach(() => forgetTreeViewport());
    afterEach(() => {
      for (const a of asides.splice(0)) a.remove();
      forgetTreeViewport();
    });

    it('the first tree asks no styles while it mounts, only in the frame after', async () => {
      // Frames run when the test says, so that "while it mounts" cannot take one by chance.
      const frames: FrameRequestCallback[] = [];
      vi.spyOn(window, 'requestAnimationFrame').mockImplementation((f) => frames.push(f));
      vi.spyOn(window, 'cancelAnimationFrame').mockImplementation(() => undefined);
      const styles = vi.spyOn(window, 'getComputedStyle');
      try {
        const { container } = render(<KnowledgeTree filterType="chapter" />, { container: newAside().appendChild(document.createElement('div')) });
        const rows = () => container.querySelectorAll('[role="treeitem"]').length;
        await waitFor(() => expect(rows()).toBeGreaterThan(0));
        // The guess from the window's height stands until the frame.
        expect(rows()).toBe(Math.ceil(window.innerHeight / TREE_ROW_HEIGHT) + TREE_OVERSCAN);
        expect(styles).not.toHaveBeenCalled();
        for (let i = 0; i < 3; i++) {
          await act(async () => {
            for (const f of frames.splice(0)) f(performance.now());
          });
        }
        expect(styles).toHaveBeenCalled();
        expect(rows()).toBe(10 + TREE_OVERSCAN);
      } finally {
        vi.restoreAllMocks();
      }
    });

    it('back from the shelf (a new aside like the one before), it asks no styles and follows the new aside', async () => {
      const first = render(<KnowledgeTree filterType="chapter" />, { container: newAside().appendChild(document.createElement('div')) });
      await waitFor(() => expect(drawn().length).toBe(10 + TREE_OVERSCAN));
      first.unmount();
      asides[0].remove();
      const styles = vi.spyOn(window, 'getComputedStyle');
      const aside = newAside();
      render(<KnowledgeTree filterType="chapter" />, { container: aside.appendChild(document.createElement('div')) });
      await act(async () => {});
      expect(styles).not.toHaveBeenCalled();
      styles.mockRestore();
      // Scrolled five hundred rows down in the new aside, the window follows it.
      const list = screen.getByRole('tree');
      vi.spyOn(list, 'getBoundingClientRect').mockReturnValue({ top: -500 * TREE_ROW_HEIGHT } as DOMRect);
      await act(async () => {
        aside.dispatchEvent(new Event('scroll'));
        await new Promise((r) => requestAnimationFrame(() => r(undefined)));
      });
      await waitFor(() => expect(drawn()[0].getAttribute('aria-posinset')).toBe(String(500 - TREE_OVERSCAN + 1)));
    });
  });

  it('mounted before a novel is open, it shows the novel once one opens', async () => {
    const tree = useWikiStore.getState().fileTree;
    useWikiStore.setState({ project: null, fileTree: [] });
    render(<KnowledgeTree filterType="chapter" />);
    expect(screen.getByText('未打开项目')).toBeTruthy();
    act(() => useWikiStore.setState({ project: { id: 'p', name: '长夜', path: P }, fileTree: tree }));
    await waitFor(() => expect(drawn().length).toBeGreaterThan(10));
  });
});
