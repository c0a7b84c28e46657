// The project trash: deleted pages and files wait 30 days in ".trash" inside the project folder,
// where they can be viewed, restored or deleted for good. Items are carried as bytes (a trashed
// folder keeps its hidden files and pictures), the original is removed only after its copy is
// complete, and every change of the index is serialised per project.
import { withKeyLock } from '../lib/key-lock';
import { parseFrontmatter } from '../lib/frontmatter';
import { getFileName, isAbsolutePath, normalizeComparablePath } from '../lib/path-utils';
import { chapterFileName, slugifyFileName } from './chapter-naming';
import { copyFile, createDirectory, deleteFile, fileExists, listDirectory, readFile, writeFileAtomic } from './fs';

export const TRASH_RETENTION_DAYS = 30;
export const DAY_MS = 86_400_000;
export const TRASH_NOT_FOUND = '回收站项目不存在';

export interface TrashEntry {
  id: string;
  name: string;
  originalPath: string;
  trashPath: string;
  deletedAt: number;
  expiresAt: number;
  kind: string;
}

export interface RestoreResult {
  item: TrashEntry;
  restoredPath: string;
  renamed: boolean;
}

export const TRASH_KIND_LABELS: Record<string, string> = {
  chapter: '章节',
  outline: '大纲',
  history: '历史记录',
  skill: '技能/画像',
  storymap: '故事导图',
  memory: '记忆',
};

export function trashKindLabel(kind: string): string {
  return TRASH_KIND_LABELS[kind] ?? '页面';
}

function trashRoot(project: string): string {
  return `${normalizeComparablePath(project)}/.trash`;
}

function indexPath(project: string): string {
  return `${trashRoot(project)}/items.json`;
}

// --- serialisation ----------------------------------------------------------------------------

function serialised<T>(project: string, work: () => Promise<T>): Promise<T> {
  return withKeyLock(`trash:${normalizeComparablePath(project)}`, work);
}

// --- ids, names, index ------------------------------------------------------------------------

const ID_ALPHABET = '0123456789abcdefghijklmnopqrstuvwxyz';

/** Exactly six characters of 0-9 and a-z, so the id never carries a dot into the copy's name. */
function randomSuffix(): string {
  const c = globalThis.crypto as Crypto | undefined;
  let out = '';
  while (out.length < 6) {
    const bytes = new Uint8Array(12);
    if (c && typeof c.getRandomValues === 'function') c.getRandomValues(bytes);
    else for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(Math.random() * 256);
    // 252 is the largest multiple of 36 below 256; dropping larger bytes keeps every character equally likely.
    for (const b of bytes) if (b < 252 && out.length < 6) out += ID_ALPHABET[b % 36];
  }
  return out;
}

function two(n: number): string {
  return String(n).padStart(2, '0');
}

export function makeTrashId(now: number): string {
  const d = new Date(now);
  const stamp = `${d.getUTCFullYear()}${two(d.getUTCMonth() + 1)}${two(d.getUTCDate())}-${two(d.getUTCHours())}${two(d.getUTCMinutes())}${two(d.getUTCSeconds())}`;
  return `${stamp}-${randomSuffix()}`;
}

export function fileExtension(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot) : '';
}

function isEntry(value: unknown): value is TrashEntry {
  if (!value || typeof value !== 'object') return false;
  const e = value as Record<string, unknown>;
  return (
    typeof e.id === 'string' &&
    typeof e.name === 'string' &&
    typeof e.originalPath === 'string' &&
    typeof e.trashPath === 'string' &&
    typeof e.deletedAt === 'number' &&
    typeof e.expiresAt === 'number' &&
    typeof e.kind === 'string'
  );
}

// The index keeps its paths relative to the project folder, so the trash still works after the
// novel's folder was renamed or moved. Entries written with absolute paths are re-rooted: their
// copy's path names the folder the project had then, ahead of "/.trash/files/".
const FILES_MARK = '/.trash/files/';

function absoluteIn(project: string, path: string): string {
  return isAbsolutePath(path) ? path : `${project}/${path}`;
}

function relativeTo(project: string, path: string): string {
  return path.startsWith(`${project}/`) ? path.slice(project.length + 1) : path;
}

