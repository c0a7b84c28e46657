// Where the bookshelf learns about novels: its own index, the settings document's project lists
// and the default novel folder, plus the character count of each novel.
import { invoke } from '../platform';
import { normalizeComparablePath, normalizePath } from '../lib/path-utils';
import { catalogueWithOwnWrites, chapterCharacterTotal, fetchCatalogue, useCatalogueStore } from '../project/catalogue';
import { fileExists, getExecutableDir, listDirectory, readFile } from '../project/fs';
import { getRecentProjects, loadRegisteredProjects } from '../project/project-store';
import {
  BOOKSHELF_TEXT,
  isValidBookshelfEntry,
  loadBookshelfIndex,
  mergeBookshelfEntries,
  saveBookshelfIndex,
  type BookshelfEntry,
} from './bookshelf-index';

export const SHELF_WARNINGS = {
  indexUnreadable: '书架索引读取失败，原始记录已保留。',
  registeredDropped: '已保存的小说目录有无法识别的记录，其余小说仍会显示。',
  registeredUnreadable: '已保存的小说目录暂不可读，可通过“打开已有”重新选择。',
  recentUnreadable: '最近记录暂不可读，可通过“打开已有”添加小说。',
  scanFailed: '默认小说目录暂不可读，已保存的书架记录仍会显示。',
  saveFailed: '书架索引保存失败，小说文件未受影响。',
} as const;

export const DEFAULT_NOVEL_FOLDER_NAME = 'DA-ZUVO';
const NO_DRIVE_FALLBACK = 'D:\\DA-ZUVO';

/** Base-directory number of the home folder in the shell's path lookup. */
const HOME_DIRECTORY = 21;

/** The folder the program's files sit on decides the drive on Windows; on Linux, where paths
 * have no drive, the novels go into the user's home folder instead of a relative "D:\…". */
export function defaultNovelFolderFor(executableDir: string | null, homeDir: string | null): string {
  const m = /^([A-Za-z]):[\\/]/.exec((executableDir ?? '').trim());
  if (m) return `${m[1].toUpperCase()}:\\${DEFAULT_NOVEL_FOLDER_NAME}`;
  const home = (homeDir ?? '').trim();
  if (home.startsWith('/')) return `${normalizeComparablePath(home) || ''}/${DEFAULT_NOVEL_FOLDER_NAME}`;
  return NO_DRIVE_FALLBACK;
}

async function homeFolder(): Promise<string | null> {
  try {
    const home = await invoke<string>('plugin:path|resolve_directory', { directory: HOME_DIRECTORY });
    return typeof home === 'string' ? home : null;
  } catch {
    return null;
  }
}

export async function getDefaultNovelFolder(): Promise<string> {
  const exeDir = async () => {
    try {
      return await getExecutableDir();
    } catch {
      return null;
    }
  };
  const [exe, home] = await Promise.all([exeDir(), homeFolder()]);
  return defaultNovelFolderFor(exe, home);
}

/** Project folders directly inside the default novel folder that carry an identity file. */
export async function scanDefaultNovelFolder(isCancelled: () => boolean = () => false): Promise<BookshelfEntry[]> {
  const folder = await getDefaultNovelFolder();
  if (isCancelled() || !(await fileExists(folder))) return [];
  const entries = await listDirectory(folder, { maxDepth: 1 });
  const base = normalizeComparablePath(folder);
  const out: BookshelfEntry[] = [];
  for (const entry of entries) {
    if (isCancelled()) return out;
    if (!entry.is_dir || entry.name.startsWith('.')) continue;
    const path = normalizeComparablePath(entry.path);
    if (!path.toLowerCase().startsWith(`${base.toLowerCase()}/`)) continue;
    const rest = path.slice(base.length + 1);
    if (!rest || rest.includes('/') || rest === '..') continue;
    try {
      const parsed = JSON.parse(await readFile(`${path}/.kavi/project.json`)) as { id?: unknown } | null;
      const id = parsed && typeof parsed === 'object' ? parsed.id : undefined;
      // One bad folder (a blank name, say) is passed over; it must not blank the whole shelf.
      const found = { id, name: entry.name, path };
      if (isValidBookshelfEntry(found)) out.push(found);
    } catch {
      // A folder without a readable identity is not a novel of ours.
    }
  }
  return out;
}

