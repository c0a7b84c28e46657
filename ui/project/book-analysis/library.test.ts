import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../platform';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { deleteFile, listDirectory, readFile, resetFileServiceForTests, writeFileAtomic } from '../fs';
import {
  bookChapterFileText,
  chapterIdOf,
  findLibraryEntryBySha256,
  loadChapterList,
  loadLibraryIndex,
  loadLibraryIndexStrict,
  parseBookChapterHead,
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

  // The list as reading every chapter file gives it: what the remembered heads must keep giving.
  async function everyHead(book: string) {
    const folder = `${book}/chapters`;
    const out = [];
    for (const e of await listDirectory(folder, { maxDepth: 1 })) {
      if (e.is_dir || !e.name.endsWith('.md')) continue;
      try {
        const head = parseBookChapterHead(await readFile(`${folder}/${e.name}`));
        if (head) out.push(head);
      } catch {
        // left out, as the list does
      }
    }
    return out.sort((a, b) => a.order - b.order).map((c, i) => ({ ...c, order: i + 1 }));
  }
  const chapterReads = () => bridge.commands('read_files').flatMap((c) => (c.args as { paths: string[] }).paths).length;

  it('gives what reading every file gives, odd titles included, and reads a file again only when it changed', async () => {
    const B = `${P}/book-analysis/book-odd`;
    const C = `${B}/chapters`;
    const odd = ['"引号里的标题"', '第3章: 冒号 — 破折号', '  前后有空格  ', '', '# 井号 *星号* [括号]', 'title: 套娃', '🌙 月夜', 'x'.repeat(300)];
    odd.forEach((title, i) => bridge.put(`${C}/${chapterIdOf(i + 1)}.md`, bookChapterFileText({ order: (i * 5) % 8 + 1, title, content: '字'.repeat(i * 7) })));
    bridge.put(`${C}/ch-0100.md`, '\uFEFF---\r\nid: ch-0100\r\ntitle: 带BOM与回车\r\norder: 100\r\nwordCount: 12\r\n---\r\n\r\n正文');
    bridge.put(`${C}/ch-0101.md`, '---\nid: ch-0101\ntitle: 没有字数\norder: 9\n---\n');
    bridge.put(`${C}/ch-0102.md`, '---\nid: ch-0102\norder: 10\n---\n没有标题');
    bridge.put(`${C}/notes.md`, '没有头');
    bridge.put(`${C}/cover.txt`, '---\nid: x\ntitle: y\norder: 1\n---\n');
    bridge.mkdirs(`${C}/sub.md`);

    const first = await loadChapterList(B);
    expect(first).toEqual(await everyHead(B));
    expect(first.map((c) => c.title)).toEqual(expect.arrayContaining(odd.map((t) => t.trim())));
    expect(first.find((c) => c.chapterId === 'ch-0100')).toMatchObject({ title: '带BOM与回车', wordCount: 12 });
    expect(first.find((c) => c.chapterId === 'ch-0101')).toMatchObject({ wordCount: 0 });

    // Nothing changed: the second list reads no chapter.
    let reads = chapterReads();
    expect(await loadChapterList(B)).toEqual(first);
    expect(chapterReads()).toBe(reads);

    // The page rewrites one, another program changes one, one is deleted, one is added: only those are read.
    await writeFileAtomic(`${C}/ch-0001.md`, bookChapterFileText({ order: 1, title: '改过的标题', content: '新' }));
    bridge.put(`${C}/ch-0002.md`, bookChapterFileText({ order: 6, title: '别处改的', content: '别处' }));
    await deleteFile(`${C}/ch-0003.md`);
    bridge.put(`${C}/ch-0200.md`, bookChapterFileText({ order: 200, title: '新来的', content: '新来' }));
    reads = chapterReads();
    const changed = await loadChapterList(B);
    expect(changed).toEqual(await everyHead(B));
    expect(changed.map((c) => c.title)).toEqual(expect.arrayContaining(['改过的标题', '别处改的', '新来的']));
    expect(changed.some((c) => c.chapterId === 'ch-0003')).toBe(false);
    expect(chapterReads() - reads).toBe(3);
  });

  it('leaves out a chapter it cannot read and reads it again on the next list', async () => {
    const B = `${P}/book-analysis/book-r`;
    for (let i = 1; i <= 3; i++) bridge.put(`${B}/chapters/${chapterIdOf(i)}.md`, bookChapterFileText({ order: i, title: `第${i}章`, content: '文' }));
    bridge.failWhen('read_file', (a) => (String((a as { path: string }).path).endsWith('ch-0002.md') ? '读取失败' : null));
    expect((await loadChapterList(B)).map((c) => c.chapterId)).toEqual(['ch-0001', 'ch-0003']);
    bridge.clearFailures();
    expect((await loadChapterList(B)).map((c) => c.title)).toEqual(['第1章', '第2章', '第3章']);
  });

  it('a book listed again after a restart reads its kept heads, not its chapters; a damaged kept file is set aside and made again', async () => {
    const B = `${P}/book-analysis/book-k`;
    for (let i = 1; i <= 5; i++) bridge.put(`${B}/chapters/${chapterIdOf(i)}.md`, bookChapterFileText({ order: i, title: `第${i}章 "夜"`, content: '文'.repeat(i) }));
    const first = await loadChapterList(B);
    const restart = () => setTransport(bridge);

    restart();
    let reads = chapterReads();
    expect(await loadChapterList(B)).toEqual(first);
    expect(chapterReads()).toBe(reads);

    // A kept head whose file changed since is not trusted.
    bridge.put(`${B}/chapters/ch-0004.md`, bookChapterFileText({ order: 4, title: '重写', content: '文' }));
    restart();
    reads = chapterReads();
    expect((await loadChapterList(B))[3].title).toBe('重写');
    expect(chapterReads() - reads).toBe(1);

    bridge.put(`${B}/chapter-heads.json`, '{"version":1,"files":');
    restart();
    const again = await loadChapterList(B);
    expect(again).toEqual(await everyHead(B));
    const aside = [...bridge.files.keys()].filter((k) => k.startsWith(`${B}/chapter-heads.json.corrupt-`));
    expect(aside).toHaveLength(1);
    expect(bridge.text(aside[0])).toBe('{"version":1,"files":');
    expect(JSON.parse(bridge.text(`${B}/chapter-heads.json`)!).version).toBe(1);
  });

  it('forgets what it read when the bridge changes', async () => {
    const B = `${P}/book-analysis/book-b`;
    bridge.put(`${B}/chapters/ch-0001.md`, bookChapterFileText({ order: 1, title: '甲', content: '一' }));
    expect((await loadChapterList(B))[0].title).toBe('甲');
    // A new back end whose file has the same size and time but another title.
    bridge = new FakeBridge();
    setTransport(bridge);
    bridge.put(`${B}/chapters/ch-0001.md`, bookChapterFileText({ order: 1, title: '乙', content: '一' }));
    expect((await loadChapterList(B))[0].title).toBe('乙');
  });

  it('hashes CR LF text and the same text with LF and a byte-order mark alike', async () => {
    expect(await sha256OfNormalisedText('a\r\nb\rc')).toBe(await sha256OfNormalisedText('\uFEFFa\nb\nc'));
  });
});
