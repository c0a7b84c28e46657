// The reference-book library of a project: where a book's files live ("book-analysis/<bookId>"),
// the index of imported books ("book-analysis/library.json"), a book's metadata and chapter files,
// and the digest that tells two imports of the same text apart. Every change of the index runs
// under the project's key lock and loads the index strictly first, so a damaged index is refused
// rather than replaced by one that lists a single book.
import { withKeyLock } from '../../lib/key-lock';
import { normalizeComparablePath } from '../../lib/path-utils';
import { keepDamagedFileAside } from '../keep-aside';
import { sha256Hex } from '../../llm/sha256';
import { transportGeneration } from '../../platform';
import { createDirectory, fileExists, listDirectory, readFile, readFiles, subscribeProjectFileMutations, writeFileAtomic, type DirEntryInfo } from '../fs';

export const BOOK_ID_PATTERN = /^book-[A-Za-z0-9_-]+$/;
export const LIBRARY_INVALID = '作品库索引数据无效';

export interface BookLibraryEntry {
  bookId: string;
  sourcePath: string;
  contentHash: string;
  contentSha256?: string;
  title: string;
  totalChapters: number;
  totalWords: number;
  charactersCount: number;
  skillsCount: number;
  status: 'completed';
  createdAt: number;
  updatedAt: number;
}

export interface BookLibraryIndex {
  version: 1;
  entries: BookLibraryEntry[];
}

export interface BookMetadata {
  title: string;
  author?: string;
  totalChapters: number;
  totalWords: number;
  sourceType: 'file';
  createdAt: number;
  updatedAt: number;
}

export interface BookChapterListItem {
  chapterId: string;
  title: string;
  order: number;
  wordCount: number;
}

// --- places -----------------------------------------------------------------------------------

export const projectKey = (projectPath: string) => normalizeComparablePath(projectPath).replace(/\/{2,}/g, '/');
export const bookAnalysisFolder = (projectPath: string) => `${projectKey(projectPath)}/book-analysis`;
export const libraryIndexPath = (projectPath: string) => `${bookAnalysisFolder(projectPath)}/library.json`;
export const bookFolder = (projectPath: string, bookId: string) => `${bookAnalysisFolder(projectPath)}/${bookId}`;

// --- text digests -----------------------------------------------------------------------------

/** The text as it is compared and hashed: no byte-order mark, every line ending a line feed. */
export function normalizeNovelText(text: string): string {
  return text.replace(/^\uFEFF/, '').replace(/\r\n?/g, '\n');
}

export function sha256OfNormalisedText(text: string): Promise<string> {
  return sha256Hex(normalizeNovelText(text));
}

// --- chapter files ----------------------------------------------------------------------------

export function chapterIdOf(order: number): string {
  return `ch-${String(order).padStart(4, '0')}`;
}

export function bookChapterFileText(chapter: { title: string; content: string; order: number }): string {
  const id = chapterIdOf(chapter.order);
  // A title is one line of the heading it came from; a stray break would end the block early.
  const title = chapter.title.replace(/[\r\n]+/g, ' ');
  return `---\nid: ${id}\ntitle: ${title}\norder: ${chapter.order}\nwordCount: ${chapter.content.length}\n---\n\n${chapter.content}\n`;
}

function frontValue(block: string, key: string): string | null {
  const m = new RegExp(`^${key}:(.*)$`, 'm').exec(block);
  return m ? m[1].trim() : null;
}

/** The id, title, order and word count of a chapter file, or null when one of the first three is missing. */
export function parseBookChapterHead(text: string): BookChapterListItem | null {
  const m = /^---\r?\n([\s\S]*?)\r?\n---(?:\r?\n|$)/.exec(text.replace(/^\uFEFF/, ''));
  if (!m) return null;
  const id = frontValue(m[1], 'id');
  const title = frontValue(m[1], 'title');
  const order = frontValue(m[1], 'order');
  if (!id || title === null || !order || !/^\d+$/.test(order)) return null;
  const words = frontValue(m[1], 'wordCount');
  return { chapterId: id, title, order: Number(order), wordCount: words && /^\d+$/.test(words) ? Number(words) : 0 };
}