export function resolveTrashEntry(projectPath: string, entry: TrashEntry): TrashEntry {
  const project = normalizeComparablePath(projectPath);
  if (!isAbsolutePath(entry.trashPath)) {
    return { ...entry, originalPath: absoluteIn(project, entry.originalPath), trashPath: `${project}/${entry.trashPath}` };
  }
  const mark = entry.trashPath.lastIndexOf(FILES_MARK);
  if (mark < 0) return entry;
  const formerRoot = entry.trashPath.slice(0, mark);
  const trashPath = `${project}${entry.trashPath.slice(mark)}`;
  const originalPath = entry.originalPath.startsWith(`${formerRoot}/`)
    ? `${project}${entry.originalPath.slice(formerRoot.length)}`
    : absoluteIn(project, entry.originalPath);
  return { ...entry, originalPath, trashPath };
}

export function storedTrashEntry(projectPath: string, entry: TrashEntry): TrashEntry {
  const project = normalizeComparablePath(projectPath);
  return { ...entry, originalPath: relativeTo(project, entry.originalPath), trashPath: relativeTo(project, entry.trashPath) };
}

async function readIndex(project: string): Promise<TrashEntry[]> {
  let parsed: unknown;
  try {
    parsed = JSON.parse(await readFile(indexPath(project)));
  } catch {
    return [];
  }
  return Array.isArray(parsed) ? parsed.filter(isEntry).map((e) => resolveTrashEntry(project, e)) : [];
}

async function writeIndex(project: string, entries: TrashEntry[]): Promise<void> {
  await createDirectory(trashRoot(project));
  const stored = entries.map((e) => storedTrashEntry(project, e));
  await writeFileAtomic(indexPath(project), JSON.stringify(stored, null, 2));
}

async function isFolder(path: string): Promise<boolean> {
  try {
    await listDirectory(path, { maxDepth: 1 });
    return true;
  } catch {
    return false;
  }
}

/** Copies a folder byte for byte, hidden entries included; folders past the listing depth are listed again. */
async function copyFolderBytes(source: string, destination: string): Promise<void> {
  await createDirectory(destination);
  const entries = await listDirectory(source, { includeHidden: true });
  const walk = async (list: typeof entries, target: string): Promise<void> => {
    for (const entry of list) {
      const to = `${target}/${entry.name}`;
      if (!entry.is_dir) {
        await copyFile(entry.path, to);
      } else if (entry.children) {
        await createDirectory(to);
        await walk(entry.children, to);
      } else {
        await copyFolderBytes(entry.path, to);
      }
    }
  };
  await walk(entries, destination);
}

async function copyItem(source: string, destination: string, folder: boolean): Promise<void> {
  if (folder) await copyFolderBytes(source, destination);
  else await copyFile(source, destination);
}

async function removeQuietly(path: string): Promise<void> {
  try {
    await deleteFile(path);
  } catch {
    // Leftovers of a failed copy are harmless; the index never points at them.
  }
}

// --- operations -------------------------------------------------------------------------------

export function moveToProjectTrash(projectPath: string, itemPath: string, kind: string, now: number = Date.now()): Promise<TrashEntry> {
  return serialised(projectPath, async () => {
    const project = normalizeComparablePath(projectPath);
    const item = normalizeComparablePath(itemPath);
    const name = getFileName(item);
    const id = makeTrashId(now);
    const folder = await isFolder(item);
    const trashPath = `${project}/.trash/files/${id}${folder ? '' : fileExtension(name)}`;
    await createDirectory(`${project}/.trash`);
    await createDirectory(`${project}/.trash/files`);
    try {
      await copyItem(item, trashPath, folder);
    } catch (err) {
      // The item stays where it is; a half-made copy is cleared away.
      await removeQuietly(trashPath);
      throw err;
    }
    const entry: TrashEntry = { id, name, originalPath: item, trashPath, deletedAt: now, expiresAt: now + TRASH_RETENTION_DAYS * DAY_MS, kind };
    const entries = await readIndex(project);
    await writeIndex(project, [entry, ...entries]);
    try {
      await deleteFile(item);
    } catch (err) {
      const stillWhole = folder ? await isIntactFolder(item, trashPath) : await fileExists(item);
      if (stillWhole) {
        // Nothing was removed: the item is still in place, so it is not in the trash either.
        await writeIndex(project, entries);
        await removeQuietly(trashPath);
      }
      // A folder removed only in part keeps its complete copy and entry in the trash.
      throw err;
    }
    return entry;
  });
}

async function countFiles(path: string): Promise<number> {
  let n = 0;
  const walk = (list: Awaited<ReturnType<typeof listDirectory>>) => {
    for (const e of list) {
      if (e.is_dir) walk(e.children ?? []);
      else n += 1;
    }
  };
  walk(await listDirectory(path, { includeHidden: true }));
  return n;
}

