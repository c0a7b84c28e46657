import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ActivityPanel, comparableTaskPath, taskCountText, taskPercent, taskProgressText } from './ActivityPanel';
import { useActivityStore } from '../project/activity-store';
import { setOutlineTaskReconciler, useImportProgressStore, type BackgroundTask } from '../project/import-progress-store';
import { registerWorkspaceServices, resetWorkspaceServices } from '../project/workspace-services';

function task(fields: Partial<BackgroundTask>): BackgroundTask {
  return {
    id: 'x', projectPath: '/p', kind: 'chapter', status: 'running', completed: 0, total: 0, currentTitle: '',
    activeTitles: [], cancelling: false, createdAt: 0, updatedAt: 0, ...fields,
  };
}

beforeEach(() => {
  useImportProgressStore.setState({ tasks: [] });
  useActivityStore.setState({ items: [] });
  setOutlineTaskReconciler(null);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('background tasks', () => {
  it('keeps every running task and the three most recently updated settled ones', () => {
    vi.useFakeTimers();
    const s = useImportProgressStore.getState();
    const ids: string[] = [];
    for (let i = 0; i < 7; i++) {
      vi.setSystemTime(1000 + i);
      ids.push(s.startTask({ projectPath: 'C:\\书\\长夜', kind: 'chapter', total: 3 }));
    }
    for (const [n, id] of ids.slice(2).entries()) {
      vi.setSystemTime(5000 - n * 10);
      s.finishTask(id, 'done');
    }
    const left = useImportProgressStore.getState().tasks;
    expect(left.filter((t) => t.status === 'running').map((t) => t.id)).toEqual([ids[1], ids[0]]);
    // Finished at 5000, 4990, 4980, 4970, 4960: the first three finished are kept, newest first.
    expect(left.filter((t) => t.status !== 'running').map((t) => t.id)).toEqual([ids[2], ids[3], ids[4]]);
    expect(left[0].projectPath).toBe('C:/书/长夜');
    expect(s.getLatestTask('C:\\书\\长夜')?.id).toBe(ids[2]);
    expect(s.getLatestTask('C:/书/长夜', 'outline')).toBeUndefined();
  });

  it('cancels by aborting the controller and reconciles outline tasks', () => {
    const reconcile = vi.fn();
    setOutlineTaskReconciler(reconcile);
    const controller = new AbortController();
    const s = useImportProgressStore.getState();
    const id = s.startTask({ projectPath: '/p', kind: 'outline', total: 4, activeTitles: ['甲'], abortController: controller });
    s.markCancelling(id);
    s.cancelTask(id);
    const t = useImportProgressStore.getState().tasks[0];
    expect(controller.signal.aborted).toBe(true);
    expect(t).toMatchObject({ status: 'cancelled', cancelling: false, activeTitles: [] });
    expect(reconcile).toHaveBeenCalledWith('/p');
    s.cancelTask('import-progress-unknown');
    const chapter = s.startTask({ projectPath: '/p', kind: 'chapter', total: 1 });
    s.finishTask(chapter, 'error', { message: '模型超时' });
    expect(reconcile).toHaveBeenCalledTimes(1);
  });

  it('formats progress, percentage and count texts', () => {
    const running = task({ activeTitles: ['甲', '乙', '丙'], concurrency: 3, completed: 4, total: 10 });
    expect([taskProgressText(running), taskPercent(running), taskCountText(running)]).toEqual(['甲、乙 等3个', 40, '4/10 · 3 路并行']);
    expect(taskProgressText(task({ activeTitles: ['甲', '乙'] }))).toBe('甲、乙');
    expect(taskProgressText(task({ activeTitles: ['', '甲'] }))).toBe('甲');
    expect(taskProgressText(task({ currentTitle: '第3章' }))).toBe('第3章');
    expect(taskProgressText(task({ kind: 'outline' }))).toBe('AI 大纲提取中');
    expect(taskProgressText(task({ cancelling: true, activeTitles: ['甲', '乙'] }))).toBe('正在取消章节提取...');
    expect(taskPercent(task({ total: 0, completed: 0 }))).toBe(0);
    expect(taskCountText(task({ activeTitles: ['甲', '乙'], concurrency: 1, completed: 1, total: 2 }))).toBe('1/2');
    expect(comparableTaskPath('D:\\Novels\\A\\')).toBe('d:/novels/a');
    expect(comparableTaskPath('/home/u/A/')).toBe('/home/u/A');
  });
});

describe('activity store', () => {
  it('adds newest first, merges, appends detail and clears finished items', () => {
    const s = useActivityStore.getState();
    const a = s.addItem({ type: 'lint', title: '检查', status: 'running', detail: '' });
    const b = s.addItem({ type: 'lint', title: '第二次', status: 'running' });
    expect(a).toMatch(/^activity-\d+$/);
    s.appendDetail(a, '第一行\n');
    s.appendDetail(a, '第二行');
    s.updateItem(b, { status: 'done' });
    const items = useActivityStore.getState().items;
    expect(items.map((i) => i.id)).toEqual([b, a]);
    expect(items[1].detail).toBe('第一行\n第二行');
    s.clearDone();
    expect(useActivityStore.getState().items.map((i) => i.id)).toEqual([a]);
  });
});

describe('ActivityPanel', () => {
  it('shows nothing without an open project or without tasks', () => {
    useImportProgressStore.getState().startTask({ projectPath: '/p', kind: 'chapter', total: 2 });
    const { container, rerender } = render(<ActivityPanel projectPath={null} />);
    expect(container.innerHTML).toBe('');
    rerender(<ActivityPanel projectPath="/other" />);
    expect(container.innerHTML).toBe('');
  });

  it('lists the project tasks and stops a running one', () => {
    const s = useImportProgressStore.getState();
    const id = s.startTask({ projectPath: '/p', kind: 'chapter', total: 10, activeTitles: ['甲', '乙', '丙'], concurrency: 3 });
    s.updateTask(id, { completed: 4 });
    const settled = s.startTask({ projectPath: '/p', kind: 'outline', total: 1 });
    s.finishTask(settled, 'done');
    const onCancel = vi.fn();
    render(
      <ActivityPanel
        projectPath="/p"
        onCancelExtraction={onCancel}
        deAiTasks={[
          { projectPath: '/p', status: 'processing', chapterTitle: '第1章', skillName: '口语化', modelName: 'm1', createdAt: 2 },
          { projectPath: '/p/', status: 'failed', chapterTitle: '第2章', error: '超时', createdAt: 1 },
          { projectPath: '/q', status: 'processing', chapterTitle: '别的书', createdAt: 3 },
        ]}
      />,
    );
    expect(screen.getByText('导入、提取与去AI味任务')).toBeTruthy();
    expect(screen.getByText('2 个任务运行中')).toBeTruthy();
    expect(screen.getByText('甲、乙 等3个')).toBeTruthy();
    expect(screen.getByText('40%')).toBeTruthy();
    expect(screen.getByText('4/10 · 3 路并行')).toBeTruthy();
    expect(screen.getByText('AI 大纲提取完成')).toBeTruthy();
    expect(screen.getByText('去AI味：第1章')).toBeTruthy();
    expect(screen.getByText('去AI味：第2章 · 失败：超时')).toBeTruthy();
    expect(screen.queryByText(/别的书/)).toBeNull();
    fireEvent.click(screen.getByText('停止'));
    expect(onCancel).toHaveBeenCalledOnce();
    expect(useImportProgressStore.getState().tasks.find((t) => t.id === id)?.status).toBe('cancelled');
    expect(screen.getByText('章节提取已取消')).toBeTruthy();
  });

  it('follows the de-AI tasks the writing area offers, every status included', () => {
    let list = [{ id: 'a', projectPath: '/p', status: 'processing' as const, chapterTitle: '第1章', skillName: 's', modelName: 'm', error: null, createdAt: 1 }];
    const listeners = new Set<() => void>();
    registerWorkspaceServices({ deAiTaskList: () => list, subscribeDeAiTasks: (l) => (listeners.add(l), () => listeners.delete(l)) });
    render(<ActivityPanel projectPath="/p" />);
    expect(screen.getByText('1 个任务运行中')).toBeTruthy();
    act(() => {
      list = [
        { ...list[0], status: 'cancelled' as never },
        { id: 'b', projectPath: '/p', status: 'ready' as never, chapterTitle: '第2章', skillName: 's', modelName: 'm', error: null, createdAt: 2 },
      ];
      for (const l of listeners) l();
    });
    expect(screen.getByText('去AI味：第1章 · 已取消')).toBeTruthy();
    expect(screen.getByText('去AI味：第2章 · 待确认')).toBeTruthy();
    expect(screen.queryByText(/个任务运行中/)).toBeNull();
    resetWorkspaceServices();
  });
});
