import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ChapterPlanDialog } from './ChapterPlanDialog';

afterEach(cleanup);

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe('ChapterPlanDialog', () => {
  it('shows only the answer of the latest self-check: a check of an earlier plan that answers late is dropped', async () => {
    const first = deferred<string>();
    const second = deferred<string>();
    const selfCheck = vi.fn().mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    const props = { open: true, workflowMode: 'strict', onAnswer: () => undefined, selfCheck, revise: async () => '' };
    const view = render(<ChapterPlanDialog {...props} plan="计划一" />);
    expect(screen.getByText('严格模式 · 请确认 AI 的创作计划')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '自检计划' }));
    expect(screen.getByText('正在自检计划...')).toBeTruthy();
    expect((screen.getByRole('button', { name: '自检中...' }) as HTMLButtonElement).disabled).toBe(true);
    view.rerender(<ChapterPlanDialog {...props} plan="计划二" />);
    fireEvent.click(screen.getByRole('button', { name: '自检计划' }));
    expect(selfCheck).toHaveBeenLastCalledWith('计划二');
    await act(async () => second.resolve('状态：pass'));
    await act(async () => first.resolve('状态：error'));
    expect(screen.getByText('状态：pass')).toBeTruthy();
    expect(screen.queryByText('状态：error')).toBeNull();
  });

  it('answers the edited plan in edit mode and cancel from the close button', () => {
    const onAnswer = vi.fn();
    render(<ChapterPlanDialog open plan="原计划" workflowMode="standard" onAnswer={onAnswer} selfCheck={async () => ''} revise={async () => ''} />);
    fireEvent.click(screen.getByRole('button', { name: '修改计划' }));
    fireEvent.change(screen.getByLabelText('编辑章节计划'), { target: { value: '新计划' } });
    fireEvent.click(screen.getByRole('button', { name: '按修改后的计划写正文' }));
    expect(onAnswer).toHaveBeenLastCalledWith({ modify: '新计划' });
    fireEvent.click(screen.getByRole('button', { name: '关闭' }));
    expect(onAnswer).toHaveBeenLastCalledWith('cancel');
  });

  it('puts a revision into the edit text and keeps the text when the revision fails', async () => {
    const revise = vi.fn().mockResolvedValueOnce('修订后的计划').mockRejectedValueOnce(new Error('修订失败：模型未返回修订计划。'));
    render(<ChapterPlanDialog open plan="原计划" workflowMode="standard" onAnswer={() => undefined} selfCheck={async () => '状态：warning'} revise={revise} />);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '自检计划' })));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '按自检建议修正' })));
    expect((screen.getByLabelText('编辑章节计划') as HTMLTextAreaElement).value).toBe('修订后的计划');
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '按自检建议修正' })));
    expect(screen.getByText('修订失败：模型未返回修订计划。')).toBeTruthy();
    expect((screen.getByLabelText('编辑章节计划') as HTMLTextAreaElement).value).toBe('修订后的计划');
  });
});
