// A turn for bookkeeping the writer did not ask for: it comes after whatever else the page has
// waiting (a click's render, a view's own timers and fetches, the shell's messages). A timer of 0
// is queued with all of those and, when it fires first, holds them; Chromium's task scheduler runs
// a task of the "background" priority only once no other task is waiting. An engine without the
// scheduler (WebKitGTK) gives the turn as a timer of 0, as before.

type PostTask = (callback: () => void, options: { priority: 'background' }) => Promise<void>;

let post: PostTask | null | undefined;

function scheduler(): PostTask | null {
  if (post !== undefined) return post;
  const s = (globalThis as { scheduler?: { postTask?: PostTask } }).scheduler;
  post = typeof s?.postTask === 'function' ? s.postTask.bind(s) : null;
  return post;
}

/** Ends the task: the rest runs once the page has nothing else waiting (a timer of 0 where it cannot tell). */
export function backgroundTask(): Promise<void> {
  const postTask = scheduler();
  if (postTask) return postTask(() => undefined, { priority: 'background' });
  return new Promise((resolve) => setTimeout(resolve, 0));
}

/**
 * Tests give the page a scheduler of their own (one that holds the background turns until they
 * let them go), or null for none; undefined looks for the page's own again.
 */
export function setBackgroundSchedulerForTests(postTask: PostTask | null | undefined): void {
  post = postTask;
}
