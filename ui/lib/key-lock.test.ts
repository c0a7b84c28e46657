import { describe, expect, it } from 'vitest';
import { keyLockSize, withKeyLock } from './key-lock';

describe('withKeyLock', () => {
  it('never interleaves two holders of one key, but lets other keys through', async () => {
    const log: string[] = [];
    let releaseFirst!: () => void;
    const first = withKeyLock('chat:/p', async () => {
      log.push('a-start');
      await new Promise<void>((r) => (releaseFirst = r));
      log.push('a-end');
    });
    const second = withKeyLock('chat:/p', async () => {
      log.push('b');
    });
    const other = withKeyLock('review:/p', async () => {
      log.push('review');
    });
    await other;
    await Promise.resolve();
    expect(log).toEqual(['a-start', 'review']);
    releaseFirst();
    await Promise.all([first, second]);
    expect(log).toEqual(['a-start', 'review', 'a-end', 'b']);
  });

  it('runs the next job after a failed one and hands each caller its own outcome', async () => {
    const failing = withKeyLock('k', async () => {
      throw new Error('disk full');
    });
    const next = withKeyLock('k', async () => 42);
    await expect(failing).rejects.toThrow('disk full');
    await expect(next).resolves.toBe(42);
  });

  it('forgets a key once its queue is empty', async () => {
    const before = keyLockSize();
    await withKeyLock('short-lived', async () => undefined);
    await Promise.resolve();
    expect(keyLockSize()).toBe(before);
  });
});
