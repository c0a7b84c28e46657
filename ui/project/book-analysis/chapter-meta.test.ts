import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../../platform';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import {
  buildChapterMetaEntry,
  computeDialogueRatio,
  estimateSceneCount,
  excerptChapterBody,
  formatChapterMetaForMarkdown,
  loadChapterMeta,
  selectRelevantChapters,
  upsertChapterMeta,
  type ChapterMetaEntry,
} from './chapter-meta';

const BOOK = '/books/长夜/book-analysis/ref-1';
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  bridge.mkdirs(BOOK);
});

const entry = (order: number, wordCount: number, extra: Partial<ChapterMetaEntry> = {}): ChapterMetaEntry => ({
  chapterId: `c${order}`,
  order,
  title: `第${order}章`,
  wordCount,
  hookType: '',
  structurePattern: '',
  sceneCount: 1,
  topicTags: [],
  dialogueRatio: 0,
  updatedAt: 0,
  ...extra,
});

describe('chapter measures', () => {
  it.each([
    ['甲场景\n\n＊＊＊\n\n乙场景', 2],
    ['甲\n  ---  \n乙\n===\n丙', 3],
    ['甲\n\n\n乙', 2],
    ['甲\n\n乙', 1],
    ['   ', 0],
  ])('%j has %i scenes', (text, n) => expect(estimateSceneCount(text)).toBe(n));

  it('counts the lines with dialogue marks', () => {
    const lines = Array.from({ length: 10 }, (_, i) => (i < 3 ? `「第${i}句」` : `叙述${i}`));
    expect(computeDialogueRatio(lines.join('\n'))).toBe(0.3);
    expect(computeDialogueRatio('“一”\n二\n三')).toBe(0.3333);
    expect(computeDialogueRatio('')).toBe(0);
  });

  it('builds an entry without annotation', () => {
    expect(buildChapterMetaEntry({ chapterId: 'c1', order: 1, title: '开篇', body: ' 「走」\n他走了。 ', now: 9 })).toEqual({
      chapterId: 'c1',
      order: 1,
      title: '开篇',
      wordCount: 8,
      hookType: '',
      structurePattern: '',
      sceneCount: 1,
      topicTags: [],
      dialogueRatio: 0.5,
      updatedAt: 9,
    });
  });
});

describe('store', () => {
  it('replaces entries by id, keeps them in order and reads them back', async () => {
    await upsertChapterMeta(BOOK, [entry(2, 10), entry(1, 20)], undefined, () => 5);
    const store = await upsertChapterMeta(BOOK, [entry(2, 99, { title: '改' })], undefined, () => 6);
    expect(store.entries.map((e) => [e.chapterId, e.wordCount])).toEqual([
      ['c1', 20],
      ['c2', 99],
    ]);
    expect(await loadChapterMeta(`${BOOK}/`)).toEqual({ version: 1, bookId: 'ref-1', entries: store.entries, updatedAt: 6 });
    expect(bridge.text(`${BOOK}/analysis/chapter-meta.json`)).toContain('\n  "version": 1');
  });

  it('reads a damaged file as the empty store', async () => {
    bridge.put(`${BOOK}/analysis/chapter-meta.json`, '{"version":2}');
    expect(await loadChapterMeta(BOOK)).toEqual({ version: 1, bookId: 'ref-1', entries: [], updatedAt: 0 });
  });
});

describe('choosing chapters', () => {
  it('fills up with the latest long chapters when nothing matches', () => {
    const entries = [entry(1, 900), entry(2, 100), entry(3, 1200), entry(4, 300), entry(5, 850), entry(6, 820)];
    // Median by length is 820 (position 3 of 6), the threshold min(800, 820) = 800.
    expect(selectRelevantChapters(entries, '毫不相关', 3).map((e) => e.order)).toEqual([6, 5, 3]);
  });

  it('puts scored chapters first', () => {
    const entries = [entry(1, 900, { topicTags: ['复仇'] }), entry(2, 900, { title: '复仇之夜' }), entry(3, 900)];
    expect(selectRelevantChapters(entries, '复仇', 2).map((e) => e.order)).toEqual([1, 2]);
    expect(selectRelevantChapters(entries, '复仇', 0)).toEqual([]);
  });

  it('cuts whole sentences, or the first characters when the first sentence is too long', () => {
    expect(excerptChapterBody(`# 标题\n${'长'.repeat(150)}。后文。`, 100)).toBe('长'.repeat(100));
    expect(excerptChapterBody('# 标题\n一句。二句！三句很长很长。', 6)).toBe('一句。二句！');
  });

  it('writes the table of entries', () => {
    expect(formatChapterMetaForMarkdown([])).toBe('（无章节标注）');
    const table = formatChapterMetaForMarkdown([entry(1, 3000, { title: '', topicTags: ['复仇', '夜'], dialogueRatio: 0.3333, hookType: '悬念' })]);
    expect(table.split('\n')[2]).toBe('| c1 | — | 3000 | 悬念 | — | 1 | 33.3% | 复仇、夜 |');
  });
});
