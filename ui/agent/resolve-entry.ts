// Finding the file a model means by a name or a path inside one project folder: a path is
// confined to the folder, a bare name is read directly, and failing that the folder is scanned
// and the names compared loosely (chapter numbers, punctuation and case ignored).
import { isAbsolutePath } from '../lib/path-utils';
import { projectFileGeneration, realPath, type DirEntryInfo } from '../project/fs';
import { loadFolderTree } from '../project/project-tree';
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

/** The novel's folder a run's tools are kept to: the project, else the folder holding its wiki. */
export function novelRoot(options: { projectPath?: string; wikiPath: string }): string {
  if (options.projectPath) return stripFolderSlashes(options.projectPath);
  const wiki = stripFolderSlashes(options.wikiPath);
  return wiki.slice(0, Math.max(0, wiki.lastIndexOf('/'))) || wiki;
}

/** A path whose real place (its links resolved) is outside the novel: the tool refuses it. */
export class OutsideNovelError extends Error {
  constructor(path: string) {
    super(`文件路径必须位于小说目录内：${path}`);
    this.name = 'OutsideNovelError';
  }
}

function isInside(root: string, path: string): boolean {
  return path === root || path.startsWith(root.endsWith('/') ? root : `${root}/`);
}

/**
 * Where a path really is, its links resolved, when that is inside the novel's root (itself
 * resolved); null when it leaves. A link inside the novel may point anywhere, so a textual check of
 * the path cannot tell; the tools act on the answer, never on the path as written.
 */
export async function realPathInside(root: string, path: string, resolve: (p: string) => Promise<string> = realPath): Promise<string | null> {
  const [realRoot, real] = await Promise.all([resolve(stripFolderSlashes(root) || '/'), resolve(path)]);
  return isInside(stripFolderSlashes(realRoot) || '/', real) ? real : null;
}