export function chaptersFolder(projectPath: string): string {
  return `${normalizeComparablePath(normalizePath(projectPath))}/wiki/chapters`;
}

/** The sum of the chapter counts from the novel's catalogue (one call, no chapter read); an
 * unreadable chapter counts nothing, a failed catalogue fails the count. The novel just left is
 * counted from the catalogue the page still follows, brought up to the page's own last writes
 * (asking nothing more when the pull after the last of them has ended), rather than from a
 * snapshot of its thousands of chapters. */
export async function countProjectCharacters(projectPath: string): Promise<number> {
  const followed = useCatalogueStore.getState();
  if (followed.status === 'ready' && followed.projectPath === normalizeComparablePath(projectPath)) return chapterCharacterTotal(await catalogueWithOwnWrites(projectPath));
  return chapterCharacterTotal(await fetchCatalogue(projectPath, 'wiki/chapters'));
}

function validOnly(value: unknown): { entries: BookshelfEntry[]; dropped: boolean } {
  if (!Array.isArray(value)) return { entries: [], dropped: true };
  const entries = value.filter(isValidBookshelfEntry);
  return { entries, dropped: entries.length !== value.length };
}

export interface ShelfLoad {
  entries: BookshelfEntry[];
  warning: string;
}

/** Reads the four sources, merges them with the index winning, and stores the merged index. */
export async function loadShelfEntries(isCancelled: () => boolean = () => false): Promise<ShelfLoad | null> {
  const warnings: string[] = [];
  const warn = (text: string) => {
    if (!warnings.includes(text)) warnings.push(text);
  };
  const messageOf = (err: unknown, fallback: string) => (err instanceof Error && err.message ? err.message : fallback);

  let index: BookshelfEntry[] = [];
  try {
    index = loadBookshelfIndex();
  } catch (err) {
    warn(messageOf(err, SHELF_WARNINGS.indexUnreadable));
  }
  // The three sources are read side by side (each is its own round trip to the back end) and taken
  // in their fixed order, so the warnings read the same whichever answers first.
  const [registeredRead, recentRead, scannedRead] = await Promise.allSettled([loadRegisteredProjects(), getRecentProjects(), scanDefaultNovelFolder(isCancelled)]);
  if (isCancelled()) return null;
  let registered: BookshelfEntry[] = [];
  if (registeredRead.status === 'fulfilled') {
    const r = validOnly(registeredRead.value);
    registered = r.entries;
    if (r.dropped) warn(SHELF_WARNINGS.registeredDropped);
  } else {
    warn(SHELF_WARNINGS.registeredUnreadable);
  }
  let recent: BookshelfEntry[] = [];
  if (recentRead.status === 'fulfilled') {
    const r = validOnly(recentRead.value);
    recent = r.entries;
    if (r.dropped) warn(SHELF_WARNINGS.recentUnreadable);
  } else {
    warn(SHELF_WARNINGS.recentUnreadable);
  }
  let scanned: BookshelfEntry[] = [];
  if (scannedRead.status === 'fulfilled') scanned = scannedRead.value;
  else warn(SHELF_WARNINGS.scanFailed);

  const merged = mergeBookshelfEntries(index, registered, scanned, recent, index);
  if (merged.length) {
    try {
      saveBookshelfIndex(merged);
    } catch (err) {
      warn(messageOf(err, SHELF_WARNINGS.saveFailed));
    }
  }
  return { entries: merged, warning: warnings.join(' ') };
}

export { BOOKSHELF_TEXT };
