import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { pageScope } from './scope';
import { forceSliceBudget } from './test-support/slices';
import {
  listenForTyping,
  sliceBudget,
  TYPING_SLICE_MS,
  TYPING_WINDOW_MS,
  untilTypingPauses,
  typingState,
  writerTyping,
} from './yield-to-browser';

/** What the page's listener hears: a key at `at`, or a click that ends the burst. */
const typedAt = (at: number) => void (typingState().lastTypedAt = at);
const burstEnds = () => window.dispatchEvent(new Event('pointerdown'));

// Each case is a page of its own, hearing the typing from its start as the page's composition does.
beforeEach(() => listenForTyping());
afterEach(() => {
  pageScope.renew();
  vi.useRealTimers();
});

/** A budget on a clock the test moves; `elapsed` is how long the slice ran before it was due. */
function timedBudget(sliceMs: number) {
  let clock = 0;
  const budget = sliceBudget(sliceMs, { now: () => clock, pause: async () => undefined });
  return {
    budget,
    /** The clock's reading at which the slice first answers due, stepping 1 ms. */
    dueAfter(): number {
      const start = clock;
      while (!budget.due()) {
        clock += 1;
        if (clock - start > 10_000) throw new Error('never due');
      }
      return clock - start;
    },
  };
}

describe('a slice budget', () => {
  it.each([
    ['the writer is not typing', 20, null, 20],
    ['the writer typed just now', 20, 0, TYPING_SLICE_MS],
    ['the writer typed just now, a share already shorter', 2, 0, 2],
    ['the writer typed over a second ago', 20, -(TYPING_WINDOW_MS + 1), 20],
  ])('with %s, is due after its share', (_what, sliceMs, typedAgo, share) => {
    if (typedAgo !== null) typedAt(performance.now() + typedAgo);
    expect(timedBudget(sliceMs).dueAfter()).toBe(share);
  });

  it('takes the typing into account at each new slice, not in the middle of one', async () => {
    const t = timedBudget(20);
    typedAt(performance.now());
    // The slice started before the key: it keeps its share.
    expect(t.dueAfter()).toBe(20);
    await t.budget.next();
    expect(t.dueAfter()).toBe(TYPING_SLICE_MS);
    burstEnds();
    t.budget.restart();
    expect(t.dueAfter()).toBe(20);
  });

  it('is due at once while an input event waits, and ends the task with its pause', async () => {
    let pending = false;
    forceSliceBudget(null, () => pending);
    let pauses = 0;
    const budget = sliceBudget(1e9, { pause: async () => void pauses++ });
    expect(budget.due()).toBe(false);
    pending = true;
    expect(budget.due()).toBe(true);
    await budget.next();
    expect(pauses).toBe(1);
  });

  it('is spent at once when tests force it to nothing', () => {
    forceSliceBudget(0);
    expect(sliceBudget(1e9).due()).toBe(true);
  });
});

describe('the writer typing', () => {
  it.each(['keydown', 'input', 'compositionupdate'])('is heard from a %s anywhere on the page, before anything asked', (type) => {
    expect(writerTyping()).toBe(false);
    const field = document.createElement('textarea');
    document.body.append(field);
    // Stopped on its way up: the page still hears it, listening as it goes down.
    field.addEventListener(type, (e) => e.stopPropagation());
    field.dispatchEvent(new Event(type, { bubbles: true }));
    expect(writerTyping()).toBe(true);
    field.remove();
  });

  it('is no longer heard by a page that ended, and a new page hears it from its own start', () => {
    const ended = typingState();
    pageScope.renew();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }));
    window.dispatchEvent(new Event('input'));
    expect(ended.lastTypedAt).toBe(Number.NEGATIVE_INFINITY);
    expect(writerTyping()).toBe(false);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }));
    expect(writerTyping()).toBe(true);
    expect(ended.lastTypedAt).toBe(Number.NEGATIVE_INFINITY);
  });

  it('a click on a page that ended lets none of its waiting steps go', () => {
    const ended = typingState();
    const go = vi.fn();
    ended.lastTypedAt = performance.now();
    ended.waitingForPause.add(go);
    pageScope.renew();
    window.dispatchEvent(new Event('pointerdown'));
    expect(ended.waitingForPause.has(go)).toBe(true);
    expect(ended.lastTypedAt).toBeGreaterThan(Number.NEGATIVE_INFINITY);
  });
});

describe('waiting for a pause in the typing', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] });
  });

  /** How long `wait` took to settle, in steps of `stepMs`, with keys at `keysAt` and `then` done at `thenAt`. */
  async function settledAfter(wait: Promise<void>, stepMs: number, keysAt: number[] = [], thenAt = -1, then = () => {}): Promise<number> {
    let done = false;
    void wait.then(() => (done = true));
    let t = 0;
    while (!done && t < 20_000) {
      await vi.advanceTimersByTimeAsync(stepMs);
      t += stepMs;
      if (keysAt.includes(t)) window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }));
      if (t === thenAt) {
        then();
        await vi.advanceTimersByTimeAsync(0);
      }
    }
    return t;
  }

  it('goes on at once when the writer is not typing', async () => {
    let done = false;
    void untilTypingPauses().then(() => (done = true));
    await Promise.resolve();
    await Promise.resolve();
    expect(done).toBe(true);
  });

  it('waits until a second has passed since the last key, keys during the wait putting it off', async () => {
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }));
    expect(await settledAfter(untilTypingPauses(), 50)).toBe(TYPING_WINDOW_MS);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }));
    expect(await settledAfter(untilTypingPauses(), 50, [300, 600])).toBe(600 + TYPING_WINDOW_MS);
  });

  it.each([
    ['a click', () => window.dispatchEvent(new Event('pointerdown'))],
    ['Enter', () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))],
  ])('goes on as soon as %s ends the burst of keys', async (_what, end) => {
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }));
    const waits = [untilTypingPauses(), untilTypingPauses()];
    let t = 0;
    for (const wait of waits) t = Math.max(t, await settledAfter(wait, 50, [], 200, end));
    expect(t).toBe(200);
    expect(writerTyping()).toBe(false);
  });

  it('lets the steps put off go on after the click that ended the burst, not inside its task', async () => {
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }));
    const resumed: number[] = [];
    void untilTypingPauses().then(() => resumed.push(1));
    void untilTypingPauses().then(() => resumed.push(2));
    window.dispatchEvent(new Event('pointerdown'));
    // What the click's own task still runs: its promise jobs.
    for (let i = 0; i < 10; i++) await Promise.resolve();
    expect(resumed).toEqual([]);
    await vi.advanceTimersByTimeAsync(0);
    expect(resumed).toEqual([1, 2]);
  });

  it('keeps waiting through an Enter that ends a composition, which commits the syllables typed', async () => {
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }));
    const composing = () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', isComposing: true }));
    expect(await settledAfter(untilTypingPauses(), 50, [], 200, composing)).toBe(200 + TYPING_WINDOW_MS);
  });

  it('never waits longer than asked, however long the writer types', async () => {
    const keys = Array.from({ length: 100 }, (_, i) => (i + 1) * 100);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }));
    expect(await settledAfter(untilTypingPauses(2500), 100, keys)).toBe(2500);
  });
});
