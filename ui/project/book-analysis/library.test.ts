import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../platform';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../fs';
import {
  bookChapterFileText,
  chapterIdOf,
  findLibraryEntryBySha256,
  loadChapterList,
  loadLibraryIndex,
  loadLibraryIndexStrict,
  pruneLibraryIndex,
  removeLibraryEntry,
  sha256OfNormalisedText,
  upsertLibraryEntry,
  type BookLibraryEntry,
} from './library';

const P = '/书/长夜';
const L = `${P}/book-analysis/library.json`;
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

function entry(bookId: string, more: Partial<BookLibraryEntry> = {}): BookLibraryEntry {
  return { bookId, sourcePath: `${P}/book-analysis/${bookId}/source.txt`, contentHash: '0'.repeat(16), title: bookId, totalChapters: 1, totalWords: 1, charactersCount: 0, skillsCount: 0, status: 'completed', createdAt: 1, updatedAt: 1, ...more };
}

const index = (...entries: BookLibraryEntry[]) => JSON.stringify({ version: 1, entries }, null, 2);
const writes = () => bridge.commands('write_file_atomic').length;

describe('the library index', () => {
  it.each([
    ['version 2', '{"version":2,"entries":[]}'],
    ['entries not a list', '{"version":1,"entries":{}}'],
    ['a list at the root', '[]'],
    ['broken JSON', '{"version":1,"entries":['],
  ])('%s loads as empty when only read, and is refused before a change', async (_name, text) => {
    bridge.put(L, text);
    expect(await loadLibraryIndex(P)).toEqual({ version: 1, entries: [] });
    await expect(loadLibraryIndexStrict(P)).rejects.toThrow('作品库索引数据无效');
  });

  it('a missing index is empty for both loads', async () => {
    expect(await loadLibraryIndexStrict(P)).toEqual({ version: 1, entries: [] });
    expect(await loadLibraryIndex(P)).toEqual({ version: 1, entries: [] });
  });

  it('a damaged index is kept as it is: no import, removal or lookup writes over it', async () => {
    bridge.put(L, '{"version":1,"entries":[{"bookId":"book-a"');
    await expect(upsertLibraryEntry(P, entry('book-b'))).rejects.toThrow('作品库索引数据无效');
    await expect(removeLibraryEntry(P, 'book-a')).rejects.toThrow('作品库索引数据无效');
    await expect(pruneLibraryIndex(P)).rejects.toThrow('作品库索引数据无效');
    await expect(findLibraryEntryBySha256(P, 'f'.repeat(64))).rejects.toThrow('作品库索引数据无效');
    expect(bridge.text(L)).toBe('{"version":1,"entries":[{"bookId":"book-a"');
    expect(writes()).toBe(0);
  });

  it('upserting replaces an entry in place and appends a new one', async () => {
    bridge.put(L, index(entry('book-a'), entry('book-b'), entry('book-c')));
    await upsertLibraryEntry(P, entry('book-b', { title: '新' }));
    await upsertLibraryEntry(P, entry('book-d'));
    const saved = JSON.parse(bridge.text(L)!);
    expect(saved.entries.map((e: BookLibraryEntry) => [e.bookId, e.title])).toEqual([['book-a', 'book-a'], ['book-b', '新'], ['book-c', 'book-c'], ['book-d', 'book-d']]);
  });

  it('pruning drops books without metadata and writes nothing when all are there', async () => {
    bridge.put(L, index(entry('book-a'), entry('book-b')));
    bridge.put(`${P}/book-analysis/book-a/metadata.json`, '{}');
    bridge.put(`${P}/book-analysis/book-b/metadata.json`, '{}');
    expect((await pruneLibraryIndex(P)).entries).toHaveLength(2);
    expect(writes()).toBe(0);
    bridge.files.delete(`${P}/book-analysis/book-b/metadata.json`);
    expect((await pruneLibraryIndex(P)).entries.map((e) => e.bookId)).toEqual(['book-a']);
    expect(JSON.parse(bridge.text(L)!).entries).toHaveLength(1);
  });

  it('a lookup fills in both missing digests and writes the index once', async () => {
    bridge.put(`${P}/book-analysis/book-a/source.txt`, '甲');
    bridge.put(`${P}/book-analysis/book-b/source.txt`, '\uFEFF乙\r\n');
    bridge.put(L, index(entry('book-a'), entry('book-b')));
    const wanted = await sha256OfNormalisedText('乙\n');
    expect((await findLibraryEntryBySha256(P, wanted))?.bookId).toBe('book-b');
    expect(writes()).toBe(1);
    const saved = JSON.parse(bridge.text(L)!).entries as BookLibraryEntry[];
    expect(saved.map((e) => e.contentSha256)).toEqual([await sha256OfNormalisedText('甲'), wanted]);
  });

  it('removal drops the entry and writes only when something went', async () => {
    bridge.put(L, index(entry('book-a')));
    await removeLibraryEntry(P, 'book-x');
    expect(writes()).toBe(0);
    await removeLibraryEntry(P, 'book-a');
    expect(JSON.parse(bridge.text(L)!).entries).toEqual([]);
  });
});

describe('book chapter files', () => {
  it('names and writes a chapter with its id, title, order and length', () => {
    expect([chapterIdOf(7), chapterIdOf(123), chapterIdOf(10000)]).toEqual(['ch-0007', 'ch-0123', 'ch-10000']);
    expect(bookChapterFileText({ order: 7, title: '第七章 风起', content: '一二三' })).toBe('---\nid: ch-0007\ntitle: 第七章 风起\norder: 7\nwordCount: 3\n---\n\n一二三\n');
  });

  it('lists chapters in order and renumbers them, skipping files without a head', async () => {
    const B = `${P}/book-analysis/book-a`;
    bridge.put(`${B}/chapters/ch-0005.md`, bookChapterFileText({ order: 5, title: '五', content: 'x' }));
    bridge.put(`${B}/chapters/ch-0002.md`, bookChapterFileText({ order: 2, title: '二', content: 'xy' }));
    bridge.put(`${B}/chapters/notes.md`, 'no head');
    expect(await loadChapterList(B)).toEqual([
      { chapterId: 'ch-0002', title: '二', order: 1, wordCount: 2 },
      { chapterId: 'ch-0005', title: '五', order: 2, wordCount: 1 },
    ]);
  });

  it('hashes CR LF text and the same text with LF and a byte-order mark alike', async () => {
    expect(await sha256OfNormalisedText('a\r\nb\rc')).toBe(await sha256OfNormalisedText('\uFEFFa\nb\nc'));
  });
});