function projectOfBook(bookPath: string): string {
  const p = normalizeComparablePath(bookPath);
  const at = p.lastIndexOf('/book-analysis/');
  return at >= 0 ? p.slice(0, at) : p;
}

// A chapter file's head as it was last read, with the size and time the listing gave it then. A
// book is analysed in many steps that each ask for its chapter list; its chapter files change only
// when the book is imported again, so a file whose listing still shows the same size and time is
// not read again. The page's own writes and deletes drop what they touch at once (a rewrite within
// the same millisecond keeps its size and time), and another bridge starts afresh.
interface HeadMemo {
  size: number;
  mtimeMs: number;
  head: BookChapterListItem | null;
}
const MEMO_BOOKS = 16;
const headMemo = new Map<string, Map<string, HeadMemo>>();
let memoBridge = -1;
let stopFollowing: (() => void) | null = null;

function forgetWritten(path: string): void {
  const p = normalizeComparablePath(path.replace(/\\/g, '/'));
  const cut = p.lastIndexOf('/');
  headMemo.get(p.slice(0, cut))?.delete(p.slice(cut + 1));
  // A folder removed or written over as a whole (a book deleted, its chapters replaced).
  for (const folder of [...headMemo.keys()]) if (folder === p || folder.startsWith(`${p}/`)) headMemo.delete(folder);
}

/** Where a book keeps its chapter heads between sessions, so a book opened again lists its
 * chapters without reading them all once more. Wholly made from the chapter files. */
export const chapterHeadsPath = (bookPath: string) => `${normalizeComparablePath(bookPath)}/chapter-heads.json`;

function headsFromJson(value: unknown): Map<string, HeadMemo> | null {
  if (!value || typeof value !== 'object' || (value as { version?: unknown }).version !== 1) return null;
  const files = (value as { files?: unknown }).files;
  if (!files || typeof files !== 'object' || Array.isArray(files)) return null;
  const out = new Map<string, HeadMemo>();
  for (const [name, v] of Object.entries(files as Record<string, unknown>)) {
    const m = v as Partial<HeadMemo> | null;
    if (!m || typeof m.size !== 'number' || typeof m.mtimeMs !== 'number') continue;
    const h = m.head as Partial<BookChapterListItem> | null | undefined;
    const head = h && typeof h.chapterId === 'string' && typeof h.title === 'string' && Number.isInteger(h.order) && Number.isInteger(h.wordCount) ? { chapterId: h.chapterId, title: h.title, order: h.order!, wordCount: h.wordCount! } : null;
    if (h !== null && !head) continue;
    out.set(name, { size: m.size, mtimeMs: m.mtimeMs, head });
  }
  return out;
}

/** The remembered heads of a book, from memory or its kept file; `keep` false when a damaged kept
 * file could not be set aside, so it must not be written over. */
async function memoOf(folder: string, bookPath: string): Promise<{ memo: Map<string, HeadMemo>; keep: boolean }> {
  if (memoBridge !== transportGeneration()) {
    headMemo.clear();
    memoBridge = transportGeneration();
  }
  stopFollowing ??= subscribeProjectFileMutations((m) => forgetWritten(m.path));
  let memo = headMemo.get(folder);
  let keep = true;
  if (memo) headMemo.delete(folder);
  else {
    memo = new Map();
    const path = chapterHeadsPath(bookPath);
    let text: string | null = null;
    try {
      text = (await fileExists(path)) ? await readFile(path) : null;
    } catch {
      text = null;
    }
    if (text !== null) {
      let parsed: Map<string, HeadMemo> | null = null;
      try {
        parsed = headsFromJson(JSON.parse(text));
      } catch {
        parsed = null;
      }
      if (parsed) memo = parsed;
      else keep = await keepDamagedFileAside(path).then(() => true, (err) => (console.warn('[book-library] 章节目录缓存无法备份：', err), false));
    }
  }
  // Most recently asked last, so the book asked longest ago is the one let go.
  headMemo.set(folder, memo);
  if (headMemo.size > MEMO_BOOKS) headMemo.delete(headMemo.keys().next().value!);
  return { memo, keep };
}

