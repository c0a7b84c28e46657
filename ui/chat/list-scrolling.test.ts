import { describe, expect, it } from 'vitest';
import { scrolledAway } from './list-scrolling';

// A list 1,000 pixels tall in a 200-pixel window: the bottom is at top 800.
const at = (top: number) => ({ top, scrollHeight: 1000, clientHeight: 200 });

describe('following the stream', () => {
  it.each([
    ['scrolling up a few pixels away from the bottom', false, 700, at(600), true],
    ['a pixel up is no scroll', false, 600, at(599), false],
    ['scrolling up while still within 50 pixels of the bottom', false, 800, at(760), false],
    ['coming back near the bottom follows again', true, 600, at(751), false],
    ['scrolling down but not near the bottom stays away', true, 300, at(500), true],
    ['the list growing under a follower keeps following', false, 800, { top: 800, scrollHeight: 1400, clientHeight: 200 }, false],
  ])('%s', (_case, wasAway, previousTop, now, away) => {
    expect(scrolledAway(wasAway, previousTop, now)).toBe(away);
  });
});
