// A turn for bookkeeping the writer did not ask for: it comes after whatever else the page has
// waiting (a click's render, a view's own timers and fetches, the shell's messages). A timer of 0
// is queued with all of those and, when it fires first, holds them; Chromium's task scheduler runs
// a task of the "background" priority only once no other task is waiting. An engine without the
// scheduler (WebKitGTK) gives the turn as a timer of 0, as before.

import { pageState } from './scope';

export type PostTask = (callback: () => void, options: { priority: 'background' }) => Promise<void>;

/** The page's task scheduler, looked up once (null where the engine has none); a test's page may
 * hold one of its own that keeps the background turns until it lets them go. */
export const backgroundScheduler = pageState('background scheduler', (): { post: PostTask | null } => {
  const s = (globalThis as { scheduler?: { postTask?: PostTask } }).scheduler;
  return { post: typeof s?.postTask === 'function' ? s.postTask.bind(s) : null };
});

/** Ends the task: the rest runs once the page has nothing else waiting (a timer of 0 where it cannot tell). */
export function backgroundTask(): Promise<void> {
  const postTask = backgroundScheduler().post;
  if (postTask) return postTask(() => undefined, { priority: 'background' });
  return new Promise((resolve) => setTimeout(resolve, 0));
}
