// The page's background turns held by a test, as a busy page would hold them: no background step
// runs until the test lets its turn go, while everything else (renders, timers, the fake bridge's
// answers) goes on as usual.
import { backgroundScheduler } from '../../lib/background-task';
import { pageScope } from '../../lib/scope';

export interface HeldTurns {
  /** Background turns asked for and not yet let go. */
  readonly waiting: number;
  /** Lets the oldest `n` turns go, and then what the tasks they started do before their next turn. */
  release(n?: number): Promise<void>;
  /**
   * Lets every turn go, also those asked for meanwhile, until none is asked for within `quietMs`
   * (longer than a debounce timer of the work under test).
   */
  drain(quietMs?: number): Promise<void>;
  /** The page's own scheduler again. */
  restore(): void;
}

const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

export function holdBackgroundTurns(): HeldTurns {
  const queue: Array<() => void> = [];
  const page = pageScope.current();
  page.set(backgroundScheduler.slot, {
    post: (callback) =>
      new Promise<void>((resolve) =>
        queue.push(() => {
          callback();
          resolve();
        }),
      ),
  });
  const release = async (n = 1) => {
    for (let i = 0; i < n && queue.length > 0; i++) queue.shift()!();
    // A few timer turns: a released step may wait on the fake bridge or worker before it asks again.
    for (let i = 0; i < 5; i++) await settle();
  };
  return {
    get waiting() {
      return queue.length;
    },
    release,
    async drain(quietMs = 0) {
      for (let rounds = 0; rounds < 10_000; rounds++) {
        await release(queue.length);
        if (queue.length === 0) {
          await new Promise((resolve) => setTimeout(resolve, quietMs));
          if (queue.length === 0) return;
        }
      }
      throw new Error('background turns kept being asked for');
    },
    restore: () => {
      // A page that ended already took the held scheduler with it.
      if (!page.disposed) page.set(backgroundScheduler.slot, backgroundScheduler.slot.make(page));
    },
  };
}
