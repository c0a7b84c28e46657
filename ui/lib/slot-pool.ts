// A fixed number of slots shared by many callers, handed out first come, first served: work that
// must not run more than N at a time across several queues (the chunk analyses of every task of a
// project) takes a slot before it starts and gives it back when done.

export interface SlotPool {
  /** Resolves true with a slot held, or false once the pool is closed (then nothing is held). */
  acquire(): Promise<boolean>;
  /** Gives one held slot back; the longest waiter gets it. */
  release(): void;
  /** Refuses every waiting and later `acquire`; slots already held stay theirs to release. */
  close(): void;
  /** Slots held now. */
  readonly active: number;
}

export function createSlotPool(limit: number): SlotPool {
  const size = Math.max(1, Math.floor(limit) || 1);
  let active = 0;
  let closed = false;
  const waiting: Array<(ok: boolean) => void> = [];
  return {
    acquire: () =>
      new Promise<boolean>((resolve) => {
        if (closed) return resolve(false);
        if (active < size) {
          active++;
          resolve(true);
        } else waiting.push(resolve);
      }),
    release() {
      // The slot passes straight to the next waiter, so a later caller never overtakes it.
      const next = waiting.shift();
      if (next) next(true);
      else active = Math.max(0, active - 1);
    },
    close() {
      closed = true;
      for (const w of waiting.splice(0)) w(false);
    },
    get active() {
      return active;
    },
  };
}
