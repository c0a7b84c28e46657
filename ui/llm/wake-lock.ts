// Keeps the computer awake while any generation runs: one hold in the back end however many calls
// overlap. Acquire and release steps run one after another on one chain, so a release is never
// considered before the first holder's acquire has finished. The job does not wait for the acquire:
// the hold is asked for before the job's first request leaves, and its answer (a round trip to the
// back end) would otherwise stand between the writer's send and the model's request.
import { pageState } from '../lib/scope';
import { invoke } from '../platform';
import { hasShellBackend } from './shell-env';

/** How many generations hold the lock, the back end's token for the one hold, and the chain of
 * steps. Not the key lock: its queueing costs a few turns, and the acquire must leave before the
 * job's first await returns. */
const hold = pageState('writing wake lock', () => ({ holders: 0, token: null as string | null, chain: Promise.resolve() }));

function queue(step: () => Promise<void>): Promise<void> {
  const h = hold();
  const next = h.chain.then(step, step);
  h.chain = next.catch(() => undefined);
  return next;
}

async function acquire(): Promise<void> {
  const h = hold();
  h.holders += 1;
  if (h.holders !== 1) return;
  try {
    h.token = await invoke<string>('acquire_writing_wake_lock');
  } catch (err) {
    h.token = null;
    console.warn('[writing-wake-lock] 启用失败，继续执行正文生成', err);
  }
}

async function release(): Promise<void> {
  const h = hold();
  h.holders = Math.max(0, h.holders - 1);
  if (h.holders !== 0 || h.token === null) return;
  const held = h.token;
  h.token = null;
  try {
    await invoke('release_writing_wake_lock', { token: held });
  } catch (err) {
    console.warn('[writing-wake-lock] 释放失败，将在应用退出时清理', err);
  }
}

export async function withWritingWakeLock<T>(enabled: boolean, job: () => Promise<T>): Promise<T> {
  if (!enabled || !hasShellBackend()) return job();
  void queue(acquire);
  try {
    return await job();
  } finally {
    await queue(release);
  }
}
