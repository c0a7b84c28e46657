import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useImportProgressStore } from '../project/import-progress-store';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import { registerWorkspaceServices, resetWorkspaceServices } from '../project/workspace-services';
import { outlineIngestView, subscribeOutlineIngestTasks, useOutlineTaskStore } from '../memory/outline-tasks';
import { OutlineActions } from './OutlineActions';
import { PreviewPanel } from './PreviewPanel';

const P = '/books/长夜';
const A = `${P}/wiki/outlines/总纲.md`;

beforeEach(() => {
  useOutlineTaskStore.setState({ tasks: [] });
  useImportProgressStore.setState({ tasks: [] });
});
afterEach(() => {
  cleanup();
  resetWorkspaceServices();
});

describe('the extraction state of one outline', () => {
  const bulk = (titles: string[], total = 3) => useImportProgressStore.getState().startTask({ projectPath: P, kind: 'outline', total, currentTitle: titles[0] ?? '', activeTitles: titles });
  it.each([
    ['nothing ran', () => undefined, { extracting: false, taskStatus: null, statusText: null }],
    ['a bulk run extracts it', () => bulk(['总纲', '卷一']), { extracting: true }],
    ['a bulk run extracts others', () => bulk(['卷一', '卷二']), { extracting: false }],
    ['a single extraction runs', () => bulk(['卷一'], 1), { extracting: true }],
    [
      'its task is left ingesting with no background task',
      () => useOutlineTaskStore.getState().createTask({ projectPath: P, outlinePath: A, message: '正在提取项目初始记忆...' }),
      { extracting: true, taskStatus: 'ingesting', statusText: '' },
    ],
    [
      'its latest task is done',
      () => {
        const old = useOutlineTaskStore.getState().createTask({ projectPath: P, outlinePath: A });
        useOutlineTaskStore.getState().updateTask(old, { status: 'error', message: '失败' });
        const id = useOutlineTaskStore.getState().createTask({ projectPath: P, outlinePath: A });
        vi.spyOn(Date, 'now').mockReturnValue(Date.now() + 1000);
        useOutlineTaskStore.getState().updateTask(id, { status: 'done', message: '项目初始记忆提取成功' });
        vi.restoreAllMocks();
      },
      { extracting: false, taskStatus: 'done', statusText: '项目初始记忆提取成功' },
    ],
  ])('%s', (_name, arrange, expected) => {
    arrange();
    expect(outlineIngestView(P, A)).toMatchObject(expected);
  });
});

describe('outline actions', () => {
  it('show the extraction while it runs and its result after, and 查看记忆 tells when there is nothing yet', async () => {
    let snapshot: number | null = null;
    let taskId = '';
    const viewer = vi.fn();
    registerWorkspaceServices({
      outlineIngestView,
      subscribeOutlineIngestTasks,
      outlineSnapshotNumber: async () => snapshot,
      openSnapshotViewer: viewer,
      startOutlineIngestTask: (projectPath, outlinePath) => (taskId = useOutlineTaskStore.getState().createTask({ projectPath, outlinePath, message: '正在提取项目初始记忆...' })),
    });
    useWikiStore.setState({ project: { path: P, name: '长夜' } as never });
    const status = vi.fn();
    render(<OutlineActions path={A} onStatus={status} />);
    expect(await screen.findByText('待提取记忆')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '查看记忆' }));
    expect(status).toHaveBeenLastCalledWith('尚未提取记忆。请先使用“提取记忆”，完成后可在此查看。');

    fireEvent.click(screen.getByRole('button', { name: '提取记忆' }));
    expect(screen.getByRole('button', { name: '正在提取记忆…' })).toHaveProperty('disabled', true);
    expect(screen.getByText('正在提取记忆')).toBeTruthy();

    snapshot = -765;
    act(() => useOutlineTaskStore.getState().updateTask(taskId, { status: 'done', message: '项目初始记忆提取成功' }));
    expect(await screen.findByRole('button', { name: '重新提取记忆' })).toHaveProperty('disabled', false);
    expect(await screen.findByText('已提取记忆')).toBeTruthy();
    expect(status).toHaveBeenLastCalledWith('项目初始记忆提取成功');
    fireEvent.click(screen.getByRole('button', { name: '查看记忆' }));
    expect(viewer).toHaveBeenCalledWith(-765);
  });
});

describe('the plain header of a document with a chapter front matter', () => {
  it('offers 查看记忆 beside the memory action', async () => {
    const bridge = new FakeBridge();
    setTransport(bridge);
    resetFileServiceForTests();
    const viewer = vi.fn();
    registerWorkspaceServices({ openSnapshotViewer: viewer });
    const path = `${P}/wiki/notes/番外.md`;
    bridge.put(path, '---\ntype: chapter\nchapter_number: 7\nchapter_status: draft\n---\n正文');
    useWikiStore.setState({ ...initialWikiState(), project: { id: 'p1', name: '长夜', path: P }, novelMode: true, selectedFile: path });
    render(<PreviewPanel />);
    expect(await screen.findByRole('button', { name: '保存为正式章节' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '查看记忆' }));
    expect(viewer).toHaveBeenCalledWith(7);
  });
});
