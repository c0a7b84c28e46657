import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { SimulationResultRecord } from '../context/story-framework';
import { DraftPanel, ReportPanel, resultLabel } from './ReportPanels';
import { initialSimulationData, useSimulationStore } from './simulation-store';
import { storyFramework, storyNode } from './test-kit';

const fw = storyFramework([storyNode(0, ['林砚'], { title: '夜半叩门' })]);
const branch = (title: string, probability: string) => ({ title, summary: '', keyEvents: [], probability, pros: '', cons: '', recommendation: false });
const report = (createdAt: string, branches: ReturnType<typeof branch>[], recommendation: string) => ({ frameworkId: fw.id, mode: 'hybrid', createdAt, characterAnalyses: [], branches, recommendation });
const result = (id: string, rep: ReturnType<typeof report>): SimulationResultRecord => ({ id, report: rep, draft: null, timelineEvents: [], agentSnapshot: null, rumors: [], debugTraces: [], status: 'complete', partialReason: null, resume: null });

beforeEach(() => {
  useSimulationStore.setState({ ...initialSimulationData(), currentFramework: fw });
});
afterEach(cleanup);

describe('the report panel', () => {
  it('compares only with other results and marks what differs', () => {
    const latest = report('2030-01-03T00:00:00.000Z', [branch('开门', 'high'), branch('独有', 'low')], '开门为上。再等一夜。');
    const older = report('2030-01-02T00:00:00.000Z', [branch('开门', 'medium')], '开门为上。');
    useSimulationStore.setState({ currentReport: latest as never, selectedResultId: 'r-latest', savedResults: [result('r-latest', latest), result('r-old', older)] });
    render(<ReportPanel />);
    fireEvent.click(screen.getByRole('button', { name: '对比结果' }));
    const picker = screen.getByLabelText('对比结果') as HTMLSelectElement;
    expect([...picker.options].map((o) => o.value)).toEqual(['r-old']);
    expect(screen.getByText('结果 A (最新)')).toBeTruthy();
    const cards = screen.getAllByTestId('sim-report-branch');
    expect(cards[0].className).toContain('is-differs');
    expect(cards[1].className).toContain('is-only-a');
    expect(screen.getByTitle('有差异').textContent).toBe('再等一夜。');
    expect(screen.queryByRole('button', { name: '生成草稿' })).toBeNull();
  });

  it('shows a recommendation object by its text', () => {
    useSimulationStore.setState({ currentReport: report('', [], '{"summary":"走A"}') as never });
    render(<ReportPanel />);
    expect(screen.getByText('走A')).toBeTruthy();
  });
});

describe('the result selector', () => {
  const at = '2030-03-04T05:06:00.000Z';
  it.each([
    [{ report: { createdAt: at, mode: 'hybrid' }, status: 'complete' }, '(混合模式)'],
    [{ report: { createdAt: at, mode: 'event-driven' }, status: 'partial' }, '(事件驱动) · 未完成'],
    [{ report: { createdAt: at, mode: 'free-emergence' }, status: 'cancelled' }, '(自由涌现) · 未完成'],
    [{ report: { createdAt: at, mode: 'something-new' } }, '(something-new)'],
  ])('names %j in the writer\'s words', (result, ends) => {
    const label = resultLabel(result);
    expect(label.endsWith(ends)).toBe(true);
    expect(label).not.toMatch(/hybrid|event-driven|free-emergence/);
  });
});

describe('the draft panel', () => {
  it('edits a chapter in the store only and marks it as edited', () => {
    useSimulationStore.setState({ currentDraft: { branchId: 'b', frameworkId: fw.id, chapters: [{ title: '夜半叩门', content: '原文', correspondingNode: 0, rawContent: '原文' }], totalWords: 2, createdAt: '' } });
    render(<DraftPanel />);
    fireEvent.click(screen.getByRole('button', { name: '编辑章节' }));
    const dialog = screen.getByRole('dialog', { name: '编辑章节' });
    fireEvent.change(within(dialog).getByLabelText('章节标题'), { target: { value: '  ' } });
    fireEvent.change(within(dialog).getByLabelText('章节内容'), { target: { value: '改过的 正文' } });
    fireEvent.click(within(dialog).getByRole('button', { name: '保存修改' }));
    const draft = useSimulationStore.getState().currentDraft!;
    expect(draft.chapters[0]).toMatchObject({ title: '夜半叩门', content: '改过的 正文', rawContent: '原文' });
    expect(draft.totalWords).toBe(5);
    expect(screen.getByText('✓ 已编辑（原始内容已备份）')).toBeTruthy();
  });
});
