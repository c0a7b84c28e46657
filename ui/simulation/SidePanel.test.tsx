import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { confirm } from '../platform/dialog';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { installFakeFiles } from '../project/test-support/fake-files';
import { useWikiStore } from '../project/wiki-store';
import { listStoryFrameworks, loadActiveBinding, loadFrameworkBindingText, saveSimulationResult, saveStoryFramework } from '../context/story-framework';
import { BindingDialog, displayTitle, StorySimulationSidePanel } from './SidePanel';
import { initialSimulationData, useSimulationStore } from './simulation-store';
import { storyFramework, storyNode } from './test-kit';

const answers = vi.hoisted(() => ({ confirm: true }));
vi.mock('../platform/dialog', () => ({ confirm: vi.fn(async () => answers.confirm) }));
// Continuing starts a real run; what the list must do is hand it the result it names.
const continued = vi.hoisted(() => vi.fn(async () => undefined));
vi.mock('./view-actions', async (load) => ({ ...(await load<typeof import('./view-actions')>()), continueResult: continued }));

const P = '/books/长夜';
const fw = storyFramework([0, 1, 2, 3].map((i) => storyNode(i, ['林砚'])), { id: 'fw-1', title: '城门夜话' });
let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeFiles();
  bridge.mkdirs(P);
  useSimulationStore.setState({ ...initialSimulationData() });
  useWikiStore.setState({ project: { id: 'p', path: P, name: '长夜' } as never, bindingVersion: 0 });
});
afterEach(cleanup);

describe('framework titles in the list', () => {
  it.each([
    [{ title: '一二三四五六七八九', shortTitle: '' }, '一二三四五六七八...'],
    [{ title: '一二三四五六七八', shortTitle: undefined }, '一二三四五六七八'],
    [{ title: '很长很长的标题文字', shortTitle: '夜开' }, '夜开'],
  ])('%j shows as %s', (f, shown) => {
    expect(displayTitle(f)).toBe(shown);
  });
});

describe('binding a framework to the writing chat', () => {
  it('binds with the chosen count, bumps the binding version, and unbinds again', async () => {
    await saveStoryFramework(P, fw);
    const close = vi.fn();
    const { unmount } = render(<BindingDialog framework={fw} onClose={close} />);
    expect(screen.getByText('共 4 个故事节点，章节将按起承转合分配。')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '10 章' }));
    fireEvent.click(screen.getByRole('button', { name: '确认绑定' }));
    await waitFor(() => expect(close).toHaveBeenCalled());
    expect(useWikiStore.getState().bindingVersion).toBe(1);
    expect(useSimulationStore.getState().binding?.targetChapterCount).toBe(10);
    expect(await loadFrameworkBindingText(P)).toContain('- 第1-3章 → 【起】节点0');
    unmount();

    render(<BindingDialog framework={fw} onClose={close} />);
    fireEvent.click(screen.getByRole('button', { name: '取消绑定' }));
    await waitFor(() => expect(useWikiStore.getState().bindingVersion).toBe(2));
    expect(useSimulationStore.getState().binding).toBeNull();
    expect(await loadActiveBinding(P)).toBeNull();
  });

  it('says so when binding fails', async () => {
    bridge.failWhen('write_file_atomic', () => '磁盘已满');
    render(<BindingDialog framework={fw} onClose={() => undefined} />);
    fireEvent.click(screen.getByRole('button', { name: '确认绑定' }));
    expect(await screen.findByText('绑定失败，请重试')).toBeTruthy();
    expect(useWikiStore.getState().bindingVersion).toBe(0);
  });
});

describe('the framework list', () => {
  it('keeps a framework whose deletion the writer declines, and deletes it on yes', async () => {
    await saveStoryFramework(P, fw);
    render(<StorySimulationSidePanel />);
    const remove = await screen.findByRole('button', { name: '删除框架' });
    answers.confirm = false;
    fireEvent.click(remove);
    await waitFor(() => expect(confirm).toHaveBeenCalledWith('确定删除框架「城门夜话」吗？删除后不可恢复。'));
    await act(async () => undefined);
    expect((await listStoryFrameworks(P)).map((f) => f.id)).toEqual(['fw-1']);
    answers.confirm = true;
    fireEvent.click(remove);
    await waitFor(() => expect(screen.getByText('暂无故事框架')).toBeTruthy());
    expect(await listStoryFrameworks(P)).toEqual([]);
  });

  it('choosing a framework opens it in the editor phase, in the mode it was made for', async () => {
    await saveStoryFramework(P, { ...fw, simulationMode: 'hybrid' });
    useSimulationStore.setState({ mode: 'event-driven' });
    render(<StorySimulationSidePanel />);
    fireEvent.click(await screen.findByTitle('城门夜话'));
    expect(useSimulationStore.getState()).toMatchObject({ phase: 'framework-confirming', selectedResultId: null, mode: 'hybrid' });
    expect(useSimulationStore.getState().currentFramework?.id).toBe('fw-1');
  });
});

describe('saved results in the side list', () => {
  const report = (recommendation: string, at: string) => ({ frameworkId: fw.id, mode: 'hybrid', characterAnalyses: [], branches: [], recommendation, createdAt: at });
  const resume = { nextNodeIndex: 1, nextRound: 2, timelineEvents: [] };

  it('marks an unfinished run and continues the one with a resume point, as the banner after a cancel promises', async () => {
    await saveStoryFramework(P, fw);
    await saveSimulationResult(P, fw.id, report('推演未完成：用户取消推演。', '2030-01-02T00:00:00.000Z'), null, [], null, [], [], { status: 'cancelled', partialReason: '用户取消推演', resume }, () => 2);
    await saveSimulationResult(P, fw.id, report('走A线', '2030-01-01T00:00:00.000Z'), null, [], null, [], [], { status: 'complete' }, () => 1);
    await saveSimulationResult(P, fw.id, report('推演未完成：断电。', '2029-12-31T00:00:00.000Z'), null, [], null, [], [], { status: 'partial', resume: null }, () => 0);
    useSimulationStore.setState({ currentFramework: fw });
    render(<StorySimulationSidePanel />);
    await screen.findByText('历史推演 (3)');
    const rows = [...document.querySelectorAll('.kv-sim-result-list li')];
    const shown = rows.map((li) => [li.querySelector('.is-warn')?.textContent ?? '', li.querySelector('button + button')?.textContent ?? '']);
    expect(shown).toEqual([
      ['未完成', '继续推演'],
      ['', '×'],
      ['未完成', '×'],
    ]);
    fireEvent.click(screen.getByRole('button', { name: '继续推演' }));
    expect(continued).toHaveBeenCalledTimes(1);
    const [result, project] = continued.mock.calls[0] as unknown as [unknown, string];
    expect(result).toMatchObject({ status: 'cancelled', resume });
    expect(project).toBe(P);
  });
});
