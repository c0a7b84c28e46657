// The chapter editor's rules over both surfaces (the text area and the long chapter's editor), and
// which editor a chapter opens in.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fixTestDom } from './editor-test-dom';
import { findStep, handleEditorKey, highlightFirst, keepsLocalText, LONG_BODY_CHARS, PARAGRAPH_BREAK, runContextCommand, usesLongEditor } from './editor-rules';
import { textAreaSurface, type EditorSurface } from './editor-surface';
import { findMatches } from './find-model';
import { longEditorSurface } from './long-editor';

// The rules run over both real surfaces: what holds for the text area must hold for the long editor.
const made: EditorSurface[] = [];
const surfaces: Array<[string, (body: string) => EditorSurface]> = [
  [
    'the text area',
    (body) => {
      const layer = document.body.appendChild(document.createElement('div'));
      const area = document.body.appendChild(document.createElement('textarea'));
      const s = textAreaSurface(area, layer, body);
      made.push(s);
      return s;
    },
  ],
  [
    'the long editor',
    (body) => {
      const host = document.body.appendChild(document.createElement('div'));
      const s = longEditorSurface(host, body, { onChange: () => {}, onSelectionChange: () => {}, onKeyDown: () => false, onContextMenu: () => {} });
      made.push(s);
      return s;
    },
  ],
];

fixTestDom();

afterEach(() => {
  for (const s of made.splice(0)) s.dispose();
  document.body.replaceChildren();
  vi.restoreAllMocks();
});

const key = (k: string, extra: Record<string, unknown> = {}) => ({ key: k, ...extra });

describe.each(surfaces)('the chapter rules over %s', (_name, surface) => {
  it.each([
    // [case, body, selection, key, taken, text after, caret after]
    ['Enter at the caret', '　　雪夜。', [5, 5], key('Enter'), true, `　　雪夜。${PARAGRAPH_BREAK}`, 8],
    ['Enter over a selection', '　　雪夜。风起。', [5, 8], key('Enter'), true, `　　雪夜。${PARAGRAPH_BREAK}`, 8],
    ['Enter in the middle', '甲乙', [1, 1], key('Enter'), true, `甲${PARAGRAPH_BREAK}乙`, 4],
    ['Shift+Enter is the editor’s own', '甲乙', [1, 1], key('Enter', { shiftKey: true }), false, '甲乙', 1],
    ['Enter of a composition', '甲乙', [1, 1], key('Enter', { isComposing: true }), false, '甲乙', 1],
    ['Enter of an input method (keyCode 229)', '甲乙', [1, 1], key('Enter', { keyCode: 229 }), false, '甲乙', 1],
    ['a letter', '甲乙', [1, 1], key('a'), false, '甲乙', 1],
  ] as const)('%s', (_case, body, [from, to], k, taken, after, caret) => {
    const s = surface(body);
    s.select(from, to);
    const openFind = vi.fn();
    expect(handleEditorKey(s, k, openFind)).toBe(taken);
    expect(s.text()).toBe(after);
    expect(s.selection()).toEqual({ start: caret, end: caret });
    expect(openFind).not.toHaveBeenCalled();
  });

  it('Ctrl+F and Cmd+F open the find bar with the selected text', () => {
    const s = surface('林渊说。');
    s.select(0, 2);
    const openFind = vi.fn();
    expect(handleEditorKey(s, key('f', { ctrlKey: true }), openFind)).toBe(true);
    expect(handleEditorKey(s, key('F', { metaKey: true }), openFind)).toBe(true);
    expect(openFind.mock.calls).toEqual([['林渊'], ['林渊']]);
    expect(s.text()).toBe('林渊说。');
  });

  it('a highlight selects the first occurrence of the trimmed text and scrolls to it; one not found changes nothing', () => {
    const s = surface('甲乙丙乙丙');
    const scrolled = vi.spyOn(s, 'scrollToThird');
    expect(highlightFirst(s, ' 乙丙\n')).toEqual({ start: 1, end: 3, text: '乙丙', bodySnapshot: '甲乙丙乙丙' });
    expect(s.selection()).toEqual({ start: 1, end: 3 });
    expect(scrolled).toHaveBeenCalledWith(1);
    s.select(0, 0);
    expect(highlightFirst(s, '丁')).toBeNull();
    expect(highlightFirst(s, '  ')).toBeNull();
    expect(s.selection()).toEqual({ start: 0, end: 0 });
    expect(scrolled).toHaveBeenCalledTimes(1);
  });

  it('the context menu cuts through the clipboard and undoes through the editor’s history', async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText, readText: async () => '丁' }, configurable: true });
    const s = surface('甲乙丙');
    s.select(1, 2);
    await runContextCommand(s, 'cut', vi.fn());
    expect(writeText).toHaveBeenCalledWith('乙');
    expect(s.text()).toBe('甲丙');
    await runContextCommand(s, 'paste', vi.fn());
    expect(s.text()).toBe('甲丁丙');
    const openFind = vi.fn();
    s.select(0, 1);
    await runContextCommand(s, 'replace', openFind);
    expect(openFind).toHaveBeenCalledWith(true, '甲');
  });
});

describe('the long editor’s own history', () => {
  it('撤销 takes back the typing and 重做 brings it again; a text from outside is not undone', async () => {
    const [, surface] = surfaces[1];
    const s = surface('甲');
    s.setText('乙');
    s.select(1, 1);
    s.insert('丙');
    expect(s.text()).toBe('乙丙');
    await runContextCommand(s, 'undo', vi.fn());
    expect(s.text()).toBe('乙');
    await runContextCommand(s, 'undo', vi.fn());
    expect(s.text()).toBe('乙');
    await runContextCommand(s, 'redo', vi.fn());
    expect(s.text()).toBe('乙丙');
  });
});

describe('content from outside while the writer is in the editor', () => {
  it.each([
    ['its formatted form, focused: kept', '# 题\n\n　　甲', '# 题\n\n甲', true, true],
    ['its formatted form, not focused: replaced', '# 题\n\n　　甲', '# 题\n\n甲', false, false],
    ['another text, focused: replaced', '# 题\n\n乙', '# 题\n\n甲', true, false],
    ['the same text: nothing to keep', '# 题\n\n　　甲', '# 题\n\n　　甲', true, false],
  ])('%s', (_case, incoming, local, focused, kept) => {
    expect(keepsLocalText(incoming, local, focused)).toBe(kept);
  });
});

describe('find stepping from the caret', () => {
  // 风 at 0, 3 and 6.
  const matches = findMatches('风起。风停。风又起。', '风');
  it.each([
    ['first at the caret', 3, 'first', 1],
    ['first after the last wraps to the first', 7, 'first', 0],
    ['next skips the match under the caret', 3, 'next', 2],
    ['next after the last wraps to the first', 6, 'next', 0],
    ['previous is the last before the caret', 3, 'previous', 0],
    ['previous before the first wraps to the last', 0, 'previous', 2],
  ] as const)('%s', (_case, caret, step, index) => {
    expect(findStep(matches, caret, step, 1)).toBe(index);
  });
  it('finds nothing without matches', () => {
    expect(['first', 'next', 'previous'].map((step) => findStep([], 0, step as 'next', 1))).toEqual([-1, -1, -1]);
  });
});

describe('which editor a chapter opens in', () => {
  it.each([
    [0, false],
    [LONG_BODY_CHARS - 1, false],
    [LONG_BODY_CHARS, true],
    [300_000, true],
  ])('a body of %i characters: long editor %s', (length, long) => {
    expect(usesLongEditor('字'.repeat(length))).toBe(long);
  });
});
