// The chapters being written as the editor leaves them, whichever panel left them: a view that
// shows what is on disk (the shelf's counts) waits for these before it reads.
const pending = new Set<Promise<unknown>>();

export function trackLeaveFlush(flush: Promise<unknown>): void {
  pending.add(flush);
  const done = () => pending.delete(flush);
  flush.then(done, done);
}

/** Resolves once no leave-flush is running, including any started while it waited. */
export async function leaveFlushesSettled(): Promise<void> {
  while (pending.size) await Promise.allSettled([...pending]);
}
