// A lifetime that owns state and clean-ups, as a Disposable does: a module names what it keeps
// with a slot, and the value is made the first time the live scope is asked for it. When the
// lifetime ends the scope runs its clean-ups (last added first) and forgets every value, so a
// module-level map never outlives what it belonged to and a test begins from a fresh scope.

export interface Disposable {
  dispose(): void;
}

/** What a module keeps for one lifetime: `make` builds it for a scope, `dispose` ends it there. */
export interface ScopeSlot<T> {
  readonly name: string;
  readonly make: (scope: Scope) => T;
  readonly dispose?: (value: T) => void;
}

export function scopeSlot<T>(name: string, make: (scope: Scope) => T, dispose?: (value: T) => void): ScopeSlot<T> {
  return { name, make, dispose };
}

export class Scope implements Disposable {
  private readonly values = new Map<ScopeSlot<unknown>, unknown>();
  private cleanups: Array<() => void> = [];
  private ended = false;

  constructor(readonly name: string) {}

  get disposed(): boolean {
    return this.ended;
  }

  /** The slot's value in this scope, made on first use. */
  get<T>(slot: ScopeSlot<T>): T {
    if (this.values.has(slot as ScopeSlot<unknown>)) return this.values.get(slot as ScopeSlot<unknown>) as T;
    const value = slot.make(this);
    this.put(slot, value);
    return value;
  }

  /** Puts a value of the caller's in place of the one the slot would make (a fake in a test, a
   * value known up front); it is disposed with the scope like a made one. */
  set<T>(slot: ScopeSlot<T>, value: T): void {
    this.put(slot, value);
  }

  /** Runs `cleanup` when the scope ends; the answer takes it back before then. A scope already
   * ended runs it at once, so work started late never outlives it. */
  add(cleanup: Disposable | (() => void)): () => void {
    const run = typeof cleanup === 'function' ? cleanup : () => cleanup.dispose();
    if (this.ended) {
      guarded(this.name, run);
      return () => undefined;
    }
    this.cleanups.push(run);
    return () => {
      const at = this.cleanups.indexOf(run);
      if (at >= 0) this.cleanups.splice(at, 1);
    };
  }

  dispose(): void {
    if (this.ended) return;
    this.ended = true;
    const cleanups = this.cleanups;
    this.cleanups = [];
    // One failing clean-up never keeps the next from running: a half-ended scope would leak
    // into the lifetime after it.
    for (let i = cleanups.length - 1; i >= 0; i--) guarded(this.name, cleanups[i]);
    this.values.clear();
  }

  private put<T>(slot: ScopeSlot<T>, value: T): void {
    const key = slot as ScopeSlot<unknown>;
    if (this.ended) throw new Error(`${this.name}: scope already disposed (${slot.name})`);
    this.values.set(key, value);
    const end = slot.dispose;
    if (end) {
      this.cleanups.push(() => {
        if (this.values.get(key) === value) end(value);
      });
    }
  }
}

function guarded(name: string, run: () => void): void {
  try {
    run();
  } catch (err) {
    console.warn(`[${name}] 释放失败:`, err);
  }
}

/** One lifetime that is renewed: the live scope until `renew` ends it and makes the next. */
export class ScopeHolder {
  private live: Scope;

  constructor(private readonly name: string) {
    this.live = new Scope(name);
  }

  current(): Scope {
    return this.live;
  }

  renew(): Scope {
    const old = this.live;
    this.live = new Scope(this.name);
    old.dispose();
    return this.live;
  }
}

/** The page's own lifetime: what a module keeps for as long as the page is loaded (a client of
 * the bridge, a queue of notices). Tests renew it to begin from a fresh page. */
export const pageScope = new ScopeHolder('page');

/** A slot of the page scope read as a function: `const queue = pageState('toast', () => [])`. */
export function pageState<T>(name: string, make: (scope: Scope) => T, dispose?: (value: T) => void): ScopedState<T> {
  return scopedState(pageScope, scopeSlot(name, make, dispose));
}

export interface ScopedState<T> {
  (): T;
  readonly slot: ScopeSlot<T>;
}

export function scopedState<T>(holder: ScopeHolder, slot: ScopeSlot<T>): ScopedState<T> {
  const read = () => holder.current().get(slot);
  return Object.assign(read, { slot });
}
