import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useSmoothedText } from './StreamingAnswer';

function Shown({ text, streaming }: { text: string; streaming: boolean }) {
  return <span data-testid="shown">{useSmoothedText(text, streaming)}</span>;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('a streamed reply revealed in steps', () => {
  it('keeps revealing while tokens arrive faster than its step', () => {
    let text = '';
    const view = render(<Shown text={text} streaming />);
    const shown = () => view.getByTestId('shown').textContent ?? '';
    // A token every 5 ms for 400 ms: far closer together than the 16 ms step.
    for (let i = 0; i < 80; i++) {
      text += `第${i}句。`;
      view.rerender(<Shown text={text} streaming />);
      act(() => void vi.advanceTimersByTime(5));
    }
    expect(shown().length).toBeGreaterThan(text.length / 2);
    expect(text.startsWith(shown())).toBe(true);
    act(() => void vi.advanceTimersByTime(1000));
    expect(shown()).toBe(text);
  });

  it('shows the whole text at once when the stream ends', () => {
    const view = render(<Shown text="雪夜" streaming />);
    view.rerender(<Shown text="雪夜，北门的灯笼在风里摇晃。" streaming={false} />);
    expect(view.getByTestId('shown').textContent).toBe('雪夜，北门的灯笼在风里摇晃。');
  });

  it('starts over when the text is replaced rather than extended', () => {
    const view = render(<Shown text="第一稿" streaming />);
    act(() => void vi.advanceTimersByTime(500));
    view.rerender(<Shown text="重写的第二稿" streaming />);
    act(() => void vi.advanceTimersByTime(1000));
    expect(view.getByTestId('shown').textContent).toBe('重写的第二稿');
  });
});
