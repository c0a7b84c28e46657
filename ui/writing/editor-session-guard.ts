// Serialises, per path, the writes of other features and the editor's leave-flush, so that a flush
// never overwrites what another feature wrote after the editor took the file over.
import { normalizePath } from '../lib/path-utils';

export class EditorSessionGuard {
  private generations = new Map<string, number>();
  private marked = new Map<string, number>();
  private inFlight = new Map<string, number>();
  private chains = new Map<string, Promise<unknown>>();

  private enqueue<T>(key: string, step: () => Promise<T>): Promise<T> {
    const prev = this.chains.get(key) ?? Promise.resolve();
    const next = prev.then(step, step);
    this.chains.set(
      key,
      next.catch(() => undefined),
    );
    return next;
  }

  generation(path: string): number {
    return this.generations.get(normalizePath(path)) ?? 0;
  }

  async runExternalUpdate(path: string, write: () => Promise<void>): Promise<number> {
    const key = normalizePath(path);
    const previous = this.generation(key);
    const mine = previous + 1;
    this.generations.set(key, mine);
    this.inFlight.set(key, (this.inFlight.get(key) ?? 0) + 1);
    try {
      await this.enqueue(key, write);
      return mine;
    } catch (err) {
      if (this.generation(key) === mine) this.generations.set(key, previous);
      throw err;
    } finally {
      const left = (this.inFlight.get(key) ?? 1) - 1;
      if (left > 0) this.inFlight.set(key, left);
      else this.inFlight.delete(key);
    }
  }

  flushBeforeLeave(path: string, write: () => Promise<void>): Promise<boolean> {
    const key = normalizePath(path);
    const taken = this.marked.get(key) ?? this.generation(key);
    return this.enqueue(key, async () => {
      if (this.inFlight.has(key) || this.generation(key) !== taken) return false;
      await write();
      return true;
    });
  }

  markEditorSession(path: string, generation?: number): void {
    const key = normalizePath(path);
    this.marked.set(key, generation ?? this.generation(key));
  }
}
