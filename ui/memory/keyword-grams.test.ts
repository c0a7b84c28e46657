import { describe, expect, it } from 'vitest';
import { gramProbe, pageGrams, PHRASE_CAP, probeCount } from './keyword-grams';


// The phrase count of the text scorer: non-overlapping occurrences, capped.
function occurrences(text: string, word: string): number {
  let n = 0;
  for (let i = text.indexOf(word); i >= 0 && n < PHRASE_CAP; i = text.indexOf(word, i + word.length)) n++;
  return n;
}

/** Every string of `alphabet` from length 0 to `max`. */
function strings(alphabet: string[], max: number): string[] {
  const out = [''];
  let level = [''];
  for (let len = 1; len <= max; len++) {
    level = level.flatMap((s) => alphabet.map((c) => s + c));
    out.push(...level);
  }
  return out;
}

describe('page grams', () => {
  // Doubled characters are where a pair count and a non-overlapping count part ways; the surrogate
  // halves of an emoji are code units of their own.
  const alphabet = ['哈', '林', '\ud83d', '\ude00'];
  const texts = strings(alphabet, 6);
  const words = strings(alphabet, 3).filter((w) => w.length > 0);

  it('answers every word of one or two code units exactly as counting in the text does', () => {
    const wrong: string[] = [];
    for (const text of texts) {
      const g = pageGrams(text);
      for (const word of words.filter((w) => w.length <= 2)) {
        const got = probeCount(g, gramProbe(word));
        if (got !== occurrences(text, word)) wrong.push(`${JSON.stringify(text)} ${JSON.stringify(word)}: ${got}`);
      }
    }
    expect(wrong.slice(0, 5)).toEqual([]);
  });

  it('rules out a longer word only where the text lacks it, and leaves the rest to the text', () => {
    const wrong: string[] = [];
    for (const text of texts) {
      const g = pageGrams(text);
      for (const word of words.filter((w) => w.length === 3)) {
        const got = probeCount(g, gramProbe(word));
        if (got === 0 ? text.includes(word) : got !== null) wrong.push(`${JSON.stringify(text)} ${JSON.stringify(word)}: ${got}`);
      }
    }
    expect(wrong.slice(0, 5)).toEqual([]);
  });

  it('caps the count at ten and marks a page holding U+FFFF as one to read', () => {
    const g = pageGrams('灵'.repeat(25));
    expect(probeCount(g, gramProbe('灵'))).toBe(10);
    expect(probeCount(g, gramProbe('灵灵'))).toBe(10);
    expect(pageGrams('灵力').exact).toBe(true);
    expect(pageGrams('灵\uffff力').exact).toBe(false);
  });

  it('counts a longer word of ASCII letters and digits from the page runs as the text scorer does', () => {
    // Runs end at blanks, marks, non-ASCII letters and at the Kelvin sign, which lower-cases to "k".
    const texts = strings(['a', 'b', '1', ' ', '_', 'é', '\u212a'], 6).map((t) => t.toLowerCase());
    const words = strings(['a', 'b', '1', 'k'], 4).filter((w) => w.length >= 3);
    const wrong: string[] = [];
    for (const text of texts) {
      const g = pageGrams(text);
      for (const word of words) {
        const got = probeCount(g, gramProbe(word));
        if (got !== occurrences(text, word)) wrong.push(`${JSON.stringify(text)} ${JSON.stringify(word)}: ${got}`);
      }
    }
    expect(wrong.slice(0, 5)).toEqual([]);
    // Many repeats of one run are counted to the cap; a page of too many distinct runs is read.
    expect(probeCount(pageGrams('chapter '.repeat(30)), gramProbe('chapter'))).toBe(PHRASE_CAP);
    expect(probeCount(pageGrams('abab, abab；abab'), gramProbe('aba'))).toBe(3);
    const prose = Array.from({ length: 600 }, (_, i) => `w${i}`).join(' ');
    expect(probeCount(pageGrams(`${prose} chapter`), gramProbe('chapter'))).toBeNull();
  });
});