async function isIntactFolder(item: string, copy: string): Promise<boolean> {
  try {
    return (await countFiles(item)) === (await countFiles(copy));
  } catch {
    return false;
  }
}

export async function listProjectTrash(projectPath: string): Promise<TrashEntry[]> {
  const entries = await readIndex(projectPath);
  return [...entries].sort((a, b) => b.deletedAt - a.deletedAt);
}

export async function readTrashItemContent(entry: TrashEntry): Promise<string> {
  if (await isFolder(entry.trashPath)) return '';
  return readFile(entry.trashPath);
}

function titleOf(text: string, fallback: string): string {
  const fm = parseFrontmatter(text).frontmatter;
  const title = fm && typeof fm.title === 'string' ? fm.title.trim() : '';
  if (title) return title;
  const heading = /^# (.+)$/m.exec(text);
  return heading ? heading[1].trim() : fallback;
}

function chapterNumberOf(text: string): number | null {
  const fm = parseFrontmatter(text).frontmatter;
  const n = fm ? Number(fm.chapter_number) : Number.NaN;
  return Number.isInteger(n) && n > 0 ? n : null;
}

function stem(name: string): string {
  const ext = fileExtension(name);
  return ext ? name.slice(0, -ext.length) : name;
}

export function restoreFromProjectTrash(projectPath: string, id: string, _now: number = Date.now()): Promise<RestoreResult> {
  return serialised(projectPath, async () => {
    const entries = await readIndex(projectPath);
    const entry = entries.find((e) => e.id === id);
    if (!entry) throw new Error(TRASH_NOT_FOUND);
    const folder = await isFolder(entry.trashPath);
    const text = folder ? '' : await readFile(entry.trashPath);
    let target = entry.originalPath;
    let renamed = false;
    if (await fileExists(target)) {
      const dir = target.slice(0, target.lastIndexOf('/'));
      const ext = folder ? '' : fileExtension(entry.name);
      const plain = stem(entry.name);
      let base: string;
      if (entry.kind === 'chapter') base = stem(chapterFileName(titleOf(text, plain), chapterNumberOf(text)));
      else if (entry.kind === 'outline') base = slugifyFileName(titleOf(text, plain), plain);
      else base = folder ? entry.name : plain;
      target = `${dir}/${base}${ext}`;
      for (let n = 2; await fileExists(target); n++) target = `${dir}/${base}-${n}${ext}`;
      renamed = true;
    }
    await createDirectory(target.slice(0, target.lastIndexOf('/')));
    try {
      await copyItem(entry.trashPath, target, folder);
    } catch (err) {
      await removeQuietly(target);
      throw err;
    }
    await removeQuietly(entry.trashPath);
    await writeIndex(projectPath, entries.filter((e) => e.id !== id));
    return { item: entry, restoredPath: target, renamed };
  });
}

/** A copy that is already gone counts as deleted; one that stays after a failed delete does not. */
async function removeCopy(path: string): Promise<void> {
  try {
    await deleteFile(path);
  } catch (err) {
    if (await fileExists(path).catch(() => true)) throw err;
  }
}

export function deleteTrashItem(projectPath: string, id: string): Promise<void> {
  return serialised(projectPath, async () => {
    const entries = await readIndex(projectPath);
    const entry = entries.find((e) => e.id === id);
    if (!entry) throw new Error(TRASH_NOT_FOUND);
    await removeCopy(entry.trashPath);
    await writeIndex(projectPath, entries.filter((e) => e.id !== id));
  });
}

export function emptyProjectTrash(projectPath: string): Promise<number> {
  return serialised(projectPath, async () => {
    const entries = await readIndex(projectPath);
    for (const e of entries) await removeQuietly(e.trashPath);
    await writeIndex(projectPath, []);
    return entries.length;
  });
}

export function purgeExpiredTrash(projectPath: string, now: number = Date.now()): Promise<{ deletedCount: number }> {
  return serialised(projectPath, async () => {
    const entries = await readIndex(projectPath);
    const expired = entries.filter((e) => e.expiresAt <= now);
    for (const e of expired) await removeQuietly(e.trashPath);
    if (expired.length) await writeIndex(projectPath, entries.filter((e) => e.expiresAt > now));
    return { deletedCount: expired.length };
  });
}

export function trashRemainingDays(entry: TrashEntry, now: number = Date.now()): number {
  return Math.max(0, Math.ceil((entry.expiresAt - now) / DAY_MS));
}
