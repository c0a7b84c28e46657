import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ImmersiveEditor } from './ImmersiveEditor';
import * as findModel from './find-model';
import { FIND_REFRESH_MS } from './use-find-state';

// Every scan of the body for the query, counted.
vi.mock('./find-model', async (original) => {
  const real = await original<typeof import('./find-model')>();
  return { ...real, findMatches: vi.fn(real.findMatches) };
});
const scans = vi.mocked(findModel.findMatches);

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

/** The editor with the find bar open on `query`, its caret at the start. */
function openFind(body: string, query: string) {
  render(<ImmersiveEditor content={body} onSave={vi.fn()} />);
  const area = screen.getByLabelText('章节正文') as HTMLTextAreaElement;
  area.setSelectionRange(0, 0);
  fireEvent.keyDown(area, { key: 'f', ctrlKey: true });
  const box = screen.getByLabelText('查找正文') as HTMLInputElement;
  fireEvent.change(box, { target: { value: query } });
  return { area, box };
}

function type(area: HTMLTextAreaElement, text: string) {
  area.value += text;
  area.setSelectionRange(area.value.length, area.value.length);
  fireEvent.input(area);
}

const marks = () => document.querySelectorAll('.kv-immersive-highlights mark').length;

describe('typing with the find bar open', () => {
  it('scans the body once the typing pauses, not at every key, and then shows every match', () => {
    const { area } = openFind('风起。风停。', '风');
    expect(screen.getByText('1/2')).toBeTruthy();
    vi.useFakeTimers();
    const before = scans.mock.calls.length;
    for (let i = 0; i < 5; i += 1) type(area, '风');
    act(() => vi.advanceTimersByTime(FIND_REFRESH_MS - 1));
    expect(scans.mock.calls.length).toBe(before);
    act(() => vi.advanceTimersByTime(1));
    expect(scans.mock.calls.length).toBe(before + 1);
    expect(screen.getByText('1/7')).toBeTruthy();
    expect(marks()).toBe(7);
  });

  it('steps over the body as typed when Enter comes before the pause', () => {
    const { area, box } = openFind('风起。', '风');
    vi.useFakeTimers();
    type(area, '风停。风又起。');
    area.setSelectionRange(0, 0);
    fireEvent.keyDown(box, { key: 'Enter' });
    expect(screen.getByText('2/3')).toBeTruthy();
    fireEvent.keyDown(box, { key: 'Enter', shiftKey: true });
    expect(screen.getByText('1/3')).toBeTruthy();
    // The count typing left waiting was taken then: the pause brings no second scan.
    const after = scans.mock.calls.length;
    act(() => vi.advanceTimersByTime(FIND_REFRESH_MS));
    expect(scans.mock.calls.length).toBe(after);
  });

  it('replaces the match where the typing moved it when the button comes before the pause', () => {
    render(<ImmersiveEditor content="林渊说。" onSave={vi.fn()} />);
    const area = screen.getByLabelText('章节正文') as HTMLTextAreaElement;
    area.setSelectionRange(0, 0);
    fireEvent.contextMenu(area, { clientX: 10, clientY: 10 });
    fireEvent.click(screen.getByRole('menuitem', { name: '替换' }));
    fireEvent.change(screen.getByLabelText('查找正文'), { target: { value: '林渊' } });
    expect(screen.getByText('1/1')).toBeTruthy();
    vi.useFakeTimers();
    area.value = `甲${area.value}`;
    fireEvent.input(area);
    fireEvent.change(screen.getByLabelText('替换为'), { target: { value: '主角' } });
    fireEvent.click(screen.getByRole('button', { name: '替换' }));
    expect(area.value).toBe('甲主角说。');
  });

  it('counts nothing once the bar is closed, even for typing from before', () => {
    const { area, box } = openFind('林渊说。', '林渊');
    vi.useFakeTimers();
    type(area, '林渊走。');
    fireEvent.keyDown(box, { key: 'Escape' });
    const closed = scans.mock.calls.length;
    type(area, '林渊');
    act(() => vi.advanceTimersByTime(FIND_REFRESH_MS * 2));
    expect(scans.mock.calls.length).toBe(closed);
  });
});
