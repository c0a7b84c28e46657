import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FrameworkEditor } from './FrameworkEditor';
import { moveNode } from './framework-edit';
import { initialSimulationData, useSimulationStore } from './simulation-store';
import { storyFramework, storyNode } from './test-kit';

const actEnvironment = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
const framework = () => storyFramework([storyNode(0, ['甲']), storyNode(1, ['乙']), storyNode(2, ['丙'])], { premise: '', shortTitle: '夜' });
const current = () => useSimulationStore.getState().currentFramework!;
const noop = () => undefined;

beforeEach(() => {
  actEnvironment.IS_REACT_ACT_ENVIRONMENT = true;
  useSimulationStore.setState({ ...initialSimulationData(), currentFramework: framework() });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('moving a node', () => {
  it('renumbers every node in the new order', () => {
    const moved = moveNode(framework(), 2, 0);
    expect(moved.nodes.map((n) => [n.index, n.title])).toEqual([
      [0, '节点2'],
      [1, '节点0'],
      [2, '节点1'],
    ]);
    expect(moveNode(framework(), 1, 1)).toEqual(framework());
  });
});

describe('the framework editor', () => {
  it('edits the title with Enter, keeps it when blank, and removes an emptied short title', () => {
    render(<FrameworkEditor onConfirm={noop} onRegenerate={noop} onSave={noop} onViewHistory={noop} />);
    expect(screen.getByText('（无前提）')).toBeTruthy();
    fireEvent.click(screen.getByText('编辑标题'));
    fireEvent.change(screen.getByLabelText('框架标题'), { target: { value: '  ' } });
    fireEvent.keyDown(screen.getByLabelText('框架标题'), { key: 'Enter' });
    expect(current().title).toBe('长夜');
    fireEvent.change(screen.getByLabelText('框架标题'), { target: { value: '长夜将尽' } });
    fireEvent.change(screen.getByLabelText('短标题（可选）'), { target: { value: '' } });
    fireEvent.keyDown(screen.getByLabelText('框架标题'), { key: 'Enter' });
    expect(current().title).toBe('长夜将尽');
    expect(current().shortTitle).toBeUndefined();
  });

  it('edits a node: names split at commas and 顿号, a blank title keeps the old one', () => {
    render(<FrameworkEditor onConfirm={noop} onRegenerate={noop} onSave={noop} onViewHistory={noop} />);
    fireEvent.click(screen.getAllByText('编辑节点')[1]);
    fireEvent.change(screen.getByLabelText('节点标题'), { target: { value: '' } });
    fireEvent.change(screen.getByLabelText('涉及角色'), { target: { value: '甲，乙、 丙,丁' } });
    fireEvent.change(screen.getByLabelText('预期走向'), { target: { value: '城破' } });
    fireEvent.click(screen.getByText('保存'));
    expect(current().nodes[1]).toMatchObject({ index: 1, title: '节点1', involvedCharacters: ['甲', '乙', '丙', '丁'], expectedOutcome: '城破' });
    expect(screen.getByText('城破')).toBeTruthy();
  });

  it('shows 已保存 for two seconds after a save, and not after a failed one', async () => {
    vi.useFakeTimers();
    let fail = true;
    const onSave = vi.fn(async () => {
      if (fail) throw new Error('写入失败');
    });
    render(<FrameworkEditor onConfirm={noop} onRegenerate={noop} onSave={onSave} onViewHistory={noop} />);
    await act(async () => fireEvent.click(screen.getByText('保存框架')));
    expect(screen.queryByText('已保存')).toBeNull();
    fail = false;
    await act(async () => fireEvent.click(screen.getByText('保存框架')));
    expect(screen.getByText('已保存')).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(2000));
    expect(screen.queryByText('已保存')).toBeNull();
  });

  it('edits the premise and runs the confirm, regenerate and history callbacks', () => {
    const calls: string[] = [];
    render(<FrameworkEditor onConfirm={() => calls.push('confirm')} onRegenerate={() => calls.push('regen')} onSave={noop} onViewHistory={() => calls.push('history')} />);
    fireEvent.click(screen.getByText('编辑前提'));
    fireEvent.change(screen.getByLabelText('前提'), { target: { value: '<b>城破</b>' } });
    fireEvent.click(screen.getByText('保存'));
    expect(current().premise).toBe('<b>城破</b>');
    expect(screen.getByText('<b>城破</b>')).toBeTruthy();
    fireEvent.click(screen.getByText('确认框架，开始推演'));
    fireEvent.click(screen.getByText('重新生成框架'));
    fireEvent.click(screen.getByText('历史推演'));
    expect(calls).toEqual(['confirm', 'regen', 'history']);
    expect(screen.getAllByLabelText('拖拽排序')).toHaveLength(3);
  });
});
