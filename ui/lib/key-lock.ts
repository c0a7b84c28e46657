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
