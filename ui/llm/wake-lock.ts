// Keeps the computer awake while any generation runs: one hold in the back end however many calls
// overlap. Acquire and release steps run one after another on one chain, so a release is never
// considered before the first holder's acquire has finished. The job does not wait for the acquire:
// the hold is asked for before the job's first request leaves, and its answer (a round trip to the
// back end) would otherwise stand between the writer's send and the model's request.
import { invoke } from '../platform';
import { hasShellBackend } from './shell-env';

let holders = 0;
let token: string | null = null;
let chain: Promise<void> = Promise.resolve();

function queue(step: () => Promise<void>): Promise<void> {
  const next = chain.then(step, step);
  chain = next.catch(() => undefined);
  return next;
}

async function acquire(): Promise<void> {
  holders += 1;
  if (holders !== 1) return;
  try {
    token = await invoke<string>('acquire_writing_wake_lock');
  } catch (err) {
    token = null;
    console.warn('[writing-wake-lock] 启用失败，继续执行正文生成', err);
  }
}

async function release(): Promise<void> {
  holders = Math.max(0, holders - 1);
  if (holders !== 0 || token === null) return;
  const held = token;
  token = null;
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

/** Tests start from a clean count. */
export function resetWritingWakeLockForTests(): void {
  holders = 0;
  token = null;
  chain = Promise.resolve();
}
