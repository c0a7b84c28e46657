import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { createRef } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ImmersiveEditor, PARAGRAPH_BREAK, SAVE_REPORT_MS, type ImmersiveEditorHandle } from './ImmersiveEditor';
import { fixTestDom } from './editor-test-dom';
import { LONG_BODY_CHARS } from './editor-rules';

afterEach(cleanup);

function mount(content: string, extra: Partial<Parameters<typeof ImmersiveEditor>[0]> = {}) {
  const onSave = vi.fn();
  const ref = createRef<ImmersiveEditorHandle>();
  const view = render(<ImmersiveEditor ref={ref} content={content} onSave={onSave} {...extra} />);
  const area = screen.queryByLabelText('章节正文') as HTMLTextAreaElement;
  return { onSave, ref, area, view };
}

describe('the chapter text area', () => {
  it('reports a change still waiting when the editor goes away', () => {
    vi.useFakeTimers();
    const { area, onSave, view } = mount('甲');
    area.value = '甲乙';
    fireEvent.input(area);
    view.unmount();
    expect(onSave).toHaveBeenCalledWith('甲乙');
    vi.useRealTimers();
  });

  it('opens with the body, keeps typing through re-renders and tells typing apart until it is reported', () => {
    vi.useFakeTimers();
    const { area, onSave, ref, view } = mount('# 第1章\n\n　　甲');
    expect(area.value).toBe('　　甲');
    expect(ref.current?.hasUnreportedChange()).toBe(false);
    area.value = '　　甲乙';
    fireEvent.input(area);
    view.rerender(<ImmersiveEditor ref={ref} content={'# 第1章\n\n　　甲'} onSave={onSave} />);
    expect(area.value).toBe('　　甲乙');
    expect(ref.current?.hasUnreportedChange()).toBe(true);
    act(() => vi.advanceTimersByTime(SAVE_REPORT_MS));
    expect(onSave).toHaveBeenLastCalledWith('# 第1章\n\n　　甲乙');
    expect(ref.current?.hasUnreportedChange()).toBe(false);
    vi.useRealTimers();
  });

  it('Enter starts a new paragraph with two ideographic spaces and saves title and body', () => {
    const { area, onSave, ref } = mount('# 第1章\n\n　　雪夜。');
    area.setSelectionRange(area.value.length, area.value.length);
    vi.useFakeTimers();
    fireEvent.keyDown(area, { key: 'Enter' });
    expect(area.value).toBe('　　雪夜。\n　　');
    expect(area.selectionStart).toBe(area.value.length);
    // Changes are reported a moment later, once, with the whole text.
    expect(onSave).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(SAVE_REPORT_MS));
    expect(onSave).toHaveBeenCalledTimes(1);
    expect(onSave).toHaveBeenLastCalledWith('# 第1章\n\n　　雪夜。\n　　');
    vi.useRealTimers();
    expect(ref.current?.getLiveBodyMarkdown()).toBe('# 第1章\n\n　　雪夜。\n　　');
  });

  it('gives back the very content it was given while its text is as given, and the typed text otherwise', () => {
    // A body after front matter starts with a blank line, which the joined title and body do not keep.
    const opened = '\n# 第1章\n\n　　甲。\n';
    const { area, ref, view, onSave } = mount(opened);
    expect(ref.current?.getLiveBodyMarkdown()).toBe(opened);
    area.value = '　　甲。乙\n';
    fireEvent.input(area);
    expect(ref.current?.getLiveBodyMarkdown()).toBe('# 第1章\n\n　　甲。乙\n');
    // Typed back to the text it opened with.
    area.value = '　　甲。\n';
    fireEvent.input(area);
    expect(ref.current?.getLiveBodyMarkdown()).toBe(opened);
    const disk = '\n# 第1章\n\n　　丙。\n';
    view.rerender(<ImmersiveEditor ref={ref} content={disk} onSave={onSave} />);
    expect(area.value).toBe('　　丙。\n');
    expect(ref.current?.getLiveBodyMarkdown()).toBe(disk);
  });

  it('ignores keys pressed while an input method composes', () => {
    const { area, onSave } = mount('正文');
    fireEvent.keyDown(area, { key: 'Enter', keyCode: 229 });
    fireEvent.keyDown(area, { key: 'Enter', isComposing: true });
    expect(area.value).toBe('正文');
    expect(onSave).not.toHaveBeenCalled();
  });

  it('keeps the local text when new content is only its formatted form', () => {
    const { area, view, onSave } = mount('# 题\n\n甲');
    area.focus();
    view.rerender(<ImmersiveEditor content={'# 题\n\n　　甲'} onSave={onSave} />);
    expect(area.value).toBe('甲');
    view.rerender(<ImmersiveEditor content={'# 题\n\n乙'} onSave={onSave} />);
    expect(area.value).toBe('乙');
  });

  it('a highlight that is not found still reports it was handled; one that is found is selected', () => {
    const handled = vi.fn();
    const { area, view } = mount('甲乙丙', { highlightRequest: { text: '丁', nonce: 1 }, onHighlightHandled: handled });
    expect(handled).toHaveBeenCalledTimes(1);
    view.rerender(<ImmersiveEditor content="甲乙丙" onSave={vi.fn()} highlightRequest={{ text: ' 乙丙 ', nonce: 2 }} onHighlightHandled={handled} />);
    expect(handled).toHaveBeenCalledTimes(2);
    expect([area.selectionStart, area.selectionEnd]).toEqual([1, 3]);
  });
});

