import { describe, expect, it, vi } from 'vitest';
import { EventFanout } from './event-fanout';

describe('event fan-out', () => {
  it('delivers by name to the handlers present when the event arrives', () => {
    const fanout = new EventFanout();
    const got: string[] = [];
    const offA = fanout.add<number>('done', (e) => got.push(`a${e.payload}`));
    // B leaves while the event is being delivered: it still gets this one, not the next.
    const offB = fanout.add<number>('done', (e) => {
      got.push(`b${e.payload}`);
      offB();
    });
    fanout.add<number>('other', () => got.push('other'));
    expect(fanout.deliver({ event: 'done', payload: 1 })).toBe(true);
    expect(fanout.deliver({ event: 'done', payload: 2 })).toBe(true);
    expect(got).toEqual(['a1', 'b1', 'a2']);
    offA();
    expect(fanout.deliver({ event: 'done', payload: 3 })).toBe(false);
    expect(fanout.deliver({ event: 'nobody', payload: 3 })).toBe(false);
    expect(fanout.names()).toEqual(['done', 'other']);
    expect(fanout.live()).toEqual(['other']);
  });

  it('keeps delivering when one handler throws, and logs it', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const fanout = new EventFanout();
    const later = vi.fn();
    fanout.add('x', () => {
      throw new Error('坏');
    });
    fanout.add('x', later);
    fanout.deliver({ event: 'x', payload: null });
    expect(later).toHaveBeenCalledTimes(1);
    expect(error).toHaveBeenCalledWith('[platform] event handler failed', expect.any(Error));
    error.mockRestore();
  });
});
