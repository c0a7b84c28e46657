// A reference book of a few chapters behind a fake back end, for the analysis engine's tests:
// its metadata and chapter files, the page's local storage, and console noise muted.
import { vi } from 'vitest';
import { setTransport } from '../../platform';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../../project/fs';
import { bookChapterFileText } from '../../project/book-analysis/library';

/** A fresh fake back end holding the book at `book` with `chapters` chapters; the storage map backs localStorage. */
export function installAnalysisBook(book: string, chapters: number, storage: Map<string, string>): FakeBridge {
  const bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  storage.clear();
  vi.stubGlobal('localStorage', { getItem: (k: string) => storage.get(k) ?? null, setItem: (k: string, v: string) => void storage.set(k, v), removeItem: (k: string) => void storage.delete(k) });
  bridge.put(`${book}/metadata.json`, JSON.stringify({ title: '长夜', totalChapters: chapters, totalWords: 100, sourceType: 'file', createdAt: 1, updatedAt: 1 }));
  for (let i = 1; i <= chapters; i++) bridge.put(`${book}/chapters/ch-${String(i).padStart(4, '0')}.md`, bookChapterFileText({ title: `第${i}章`, content: `张三在第${i}章说话。`, order: i }));
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  return bridge;
}
