// The evidence snippets of an analysed reference book ("analysis/evidence.json" in its folder): the
// verbatim passages the analysis chose, of which the style ones serve as writing references. A
// publish replaces its own skill's automatic passages; passages the writer pinned stay. Several
// analyses of one book may publish at once, so every change reads, changes and writes the file
// under one lock per file and replaces it atomically.
import { withKeyLock } from '../../lib/key-lock';
import { joinPath, normalizeComparablePath } from '../../lib/path-utils';
import { fileExists, readFile, writeFileAtomic } from '../fs';
import { keepDamagedFileAside } from '../keep-aside';

export interface EvidenceSnippet {
  version?: number;
  id: string;
  bookId?: string;
  taskId?: string;
  skill: string;
  chapterId: string;
  chapterOrder?: number;
  text: string;
  tags?: string[];
  reason?: string;
  purpose?: string;
  enabled: boolean;
  userPinned: boolean;
  createdAt?: number;
  updatedAt?: number;
  [key: string]: unknown;
}

export interface EvidenceFile {
  version: 1;
  bookId: string;
  snippets: EvidenceSnippet[];
  updatedAt: number;
}

/** The file operations evidence needs; tests and callers with their own file layer pass them. */
export interface EvidenceIo {
  fileExists: (path: string) => Promise<boolean>;
  readFile: (path: string) => Promise<string>;
  writeFileAtomic: (path: string, contents: string) => Promise<void>;
}

const defaultIo: EvidenceIo = { fileExists, readFile, writeFileAtomic };

function bookIdOf(folder: string): string {
  const segments = folder.split('/');
  return segments[segments.length - 1] || 'unknown-book';
}

export function evidencePath(bookFolder: string): string {
  return joinPath(normalizeComparablePath(bookFolder), 'analysis', 'evidence.json');
}

interface ReadEvidence {
  file: EvidenceFile;
  /** The file is there but is not an evidence file this program can read. */
  damaged: boolean;
}

async function readEvidence(folder: string, ops: EvidenceIo): Promise<ReadEvidence> {
  const empty: EvidenceFile = { version: 1, bookId: bookIdOf(folder), snippets: [], updatedAt: 0 };
  const path = evidencePath(folder);
  let parsed: unknown;
  try {
    parsed = JSON.parse(await ops.readFile(path));
  } catch {
    // Asked only now, so a file that reads costs one call: a missing file is simply empty.
    return { file: empty, damaged: await ops.fileExists(path) };
  }
  const o = parsed as Partial<EvidenceFile> | null;
  if (!o || typeof o !== 'object' || o.version !== 1 || typeof o.bookId !== 'string' || !Array.isArray(o.snippets)) return { file: empty, damaged: true };
  return { file: { version: 1, bookId: o.bookId, snippets: o.snippets, updatedAt: typeof o.updatedAt === 'number' ? o.updatedAt : 0 }, damaged: false };
}

/** Rejects only when the existence check itself fails; a missing or damaged file has no snippets. */
export async function loadEvidence(bookFolder: string, io: Partial<EvidenceIo> = {}): Promise<EvidenceFile> {
  return (await readEvidence(normalizeComparablePath(bookFolder), { ...defaultIo, ...io })).file;
}

const collapse = (text: string) => text.replace(/\s+/g, ' ').trim();

/** Two passages are the same when skill, chapter and text (white space aside) agree. */
export function evidenceIdentity(snippet: Pick<EvidenceSnippet, 'skill' | 'chapterId' | 'text'>): string {
  return [snippet.skill, snippet.chapterId, collapse(String(snippet.text ?? ''))].join('::');
}

/** Replaces the automatic passages of one skill, keeping other skills' and the pinned ones.
 * `after`: what must have succeeded before anything is written (the file is read meanwhile); when
 * it fails, nothing is written and the replacement fails with its error. */
export function replaceAutomaticEvidence(bookFolder: string, skill: string, snippets: EvidenceSnippet[], io: Partial<EvidenceIo> = {}, { after }: { after?: Promise<unknown> } = {}): Promise<EvidenceFile> {
  const ops = { ...defaultIo, ...io };
  const folder = normalizeComparablePath(bookFolder);
  return withKeyLock(`evidence:${evidencePath(folder)}`, async () => {
    const { file: current, damaged } = await readEvidence(folder, ops);
    await after;
    // The pins of a file this program cannot read are the writer's; its bytes are kept beside it
    // before the fresh file replaces it (a failed copy rejects, and nothing is written).
    if (damaged) await keepDamagedFileAside(evidencePath(folder));
    const kept = current.snippets.filter((s) => s.skill !== skill || s.userPinned === true);
    const at = new Map<string, number>();
    kept.forEach((s, i) => at.set(evidenceIdentity(s), i));
    for (const given of snippets) {
      if (!given || given.skill !== skill) continue;
      const next: EvidenceSnippet = { ...given, text: collapse(String(given.text ?? '')) };
      const identity = evidenceIdentity(next);
      const i = at.get(identity);
      if (i === undefined) {
        at.set(identity, kept.length);
        kept.push(next);
        continue;
      }
      const old = kept[i];
      kept[i] = { ...next, id: old.id, createdAt: old.createdAt, enabled: old.enabled, userPinned: old.userPinned === true || next.userPinned === true };
    }
    const file: EvidenceFile = { version: 1, bookId: current.bookId, snippets: kept, updatedAt: Date.now() };
    // The atomic write makes the folder it writes into.
    await ops.writeFileAtomic(evidencePath(folder), JSON.stringify(file, null, 2));
    return file;
  });
}

/** Pins or unpins one passage; a pinned passage outlives the next publish of its skill. A file
 * that cannot be read is left as it is and the change refused. */
export function setEvidencePinned(bookFolder: string, id: string, pinned: boolean, io: Partial<EvidenceIo> = {}): Promise<EvidenceFile> {
  const ops = { ...defaultIo, ...io };
  const folder = normalizeComparablePath(bookFolder);
  return withKeyLock(`evidence:${evidencePath(folder)}`, async () => {
    const { file: current, damaged } = await readEvidence(folder, ops);
    if (damaged) throw new Error('证据片段文件已损坏，未能修改固定状态');
    if (!current.snippets.some((s) => s.id === id)) throw new Error('未找到该证据片段');
    const snippets = current.snippets.map((s) => (s.id === id ? { ...s, userPinned: pinned, updatedAt: Date.now() } : s));
    const file: EvidenceFile = { ...current, snippets, updatedAt: Date.now() };
    await ops.writeFileAtomic(evidencePath(folder), JSON.stringify(file, null, 2));
    return file;
  });
}