describe('the find bar', () => {
  it('opens with Ctrl+F, steps with Enter and wraps around', async () => {
    const { area } = mount('风起。风停。风又起。');
    area.setSelectionRange(3, 3);
    fireEvent.keyDown(area, { key: 'f', ctrlKey: true });
    const box = screen.getByLabelText('查找正文') as HTMLInputElement;
    fireEvent.change(box, { target: { value: '风' } });
    expect(screen.getByText('2/3')).toBeTruthy();
    fireEvent.keyDown(box, { key: 'Enter' });
    expect(screen.getByText('3/3')).toBeTruthy();
    fireEvent.keyDown(box, { key: 'Enter' });
    expect(screen.getByText('1/3')).toBeTruthy();
    fireEvent.keyDown(box, { key: 'Enter', shiftKey: true });
    expect(screen.getByText('3/3')).toBeTruthy();
    fireEvent.keyDown(box, { key: 'Enter', keyCode: 229 });
    expect(screen.getByText('3/3')).toBeTruthy();
    expect(document.querySelectorAll('.kv-immersive-highlights mark')).toHaveLength(3);
    fireEvent.change(box, { target: { value: '雨' } });
    expect(screen.getByText('未找到')).toBeTruthy();
    await act(async () => fireEvent.keyDown(box, { key: 'Escape' }));
    expect(screen.queryByLabelText('查找正文')).toBeNull();
  });

  it('replaces one match, then all, and saves each change', async () => {
    const { area, onSave } = mount('# 题\n\n林渊说。林渊走。');
    fireEvent.contextMenu(area, { clientX: 10, clientY: 10 });
    fireEvent.click(screen.getByRole('menuitem', { name: '替换' }));
    fireEvent.change(screen.getByLabelText('查找正文'), { target: { value: '林渊' } });
    fireEvent.change(screen.getByLabelText('替换为'), { target: { value: '主角' } });
    fireEvent.click(screen.getByRole('button', { name: '替换' }));
    expect(area.value).toBe('主角说。林渊走。');
    fireEvent.click(screen.getByRole('button', { name: '全部' }));
    expect(area.value).toBe('主角说。主角走。');
    await waitFor(() => expect(onSave).toHaveBeenLastCalledWith('# 题\n\n主角说。主角走。'));
  });

  it('the context menu disables copy and cut without a selection', () => {
    const { area } = mount('正文');
    area.setSelectionRange(0, 0);
    fireEvent.contextMenu(area, { clientX: 5000, clientY: 5000 });
    expect((screen.getByRole('menuitem', { name: '复制' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('menuitem', { name: '剪切' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('menuitem', { name: '粘贴' }) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe('a long chapter', () => {
  fixTestDom();
  const line = '　　雪落在长夜城的屋檐上。\n';
  const longBody = (mark: string) => `　　${mark}\n${line.repeat(Math.ceil(LONG_BODY_CHARS / line.length))}　　尾声。`;

  // The long editor is loaded when the first long chapter opens.
  const opened = () => waitFor(() => expect(document.querySelector('.cm-content')).toBeTruthy()).then(() => screen.getByLabelText('章节正文'));

  it('opens in the long editor, Enter starts a paragraph and the whole text is reported once after typing pauses', async () => {
    const body = longBody('开篇。');
    const { onSave, ref } = mount(`# 第9章\n\n${body}`, { autoFocus: true });
    const area = await opened();
    expect(area).not.toBeInstanceOf(HTMLTextAreaElement);
    expect(area.textContent).toContain('开篇。');
    expect(ref.current?.getLiveBodyMarkdown()).toBe(`# 第9章\n\n${body}`);
    vi.useFakeTimers();
    fireEvent.keyDown(area, { key: 'Enter' });
    fireEvent.keyDown(area, { key: 'Enter', isComposing: true });
    expect(ref.current?.hasUnreportedChange()).toBe(true);
    expect(onSave).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(SAVE_REPORT_MS));
    expect(onSave).toHaveBeenCalledTimes(1);
    expect(onSave).toHaveBeenLastCalledWith(`# 第9章\n\n${body}${PARAGRAPH_BREAK}`);
    vi.useRealTimers();
  });

  it('takes a text from outside, selects a highlight and shows the selection toolbar', async () => {
    const onAction = vi.fn();
    const handled = vi.fn();
    const { view, ref } = mount(longBody('甲。'), { onSelectionAction: onAction });
    const area = await opened();
    const disk = longBody('乙。林渊。');
    view.rerender(<ImmersiveEditor ref={ref} content={disk} onSave={vi.fn()} onSelectionAction={onAction} />);
    expect(ref.current?.getLiveBodyMarkdown()).toBe(disk);
    view.rerender(<ImmersiveEditor ref={ref} content={disk} onSave={vi.fn()} onSelectionAction={onAction} highlightRequest={{ text: '林渊', nonce: 1 }} onHighlightHandled={handled} />);
    expect(handled).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole('button', { name: 'AI润色' }));
    expect(onAction).toHaveBeenCalledWith('polish', { start: 4, end: 6, text: '林渊', bodySnapshot: disk });
    expect(area.getAttribute('aria-label')).toBe('章节正文');
  });

  it('a chapter opened below the threshold stays in the text area when typing takes it past', () => {
    const short = '字'.repeat(LONG_BODY_CHARS - 1);
    const { area, onSave, view } = mount(short);
    expect(area).toBeInstanceOf(HTMLTextAreaElement);
    vi.useFakeTimers();
    area.value = `${short}又添了字。`;
    fireEvent.input(area);
    act(() => vi.advanceTimersByTime(SAVE_REPORT_MS));
    vi.useRealTimers();
    view.rerender(<ImmersiveEditor content={onSave.mock.lastCall?.[0]} onSave={onSave} />);
    expect(screen.getByLabelText('章节正文')).toBe(area);
  });
});
