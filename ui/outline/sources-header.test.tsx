import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useImportProgressStore } from '../project/import-progress-store';
import { useWikiStore } from '../project/wiki-store';
import { registerWorkspaceServices, resetWorkspaceServices } from '../project/workspace-services';

const runBulk = vi.fn();
vi.mock('../memory/outline-tasks', async (actual) => ({ ...(await actual<typeof import('../memory/outline-tasks')>()), runBulkOutlineIngest: (...args: unknown[]) => runBulk(...args) }));

const { OutlineIngestNotReadyError, useOutlineTaskStore } = await import('../memory/outline-tasks');
const { SourcesHeader, outlineIngestRunning } = await import('./SourcesHeader');

let notify: ReturnType<typeof vi.fn<(kind: string, message: string, options?: unknown) => void>>;

beforeEach(() => {
  runBulk.mockReset();
  notify = vi.fn<(kind: string, message: string, options?: unknown) => void>();
  registerWorkspaceServices({ notify });
  useWikiStore.setState({ project: { id: 'p', name: '灯塔', path: '/novel' }, novelMode: true, activeView: 'sources', activeSettingsCategory: null, activeModelSettingsTab: null });
  useImportProgressStore.setState({ tasks: [] });
  useOutlineTaskStore.setState({ panelOpen: true });
});

afterEach(() => {
  cleanup();
  resetWorkspaceServices();
  useWikiStore.setState({ project: null });
});

const task = (kind: string, status: string, projectPath: string) => ({ kind, status, projectPath });

describe('the busy rule', () => {
  it.each([
    ['an outline extraction of this novel', [task('outline', 'running', '/novel')], true],
    ['the same novel written with a trailing slash', [task('outline', 'running', '/novel/')], true],
    ['one that has finished', [task('outline', 'done', '/novel')], false],
    ['a chapter extraction', [task('chapter', 'running', '/novel')], false],
    ['an outline extraction of another novel', [task('outline', 'running', '/other')], false],
  ])('%s', (_case, tasks, busy) => {
    expect(outlineIngestRunning(tasks, '/novel')).toBe(busy);
  });

  it('keeps 一键提取 off while an outline extraction of the novel runs in the background', () => {
    useImportProgressStore.getState().startTask({ projectPath: '/novel', kind: 'outline', total: 3 });
    render(<SourcesHeader />);
    expect(screen.getByRole('button', { name: /一键提取中/ })).toHaveProperty('disabled', true);
  });
});

async function extract(choice: '仅未提取' | '提取全部'): Promise<void> {
  fireEvent.click(screen.getByRole('button', { name: '一键提取' }));
  expect(await screen.findByText('选择提取范围')).toBeTruthy();
  await act(async () => fireEvent.click(screen.getByRole('button', { name: choice })));
}

describe('一键提取', () => {
  it('runs the chosen range and shows the result below the header', async () => {
    runBulk.mockResolvedValue({ total: 2, succeeded: 2, failed: 0, failures: [] });
    render(<SourcesHeader />);
    await extract('仅未提取');
    expect(runBulk).toHaveBeenCalledWith('/novel', { mode: 'pending' });
    expect(await screen.findByText('一键提取完成：共 2 个大纲，成功 2 个，失败 0 个。')).toBeTruthy();
  });

  it('without an extraction model leads to the model settings, from the notice and from the result line', async () => {
    runBulk.mockRejectedValue(new OutlineIngestNotReadyError());
    render(<SourcesHeader />);
    await extract('提取全部');
    const line = await screen.findByRole('button', { name: '未配置可用的提取模型，请先在设置中配置 LLM。' });
    expect(notify).toHaveBeenCalledWith('error', '未配置可用的提取模型，请先在设置中配置 LLM。', expect.objectContaining({ action: expect.anything() }));
    fireEvent.click(line);
    await waitFor(() => expect(useWikiStore.getState().activeView).toBe('settings'));
    expect(useWikiStore.getState()).toMatchObject({ activeSettingsCategory: 'model', activeModelSettingsTab: 'default' });
  });

  it('any other failure is shown as the extraction error, not as a result', async () => {
    runBulk.mockRejectedValue(new Error('磁盘已满'));
    render(<SourcesHeader />);
    await extract('提取全部');
    expect(await screen.findByText('一键提取失败：磁盘已满')).toBeTruthy();
    expect(screen.getByRole('button', { name: '一键提取' })).toHaveProperty('disabled', false);
  });
});

describe('AI大纲', () => {
  it('shows and hides the outline assistant', () => {
    render(<SourcesHeader />);
    const toggle = screen.getByRole('button', { name: 'AI大纲' });
    expect(toggle.getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(toggle);
    expect(useOutlineTaskStore.getState().panelOpen).toBe(false);
    expect(screen.getByRole('button', { name: 'AI大纲' }).getAttribute('aria-pressed')).toBe('false');
  });
});
