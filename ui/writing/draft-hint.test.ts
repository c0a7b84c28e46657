import { describe, expect, it } from 'vitest';
import { freshHint, hintVisible, noteWords, type HintConditions } from './draft-hint';

const base: HintConditions = { enabled: true, isDraftChapter: true, words: 120, finalSaveRunning: false, seenInBook: false, laterChapterExists: false };

describe('draft-memory hint', () => {
  it('a first save that gives an empty draft words is a first-save arrival', () => {
    let h = noteWords(freshHint('/c.md'), 0, false);
    expect(h).toMatchObject({ arrival: 'select', persistedWords: 0 });
    h = noteWords(h, 30, true);
    expect(h.arrival).toBe('first-save');
    expect(noteWords(h, 40, true).arrival).toBe('stay');
  });

  it.each<[string, Partial<HintConditions>, boolean]>([
    ['shown the first time in a book', {}, true],
    ['not once seen in the book', { seenInBook: true }, false],
    ['again when a later chapter exists', { seenInBook: true, laterChapterExists: true }, true],
    ['never when switched off', { enabled: false }, false],
    ['never on an empty draft', { words: 0 }, false],
    ['never while the final save runs', { finalSaveRunning: true }, false],
    ['never on a final chapter', { isDraftChapter: false }, false],
  ])('on selecting a draft: %s', (_n, patch, visible) => {
    expect(hintVisible(freshHint('/c.md'), { ...base, ...patch })).toBe(visible);
  });

  it('a dismissed hint stays hidden and a stay keeps the current visibility', () => {
    expect(hintVisible({ ...freshHint('/c.md'), dismissed: true }, base)).toBe(false);
    expect(hintVisible({ ...freshHint('/c.md'), arrival: 'stay', visible: false }, base)).toBe(false);
    expect(hintVisible({ ...freshHint('/c.md'), arrival: 'stay', visible: true }, { ...base, seenInBook: true })).toBe(true);
    expect(hintVisible({ ...freshHint('/c.md'), arrival: 'first-save' }, { ...base, seenInBook: true, laterChapterExists: true })).toBe(false);
  });
});
