// The bookshelf's own index of novels in browser storage, and the rules that merge it with the
// other lists of known projects. A damaged or newer index is never overwritten: every write first
// reads and merges what is stored, and a read that fails stops the write.
import { isAbsolutePath, normalizeComparablePath } from '../lib/path-utils';
import { UI_TEST_STORAGE_PREFIX } from './ui-test';

export interface BookshelfEntry {
  id: string;
  name: string;
  path: string;
}

export const BOOKSHELF_INDEX_KEY = `${UI_TEST_STORAGE_PREFIX}library`;
export const BOOKSHELF_SCHEMA_VERSION = 1;

export const BOOKSHELF_TEXT = {
  readFailed: '书架索引读取失败，原始记录已保留，请勿清除本地数据。',
  versionUnsupported: '书架索引版本暂不受支持，原始记录已保留，未覆盖或迁移。',
  noStorage: '当前环境不支持保存本地书架记录。',
  saveFailed: '书架索引保存失败，请检查本地存储空间；小说文件未受影响。',
} as const;

function isText(value: unknown): value is string {
  return typeof value === 'string' && value.trim() !== '';
}

export function isValidBookshelfEntry(value: unknown): value is BookshelfEntry {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return false;
  const e = value as Record<string, unknown>;
  return isText(e.id) && isText(e.name) && typeof e.path === 'string' && isAbsolutePath(e.path);
}

/** Windows paths compare without case (drive-letter and UNC forms); POSIX paths keep theirs. */
export function bookshelfPathKey(path: string): string {
  const key = normalizeComparablePath(path);
  return /^[A-Za-z]:/.test(key) || key.startsWith('//') ? key.toLowerCase() : key;
}

/** Later lists win and take the place of the earliest entry they match by id or path key. */
export function mergeBookshelfEntries(...lists: ReadonlyArray<ReadonlyArray<unknown>>): BookshelfEntry[] {
  let result: BookshelfEntry[] = [];
  for (const list of lists) {
    for (const raw of list) {
      if (!isValidBookshelfEntry(raw)) throw new Error(BOOKSHELF_TEXT.readFailed);
      const copy: BookshelfEntry = { id: raw.id, name: raw.name, path: raw.path };
      const key = bookshelfPathKey(copy.path);
      const matches = (e: BookshelfEntry) => e.id === copy.id || bookshelfPathKey(e.path) === key;
      const at = result.findIndex(matches);
      if (at < 0) {
        result.push(copy);
        continue;
      }
      const before = result.slice(0, at).filter((e) => !matches(e));
      const after = result.slice(at).filter((e) => !matches(e));
      result = [...before, copy, ...after];
    }
  }
  return result;
}

function localStore(): Storage | null {
  try {
    return typeof window !== 'undefined' && window.localStorage ? window.localStorage : null;
  } catch {
    return null;
  }
}

function readStoredEntries(storage: Storage): BookshelfEntry[] {
  let raw: string | null;
  try {
    raw = storage.getItem(BOOKSHELF_INDEX_KEY);
  } catch {
    throw new Error(BOOKSHELF_TEXT.readFailed);
  }
  if (raw === null) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    throw new Error(BOOKSHELF_TEXT.readFailed);
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) throw new Error(BOOKSHELF_TEXT.readFailed);
  const record = parsed as { schemaVersion?: unknown; projects?: unknown };
  if (record.schemaVersion !== BOOKSHELF_SCHEMA_VERSION) throw new Error(BOOKSHELF_TEXT.versionUnsupported);
  if (!Array.isArray(record.projects)) throw new Error(BOOKSHELF_TEXT.readFailed);
  return mergeBookshelfEntries(record.projects);
}

export function loadBookshelfIndex(): BookshelfEntry[] {
  const storage = localStore();
  return storage ? readStoredEntries(storage) : [];
}

function writeEntries(storage: Storage, projects: BookshelfEntry[]): void {
  try {
    storage.setItem(BOOKSHELF_INDEX_KEY, JSON.stringify({ schemaVersion: BOOKSHELF_SCHEMA_VERSION, projects }));
  } catch {
    throw new Error(BOOKSHELF_TEXT.saveFailed);
  }
}

export function saveBookshelfIndex(entries: ReadonlyArray<BookshelfEntry>): BookshelfEntry[] {
  const storage = localStore();
  if (!storage) throw new Error(BOOKSHELF_TEXT.noStorage);
  const merged = mergeBookshelfEntries(readStoredEntries(storage), entries);
  writeEntries(storage, merged);
  return merged;
}

export function addToBookshelf(project: BookshelfEntry): BookshelfEntry[] {
  return saveBookshelfIndex([{ id: project.id, name: project.name, path: project.path }]);
}

export function replaceBookshelfEntry(oldPath: string, entry: BookshelfEntry): BookshelfEntry[] {
  const storage = localStore();
  if (!storage) throw new Error(BOOKSHELF_TEXT.noStorage);
  const key = bookshelfPathKey(oldPath);
  const stored = readStoredEntries(storage).map((e) => (bookshelfPathKey(e.path) === key ? entry : e));
  const merged = mergeBookshelfEntries(stored, [entry]);
  writeEntries(storage, merged);
  return merged;
}

/** Drops every entry with exactly this path; used only by the confirmed removal. */
export function removeFromBookshelfIndex(path: string): void {
  const storage = localStore();
  if (!storage) throw new Error(BOOKSHELF_TEXT.noStorage);
  writeEntries(
    storage,
    readStoredEntries(storage).filter((e) => e.path !== path),
  );
}

// --- what a cover shows ----------------------------------------------------------------------

export const COVER_COLORS = ['#89967d', '#b28f88', '#beb08e', '#71878b', '#c5a173', '#8f9984', '#958ba8', '#7c9b96'] as const;

export function coverColor(index: number): string {
  return COVER_COLORS[((index % COVER_COLORS.length) + COVER_COLORS.length) % COVER_COLORS.length];
}

export function displayTitle(name: string): string {
  const trimmed = name.trim();
  const m = /^《([\s\S]*)》$/.exec(trimmed);
  return m ? m[1] : trimmed;
}

export function coverLetter(title: string): string {
  const first = [...title][0];
  return first ?? '书';
}

export function formatCharacterCount(count: number): string {
  return `${count.toLocaleString('zh-CN')} 字`;
}

export type CoverSize = 'large' | 'medium' | 'small';
export const COVER_SIZE_KEY = `${UI_TEST_STORAGE_PREFIX}shelf-cover-size-v1`;
export const COVER_SIZES: ReadonlyArray<{ id: CoverSize; label: string; columns: number }> = [
  { id: 'large', label: '大封面', columns: 3 },
  { id: 'medium', label: '中封面', columns: 4 },
  { id: 'small', label: '小封面', columns: 6 },
];

export function loadCoverSize(): CoverSize {
  try {
    const v = localStore()?.getItem(COVER_SIZE_KEY);
    return v === 'large' || v === 'small' || v === 'medium' ? v : 'medium';
  } catch {
    return 'medium';
  }
}

export function saveCoverSize(size: CoverSize): void {
  try {
    localStore()?.setItem(COVER_SIZE_KEY, size);
  } catch {
    // The size only lasts for this showing.
  }
}
