import { describe, expect, it } from 'vitest';
import { estimateTokens } from '../../llm/fit-messages';
import { COMPRESSED_MARKER, compressText, compressToTokens, fitFragments, renderFragment, type ContextFragment } from './compose';

// The same estimate under another identity: the bisection then measures every candidate text whole.
const measuredWhole = (t: string) => estimateTokens(t);

const mixed = (n: number) =>
  Array.from({ length: n }, (_, i) => ['第', String(i % 10), '章', ' ', 'a', '😀', '林', '\n', 'xyz', '𠀋'][i % 10]).join('');

describe('compressing a text to a token budget', () => {
  it.each<[string, string]>([
    ['Chinese', '雪落在长夜城的屋檐上，林渊推开门。'.repeat(400)],
    ['ASCII', 'The lamp was lit at dusk. '.repeat(300)],
    ['mixed with surrogate pairs', mixed(5000)],
    ['pairs only', '😀𠀋'.repeat(1500)],
    // One end dear and the other cheap: the dear end alone comes near the budget, where its counts stop.
    ['ASCII, then Chinese', `${'The lamp was lit. '.repeat(300)}${'雪落在长夜城的屋檐上。'.repeat(150)}`],
    ['Chinese, then ASCII', `${'雪落在长夜城的屋檐上。'.repeat(150)}${'The lamp was lit. '.repeat(300)}`],
  ])('%s: the longest fitting compression, the same as measuring every candidate whole', (_case, text) => {
    const total = estimateTokens(text);
    for (const budget of [1, 3, 7, 16, 40, 333, Math.floor(total / 3), total - 1, total]) {
      const fast = compressToTokens(text, budget);
      expect(fast).toBe(compressToTokens(text, budget, measuredWhole));
      expect(estimateTokens(fast)).toBeLessThanOrEqual(budget);
    }
  });

  it('cuts a surrogate pair in half where the bisection lands on one, counting each half', () => {
    const text = '😀'.repeat(200);
    const cut = compressToTokens(text, 50);
    expect(cut).toContain(COMPRESSED_MARKER);
    expect(cut).toBe(compressToTokens(text, 50, measuredWhole));
    expect(compressText(text, 100).length).toBe(100);
  });

  it('answers nothing for no budget and the text itself when it fits', () => {
    expect(compressToTokens('长夜'.repeat(50), 0)).toBe('');
    expect(compressToTokens('长夜', 2)).toBe('长夜');
  });

  // A text is taken whole exactly when its estimate fits, at and around four characters a token.
  it.each<[string, string, number, boolean]>([
    ['ASCII of four characters a token, at the budget', 'a'.repeat(400), 100, true],
    ['ASCII one character past it', 'a'.repeat(401), 100, false],
    ['Chinese shorter than four a token, still over', '长'.repeat(150), 100, false],
    ['pairs of two units a token, at the budget', '😀'.repeat(100), 100, true],
  ])('%s', (_case, text, budget, whole) => {
    expect(compressToTokens(text, budget) === text).toBe(whole);
    const fragment: ContextFragment = { title: '大纲', text, layer: 'dynamic', required: true };
    const room = estimateTokens(renderFragment(fragment)) - estimateTokens(text) + budget;
    expect(fitFragments([fragment], room)[0].text === text).toBe(whole);
  });
});
