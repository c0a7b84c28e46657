import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useWikiStore } from '../project/wiki-store';
import { clearSimulationStores, openStorySimulation } from './index';
import { initialSimulationData, useSimulationStore } from './simulation-store';
import { StorySimulationView } from './StorySimulationView';
import { storyFramework, storyNode } from './test-kit';

const bound = storyFramework([storyNode(0, ['林砚'], { title: '夜半叩门' })], { id: 'fw-bound', title: '城门夜话' });
const other = storyFramework([storyNode(0, [], { title: '别的节点' })], { id: 'fw-other', title: '别的框架' });

beforeEach(() => {
  useSimulationStore.setState({ ...initialSimulationData() });
});
afterEach(cleanup);

describe('the simulation view', () => {
  it('opens from the writing chat with the bound framework in the editor', async () => {
    useSimulationStore.setState({ frameworks: [other, bound], binding: { frameworkId: 'fw-bound', frameworkTitle: '城门夜话', targetChapterCount: 10, chapterAllocation: [], boundAt: '' } });
    await openStorySimulation({ intent: 'multi_agent_simulate', userInput: '让城门夜开', hasFramework: true });
    expect(useWikiStore.getState().activeView).toBe('storySimulation');
    render(<StorySimulationView />);
    expect(useSimulationStore.getState()).toMatchObject({ phase: 'framework-confirming', userIdea: '让城门夜开' });
    expect(useSimulationStore.getState().currentFramework?.id).toBe('fw-bound');
    expect(screen.getByText('夜半叩门')).toBeTruthy();
    expect(screen.getByRole('button', { name: '确认框架，开始推演' })).toBeTruthy();
  });

  it('shows model text as text, never as markup', () => {
    const hostile = '<img src=x onerror="window.__hit=1">';
    useSimulationStore.setState({
      phase: 'report-viewing',
      currentFramework: bound,
      currentReport: { frameworkId: 'fw-bound', mode: 'hybrid', createdAt: '', characterAnalyses: [], branches: [{ title: hostile, summary: hostile, keyEvents: [], probability: 'high', pros: '', cons: '', recommendation: false }], recommendation: hostile } as never,
    });
    const { container } = render(<StorySimulationView />);
    expect(container.querySelector('img')).toBeNull();
    expect(screen.getAllByText(hostile).length).toBeGreaterThan(0);
  });

  it('shows the configuration form, and the mode details follow the chosen card', () => {
    useSimulationStore.setState({ phase: 'configuring' });
    render(<StorySimulationView />);
    fireEvent.click(screen.getByRole('button', { name: /决策树/ }));
    expect(useSimulationStore.getState().mode).toBe('decision-tree');
    expect(screen.getByText('决策树模式')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('自定义目标字数'), { target: { value: '2.5' } });
    expect(useSimulationStore.getState().targetWords).toBe(10000);
    fireEvent.change(screen.getByLabelText('自定义目标字数'), { target: { value: '12000' } });
    expect(useSimulationStore.getState().targetWords).toBe(12000);
  });

  it('a novel switch empties the store, keeping nothing of the old novel', () => {
    useSimulationStore.setState({ frameworks: [bound], binding: { frameworkId: 'fw-bound', frameworkTitle: '', targetChapterCount: 10, chapterAllocation: [], boundAt: '' }, currentFramework: bound, phase: 'report-viewing' });
    act(() => clearSimulationStores());
    expect(useSimulationStore.getState()).toMatchObject({ frameworks: [], binding: null, currentFramework: null, phase: 'idle' });
  });
});