/** A reader that reads a file at its real path, and only when that is inside the novel. */
export function confinedReader(root: string, read: TextReader, resolve: (p: string) => Promise<string> = realPath): TextReader {
  return async (path: string) => {
    const real = await realPathInside(root, path, resolve);
    if (real === null) throw new OutsideNovelError(path);
    return read(real);
  };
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

/** What loose names may differ by besides case: white space and these separators and marks. */
const IGNORED_MARKS = '-_–—,，、.。:：;；"\'“”‘’《》<>【】[]()（）{}';
const IGNORED = new RegExp(`[\\s${IGNORED_MARKS.replace(/[\\\][^-]/g, '\\$&')}]`, 'g');
const IGNORED_CHAR = new RegExp(IGNORED.source);
const ASCII_IGNORED = Uint8Array.from({ length: 128 }, (_, c) => (IGNORED_CHAR.test(String.fromCharCode(c)) ? 1 : 0));
const WIDE_IGNORED = new Set([...IGNORED_MARKS, '\u3000'].map((ch) => ch.charCodeAt(0)).filter((c) => c >= 128));
const LOWER_ASCII = Array.from({ length: 26 }, (_, i) => String.fromCharCode(97 + i));

/**
 * The canonical form of a name made only of ASCII, CJK ideographs and ignored marks (chapter file
 * names nearly always are), worked out by code: a folder of a thousand names is scanned with no
 * pattern run per name. Null for any other character, whose case rules the full form applies.
 */
function plainForm(name: string): string | null {
  const end = isMarkdownName(name) ? name.length - 3 : name.length;
  let form = '';
  let from = 0;
  for (let i = 0; i < end; i++) {
    const c = name.charCodeAt(i);
    if (c < 128) {
      if (ASCII_IGNORED[c] === 1) {
        form += name.slice(from, i);
        from = i + 1;
      } else if (c >= 65 && c <= 90) {
        form += name.slice(from, i) + LOWER_ASCII[c - 65];
        from = i + 1;
      }
    } else if (c < 0x3400 || c > 0x9fff) {
      if (!WIDE_IGNORED.has(c)) return null;
      form += name.slice(from, i);
      from = i + 1;
    }
  }
  return from === 0 ? name.slice(0, end) : form + name.slice(from, end);
}

const CANONICAL_CACHE_LIMIT = 10_000;
const canonicalCache = new Map<string, string>();

export function canonicalName(name: string): string {
  const plain = plainForm(name);
  if (plain !== null) return plain;
  // Names in other scripts take the full case rules; a folder scan meets them call after call.
  const known = canonicalCache.get(name);
  if (known !== undefined) return known;
  const form = stripMd(name).toLowerCase().replace(IGNORED, '');
  if (canonicalCache.size >= CANONICAL_CACHE_LIMIT) canonicalCache.clear();
  canonicalCache.set(name, form);
  return form;
}

interface ScannedFolder {
  name: string;
  files: DirEntryInfo[];
}

/** Ends in ".md" in any case; shown without it. */
function shownName(f: DirEntryInfo): string {
  return f.name.slice(0, -3);
}

function isMarkdownName(name: string): boolean {
  const n = name.length;
  return n >= 3 && name.charCodeAt(n - 3) === 46 && (name.charCodeAt(n - 2) | 32) === 109 && (name.charCodeAt(n - 1) | 32) === 100;
}

/**
 * The listed entries themselves, in listing order, with the canonical form of each file's name
 * beside it (a folder of a thousand names makes no object per file); a folder's files follow one
 * another, so each folder keeps its slice.
 */
function scan(entries: DirEntryInfo[], files: DirEntryInfo[], keys: string[], folders: ScannedFolder[]): void {
  for (const e of entries) {
    if (e.is_dir) {
      const first = files.length;
      scan(e.children ?? [], files, keys, folders);
      folders.push({ name: e.name, files: files.slice(first) });
    } else if (isMarkdownName(e.name)) {
      files.push(e);
      keys.push(canonicalName(e.name));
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
  // A run of digits in a name stays whole in its canonical form, so when the chapter number is the
  // lookup's digit run, a form without that run rules the number out as well.
  const numberIsDigits = digits !== undefined && digits === n;
  return (candidate, b = canonicalName(candidate)) => {
    if (a === b) return 100;
    // Of two names only the shorter can lie inside the longer one.
    if (a && b && (b.length <= a.length ? a.includes(b) : b.includes(a))) return 80;
    if (digits !== undefined) {
      if (b.includes(digits)) {
        if (b.includes('章')) return 60;
      } else if (numberIsDigits) return 0;
    }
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
  } catch (err) {
    // A link out of the novel is refused, not taken for a missing file.
    if (err instanceof OutsideNovelError) throw err;
    return null;
  }
}

interface FolderScan {
  files: DirEntryInfo[];
  /** The canonical form of each file's name. */
  keys: string[];
  folders: ScannedFolder[];
  /** Whether the folder itself lists a file of this name. */
  listsFile(name: string): boolean;
}

/** Whether two listings hold the same entries in the same order: they make the same scan. */
function sameListing(a: DirEntryInfo[], b: DirEntryInfo[]): boolean {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i];
    const y = b[i];
    if (x.name !== y.name || x.path !== y.path || x.is_dir !== y.is_dir) return false;
    if (x.is_dir && !sameListing(x.children ?? [], y.children ?? [])) return false;
  }
  return true;
}

const LAST_SCAN_LIMIT = 16;
/**
 * The last scan of each folder with the listing it came from. Every run lists its folders afresh;
 * a listing that matches the last one (the usual case from one run to the next) takes that scan
 * instead of working out a thousand names' forms again.
 */
const lastScans = new Map<string, { entries: DirEntryInfo[]; scan: FolderScan }>();

async function scanFolder(base: string): Promise<FolderScan> {
  let entries: DirEntryInfo[] = [];
  try {
    // The novel's own folders take their pages from the catalogue: only folders and pictures are listed.
    entries = await loadFolderTree(base, SCAN_DEPTH);
  } catch {
    // A missing folder reads as an empty one: the answer says there is nothing to read.
  }
  const last = lastScans.get(base);
  if (last && sameListing(entries, last.entries)) return last.scan;
  const files: DirEntryInfo[] = [];
  const keys: string[] = [];
  const folders: ScannedFolder[] = [];
  scan(entries, files, keys, folders);
  // The set of names is only asked for by later lookups of the run, so it is built then.
  let topNames: Set<string> | null = null;
  const listsFile = (name: string) => (topNames ??= new Set(entries.filter((e) => !e.is_dir).map((e) => e.name))).has(name);
  const made: FolderScan = { files, keys, folders, listsFile };
  if (!last && lastScans.size >= LAST_SCAN_LIMIT) lastScans.clear();
  lastScans.set(base, { entries, scan: made });
  return made;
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

export async function resolveProjectEntry(request: ResolveRequest): Promise<string> {
  try {
    return await resolveEntry(request);
  } catch (err) {
    if (!(err instanceof OutsideNovelError)) throw err;
    const shown = trimmedText(request.args.name) || trimmedText(request.args.path);
    return `错误：无法读取${request.label}「${shown}」，文件路径必须位于${request.label}目录内`;
  }
}

async function resolveEntry({ folder, args, label, read, index = new EntryIndex() }: ResolveRequest): Promise<string> {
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
    const { files, keys } = scan;
    let best: DirEntryInfo | null = null;
    let bestScore = 0;
    let tied = false;
    for (let i = 0; i < files.length; i++) {
      // The ".md" ending changes neither form the scoring compares.
      const s = score(files[i].name, keys[i]);
      if (s > bestScore) {
        best = files[i];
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
