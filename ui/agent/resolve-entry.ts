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
  /** The listed file name, ".md" included; shown without it. */
  fileName: string;
  path: string;
  /** The canonical form of `name`. */
  key: string;
}

interface ScannedFolder {
  name: string;
  files: ScannedFile[];
}

/** Ends in ".md" in any case (compared by code so a folder of a thousand names allocates nothing). */
function shownName(f: ScannedFile): string {
  return f.fileName.slice(0, -3);
}

function isMarkdownName(name: string): boolean {
  const n = name.length;
  return n >= 3 && name.charCodeAt(n - 3) === 46 && (name.charCodeAt(n - 2) | 32) === 109 && (name.charCodeAt(n - 1) | 32) === 100;
}

/** Files in listing order; a folder's files follow one another, so each folder keeps its slice. */
function scan(entries: DirEntryInfo[], files: ScannedFile[], folders: ScannedFolder[]): void {
  for (const e of entries) {
    if (e.is_dir) {
      const first = files.length;
      scan(e.children ?? [], files, folders);
      folders.push({ name: e.name, files: files.slice(first) });
    } else if (isMarkdownName(e.name)) {
      files.push({ fileName: e.name, path: e.path, key: canonicalName(e.name) });
    }
  }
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

/**
 * Scores candidates against one lookup name; the lookup's own forms are worked out once, and a
 * candidate's canonical form may be passed in when a scan already holds it.
 */
export function nameMatcher(lookup: string): (candidate: string, key?: string) => number {
  const a = canonicalName(lookup);
  const digits = /第?(\d+)章/.exec(lookup)?.[1];
  const n = chapterNumberOf(lookup);
  return (candidate, b = canonicalName(candidate)) => {
    if (a === b) return 100;
    // Of two names only the shorter can lie inside the longer one.
    if (a && b && (b.length <= a.length ? a.includes(b) : b.includes(a))) return 80;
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
  /** Whether the folder itself lists a file of this name. */
  listsFile(name: string): boolean;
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
  // The set of names is only asked for by later lookups of the run, so it is built then.
  let topNames: Set<string> | null = null;
  const listsFile = (name: string) => (topNames ??= new Set(entries.filter((e) => !e.is_dir).map((e) => e.name))).has(name);
  return { files, folders, listsFile };
}

interface HeldScan {
  generation: number;
  scan: Promise<FolderScan>;
  /** Listed ahead of the run's first lookup in the folder, and not yet looked at by one. */
  ahead: boolean;
}

/**
 * The folders one agent run has scanned. A scan stands while no write or delete went through the
 * file-service wrapper since it was made; a lookup that finds nothing usable in a kept scan looks
 * at the folder afresh, so a file another program added is still found.
 */
export class EntryIndex {
  private scans = new Map<string, HeldScan>();

  /** Lists a folder when the run starts, so its first loose-name lookup need not wait for it. */
  listAhead(folder: string): void {
    const base = stripFolderSlashes(folder);
    if (!this.scans.has(base)) this.scans.set(base, { generation: projectFileGeneration(), scan: scanFolder(base), ahead: true });
  }

  /** The scan a lookup may use; it then counts as looked at. */
  kept(base: string): { scan: Promise<FolderScan>; ahead: boolean } | null {
    const held = this.scans.get(base);
    if (!held || held.generation !== projectFileGeneration()) return null;
    const ahead = held.ahead;
    held.ahead = false;
    return { scan: held.scan, ahead };
  }

  fresh(base: string): Promise<FolderScan> {
    const held: HeldScan = { generation: projectFileGeneration(), scan: scanFolder(base), ahead: false };
    this.scans.set(base, held);
    return held.scan;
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
  // listed); the run's first lookup reads directly while the folder is (or was) being listed.
  const held = index.kept(base);
  const direct = `${base}/${withMd(lookup)}`;
  const readDirect = !held || held.ahead || lookup.startsWith('.') || (await held.scan).listsFile(withMd(lookup));
  const scanning = held ? null : index.fresh(base);
  if (readDirect) {
    const text = await tryRead(read, direct);
    if (text !== null) return found(direct, text);
  }

  const answer = async (scan: FolderScan): Promise<{ read: boolean; text: string }> => {
    const key = canonicalName(lookup);
    const folderHit = scan.folders.find((f) => canonicalName(f.name) === key);
    if (folderHit) {
      if (folderHit.files.length === 0) return { read: false, text: `「${lookup}」是目录，但目录下没有找到可读取的 .md 条目。` };
      return { read: false, text: `「${lookup}」是目录，不是单个${label}。可读取以下条目：\n${numbered(folderHit.files.map(shownName))}` };
    }
    // Only the single best candidate is read; a tie at the top lists the candidates instead.
    const score = nameMatcher(lookup);
    let best: ScannedFile | null = null;
    let bestScore = 0;
    let tied = false;
    for (const f of scan.files) {
      // The ".md" ending changes neither form the scoring compares.
      const s = score(f.fileName, f.key);
      if (s > bestScore) {
        best = f;
        bestScore = s;
        tied = false;
      } else if (s === bestScore && s > 0) tied = true;
    }
    if (best && !tied) {
      const content = await tryRead(read, best.path);
      if (content === null) return { read: false, text: `错误：已匹配到${label}「${shownName(best)}」，但无法读取文件，请确认文件存在` };
      return { read: true, text: found(best.path, content) };
    }
    if (scan.files.length === 0) return { read: false, text: `错误：无法读取${label}「${shown}」，请确认文件存在` };
    return { read: false, text: `错误：无法读取${label}「${shown}」。可用候选：\n${numbered(scan.files.map(shownName))}` };
  };

  if (held) {
    const out = await answer(await held.scan);
    if (out.read) return out.text;
  }
  const scan = await (scanning ?? index.fresh(base));
  if (!readDirect && scan.listsFile(withMd(lookup))) {
    const text = await tryRead(read, direct);
    if (text !== null) return found(direct, text);
  }
  return (await answer(scan)).text;
}
