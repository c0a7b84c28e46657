// A test's slice budgets: every slice of this page as short as asked (0: a pause after every check),
// with the test's own probe for waiting input; null gives the page's budgets back.
import { pageScope } from '../scope';
import { sliceShare } from '../yield-to-browser';

export function forceSliceBudget(sliceMs: number | null, pending: (() => boolean) | null = null): void {
  const page = pageScope.current();
  const own = sliceShare.slot.make(page);
  page.set(sliceShare.slot, { forcedMs: sliceMs, inputPending: pending ?? own.inputPending });
}
