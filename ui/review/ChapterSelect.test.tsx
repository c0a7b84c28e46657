import { act, fireEvent, render, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { holdBackgroundTurns } from '../project/test-support/background-turns';
import { ChapterSelect, fillRanges, OPTIONS_A_TASK, OPTIONS_AT_ONCE } from './ChapterSelect';

describe('the order the options are put in', () => {
  it.each([
    ['none', 0, 0, 10, 4, []],
    ['fewer than the first', 3, 1, 10, 4, [[0, 3]]],
    ['the first chosen', 25, 0, 10, 4, [[0, 4], [4, 14], [14, 24], [24, 25]]],
    ['one in the middle', 25, 14, 10, 4, [[12, 16], [16, 25], [2, 12], [0, 2]]],
    ['the last', 25, 24, 10, 4, [[21, 25], [11, 21], [1, 11], [0, 1]]],
    ['none chosen (-1) starts at the top', 25, -1, 10, 4, [[0, 4], [4, 14], [14, 24], [24, 25]]],
  ] as const)('%s', (_, count, chosen, chunk, first, ranges) => {
    const got = fillRanges(count, chosen, chunk, first);
    expect(got).toEqual(ranges);
    // Every option exactly once, each range bordering what is in already.
    const seen = got.flatMap(([a, b]) => Array.from({ length: b - a }, (_, i) => a + i)).sort((a, b) => a - b);
    expect(seen).toEqual(Array.from({ length: count }, (_, i) => i));
  });
});

const options = Array.from({ length: OPTIONS_A_TASK * 4 + 7 }, (_, i) => ({ path: `/n/chapters/第${i + 1}章.md`, label: `第${i + 1}章` }));
const labels = (s: HTMLSelectElement) => [...s.options].map((o) => o.textContent);
const all = options.map((o) => o.label);

describe('the chapter selector of a long novel', () => {
  it('shows the chosen chapter at once and the whole list, in order, after the view is shown', async () => {
    const chosen = options[OPTIONS_A_TASK * 2 + 3].path;
    const view = render(<ChapterSelect options={options} value={chosen} disabled={false} onChange={() => undefined} />);
    const select = view.container.querySelector('select')!;
    expect(select.options.length).toBe(OPTIONS_AT_ONCE);
    expect(select.value).toBe(chosen);
    await waitFor(() => expect(select.options.length).toBe(options.length));
    expect(labels(select)).toEqual(all);
    expect(select.value).toBe(chosen);
  });

  it('puts the rest in only in the page’s background turns, a view or a choice going first, and all of them in the end', async () => {
    const turns = holdBackgroundTurns();
    try {
      const onChange = vi.fn();
      const view = render(<ChapterSelect options={options} value={options[0].path} disabled={false} onChange={onChange} />);
      const select = view.container.querySelector('select')!;
      // Timers and renders go on while the turns are held: none of them puts options in.
      await new Promise((r) => setTimeout(r, 20));
      expect(select.options.length).toBe(OPTIONS_AT_ONCE);
      expect(turns.waiting).toBe(1);
      // The writer's choice among the options in is taken at once, without waiting for the rest.
      fireEvent.change(select, { target: { value: options[3].path } });
      expect(onChange).toHaveBeenCalledWith(options[3].path);
      view.rerender(<ChapterSelect options={options} value={options[3].path} disabled={false} onChange={onChange} />);
      expect(select.value).toBe(options[3].path);
      expect(select.options.length).toBe(OPTIONS_AT_ONCE);
      await turns.release();
      expect(select.options.length).toBe(OPTIONS_AT_ONCE + OPTIONS_A_TASK);
      await turns.drain();
      expect(labels(select)).toEqual(all);
      expect(select.value).toBe(options[3].path);
      // A selector let go with turns still asked for stops there.
      const again = render(<ChapterSelect options={options} value={options[0].path} disabled={false} onChange={onChange} />);
      expect(turns.waiting).toBe(1);
      again.unmount();
      await turns.drain();
      expect(turns.waiting).toBe(0);
    } finally {
      turns.restore();
    }
  });

  it.each(['pointerDown', 'focus', 'keyDown'] as const)('holds every option as soon as the writer reaches for it (%s)', (event) => {
    vi.useFakeTimers();
    try {
      const view = render(<ChapterSelect options={options} value={options[0].path} disabled={false} onChange={() => undefined} />);
      const select = view.container.querySelector('select')!;
      expect(select.options.length).toBeLessThan(options.length);
      fireEvent[event](select);
      expect(labels(select)).toEqual(all);
      expect(select.value).toBe(options[0].path);
    } finally {
      vi.useRealTimers();
    }
  });

  it('takes a chapter chosen elsewhere that is not in yet, and reports the writer’s choice', () => {
    vi.useFakeTimers();
    try {
      const onChange = vi.fn();
      const view = render(<ChapterSelect options={options} value={options[0].path} disabled={false} onChange={onChange} />);
      const last = options.at(-1)!.path;
      view.rerender(<ChapterSelect options={options} value={last} disabled={false} onChange={onChange} />);
      const select = view.container.querySelector('select')!;
      expect(select.value).toBe(last);
      expect(labels(select)).toEqual(all);
      fireEvent.change(select, { target: { value: options[5].path } });
      expect(onChange).toHaveBeenCalledWith(options[5].path);
    } finally {
      vi.useRealTimers();
    }
  });

  it('starts again from a new list, leaving nothing of the old one', async () => {
    const view = render(<ChapterSelect options={options} value={options[0].path} disabled={false} onChange={() => undefined} />);
    const fewer = options.slice(0, 3);
    act(() => view.rerender(<ChapterSelect options={fewer} value={fewer[2].path} disabled={false} onChange={() => undefined} />));
    const select = view.container.querySelector('select')!;
    await new Promise((r) => setTimeout(r, 20));
    expect(labels(select)).toEqual(['第1章', '第2章', '第3章']);
    expect(select.value).toBe(fewer[2].path);
  });
});
