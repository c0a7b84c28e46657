// A store file that cannot be read or parsed may be the only copy of what the writer kept there,
// so it is copied beside itself, byte for byte, before any save may replace it.
import { copyFile, fileExists, listDirectory, readFile, writeFileAtomic } from './fs';
import { workspaceServices } from './workspace-services';

/** Where a damaged store file is kept: "<name>.corrupt-<ms>", beside the file itself. */
export function keptAsidePath(path: string, at: number): string {
  return `${path}.corrupt-${at}`;
}

/** Copies the damaged file aside and answers the copy's path. A failed copy rejects, and the
 * caller must then not save over the original: it is still the only copy. */
export async function keepDamagedFileAside(path: string, now: () => number = Date.now): Promise<string> {
  const aside = keptAsidePath(path, now());
  await copyFile(path, aside);
  return aside;
}

// --- stores kept in the novel's and the settings' folders ----------------------------------------

/** One store file as a loader found it: its value, and whether a save may replace the file. */
export interface LoadedStoreFile<T> {
  value: T;
  /** False when the file is damaged and no copy of it could be made: it is still the only copy. */
  writable: boolean;
  /** Where the damaged file was kept, when it was. */
  keptAside: string | null;
}

export interface StoreFileShape<T> {
  /** The value of a file that is not there yet. */
  empty: () => T;
  /** The value of a file that parsed as JSON; null when it is not this store's shape. */
  parse: (data: unknown) => T | null;
  /** The records of a damaged file that still parse (see `salvageJsonRecords`); null: none. */
  salvage?: (text: string) => T | null;
  /** How many records `value` holds, for the message. */
  count?: (value: T) => number;
}

// Files that are damaged and could not be kept aside: no save may replace them.
const guarded = new Set<string>();
// The damaged files already kept aside (path and text), so that each is copied once.
const alreadyKept = new Map<string, { text: string; aside: string }>();

function fileName(path: string): string {
  return path.split(/[\\/]/).filter(Boolean).pop() ?? path;
}

/** The one message the writer sees about a damaged store file. */
export function damagedStoreMessage(path: string, aside: string | null, kept: number): string {
  if (!aside) return `「${fileName(path)}」无法读取，另存副本也失败了。为免丢失，本次不会覆盖它：${path}`;
  return kept > 0
    ? `「${fileName(path)}」已损坏，原文件已另存为 ${aside}；能读出的 ${kept} 条记录已保留。`
    : `「${fileName(path)}」已损坏，原文件已另存为 ${aside}。`;
}

// A copy of these very bytes kept earlier (by this page before a reload, or an earlier run) serves
// again: the same damage is kept once, however often it is loaded before the next save.
async function earlierCopy(path: string, text: string): Promise<string | null> {
  const cut = path.lastIndexOf('/');
  if (cut < 0) return null;
  const prefix = `${path.slice(cut + 1)}.corrupt-`;
  try {
    const entries = await listDirectory(path.slice(0, cut));
    for (const e of entries) {
      if (e.is_dir || !e.name.startsWith(prefix)) continue;
      if ((await readFile(e.path).catch(() => null)) === text) return e.path;
    }
  } catch {
    // No listing: a new copy is made.
  }
  return null;
}

async function isMissing(path: string): Promise<boolean> {
  try {
    return !(await fileExists(path));
  } catch {
    return false;
  }
}

/** Reads a JSON store file. A file that cannot be read or parsed is copied aside
 * ("<name>.corrupt-<ms>") before anything may replace it, its records that still parse are kept,
 * and the writer is told once, naming the copy. Never rejects. */
