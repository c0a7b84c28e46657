import { describe, expect, it } from 'vitest';
import { CanvasKeeper } from './canvas-keep';

/** A canvas that records whether it was let go. */
function canvas(name: string, gone: string[]) {
  return { value: { name }, dispose: () => gone.push(name) };
}

describe('the canvas kept between opens of the graph view', () => {
  it('gives the kept canvas back to a view asking for its programs, once', () => {
    const gone: string[] = [];
    const keeper = new CanvasKeeper<{ name: string }>();
    const a = canvas('a', gone);
    keeper.keep({ key: 'point:thin:auto', ...a });
    expect(keeper.take('point:thin:auto')).toBe(a.value);
    // Taken: a second view at the same time makes its own.
    expect(keeper.take('point:thin:auto')).toBeNull();
    expect(gone).toEqual([]);
  });

  it.each([
    ['another key is asked for', (k: CanvasKeeper<{ name: string }>) => k.take('circle:curved:all'), ['a']],
    ['another canvas is kept', (k: CanvasKeeper<{ name: string }>, gone: string[]) => k.keep({ key: 'circle:line:auto', ...canvas('b', gone) }), ['a']],
    ['the novel closes', (k: CanvasKeeper<{ name: string }>) => k.drop(), ['a']],
    ['the same canvas is kept again', (k: CanvasKeeper<{ name: string }>, _gone: string[], a: { value: { name: string }; dispose: () => void }) => k.keep({ key: 'point:thin:auto', ...a }), []],
  ] as const)('lets the kept canvas go when %s', (_what, act, expected) => {
    const gone: string[] = [];
    const keeper = new CanvasKeeper<{ name: string }>();
    const a = canvas('a', gone);
    keeper.keep({ key: 'point:thin:auto', ...a });
    act(keeper, gone, a);
    expect(gone).toEqual(expected);
    // Whatever was let go is never handed out afterwards.
    if (gone.includes('a')) expect(keeper.take('point:thin:auto')).toBeNull();
  });

  it('holds one canvas at most and drops it once', () => {
    const gone: string[] = [];
    const keeper = new CanvasKeeper<{ name: string }>();
    for (const name of ['a', 'b', 'c']) keeper.keep({ key: name, ...canvas(name, gone) });
    expect(gone).toEqual(['a', 'b']);
    keeper.drop();
    keeper.drop();
    expect(gone).toEqual(['a', 'b', 'c']);
    expect(keeper.holding).toBe(false);
  });
});