/** The book's chapters in order, renumbered 1…n; unreadable or headless files are left out. Only
 * the files whose size or time changed since they were last read are read. */
export async function loadChapterList(bookPath: string): Promise<BookChapterListItem[]> {
  const folder = `${normalizeComparablePath(bookPath)}/chapters`;
  let files: DirEntryInfo[];
  try {
    files = (await listDirectory(folder, { maxDepth: 1 })).filter((e) => !e.is_dir && e.name.endsWith('.md'));
  } catch (err) {
    console.error('Failed to load chapter list:', err);
    return [];
  }
  const { memo, keep } = await memoOf(folder, bookPath);
  const before = memo.size;
  const known = (e: DirEntryInfo) => {
    const m = memo.get(e.name);
    return m && e.size !== undefined && e.mtimeMs !== undefined && m.size === e.size && m.mtimeMs === e.mtimeMs ? m : null;
  };
  const stale = files.filter((e) => !known(e));
  const read = stale.length ? await readFiles(projectOfBook(bookPath), stale.map((e) => `${folder}/${e.name}`)) : [];
  const fresh = new Map<string, BookChapterListItem | null>();
  read.forEach((r, i) => {
    const e = stale[i];
    if ('error' in r) {
      // Not remembered: the next list tries the file again.
      memo.delete(e.name);
      console.error(`Failed to read chapter ${r.path}:`, r.error);
      return;
    }
    const head = parseBookChapterHead(r.text);
    fresh.set(e.name, head);
    if (e.size !== undefined && e.mtimeMs !== undefined) memo.set(e.name, { size: e.size, mtimeMs: e.mtimeMs, head });
    else memo.delete(e.name);
  });
  const listed = new Set(files.map((e) => e.name));
  let dropped = 0;
  for (const name of [...memo.keys()]) if (!listed.has(name)) (memo.delete(name), dropped++);
  if (keep && (fresh.size || dropped || memo.size !== before)) {
    // A cache: a failed save costs the next session a read, never the list.
    const files: Record<string, HeadMemo> = Object.fromEntries(memo);
    await writeFileAtomic(chapterHeadsPath(bookPath), JSON.stringify({ version: 1, files })).catch((err) => console.warn('[book-library] 章节目录缓存保存失败：', err));
  }
  const chapters: BookChapterListItem[] = [];
  for (const e of files) {
    const head = fresh.has(e.name) ? fresh.get(e.name) : known(e)?.head;
    if (head) chapters.push({ ...head });
  }
  chapters.sort((a, b) => a.order - b.order);
  return chapters.map((c, i) => ({ ...c, order: i + 1 }));
}

// --- metadata ---------------------------------------------------------------------------------

export async function loadBookMetadata(bookPath: string): Promise<BookMetadata | null> {
  try {
    const parsed = JSON.parse(await readFile(`${normalizeComparablePath(bookPath)}/metadata.json`)) as unknown;
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) throw new Error('not an object');
    return parsed as BookMetadata;
  } catch (err) {
    console.error('Failed to load metadata:', err);
    return null;
  }
}

// --- the index --------------------------------------------------------------------------------

const emptyIndex = (): BookLibraryIndex => ({ version: 1, entries: [] });

/** The index a text holds, or null when it is not one (wrong version, entries not a list). */
export function libraryIndexFromJson(value: unknown): BookLibraryIndex | null {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  const o = value as { version?: unknown; entries?: unknown };
  if (o.version !== 1 || !Array.isArray(o.entries)) return null;
  return { version: 1, entries: o.entries as BookLibraryEntry[] };
}