export async function loadStoreFile<T>(path: string, shape: StoreFileShape<T>): Promise<LoadedStoreFile<T>> {
  let text: string | null = null;
  try {
    text = await readFile(path);
  } catch {
    if (await isMissing(path)) {
      guarded.delete(path);
      return { value: shape.empty(), writable: true, keptAside: null };
    }
  }
  let parsed = false;
  if (text !== null) {
    let data: unknown;
    try {
      data = JSON.parse(text);
      parsed = true;
    } catch {
      parsed = false;
    }
    const value = parsed ? shape.parse(data) : null;
    if (value !== null) {
      guarded.delete(path);
      return { value, writable: true, keptAside: null };
    }
  }
  // Records are salvaged from text that no longer parses; a whole document of another shape (or
  // version) is only kept aside.
  const salvaged = (text !== null && !parsed && shape.salvage?.(text)) || shape.empty();
  const kept = shape.count ? shape.count(salvaged) : 0;
  const earlier = alreadyKept.get(path);
  if (earlier && text !== null && earlier.text === text) return { value: salvaged, writable: true, keptAside: earlier.aside };
  let aside: string | null = text !== null ? await earlierCopy(path, text) : null;
  if (!aside) {
    try {
      aside = await keepDamagedFileAside(path);
    } catch {
      aside = null;
    }
  }
  const message = damagedStoreMessage(path, aside, kept);
  console.warn(`[store] ${message}`);
  workspaceServices().notify?.('error', message);
  if (!aside) {
    guarded.add(path);
    return { value: salvaged, writable: false, keptAside: null };
  }
  guarded.delete(path);
  if (text !== null) alreadyKept.set(path, { text, aside });
  return { value: salvaged, writable: true, keptAside: aside };
}

/**
 * A store file's text read already (in a batched read), as `loadStoreFile` takes it when it parses
 * as this store's shape; null when it does not, for `loadStoreFile` to read and deal with.
 */
export function parsedStoreText<T>(path: string, text: string, shape: StoreFileShape<T>): T | null {
  let data: unknown;
  try {
    data = JSON.parse(text);
  } catch {
    return null;
  }
  const value = shape.parse(data);
  if (value !== null) guarded.delete(path);
  return value;
}

/** The atomic write of a store file; refused while the file is damaged and has no copy. */
export async function saveStoreFile(path: string, text: string): Promise<void> {
  if (guarded.has(path)) throw new Error(damagedStoreMessage(path, null, 0));
  await writeFileAtomic(path, text);
  alreadyKept.delete(path);
}

/** Where the first `bracket` of `text` opens (the first one after `key`, when given); -1: none. */
function openingOf(text: string, bracket: '[' | '{', key?: string): number {
  if (key === undefined) return text.indexOf(bracket);
  const at = text.indexOf(JSON.stringify(key));
  return at < 0 ? -1 : text.indexOf(bracket, at);
}

/** The texts between the top-level commas of the array or object opening at `open`, up to its
 * closing bracket or, when the text is cut short, its end. Strings are passed over whole, so a
 * bracket or comma inside one does not count. */
function topLevelPieces(text: string, open: number): string[] {
  const out: string[] = [];
  let depth = 0;
  let inString = false;
  let escaped = false;
  let from = open + 1;
  for (let i = open + 1; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c === '\\') escaped = true;
      else if (c === '"') inString = false;
      continue;
    }
    if (c === '"') inString = true;
    else if (c === '{' || c === '[') depth++;
    else if (c === '}' || c === ']') {
      if (depth === 0) {
        out.push(text.slice(from, i));
        return out;
      }
      depth--;
    } else if (c === ',' && depth === 0) {
      out.push(text.slice(from, i));
      from = i + 1;
    }
  }
  // Cut short: the last piece is all that is left; it counts only if it still parses whole.
  out.push(text.slice(from));
  return out;
}

/** The complete elements of the first JSON array in `text` (or of the array under `key` of its
 * top-level object) that still parse, in order: what survives of a file cut short or damaged in
 * the middle. Elements that do not parse are left out. */
export function salvageJsonRecords(text: string, key?: string): unknown[] {
  const open = openingOf(text, '[', key);
  if (open < 0) return [];
  const out: unknown[] = [];
  for (const raw of topLevelPieces(text, open)) {
    const piece = raw.trim();
    if (!piece) continue;
    try {
      out.push(JSON.parse(piece));
    } catch {
      // A damaged record is left out; its neighbours stay.
    }
  }
  return out;
}

/** The same for the members of an object (a record per key), under `key` when given. */
export function salvageJsonMembers(text: string, key?: string): Record<string, unknown> {
  const open = openingOf(text, '{', key);
  if (open < 0) return {};
  const out: Record<string, unknown> = {};
  for (const piece of topLevelPieces(text, open)) {
    if (!piece.trim()) continue;
    try {
      Object.assign(out, JSON.parse(`{${piece}}`) as Record<string, unknown>);
    } catch {
      // A damaged member is left out; its neighbours stay.
    }
  }
  return out;
}
