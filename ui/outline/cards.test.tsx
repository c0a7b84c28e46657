import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { selectionValue, showsContinueGeneration, toggleOption, visibleCards, EMPTY_SELECTION } from './card-selection';
import { DiscussionCard, NextStepCard, PlanConfirmCard, PlanQuestionsCard, workflowStatus } from './OutlineCards';
import type { OutlineDiscussProtocol, OutlinePlanProtocol, ProtocolOption } from './protocols';

afterEach(cleanup);

const options: ProtocolOption[] = [
  { id: 'A', label: '热血', description: '' },
  { id: 'B', label: '悬疑', description: '' },
  { id: 'CUSTOM', label: '其它（我来补充描述）', description: '' },
];

describe('selections', () => {
  it('single choice replaces and clears, multiple choice toggles', () => {
    let s = toggleOption(EMPTY_SELECTION, 'A', false);
    s = toggleOption(s, 'B', false);
    expect(s.optionIds).toEqual(['B']);
    expect(toggleOption(s, 'B', false).optionIds).toEqual([]);
    const m = toggleOption(toggleOption(EMPTY_SELECTION, 'A', true), 'B', true);
    expect(m.optionIds).toEqual(['A', 'B']);
    expect(toggleOption(m, 'A', true).optionIds).toEqual(['B']);
  });

  it('values are the labels and the typed text when the custom option is chosen', () => {
    expect(selectionValue({ optionIds: ['A', 'custom'], custom: ' 多线 ' }, options)).toBe('热血；多线');
    expect(selectionValue({ optionIds: ['A'], custom: '没选自定义' }, options)).toBe('热血');
    expect(selectionValue({ optionIds: ['CUSTOM'], custom: '  ' }, options)).toBe('');
  });
});

const planQuestions: OutlinePlanProtocol = {
  status: 'needs_input',
  module: '总纲',
  elements: [],
  missing: ['题材'],
  questions: [{ id: 'q1', key: 'genre', question: '什么题材？', multiple: false, options }],
};

function deferred() {
  let resolve!: () => void;
  const promise = new Promise<void>((r) => (resolve = r));
  return { promise, resolve };
}

describe('plan questions card', () => {
  it('keeps submit off for the custom option without text, and sends the typed value', async () => {
    const onSubmit = vi.fn();
    render(<PlanQuestionsCard protocol={planQuestions} onSubmit={onSubmit} />);
    const submit = screen.getByRole('button', { name: '提交补充要素' });
    expect(submit).toHaveProperty('disabled', true);
    fireEvent.click(screen.getByRole('button', { name: /其它/ }));
    expect(submit).toHaveProperty('disabled', true);
    expect(screen.getByText('每个问题都要选一项或填写补充说明')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('什么题材？ 自定义补充'), { target: { value: '赛博修仙' } });
    expect(submit).toHaveProperty('disabled', false);
    await act(async () => fireEvent.click(submit));
    expect(onSubmit).toHaveBeenCalledWith([expect.objectContaining({ key: 'genre', question: '什么题材？', value: '赛博修仙' })]);
  });

  it('sends once on a double click and re-enables when the action returns', async () => {
    const gate = deferred();
    const onSubmit = vi.fn(() => gate.promise);
    render(<PlanQuestionsCard protocol={planQuestions} onSubmit={onSubmit} />);
    fireEvent.click(screen.getByRole('button', { name: /热血/ }));
    const submit = screen.getByRole('button', { name: '提交补充要素' });
    fireEvent.click(submit);
    fireEvent.click(submit);
    expect(onSubmit).toHaveBeenCalledTimes(1);
    expect(submit.textContent).toBe('提交中...');
    await act(async () => gate.resolve());
    expect(submit).toHaveProperty('disabled', false);
  });

  it('shows a decided card disabled with its reason', () => {
    render(<PlanQuestionsCard protocol={planQuestions} decided onSubmit={vi.fn()} />);
    expect(screen.getByText('该轮追问已提交，请在最新消息里继续。')).toBeTruthy();
    const option = screen.getByRole('button', { name: /热血/ });
    expect(option).toHaveProperty('disabled', true);
    expect(option.getAttribute('title')).toBe('该轮追问已提交，请在最新消息里继续。');
  });
});

const readyPlan: OutlinePlanProtocol = {
  status: 'ready',
  module: '总纲',
  elements: [{ key: '篇幅', value: '长篇', source: 'user', satisfied: true }],
  missing: [],
  questions: [],
  plan: { summary: '三卷', steps: [{ id: 's', title: '写总纲', detail: '' }], files: [{ targetFolder: '大纲', fileName: '总纲.md', fileType: 'outline', writeMode: 'create', elements: [] }], order: '', risks: [], openQuestions: [] },
};

