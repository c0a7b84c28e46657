import { afterEach, describe, expect, it, vi } from 'vitest';
import { createLatestWinsSaver, keyLockSize, withKeyLock } from './key-lock';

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

describe('createLatestWinsSaver', () => {
  afterEach(() => vi.useRealTimers());

  it('writes only the latest of the saves asked for while one waits, after the delay, once', async () => {
    vi.useFakeTimers();
    const saver = createLatestWinsSaver({ delayMs: 40 });
    const written: string[] = [];
    const save = (v: string) => saver.save('task:a', async () => void written.push(v));
    const first = save('1');
    const second = save('2');
    const third = save('3');
    expect(second).toBe(first);
    await vi.advanceTimersByTimeAsync(39);
    expect(written).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await Promise.all([first, third]);
    expect(written).toEqual(['3']);
  });

  it('a save asked for while the previous one is being written waits for it, then wins over later ones', async () => {
    vi.useFakeTimers();
    const saver = createLatestWinsSaver({ delayMs: 10 });
    const log: string[] = [];
    let finishFirst!: () => void;
    const first = saver.save('k', () => new Promise<void>((r) => (log.push('1-start'), (finishFirst = () => (log.push('1-end'), r())))));
    await vi.advanceTimersByTimeAsync(10);
    expect(log).toEqual(['1-start']);
    const second = saver.save('k', async () => void log.push('2'));
    const third = saver.save('k', async () => void log.push('3'));
    expect(third).toBe(second);
    await vi.advanceTimersByTimeAsync(100);
    expect(log).toEqual(['1-start']);
    finishFirst();
    await vi.advanceTimersByTimeAsync(10);
    await Promise.all([first, second]);
    expect(log).toEqual(['1-start', '1-end', '3']);
  });

  it('an urgent save and a hurried key start at once, each followed by its onStart; others keep waiting', async () => {
    vi.useFakeTimers();
    const saver = createLatestWinsSaver({ delayMs: 1000 });
    const log: string[] = [];
    const plain = saver.save('chunk:t1/a', async () => void log.push('a'), { onStart: () => log.push('sent a') });
    const other = saver.save('chunk:t2/b', async () => void log.push('b'));
    await vi.advanceTimersByTimeAsync(0);
    expect(log).toEqual([]);
    saver.save('task:t1', async () => void log.push('task'), { urgent: true, onStart: () => log.push('sent task') });
    saver.hurry((key) => key.startsWith('chunk:t1/'));
    await vi.advanceTimersByTimeAsync(0);
    expect([...log].sort()).toEqual(['a', 'sent a', 'sent task', 'task']);
    expect(log.indexOf('sent task')).toBe(log.indexOf('task') + 1);
    await vi.advanceTimersByTimeAsync(1000);
    await Promise.all([plain, other, saver.idle()]);
    expect(log.slice(4)).toEqual(['b']);
  });

  it('hands a failure to every caller of the coalesced save and to onError once, and goes on', async () => {
    const errors: unknown[] = [];
    const saver = createLatestWinsSaver({ delayMs: 0, onError: (e) => errors.push(e) });
    const a = saver.save('k', async () => undefined);
    const b = saver.save('k', async () => {
      throw new Error('磁盘已满');
    });
    await expect(a).rejects.toThrow('磁盘已满');
    await expect(b).rejects.toThrow('磁盘已满');
    await saver.idle();
    expect(errors).toHaveLength(1);
    await expect(saver.save('k', async () => undefined)).resolves.toBeUndefined();
  });
});