/** For reading only: whatever cannot be read is an empty library. */
export async function loadLibraryIndex(projectPath: string): Promise<BookLibraryIndex> {
  const path = libraryIndexPath(projectPath);
  try {
    if (!(await fileExists(path))) return emptyIndex();
    const text = await readFile(path);
    if (!text.trim()) return emptyIndex();
    return libraryIndexFromJson(JSON.parse(text)) ?? emptyIndex();
  } catch (err) {
    console.warn('[library-store] load failed, fallback to empty:', err);
    return emptyIndex();
  }
}

/** Before any change: a missing index is empty, a damaged one rejects and stays as it is. */
export async function loadLibraryIndexStrict(projectPath: string): Promise<BookLibraryIndex> {
  const path = libraryIndexPath(projectPath);
  if (!(await fileExists(path))) return emptyIndex();
  let parsed: unknown;
  try {
    parsed = JSON.parse(await readFile(path));
  } catch (err) {
    // The parser's own words are English; the writer is told what it means.
    console.warn('[library-store] strict load failed:', err);
    throw new Error(LIBRARY_INVALID);
  }
  const index = libraryIndexFromJson(parsed);
  if (!index) throw new Error(LIBRARY_INVALID);
  return index;
}

export async function saveLibraryIndex(projectPath: string, index: BookLibraryIndex): Promise<void> {
  await createDirectory(bookAnalysisFolder(projectPath));
  await writeFileAtomic(libraryIndexPath(projectPath), JSON.stringify(index, null, 2));
}

export function upsertLibraryEntry(projectPath: string, entry: BookLibraryEntry): Promise<void> {
  return withKeyLock(projectKey(projectPath), async () => {
    const index = await loadLibraryIndexStrict(projectPath);
    const at = index.entries.findIndex((e) => e && e.bookId === entry.bookId);
    if (at >= 0) index.entries[at] = entry;
    else index.entries.push(entry);
    await saveLibraryIndex(projectPath, index);
  });
}

export function removeLibraryEntry(projectPath: string, bookId: string): Promise<void> {
  return withKeyLock(projectKey(projectPath), async () => {
    const index = await loadLibraryIndexStrict(projectPath);
    const kept = index.entries.filter((e) => !e || e.bookId !== bookId);
    if (kept.length !== index.entries.length) await saveLibraryIndex(projectPath, { version: 1, entries: kept });
  });
}

/** Drops the entries whose book has no metadata file; writes only when one was dropped. */
export function pruneLibraryIndex(projectPath: string): Promise<BookLibraryIndex> {
  return withKeyLock(projectKey(projectPath), async () => {
    const index = await loadLibraryIndexStrict(projectPath);
    const kept: BookLibraryEntry[] = [];
    for (const e of index.entries) {
      if (e && typeof e.bookId === 'string' && BOOK_ID_PATTERN.test(e.bookId) && (await fileExists(`${bookFolder(projectPath, e.bookId)}/metadata.json`))) kept.push(e);
    }
    const next: BookLibraryIndex = { version: 1, entries: kept };
    if (kept.length !== index.entries.length) await saveLibraryIndex(projectPath, next);
    return next;
  });
}

/** The entry whose source text has this digest; digests missing from older entries are filled in
 * on the way and saved once. */
export function findLibraryEntryBySha256(projectPath: string, sha256: string): Promise<BookLibraryEntry | null> {
  return withKeyLock(projectKey(projectPath), async () => {
    const index = await loadLibraryIndexStrict(projectPath);
    let match = index.entries.find((e) => e && e.contentSha256 === sha256) ?? null;
    let filled = 0;
    for (const e of index.entries) {
      if (!e || e.contentSha256) continue;
      let text: string;
      try {
        text = await readFile(e.sourcePath);
      } catch {
        // A book whose source is gone cannot be compared; it is simply not a match.
        continue;
      }
      e.contentSha256 = await sha256OfNormalisedText(text);
      filled += 1;
      if (!match && e.contentSha256 === sha256) match = e;
    }
    if (filled) await saveLibraryIndex(projectPath, index);
    return match;
  });
}
