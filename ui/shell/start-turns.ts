// The page's start-up, in turns. Evaluating all of the page's code in the task that loads it was one
// main-thread task of 250-300 ms on a cold start (80-100 ms with the browser's code cache): a few
// libraries build large tables as their modules load (pinyin, the traditional-to-simplified
// converter, the Chinese collator). Each of them is imported in a task of its own before the rest,
// so the browser paints and answers input between them, and the rest finds them loaded.

/** One part of the page's code: its import. */
export type StartPart = () => Promise<unknown>;

/** The turn between two parts: a new task, not a microtask, so the browser gets the thread back. */
export type NextTurn = () => Promise<void>;

const macrotask: NextTurn = () =>
  new Promise((resolve) => {
    // A message posted to oneself runs as the next task without the timers' 4 ms clamp.
    if (typeof MessageChannel !== 'function') {
      setTimeout(resolve, 0);
      return;
    }
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });

/**
 * Imports the parts in order, each after a turn of its own, and resolves with the last one's module.
 * A part that fails stops the start (the later parts need the earlier ones) and rejects with its error.
 */
export async function loadInTurns<T>(parts: readonly StartPart[], last: () => Promise<T>, nextTurn: NextTurn = macrotask): Promise<T> {
  for (const part of parts) {
    await part();
    await nextTurn();
  }
  return last();
}

/** What the writer sees when the page's code could not be loaded at all. */
export const START_FAILED_TEXT = '程序界面未能载入，请关闭后重新打开程序。';

export function showStartFailure(root: HTMLElement | null, error: unknown): void {
  console.error('[start] the page could not load its code:', error);
  if (!root) return;
  const line = document.createElement('p');
  line.setAttribute('role', 'alert');
  line.textContent = START_FAILED_TEXT;
  root.replaceChildren(line);
}
