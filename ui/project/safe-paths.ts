// Names and paths made from outside text (imported file and folder names, model output, book and
// character names). Such text is folded to NFKC first, so that look-alikes of "." and "/"
// (U+2025 ‥, U+FF0E ．, U+FE52 ﹒, U+FF0F ／ …) become what the file system will see, and only then
// checked; a path is finally confined below its folder by its real path, links resolved by the
// back end. Every file-name segment fits the common 255-byte limit of Linux file systems.
import { isPathInside, normalizeComparablePath, normalizePath } from '../lib/path-utils';
import { realPath as backendRealPath } from './fs';

/** The longest file or folder name (UTF-8 bytes, suffix included) made from outside text. */
export const NAME_SEGMENT_MAX_BYTES = 255;

export const PATH_OUTSIDE_FOLDER_MESSAGE = '目标路径指向所属文件夹之外（可能是链接），已拒绝写入。';

const encoder = new TextEncoder();

export function utf8Length(text: string): number {
  return encoder.encode(text).length;
}

/** Eight hex digits of FNV-1a 32 over the UTF-8 of the text as given: short, the same on every
 * run, and different for names that only NFKC makes one (苏小小（少年） and 苏小小(少年)). */
export function nameHash(text: string): string {
  let hash = 0x811c9dc5;
  for (const byte of encoder.encode(text)) {
    hash ^= byte;
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash.toString(16).padStart(8, '0');
}

// C0 and C1 controls, DEL, the line and paragraph separators, bidirectional overrides and
// isolates, and the zero-width characters: none belongs in a name, and some hide what it says.
const CONTROLS = /[\u0000-\u001f\u007f-\u009f\u2028\u2029\u200b-\u200f\u202a-\u202e\u2060-\u2069\ufeff]+/g;

/** The text with each run of control characters turned into one space, trimmed; nothing else changed. */
export function stripControls(text: string): string {
  return String(text ?? '').replace(CONTROLS, ' ').trim();
}

/** A name as a writer should see it: NFKC, each run of control characters (line breaks, NUL …)
 * turned into one space, trimmed. Ordinary spaces stay as they were. */
export function cleanNameText(text: string): string {
  return stripControls(String(text ?? '').normalize('NFKC'));
}

/** The longest prefix of `text`, in whole code points, of at most `maxBytes` UTF-8 bytes. */
export function cutToBytes(text: string, maxBytes: number): string {
  let out = '';
  let used = 0;
  for (const ch of text) {
    const n = utf8Length(ch);
    if (used + n > maxBytes) break;
    out += ch;
    used += n;
  }
  return out;
}

export interface FitOptions {
  /** Byte limit of the whole segment (stem, hash and suffix); 255 unless given. */
  maxBytes?: number;
  /** Code-point limit of the stem with its hash, for callers that also keep names short. */
  maxChars?: number;
  /** What the hash is taken of; the stem itself unless given. */
  hashOf?: string;
}

function limitsOf(suffix: string, options: FitOptions): { bytes: number; chars: number } {
  return { bytes: (options.maxBytes ?? NAME_SEGMENT_MAX_BYTES) - utf8Length(suffix), chars: options.maxChars ?? Infinity };
}

/** `stem` cut so that `{stem}-{hash}{suffix}` fits, always with the hash. */
export function hashedSegment(stem: string, suffix = '', options: FitOptions = {}): string {
  const tag = `-${nameHash(options.hashOf ?? stem)}`;
  const { bytes, chars } = limitsOf(suffix, options);
  let cut = cutToBytes(stem, Math.max(0, bytes - tag.length));
  const room = chars - tag.length;
  if ([...cut].length > room) cut = [...cut].slice(0, Math.max(0, room)).join('');
  // A cut may end inside a run of separators; the hash is joined to a clean end.
  cut = cut.replace(/[\s.-]+$/u, '');
  return `${cut}${tag}${suffix}`;
}

/** `{stem}{suffix}` when it fits, else the stem cut with a hash of the whole stem, so that two long
 * names sharing their beginning still get different, stable names. A name that fits is unchanged. */
export function fitSegment(stem: string, suffix = '', options: FitOptions = {}): string {
  const { bytes, chars } = limitsOf(suffix, options);
  if (utf8Length(stem) <= bytes && [...stem].length <= chars) return `${stem}${suffix}`;
  return hashedSegment(stem, suffix, options);
}

/** A segment the file system reads as "here" or "the folder above" (after NFKC). */
export function isDotSegment(segment: string): boolean {
  const s = segment.normalize('NFKC').trim();
  return s === '.' || s === '..';
}

export type RelativeFolder = { ok: true; segments: string[] } | { ok: false; reason: 'absolute' | 'parent' };

/** The segments of a relative folder from outside text: NFKC and control characters cleaned
 * first, back slashes read as separators, empty and "." segments dropped; an absolute path or a
 * ".." segment (in any of its look-alike spellings) refused. */
export function relativeFolderSegments(text: string): RelativeFolder {
  const p = normalizePath(cleanNameText(text));
  if (p.startsWith('/') || /^[A-Za-z]:/.test(p)) return { ok: false, reason: 'absolute' };
  const segments: string[] = [];
  for (const raw of p.split('/')) {
    const seg = raw.trim();
    if (!seg || seg === '.') continue;
    if (seg === '..') return { ok: false, reason: 'parent' };
    segments.push(fitSegment(seg));
  }
  return { ok: true, segments };
}

export type RealPathOf = (path: string) => Promise<string>;

/** True when `path`, links resolved, lies strictly below `folder` (links resolved too). A path the
 * back end cannot resolve (a loop of links, a folder that may not be entered) is not inside. */
export async function isConfinedBelow(folder: string, path: string, realPathOf: RealPathOf = backendRealPath): Promise<boolean> {
  try {
    const [root, real] = await Promise.all([realPathOf(normalizeComparablePath(folder)), realPathOf(normalizeComparablePath(path))]);
    const r = normalizeComparablePath(root);
    const p = normalizeComparablePath(real);
    return p !== r && isPathInside(p, r);
  } catch {
    return false;
  }
}

/** Rejects with a Chinese message when `path` does not lie below `folder` by its real path. */
export async function confineBelow(folder: string, path: string, realPathOf: RealPathOf = backendRealPath, message = PATH_OUTSIDE_FOLDER_MESSAGE): Promise<void> {
  if (!(await isConfinedBelow(folder, path, realPathOf))) throw new Error(message);
}

// --- copies kept before a file is replaced -----------------------------------------------------

/** "20261218T134400123Z": UTC to the millisecond, sortable, safe in a file name everywhere. */
export function backupStampMs(at: Date): string {
  return at.toISOString().replace(/[-:.]/g, '');
}

export interface BackupCopyInput {
  folder: string;
  /** The name the copy is made from, before its stamp (e.g. "chapter-003" or "卷纲"). */
  stem: string;
  /** The file's extension, dot included. */
  ext: string;
  /** The stamp put after the stem. */
  stamp: string;
  text: string;
  /** Creates the file only when nothing is there yet; false when the name is taken. */
  writeIfAbsent: (path: string, text: string) => Promise<boolean>;
}

/** Writes a copy under a name no earlier copy has: "{stem}-{stamp}{ext}", else with "-2", "-3" …
 * after the stamp. A copy never replaces another; answers the copy's path. */
export async function writeBackupCopy(input: BackupCopyInput): Promise<string> {
  const folder = normalizeComparablePath(input.folder);
  for (let k = 1; k <= 1000; k++) {
    const name = fitSegment(input.stem, `-${input.stamp}${k > 1 ? `-${k}` : ''}${input.ext}`);
    const path = `${folder}/${name}`;
    if (await input.writeIfAbsent(path, input.text)) return path;
  }
  throw new Error(`无法在 ${folder} 中为「${input.stem}${input.ext}」找到空闲的备份文件名，已停止替换。`);
}
