import { afterEach, describe, expect, it, vi } from 'vitest';
import { findMatches } from './find-model';
import { SLICE_CHARS, SLICE_GAP_MS, TextMirror, TYPING_PAUSE_MS } from './text-mirror';

afterEach(() => vi.useRealTimers());

const texts = (root: HTMLElement) => [...root.children].map((c) => (c.querySelector('br') ? '' : c.textContent));

describe('the hidden copy of the chapter text', () => {
  it('replaces only the lines a change touched and drops marks from lines that moved', () => {
    const root = document.createElement('div');
    const copy = new TextMirror(root);
    copy.setText('甲灯\n乙\n丙灯');
    const [first, , last] = [...root.children];
    copy.mark({ matches: findMatches('甲灯\n乙\n丙灯', '灯'), active: 1 }, -1e6, 1e6);
    expect(root.querySelectorAll('mark')).toHaveLength(2);
    expect(root.querySelector('mark[data-active]')?.parentElement).toBe(last);

    copy.setText('甲灯\n乙乙\n\n丙灯');
    expect(texts(root)).toEqual(['甲灯', '乙乙', '', '丙灯']);
    expect(root.children[0]).toBe(first);
    expect(root.children[3]).toBe(last);
    // The moved line shows plain text until the next marking; the unmoved one keeps its mark.
    expect(last.querySelector('mark')).toBeNull();
    expect(first.querySelector('mark')).not.toBeNull();
    copy.mark(null, 0, 0);
    expect(root.querySelectorAll('mark')).toHaveLength(0);
    expect(texts(root)).toEqual(['甲灯', '乙乙', '', '丙灯']);
  });

  it('is built in slices that wait while the writer types, and finishes at once when needed', () => {
    vi.useFakeTimers();
    const root = document.createElement('div');
    const copy = new TextMirror(root);
    const line = '雪'.repeat(99);
    const text = Array.from({ length: (SLICE_CHARS / 100) * 3 }, () => line).join('\n');
    copy.setText(text, true);
    expect(root.children).toHaveLength(0);
    vi.advanceTimersByTime(SLICE_GAP_MS);
    const afterOne = root.children.length;
    expect(afterOne).toBeGreaterThan(0);
    expect(afterOne).toBeLessThan(text.split('\n').length);
    copy.hold();
    vi.advanceTimersByTime(TYPING_PAUSE_MS - 50);
    expect(root.children).toHaveLength(afterOne);
    // A change while building is taken in; asking for a position completes the copy.
    copy.setText(`改${text}`, true);
    copy.positionOf(text.length);
    expect(copy.ready).toBe(true);
    expect(texts(root)).toEqual(`改${text}`.split('\n'));
  });
});
