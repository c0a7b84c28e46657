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

/** A chapter whose write as the editor left it failed: the writer is told, never left to the console. */
export interface LeaveFlushFailure {
  path: string;
  reason: string;
}

const failureListeners = new Set<(failure: LeaveFlushFailure) => void>();

/** Hears of each failed leave-write; answers the way to stop hearing. */
export function onLeaveFlushFailed(listener: (failure: LeaveFlushFailure) => void): () => void {
  failureListeners.add(listener);
  return () => failureListeners.delete(listener);
}

export function reportLeaveFlushFailed(path: string, err: unknown): void {
  const failure = { path, reason: err instanceof Error ? err.message : String(err) };
  for (const listener of failureListeners) listener(failure);
}
