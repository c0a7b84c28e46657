// Long work on the page's main thread done in tasks short enough to let the page answer between
// them (a long task is 50 ms).
import { sliceBudget } from '../../lib/yield-to-browser';

/**
 * A task's share of the work before the page gets its turn, in milliseconds (a long task is 50).
 * Short, because the collector's pauses land inside whichever task is running: a scavenge of the
 * objects a large graph's hand-over makes, or a major collection, took 40–110 ms on a few busy
 * cores on top of the slice it fell in.
 */
export const SLICE_MS = 20;

let channel: MessageChannel | null = null;
const queued: Array<() => void> = [];
/**
 * Ends the task: the rest runs in a new one, after what the page queued meanwhile. A posted
 * message rather than a timer, whose nesting browsers clamp to 4 ms a turn (about 150 ms over the
 * hand-over of a 10,000-page graph).
 */
export function yieldTask(): Promise<void> {
  if (typeof MessageChannel === 'undefined') return new Promise((resolve) => setTimeout(resolve, 0));
  if (!channel) {
    channel = new MessageChannel();
    channel.port1.onmessage = () => queued.shift()?.();
  }
  return new Promise((resolve) => {
    queued.push(resolve);
    channel!.port2.postMessage(null);
  });
}

/**
 * Runs a step-wise computation (a generator that pauses now and then) in tasks of about
 * `sliceMs` (less while the writer types), letting the page answer between them. Answers its result, or null when `alive`
 * turned false on the way (the rest is not worked out).
 */
export async function runStepsInSlices<T>(steps: Generator<void, T>, alive: () => boolean, sliceMs = SLICE_MS, pause: () => Promise<void> = yieldTask): Promise<T | null> {
  const budget = sliceBudget(sliceMs, { pause });
  for (;;) {
    const r = steps.next();
    if (r.done) return r.value;
    if (!budget.due()) continue;
    await budget.next();
    if (!alive()) return null;
  }
}
