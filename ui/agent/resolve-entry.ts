// Finding the file a model means by a name or a path inside one project folder: a path is
// confined to the folder, a bare name is read directly, and failing that the folder is scanned
// and the names compared loosely (chapter numbers, punctuation and case ignored).
import { isAbsolutePath } from '../lib/path-utils';
import { listDirectory, projectFileGeneration, type DirEntryInfo } from '../project/fs';
import type { ToolArgs } from './tool-registry';

export type TextReader = (path: string) => Promise<string>;

const SHOWN_CANDIDATES = 8;
const SCAN_DEPTH = 3;

export function trimmedText(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

export function stripFolderSlashes(folder: string): string {
  return folder.replace(/\\/g, '/').replace(/\/+$/, '');
}

/**
 * A path confined to a folder, or null when it leaves it: a `..` segment anywhere, or an absolute
 * path that is neither the folder nor below it.
 */
export function confinePath(folder: string, path: string): string | null {
  const base = stripFolderSlashes(folder);
  const p = path.replace(/\\/g, '/');
  if (p.split('/').some((s) => s === '..')) return null;
  if (isAbsolutePath(p)) return p === base || p.startsWith(`${base}/`) ? p : null;
  const rest = p.split('/').filter((s) => s !== '' && s !== '.');
  return rest.length ? `${base}/${rest.join('/')}` : base;
}

/**
 * A bare name is joined to its folder as one file name, so it may not carry a separator, a parent
 * step or a drive: the model choosing the name can be steered by imported or fetched text.
 */
export function isSafeEntryName(name: string): boolean {
  return !/[\\/]/.test(name) && name !== '..' && !/^[A-Za-z]:/.test(name);
}

export function withMd(name: string): string {
  return /\.md$/i.test(name) ? name : `${name}.md`;
}

export function stripMd(name: string): string {
  return name.replace(/\.md$/i, '');
}

const CANONICAL_CACHE_LIMIT = 10_000;
const canonicalCache = new Map<string, string>();

export function canonicalName(name: string): string {
  // Folder scans compare the same file names call after call; their forms are kept.
  const known = canonicalCache.get(name);
  if (known !== undefined) return known;
  const form = stripMd(name)
    .toLowerCase()
    .replace(/[\s\-_–—,，、.。:：;；"'“”‘’《》<>【】[\]()（）{}]/g, '');
  if (canonicalCache.size >= CANONICAL_CACHE_LIMIT) canonicalCache.clear();
  canonicalCache.set(name, form);
  return form;
}

interface ScannedFile {
  name: string;
  path: string;
}

interface ScannedFolder {
  name: string;
  files: ScannedFile[];
}

function scan(entries: DirEntryInfo[], files: ScannedFile[], folders: ScannedFolder[]): ScannedFile[] {
  const found: ScannedFile[] = [];
  for (const e of entries) {
    if (e.is_dir) {
      const below = scan(e.children ?? [], files, folders);
      folders.push({ name: e.name, files: below });
      found.push(...below);
    } else if (/\.md$/i.test(e.name)) {
      const f = { name: stripMd(e.name), path: e.path };
      files.push(f);
      found.push(f);
    }
  }
  return found;
}

const CHAPTER_NUMBER_PATTERNS = [/第\s*0*(\d{1,5})\s*章/, /chapter[\s\-_]*0*(\d{1,5})/, /\bch[\s\-_]*0*(\d{1,5})\b/];

function chapterNumberOf(name: string): string | null {
  const lower = stripMd(name).toLowerCase();
  for (const re of CHAPTER_NUMBER_PATTERNS) {
    const m = re.exec(lower);
    if (m) return m[1];
  }
  return null;
}

/** Scores candidates against one lookup name; the lookup's own forms are worked out once. */
export function nameMatcher(lookup: string): (candidate: string) => number {
  const a = canonicalName(lookup);
  const digits = /第?(\d+)章/.exec(lookup)?.[1];
  const n = chapterNumberOf(lookup);
  return (candidate) => {
    const b = canonicalName(candidate);
    if (a === b) return 100;
    if (a && b && (a.includes(b) || b.includes(a))) return 80;
    if (digits !== undefined && b.includes(digits) && b.includes('章')) return 60;
    // Equal numbers need the digits in the name, which spares the patterns on most candidates.
    if (n !== null && candidate.includes(n) && n === chapterNumberOf(candidate)) return 70;
    return 0;
  };
}

function numbered(names: string[]): string {
  return names
    .slice(0, SHOWN_CANDIDATES)
    .map((n, i) => `${i + 1}. ${n}`)
    .join('\n');
}

async function tryRead(read: TextReader, path: string): Promise<string | null> {
  try {
    return await read(path);
  } catch {
    return null;
  }
}

interface FolderScan {
  files: ScannedFile[];
  folders: ScannedFolder[];
  /** File names directly in the folder, as listed. */
  topNames: Set<string>;
}

async function scanFolder(base: string): Promise<FolderScan> {
  const files: ScannedFile[] = [];
  const folders: ScannedFolder[] = [];
  let entries: DirEntryInfo[] = [];
  try {
    entries = await listDirectory(base, { maxDepth: SCAN_DEPTH });
  } catch {
    // A missing folder reads as an empty one: the answer says there is nothing to read.
  }
  scan(entries, files, folders);
  // Canonical forms are worked out here, once per scan, not once per lookup.
  for (const f of files) canonicalName(f.name);
  return { files, folders, topNames: new Set(entries.filter((e) => !e.is_dir).map((e) => e.name)) };
}

/**
 * The folders one agent run has scanned. A scan stands while no write or delete went through the
 * file-service wrapper since it was made; a lookup that finds nothing usable in a kept scan looks
 * at the folder afresh, so a file another program added is still found.
 */
export class EntryIndex {
  private scans = new Map<string, { generation: number; scan: FolderScan }>();

  kept(base: string): FolderScan | null {
    const held = this.scans.get(base);
    return held && held.generation === projectFileGeneration() ? held.scan : null;
  }

  async fresh(base: string): Promise<FolderScan> {
    const generation = projectFileGeneration();
    const scan = await scanFolder(base);
    this.scans.set(base, { generation, scan });
    return scan;
  }
}

export interface ResolveRequest {
  folder: string;
  args: ToolArgs;
  label: string;
  read: TextReader;
  /** The run's scans; without one every fuzzy lookup lists the folder. */
  index?: EntryIndex;
}

export async function resolveProjectEntry({ folder, args, label, read, index = new EntryIndex() }: ResolveRequest): Promise<string> {
  const base = stripFolderSlashes(folder);
  const name = trimmedText(args.name);
  const path = trimmedText(args.path);
  const shown = name || path;
  const refused = `错误：无法读取${label}「${shown}」，文件路径必须位于${label}目录内`;
  const found = (filePath: string, text: string) => {
    args.path = filePath;
    if (!name) args.name = stripMd(filePath.slice(filePath.lastIndexOf('/') + 1));
    return text;
  };

  if (path) {
    const inside = confinePath(base, path);
    if (inside === null) return refused;
    const text = await tryRead(read, inside);
    if (text !== null) return found(inside, text);
  }
  const lookup = name || stripMd(path.replace(/\\/g, '/').split('/').filter(Boolean).pop() ?? '');
  if (!lookup) return `错误：缺少${label}名称或文件路径`;
  if (!isSafeEntryName(lookup)) return refused;

  // A kept scan that lists no such file spares the read that would fail (hidden names are not
  // listed); without one, the folder is listed while the direct read is under way.
  const kept = index.kept(base);
  const direct = `${base}/${withMd(lookup)}`;
  const readDirect = !kept || lookup.startsWith('.') || kept.topNames.has(withMd(lookup));
  const scanning = kept ? null : index.fresh(base);
  if (readDirect) {
    const text = await tryRead(read, direct);
    if (text !== null) return found(direct, text);
  }

  const answer = async (scan: FolderScan): Promise<{ read: boolean; text: string }> => {
    const key = canonicalName(lookup);
    const folderHit = scan.folders.find((f) => canonicalName(f.name) === key);
    if (folderHit) {
      if (folderHit.files.length === 0) return { read: false, text: `「${lookup}」是目录，但目录下没有找到可读取的 .md 条目。` };
      return { read: false, text: `「${lookup}」是目录，不是单个${label}。可读取以下条目：\n${numbered(folderHit.files.map((f) => f.name))}` };
    }
    const score = nameMatcher(lookup);
    const ranked = scan.files
      .map((f) => ({ f, score: score(f.name) }))
      .filter((c) => c.score > 0)
      .sort((x, y) => y.score - x.score);
    if (ranked.length > 0 && (ranked.length === 1 || ranked[0].score > ranked[1].score)) {
      const best = ranked[0].f;
      const content = await tryRead(read, best.path);
      if (content === null) return { read: false, text: `错误：已匹配到${label}「${best.name}」，但无法读取文件，请确认文件存在` };
      return { read: true, text: found(best.path, content) };
    }
    if (scan.files.length === 0) return { read: false, text: `错误：无法读取${label}「${shown}」，请确认文件存在` };
    return { read: false, text: `错误：无法读取${label}「${shown}」。可用候选：\n${numbered(scan.files.map((f) => f.name))}` };
  };

  if (kept) {
    const out = await answer(kept);
    if (out.read) return out.text;
  }
  const scan = await (scanning ?? index.fresh(base));
  if (!readDirect && scan.topNames.has(withMd(lookup))) {
    const text = await tryRead(read, direct);
    if (text !== null) return found(direct, text);
  }
  return (await answer(scan)).text;
}