describe('plan confirmation card', () => {
  it('confirms the plan as proposed, an edited plan trimmed, and a blank edit not at all', async () => {
    const onConfirm = vi.fn();
    render(<PlanConfirmCard protocol={readyPlan} onConfirm={onConfirm} onCancel={vi.fn()} onSupplement={vi.fn()} />);
    expect(screen.getByText('大纲/总纲.md')).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '确认生成计划' })));
    expect(onConfirm).toHaveBeenLastCalledWith(undefined);
    fireEvent.click(screen.getByRole('button', { name: '修改生成计划' }));
    const editor = screen.getByLabelText('编辑生成计划') as HTMLTextAreaElement;
    expect(editor.value).toContain('## 生成步骤');
    expect(screen.getByRole('button', { name: '确认生成计划' }).textContent).toBe('按修改后的计划生成');
    fireEvent.change(editor, { target: { value: '  只写第一卷  ' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '确认生成计划' })));
    expect(onConfirm).toHaveBeenLastCalledWith('只写第一卷');
    fireEvent.change(editor, { target: { value: '   ' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '确认生成计划' })));
    expect(onConfirm).toHaveBeenCalledTimes(2);
  });
});

describe('discussion card', () => {
  const discuss: OutlineDiscussProtocol = {
    status: 'needs_decision',
    module: '总纲',
    judgment: '主线清楚',
    nextStep: '',
    decisions: [{ id: 'd1', question: '结局？', options, preferenceId: 'B', preferenceReason: '留悬念' }],
    agreed: [],
  };

  it('marks the preferred option and sends the decision values', async () => {
    const onSubmit = vi.fn();
    render(<DiscussionCard protocol={discuss} onSubmitDecisions={onSubmit} onFinalize={vi.fn()} onContinue={vi.fn()} />);
    expect(screen.getByText('倾向「悬疑」：留悬念')).toBeTruthy();
    expect(screen.getByText('AI 倾向')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /悬疑/ }));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '选定继续讨论' })));
    expect(onSubmit).toHaveBeenCalledWith([{ id: 'd1', question: '结局？', value: '悬疑' }]);
  });

  it('offers finalisation for a ready discussion, disabled once decided', () => {
    render(<DiscussionCard protocol={{ ...discuss, status: 'ready', agreed: [{ id: 'a', question: '结局', value: '开放' }] }} decided onSubmitDecisions={vi.fn()} onFinalize={vi.fn()} onContinue={vi.fn()} />);
    expect(screen.getByText('结局：开放')).toBeTruthy();
    expect(screen.getByRole('button', { name: '定稿开始生成' })).toHaveProperty('disabled', true);
    expect(screen.getByText('该轮讨论已处理过，请在最新消息里继续。')).toBeTruthy();
  });
});

describe('next step card and visibility', () => {
  it('disables every recommendation until the chosen one returns', async () => {
    const gate = deferred();
    const onChoose = vi.fn(() => gate.promise);
    render(<NextStepCard recommendations={[{ id: 'A', label: '生成卷纲' }, { id: 'B', label: '生成人物小传' }]} onChoose={onChoose} />);
    fireEvent.click(screen.getByRole('button', { name: /生成卷纲/ }));
    expect(screen.getByRole('button', { name: /生成人物小传/ })).toHaveProperty('disabled', true);
    await act(async () => gate.resolve());
    expect(screen.getByRole('button', { name: /生成人物小传/ })).toHaveProperty('disabled', false);
    expect(onChoose).toHaveBeenCalledWith('A', '生成卷纲');
  });

  it('shows intent options and next steps together, nothing while streaming', () => {
    const message = {
      id: 'm',
      role: 'assistant' as const,
      content: '',
      intentClarityResult: { clarity: 'needs_input' },
      nextStepRecommendation: { recommendations: [{ id: 'A' }] },
    };
    expect(visibleCards(message, false)).toMatchObject({ intentOptions: true, nextStep: true, planQuestions: false });
    expect(Object.values(visibleCards(message, true)).some(Boolean)).toBe(false);
    expect(showsContinueGeneration({ id: 'm', role: 'assistant', content: '' }, true)).toBe(true);
    expect(showsContinueGeneration({ id: 'm', role: 'assistant', content: '', intentPhase: 'generation' }, true)).toBe(false);
  });

  it.each([
    [true, [], '运行中'],
    [false, [{ status: 'error' }], '失败'],
    [false, [{ status: 'error' }, { status: 'done' }], '完成'],
    [false, [], '完成'],
  ])('workflow status (running %s)', (running, calls, status) => {
    expect(workflowStatus(running, calls)).toBe(status);
  });
});
