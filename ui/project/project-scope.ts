// The open novel's lifetime. What an area keeps for one novel (caches, queues, the running job's
// stop, listeners on its files) is a slot of this scope or a clean-up added to it: made when first
// asked for while the novel is open, disposed when the writer switches novels or goes back to the
// shelf, so nothing of one novel reaches the next.
//
// Tests begin from fresh scopes (test-support/fresh-scopes.ts) instead of resetting modules one by
// one. Test support lives in a `test-support/` folder beside the code it serves, one topic a file
// (`test-support/fake-files.ts`); production modules export no `…ForTests` hook: a fake goes in
// with `scope.set(slot, fake)` on a fresh scope and ends with it.
import { ScopeHolder, scopeSlot, scopedState, type Scope, type ScopedState } from '../lib/scope';

const holder = new ScopeHolder('project');

/** The open novel's scope (between novels: the scope the next one will begin with). */
export function projectScope(): Scope {
  return holder.current();
}

/** A slot of the novel's scope read as a function: `const cache = projectState('graph', () => new Map())`. */
export function projectState<T>(name: string, make: (scope: Scope) => T, dispose?: (value: T) => void): ScopedState<T> {
  return scopedState(holder, scopeSlot(name, make, dispose));
}

/** Ends the novel's scope and begins the next; the shell runs it first when a novel is left. */
export function disposeProjectScope(): Scope {
  return holder.renew();
}
