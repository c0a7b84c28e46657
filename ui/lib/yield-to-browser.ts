// Lets the browser paint and take input between items of a long front-end loop.
import { pageState, type Scope } from './scope';

export function yieldToBrowser(): Promise<void> {
  if (typeof document !== 'undefined' && document.hidden) return Promise.resolve();
  return new Promise((resolve) => {
    const later = () => setTimeout(resolve, 0);
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(later);
    else later();
  });
}

/** Ends the task: the rest runs in a new one, after the page's waiting work (a timer of 0). */
export function nextTask(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

// --- giving way to the writer's typing ---------------------------------------------------------
//
// A novel's background preparation (its graph, keyword index, catalogue and Context Hub) runs on
// the page's main thread in slices. A key that arrives while a slice runs waits for the slice's end
// before the editor sees it, so while the writer types every slice is cut short, and a step that
// cannot be cut waits for a pause in the typing.

/** The writer counts as typing this long after a key or a text input. */
export const TYPING_WINDOW_MS = 1000;
/** A slice's share of a task while the writer types, whatever its share otherwise. */
export const TYPING_SLICE_MS = 4;
/** The longest a step that cannot be cut waits for a pause in the typing: it is put off, never dropped. */
export const TYPING_PAUSE_WAIT_MS = 4000;

interface Typing {
  lastTypedAt: number;
  waitingForPause: Set<() => void>;
}

/** When the writer last typed, and the steps waiting for a pause in the typing (let go at once
 * when the writer's burst of keys ends): the page's own, kept by window listeners that are made
 * with it and removed when the page ends. */
export const typingState = pageState('typing', (page): Typing => {
  const typing: Typing = { lastTypedAt: Number.NEGATIVE_INFINITY, waitingForPause: new Set<() => void>() };
  hearTyping(page, typing);
  return typing;
});

/** Hears the writer's typing from now on, for as long as the page lasts: the page's start calls
 * it, so a key typed before the first background slice asks still counts. */
export function listenForTyping(): void {
  typingState();
}

/**
 * A click, or Enter outside a composition (a paragraph's end, a chat message sent), ends a burst
 * of keys: the writer now waits for what the click or the message asked, which may need the
 * steps put off while they typed.
 */
function burstEnded(typing: Typing): void {
  typing.lastTypedAt = Number.NEGATIVE_INFINITY;
  // Each step goes on in a task of its own: let go together, the steps put off (each up to tens of
  // milliseconds) would all run in the task of the click that ended the burst.
  for (const go of [...typing.waitingForPause]) {
    typing.waitingForPause.delete(go);
    setTimeout(go, 0);
  }
}

// Capturing, so an editor that stops its events' propagation is still heard; a worker has no
// window and never types.
function hearTyping(page: Scope, typing: Typing): void {
  if (typeof window === 'undefined' || typeof window.addEventListener !== 'function') return;
  const typed = (e: Event) => {
    if (e.type === 'keydown' && (e as KeyboardEvent).key === 'Enter' && !(e as KeyboardEvent).isComposing) burstEnded(typing);
    else typing.lastTypedAt = performance.now();
  };
  const clicked = () => burstEnded(typing);
  const listen = { capture: true, passive: true };
  const keys = ['keydown', 'input', 'compositionupdate'];
  for (const type of keys) window.addEventListener(type, typed, listen);
  window.addEventListener('pointerdown', clicked, listen);
  page.add(() => {
    for (const type of keys) window.removeEventListener(type, typed, listen);
    window.removeEventListener('pointerdown', clicked, listen);
  });
}

/** Whether a key or a text input arrived within the last TYPING_WINDOW_MS. */
export function writerTyping(): boolean {
  return performance.now() - typingState().lastTypedAt < TYPING_WINDOW_MS;
}

type InputProbe = () => boolean;

/** Chromium's "is an input event waiting?"; WebKitGTK has none, and there the time alone decides. */
const engineInputPending: InputProbe = () => {
  const scheduling = (globalThis.navigator as { scheduling?: { isInputPending?: () => boolean } } | undefined)?.scheduling;
  return typeof scheduling?.isInputPending === 'function' && scheduling.isInputPending();
};

/** Every slice's share when set (0: a pause after every check, so a test can compare a loop worked
 * out in slices with the same work done in one go), and the probe for waiting input. */
export interface SliceShare {
  forcedMs: number | null;
  inputPending: InputProbe;
}

export const sliceShare = pageState('slice share', (): SliceShare => ({ forcedMs: null, inputPending: engineInputPending }));

/** One background loop's way of sharing the main thread: it asks `due()` between its items. */
export interface SliceBudget {
  /**
   * Whether this slice has had its share: its time is up (TYPING_SLICE_MS at most while the writer
   * types), or an input event is waiting.
   */
  due(): boolean;
  /** Ends the task and starts the next slice once the page had its turn. */
  next(): Promise<void>;
  /** Starts a slice's clock without a pause (after the loop waited on something else). */
  restart(): void;
}

export interface SliceBudgetOptions {
  /** Ends the task (`nextTask` unless given). */
  pause?: () => Promise<void>;
  /** The slice's clock in ms (performance.now unless given). */
  now?: () => number;
}

/** A budget of `sliceMs` a task for one loop's slices, cut short while the writer types. */
export function sliceBudget(sliceMs: number, options: SliceBudgetOptions = {}): SliceBudget {
  const now = options.now ?? (() => performance.now());
  const pause = options.pause ?? nextTask;
  let start = now();
  let share = 0;
  let inputPending: InputProbe = engineInputPending;
  const restart = () => {
    start = now();
    // Asked once a slice: the typing's state moves far slower than a slice.
    const given = sliceShare();
    share = given.forcedMs ?? (writerTyping() ? Math.min(sliceMs, TYPING_SLICE_MS) : sliceMs);
    inputPending = given.inputPending;
  };
  restart();
  return {
    due: () => now() - start >= share || inputPending(),
    next: async () => {
      await pause();
      restart();
    },
    restart,
  };
}

/**
 * Resolves once the writer has not typed for TYPING_WINDOW_MS or ended their burst of keys, at
 * once when they are not typing, and at the latest after `maxWaitMs`: for a step of background
 * work that cannot be cut into slices, which then runs between the writer's bursts of keys rather
 * than in front of one.
 */
export async function untilTypingPauses(maxWaitMs = TYPING_PAUSE_WAIT_MS): Promise<void> {
  const until = performance.now() + maxWaitMs;
  while (writerTyping()) {
    const left = until - performance.now();
    if (left <= 0) return;
    const typing = typingState();
    const quiet = typing.lastTypedAt + TYPING_WINDOW_MS - performance.now();
    await new Promise<void>((resolve) => {
      const go = () => {
        clearTimeout(timer);
        typing.waitingForPause.delete(go);
        resolve();
      };
      const timer = setTimeout(go, Math.max(1, Math.min(left, quiet)));
      typing.waitingForPause.add(go);
    });
  }
}
