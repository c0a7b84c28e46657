// One queue of jobs per key: a job starts once every earlier job with the same key has settled,
// whether it succeeded or not. Saves of one store, changes of one library index or one import task
// run through it so two of them never interleave their read and write.

const tails = new Map<string, Promise<void>>();

/** The most keys kept while jobs are idle; beyond it a finished key is dropped at once. */
export const KEY_LOCK_MAX_KEYS = 1024;

export async function withKeyLock<T>(key: string, job: () => Promise<T> | T): Promise<T> {
  const before = tails.get(key) ?? Promise.resolve();
  let release!: () => void;
  const mine = new Promise<void>((resolve) => (release = resolve));
  tails.set(key, mine);
  // An earlier job's failure is its caller's; this job runs after it all the same.
  await before.catch(() => undefined);
  try {
    return await job();
  } finally {
    release();
    if (tails.get(key) === mine || tails.size > KEY_LOCK_MAX_KEYS) {
      queueMicrotask(() => {
        if (tails.get(key) === mine) tails.delete(key);
      });
    }
  }
}

/** How many keys hold a queue now (for tests of the clean-up). */
export function keyLockSize(): number {
  return tails.size;
}

/**
 * The "latest wins" form of the same queue, for saves of a record that changes faster than it is
 * worth writing: a save asked for while an earlier one of the same key still waits for its turn
 * replaces it (both callers get the one outcome), and a save waits `delayMs` before it starts so a
 * quick run of changes lands as one write. An urgent save (the record's last state, say) starts
 * without the wait, and `hurry` makes waiting saves urgent. Saves of one key still run one after
 * another through `withKeyLock`, so they never interleave with other jobs of that key.
 */
export interface LatestWinsSaver {
  /** `onStart` runs right after the save's job was called, when the save started urgent (asked
   * so, or hurried): to send on at once what the job merely queued. */
  save(key: string, job: () => Promise<void>, options?: { urgent?: boolean; onStart?: () => void }): Promise<void>;
  /** Makes every waiting save whose key passes `match` urgent. */
  hurry(match: (key: string) => boolean): void;
  /** Settles once every save asked for so far has settled. */
  idle(): Promise<void>;
}

interface WaitingSave {
  job: () => Promise<void>;
  urgent: boolean;
  onStart?: () => void;
  fire: (() => void) | null;
  done: Promise<void>;
}

export function createLatestWinsSaver({ delayMs, onError }: { delayMs: number; onError?: (err: unknown) => void }): LatestWinsSaver {
  const waiting = new Map<string, WaitingSave>();
  const pending = new Set<Promise<unknown>>();
  return {
    save(key, job, options = {}) {
      const queued = waiting.get(key);
      if (queued) {
        queued.job = job;
        if (options.onStart) queued.onStart = options.onStart;
        if (options.urgent) {
          queued.urgent = true;
          queued.fire?.();
        }
        return queued.done;
      }
      const entry: WaitingSave = { job, urgent: !!options.urgent, onStart: options.onStart, fire: null, done: Promise.resolve() };
      waiting.set(key, entry);
      entry.done = withKeyLock(key, async () => {
        if (!entry.urgent) {
          await new Promise<void>((resolve) => {
            const timer = setTimeout(resolve, delayMs);
            entry.fire = () => {
              clearTimeout(timer);
              resolve();
            };
          });
        }
        waiting.delete(key);
        const saved = entry.job();
        if (entry.urgent) entry.onStart?.();
        return saved;
      });
      const kept = entry.done.catch((err) => onError?.(err));
      pending.add(kept);
      void kept.then(() => pending.delete(kept));
      return entry.done;
    },
    hurry(match) {
      for (const [key, entry] of waiting) {
        if (!match(key)) continue;
        entry.urgent = true;
        entry.fire?.();
      }
    },
    async idle() {
      while (pending.size) await Promise.allSettled([...pending]);
    },
  };
}
