import { describe, expect, it, vi } from 'vitest';
import { canStartNewConversation, chipTitle, menuKeyTarget, oldConversations, popoverPlacement, readComposerHeight, RunAbortRegistry } from './panel-model';

const DAY = 86_400_000;
const NOW = new Date(2026, 5, 10, 15, 0).getTime();
const conv = (id: string, updatedAt: number) => ({ id, title: id, createdAt: updatedAt, updatedAt, deAiMode: false, inputDraft: '' });

describe('history menu', () => {
  it('with one active, one running, one of today and two older, offers the two older ones', () => {
    const list = [conv('today', NOW - 1000), conv('active', NOW - 5 * DAY), conv('running', NOW - 6 * DAY), conv('old1', NOW - 2 * DAY), conv('old2', NOW - 9 * DAY)];
    const old = oldConversations(list, 'active', { running: { status: 'running', updatedAt: 1 } }, NOW);
    expect(old.map((c) => c.id)).toEqual(['old1', 'old2']);
  });

  it('keeps at most three on top', () => {
    const list = ['a', 'b', 'c', 'd'].map((id, i) => conv(id, NOW - i * 1000));
    expect(oldConversations(list, null, {}, NOW).map((c) => c.id)).toEqual(['d']);
  });

  it.each([
    ['短标题', '短标题'],
    ['一二三四五六七八九十', '一二三四五六七八九十'],
    ['一二三四五六七八九十十一', '一二三四五六七八九…'],
  ])('chip title %s', (title, shown) => expect(chipTitle(title)).toBe(shown));

  it.each([
    [null, false, true],
    ['c', false, false],
    ['c', true, true],
  ])('new conversation with active %p and messages %p: %p', (id, has, ok) => expect(canStartNewConversation(id, has)).toBe(ok));
});

describe('popoverPlacement', () => {
  const win = { width: 1200, height: 800 };
  it('opens below with room, above when the space below is short and above is larger', () => {
    expect(popoverPlacement({ top: 100, bottom: 130, left: 1100 }, win)).toEqual({ left: 904, width: 288, maxHeight: 360, top: 138, above: false });
    const up = popoverPlacement({ top: 700, bottom: 730, left: 0 }, win);
    expect(up).toMatchObject({ above: true, bottom: 108, left: 8, maxHeight: 360 });
  });

  it('narrows to the window', () => {
    expect(popoverPlacement({ top: 10, bottom: 20, left: 0 }, { width: 200, height: 300 }).width).toBe(184);
  });
});

describe('composer height', () => {
  it.each([
    ['50', 112],
    ['abc', 128],
    [null, 128],
    ['200.4', 200],
    ['999', 300],
  ])('stored %p reads as %d', (stored, h) => expect(readComposerHeight(stored)).toBe(h));
});

describe('abort registry', () => {
  it('replacing aborts the previous controller; remove only drops its own', () => {
    const reg = new RunAbortRegistry();
    const a = new AbortController();
    const b = new AbortController();
    reg.register('c', a);
    reg.register('c', b);
    expect(a.signal.aborted).toBe(true);
    reg.remove('c', a);
    expect(reg.get('c')).toBe(b);
    expect(reg.abort('c')).toBe(true);
    expect(b.signal.aborted).toBe(true);
    expect(reg.abort('c')).toBe(false);
  });
});

describe('menu keys', () => {
  it.each([
    ['ArrowDown', 2, 0],
    ['ArrowUp', 0, 2],
    ['Home', 1, 0],
    ['End', 0, 2],
    ['a', 0, null],
  ])('%s from %d in three', (key, from, to) => expect(menuKeyTarget(key, from, 3)).toBe(to));
});

vi.useRealTimers();
