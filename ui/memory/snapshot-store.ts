// Snapshot files, their revisions and history, the sync of one snapshot into story memory,
// restore, deletion, and the full rebuild of the derived stores from the snapshots in range.
import { parseFrontmatter } from '../lib/frontmatter';
import { runWithConcurrency } from '../lib/async-pool';
import { normalizePath } from '../lib/path-utils';
import { catalogueUpToDate, chapterEntries, type CatalogueData } from '../project/catalogue';
import { isChapterPage, readChapterMeta } from '../project/chapter-frontmatter';
import { createDirectory, deleteFile, fileExists, listDirectory, readFile, readFiles, readTexts, writeFileAtomic, type DirEntryInfo } from '../project/fs';
import { moveToProjectTrash } from '../project/trash';
import { useWikiStore } from '../project/wiki-store';
import {
  applyCharacterStateChanges,
  applyKnowledgeChanges,
  emptyCharacterStates,
  emptyCognition,
  emptyTimeline,
  loadCharacterStates,
  loadCognitionState,
  loadTimeline,
  replaceTimelineEntries,
  saveCharacterStates,
  saveCognitionState,
  saveTimeline,
} from './derived';
import { applyForeshadowingChangesToStore, loadForeshadowingTracker, saveForeshadowingTracker, type ForeshadowingTracker } from './foreshadowing';
import { reapplyForeshadowingDecisions } from './foreshadowing-decisions';
import { buildStructuredMemoryPages } from './memory-pages';
import { normalizeSnapshot, numberOfSnapshotKey, renderSnapshotMarkdown, snapshotJson, snapshotKey, type ChapterSnapshot } from './snapshot';
import { storyGraphHooks } from './story-graph-hooks';

const IO_LIMIT = 16;

const snapshotsFolder = (p: string) => `${normalizePath(p)}/.novel/snapshots`;
const historyFolder = (p: string, n: number) => `${snapshotsFolder(p)}/history/${snapshotKey(n)}`;

export function chapterSnapshotJsonPath(projectPath: string, n: number): string {
  return `${snapshotsFolder(projectPath)}/${snapshotKey(n)}.snapshot.json`;
}

function chapterSnapshotMdPath(projectPath: string, n: number): string {
  return `${snapshotsFolder(projectPath)}/${snapshotKey(n)}.snapshot.md`;
}

export async function listSnapshots(projectPath: string): Promise<number[]> {
  let entries: DirEntryInfo[];
  try {
    entries = await listDirectory(snapshotsFolder(projectPath), { includeHidden: true, maxDepth: 1 });
  } catch {
    return [];
  }
  const out: number[] = [];
  for (const e of entries) {
    if (e.is_dir || !e.name.endsWith('.snapshot.json')) continue;
    const n = numberOfSnapshotKey(e.name.slice(0, e.name.indexOf('.')));
    if (n !== null) out.push(n);
  }
  return out.sort((a, b) => a - b);
}

function defaultId(n: number): string {
  return `chapter-${n}`;
}

export async function loadSnapshot(projectPath: string, n: number): Promise<ChapterSnapshot | null> {
  try {
    return normalizeSnapshot(JSON.parse(await readFile(chapterSnapshotJsonPath(projectPath, n))), defaultId(n), n);
  } catch {
    return null;
  }
}

/**
 * The stored text of each numbered snapshot, in the order asked, in batched reads (a long novel has
 * one per chapter, thousands): null where one cannot be read, and for all when the read fails whole.
 */
export async function readSnapshotTexts(projectPath: string, numbers: readonly number[]): Promise<Array<string | null>> {
  if (numbers.length === 0) return [];
  const texts = await readTexts(projectPath, numbers.map((n) => chapterSnapshotJsonPath(projectPath, n))).catch(() => []);
  return numbers.map((_, i) => texts[i] ?? null);
}

/** Each numbered snapshot that reads and parses, in the order asked; a damaged one is passed over. */
export async function loadSnapshots(projectPath: string, numbers: readonly number[]): Promise<ChapterSnapshot[]> {
  const texts = await readSnapshotTexts(projectPath, numbers);
  const out: ChapterSnapshot[] = [];
  texts.forEach((text, i) => {
    if (text === null) return;
    try {
      const s = normalizeSnapshot(JSON.parse(text), defaultId(numbers[i]), numbers[i]);
      if (s) out.push(s);
    } catch {
      // Not a snapshot any more: nothing to show or check.
    }
  });
  return out;
}

/** The identity every stored snapshot carries. */
export function withIdentity(s: ChapterSnapshot): ChapterSnapshot {
  const out = { ...s };
  out.sourceType ??= s.chapterNumber < 0 ? 'outline' : 'chapter';
  out.sourceSequence ??= Math.abs(s.chapterNumber);
  out.revision ??= 1;
  out.snapshotId ??= `${s.chapterId}-r${out.revision}`;
  return out;
}

export function historyStamp(at: Date = new Date()): string {
  return at.toISOString().replace(/:/g, '-');
}

export function stampTime(fileName: string): string {
  const stem = fileName.replace(/\.snapshot\.json$/, '');
  return stem.replace(/T(\d{2})-(\d{2})-/, 'T$1:$2:');
}

/** Keeps the stored version of a snapshot in its history folder before it is replaced. */
async function backupStored(projectPath: string, n: number): Promise<void> {
  const path = chapterSnapshotJsonPath(projectPath, n);
  let text: string;
  try {
    text = await readFile(path);
  } catch {
    return;
  }
  const folder = historyFolder(projectPath, n);
  await createDirectory(folder);
  let target = `${folder}/${historyStamp()}.snapshot.json`;
  // Two backups in one millisecond must not overwrite each other.
  for (let i = 1; await fileExists(target).catch(() => false); i++) target = `${folder}/${historyStamp(new Date(Date.now() + i))}.snapshot.json`;
  let out = text;
  try {
    const s = normalizeSnapshot(JSON.parse(text), defaultId(n), n);
    if (s) out = snapshotJson({ ...withIdentity(s), isHistorical: true });
  } catch {
    // An unreadable file is kept as it is.
  }
  await writeFileAtomic(target, out);
}

async function writeSnapshotFiles(projectPath: string, s: ChapterSnapshot): Promise<void> {
  await createDirectory(snapshotsFolder(projectPath));
  await writeFileAtomic(chapterSnapshotJsonPath(projectPath, s.chapterNumber), snapshotJson(s));
  await writeFileAtomic(chapterSnapshotMdPath(projectPath, s.chapterNumber), renderSnapshotMarkdown(s));
}

async function writeTimelineOf(projectPath: string, s: ChapterSnapshot): Promise<void> {
  await saveTimeline(projectPath, replaceTimelineEntries(await loadTimeline(projectPath), s));
}

export function memoryChanged(): void {
  storyGraphHooks().clearGraphCache?.();
  useWikiStore.getState().bumpDataVersion();
}

// --- stale entity pages ----------------------------------------------------------------------------

function frontField(text: string, key: string): string | undefined {
  const m = new RegExp(`^${key}:[ \\t]*(.*)$`, 'm').exec(text);
  if (!m) return undefined;
  return m[1].trim().replace(/^(["'])(.*)\1$/, '$2');
}

/** Whether a newer snapshot of the same source no longer supports the page. */
export function isStaleEntityPage(text: string, s: ChapterSnapshot): boolean {
  const id = frontField(text, 'snapshot_id');
  if (id !== undefined && s.supersedes && id === s.supersedes) return true;
  const type = frontField(text, 'source_type');
  const seq = frontField(text, 'source_sequence');
  const rev = frontField(text, 'source_revision');
  if (type !== undefined && seq !== undefined && rev !== undefined && type === s.sourceType && Number(seq) === s.sourceSequence && Number(rev) < (s.revision ?? 0)) return true;
  const own = `${snapshotKey(s.chapterNumber)}.snapshot.json`;
  if (!text.includes(own)) return false;
  const named = text.match(/[A-Za-z0-9_-]+\.snapshot\.json/g) ?? [];
  return named.every((n) => n === own);
}

/**
 * Entity pages the snapshot no longer supports go to the project trash: they may hold the
 * writer's own text, which a restore from the trash brings back.
 */
export async function removeStaleEntityPages(projectPath: string, s: ChapterSnapshot, written: string[]): Promise<string[]> {
  const folder = `${normalizePath(projectPath)}/wiki/entities`;
  let entries: DirEntryInfo[];
  try {
    entries = await listDirectory(folder, { maxDepth: 1 });
  } catch {
    return [];
  }
  const keep = new Set(written.map(normalizePath));
  const pages = entries.filter((e) => !e.is_dir && e.name.endsWith('.md') && !keep.has(normalizePath(e.path)));
  const removed: string[] = [];
  for (const page of pages) {
    try {
      if (isStaleEntityPage(await readFile(page.path), s)) {
        await moveToProjectTrash(projectPath, page.path, 'entity');
        removed.push(page.path);
      }
    } catch {
      // A page that cannot be read or moved stays.
    }
  }
  return removed;
}

async function writeEntityPages(projectPath: string, s: ChapterSnapshot): Promise<string[]> {
  const write = storyGraphHooks().writeEntityPages;
  const written = write ? await write(projectPath, s) : [];
  await removeStaleEntityPages(projectPath, s, written);
  return written;
}

// --- sync ------------------------------------------------------------------------------------------

export interface SyncOptions {
  skipDerivedIncremental?: boolean;
  deferStructuredMemoryExport?: boolean;
  deferDerivedRebuild?: boolean;
}

export interface SyncResult {
  writtenEntityPaths: string[];
  memoryPagePaths: string[];
  memorySyncedAt: string;
}

export async function syncSnapshotToMemory(projectPath: string, snapshot: ChapterSnapshot, options: SyncOptions = {}): Promise<SyncResult> {
  const n0 = typeof snapshot?.chapterNumber === 'number' ? snapshot.chapterNumber : 0;
  const prevRaw = await loadSnapshot(projectPath, n0);
  const memorySyncedAt = new Date().toISOString();
  const normalized = normalizeSnapshot(snapshot && typeof snapshot === 'object' ? { ...snapshot, memorySyncedAt } : snapshot, snapshot?.chapterId, n0);
  if (!normalized) throw new Error('Invalid snapshot data.');
  const n = normalized.chapterNumber;
  const prev = prevRaw ? withIdentity(prevRaw) : null;
  const r = Math.max(prev?.revision ?? 0, normalized.revision ?? 0);
  const revision = r > 0 ? r + 1 : 1;
  const s: ChapterSnapshot = {
    ...normalized,
    revision,
    snapshotId: `${normalized.chapterId}-r${revision}`,
    isHistorical: false,
    sourceType: normalized.sourceType ?? prev?.sourceType ?? (n < 0 ? 'outline' : 'chapter'),
    sourceSequence: normalized.sourceSequence ?? prev?.sourceSequence ?? Math.abs(n),
  };
  const supersedes = prev?.snapshotId ?? normalized.snapshotId;
  if (supersedes) s.supersedes = supersedes;
  else delete s.supersedes;

  const writtenEntityPaths = await writeEntityPages(projectPath, s);

  if (!options.skipDerivedIncremental) {
    if (s.knowledgeChanges.length) await saveCognitionState(projectPath, applyKnowledgeChanges((await loadCognitionState(projectPath)) ?? emptyCognition(), s));
    if (s.characterStateChanges.length) await saveCharacterStates(projectPath, applyCharacterStateChanges(await loadCharacterStates(projectPath), s));
    // A re-ingested chapter plants its threads again: the writer's cleanups hold over them too.
    if (s.foreshadowingChanges.length) {
      const tracker = applyForeshadowingChangesToStore(await loadForeshadowingTracker(projectPath), s);
      await saveForeshadowingTracker(projectPath, await reapplyForeshadowingDecisions(projectPath, tracker));
    }
  }

  await backupStored(projectPath, n);
  await writeSnapshotFiles(projectPath, s);
  await writeTimelineOf(projectPath, s);

  const memoryPagePaths = options.deferStructuredMemoryExport ? [] : await exportStructuredMemoryToWiki(projectPath, s);
  if (!options.deferDerivedRebuild) memoryChanged();
  return { writtenEntityPaths, memoryPagePaths, memorySyncedAt };
}

// --- history ---------------------------------------------------------------------------------------

export interface SnapshotHistoryEntry {
  fileName: string;
  path: string;
  createdAt: string;
}

export async function listSnapshotHistory(projectPath: string, n: number): Promise<SnapshotHistoryEntry[]> {
  let entries: DirEntryInfo[];
  try {
    entries = await listDirectory(historyFolder(projectPath, n), { includeHidden: true, maxDepth: 1 });
  } catch {
    return [];
  }
  return entries
    .filter((e) => !e.is_dir && e.name.endsWith('.snapshot.json'))
    .map((e) => ({ fileName: e.name, path: e.path, createdAt: stampTime(e.name) }))
    .sort((a, b) => (a.fileName < b.fileName ? 1 : a.fileName > b.fileName ? -1 : 0));
}

/** Only a plain file name of the history folder may be restored. */
export function isHistoryFileName(name: string): boolean {
  return /^[A-Za-z0-9_.-]+\.snapshot\.json$/.test(name) && !name.includes('..') && !name.startsWith('.');
}

export async function restoreSnapshotHistory(projectPath: string, n: number, fileName: string): Promise<ChapterSnapshot> {
  if (!isHistoryFileName(fileName)) throw new Error('Invalid snapshot history file.');
  const curRaw = await loadSnapshot(projectPath, n);
  const cur = curRaw ? withIdentity(curRaw) : null;
  await backupStored(projectPath, n);
  let raw: unknown;
  try {
    raw = JSON.parse(await readFile(`${historyFolder(projectPath, n)}/${fileName}`));
  } catch {
    raw = null;
  }
  const old = normalizeSnapshot(raw, defaultId(n), n);
  if (!old) throw new Error('Invalid snapshot history file.');
  const revision = Math.max(old.revision ?? 1, cur?.revision ?? 0) + 1;
  const s: ChapterSnapshot = withIdentity({ ...old, revision, snapshotId: `${old.chapterId}-r${revision}`, isHistorical: false });
  const supersedes = cur?.snapshotId ?? old.snapshotId;
  if (supersedes) s.supersedes = supersedes;
  await writeSnapshotFiles(projectPath, s);
  await writeTimelineOf(projectPath, s);
  await writeEntityPages(projectPath, s);
  await rebuildDerivedMemoryFromSnapshots(projectPath, s);
  memoryChanged();
  return s;
}

// --- rebuild ---------------------------------------------------------------------------------------

function markdownFiles(entries: DirEntryInfo[], out: DirEntryInfo[] = []): DirEntryInfo[] {
  for (const e of entries) {
    if (e.is_dir) markdownFiles(e.children ?? [], out);
    else if (e.name.endsWith('.md')) out.push(e);
  }
  return out;
}

/** A page's chapter number when it is a chapter page with one. */
function chapterNumberOfText(text: string): number | null {
  const fm = parseFrontmatter(text).frontmatter;
  return isChapterPage(fm) ? (readChapterMeta(fm)?.chapterNumber ?? null) : null;
}

/**
 * The chapter numbers of the chapter pages in the chapter folder (or its sub-folders when asked).
 * The catalogue's number is taken as it stands; only a page it lists without one is read (its front
 * matter may still hold a number the chapter list does not show, such as 0).
 */
export async function chapterPageNumbers(projectPath: string, deep = false): Promise<number[]> {
  const project = normalizePath(projectPath);
  let data: CatalogueData | null = null;
  try {
    data = await catalogueUpToDate(project);
  } catch {
    // Listed and read below.
  }
  let known: Array<number | null>;
  let toRead: string[];
  if (data) {
    const pages = chapterEntries(data).filter((e) => e.rel.endsWith('.md') && !e.unreadable && (deep || !e.rel.slice('wiki/chapters/'.length).includes('/')));
    known = pages.map((e) => e.chapterNumber);
    toRead = pages.filter((e) => e.chapterNumber === null).map((e) => e.path);
  } else {
    const entries = await listDirectory(`${project}/wiki/chapters`, deep ? {} : { maxDepth: 1 });
    const pages = deep ? markdownFiles(entries) : entries.filter((e) => !e.is_dir && e.name.endsWith('.md'));
    known = [];
    toRead = pages.map((e) => e.path);
  }
  const answers = toRead.length ? await readFiles(project, toRead) : [];
  const read = answers.map((a) => ('text' in a ? chapterNumberOfText(a.text) : null));
  return [...known, ...read].filter((n): n is number => typeof n === 'number');
}

export async function collectRebuildSnapshots(projectPath: string, extra?: ChapterSnapshot): Promise<ChapterSnapshot[]> {
  const pageNumbers = await chapterPageNumbers(projectPath).catch(() => [] as number[]);
  const ceiling = pageNumbers.length ? Math.max(...pageNumbers) + 5 : Infinity;
  const inRange = (n: number) => Number.isFinite(n) && n > 0 && n <= ceiling;
  const numbers = (await listSnapshots(projectPath)).filter(inRange);
  const loaded = await runWithConcurrency(numbers, IO_LIMIT, (n) => loadSnapshot(projectPath, n));
  const byNumber = new Map<number, ChapterSnapshot>();
  for (const s of loaded) if (s && inRange(s.chapterNumber)) byNumber.set(s.chapterNumber, s);
  if (extra && inRange(extra.chapterNumber)) byNumber.set(extra.chapterNumber, extra);
  return [...byNumber.values()].sort((a, b) => a.chapterNumber - b.chapterNumber);
}

async function writeMemoryPages(projectPath: string, snapshots: ChapterSnapshot[]): Promise<string[]> {
  const folder = `${normalizePath(projectPath)}/wiki/memory`;
  await createDirectory(folder);
  const paths: string[] = [];
  for (const [name, text] of buildStructuredMemoryPages(snapshots)) {
    const path = `${folder}/${name}`;
    await writeFileAtomic(path, text);
    paths.push(path);
  }
  return paths;
}

export async function rebuildDerivedMemoryFromSnapshots(projectPath: string, extra?: ChapterSnapshot): Promise<void> {
  const snapshots = await collectRebuildSnapshots(projectPath, extra);
  let cognition = emptyCognition();
  let states = emptyCharacterStates();
  const tracker: ForeshadowingTracker = { items: [], lastUpdated: new Date().toISOString() };
  let timeline = emptyTimeline();
  for (const s of snapshots) {
    cognition = applyKnowledgeChanges(cognition, s);
    states = applyCharacterStateChanges(states, s);
    applyForeshadowingChangesToStore(tracker, s);
    timeline = replaceTimelineEntries(timeline, s);
  }
  await saveCognitionState(projectPath, cognition);
  await saveCharacterStates(projectPath, states);
  // The rebuild re-issues every id and would forget the writer's merges, deletions and abandon notes.
  await saveForeshadowingTracker(projectPath, await reapplyForeshadowingDecisions(projectPath, tracker));
  await saveTimeline(projectPath, timeline);
  await writeMemoryPages(projectPath, snapshots);
}

export async function finalizeProjectMemoryRebuild(projectPath: string): Promise<void> {
  await rebuildDerivedMemoryFromSnapshots(projectPath);
  memoryChanged();
}

export async function exportStructuredMemoryToWiki(projectPath: string, extra?: ChapterSnapshot): Promise<string[]> {
  const snapshots = await collectRebuildSnapshots(projectPath, extra);
  if (!snapshots.length) return [];
  return writeMemoryPages(projectPath, snapshots);
}

// --- deletion --------------------------------------------------------------------------------------

async function removeIfPresent(path: string): Promise<boolean> {
  try {
    if (!(await fileExists(path))) return false;
    await deleteFile(path);
    return true;
  } catch {
    return false;
  }
}

export async function deleteChapterSnapshotArtifacts(projectPath: string, n: number): Promise<boolean> {
  const results = await Promise.all([
    removeIfPresent(chapterSnapshotJsonPath(projectPath, n)),
    removeIfPresent(chapterSnapshotMdPath(projectPath, n)),
    removeIfPresent(historyFolder(projectPath, n)),
  ]);
  return results.some(Boolean);
}

export async function deleteChapterSnapshots(projectPath: string, n: number): Promise<void> {
  await deleteChapterSnapshotArtifacts(projectPath, n);
  await rebuildDerivedMemoryFromSnapshots(projectPath);
  memoryChanged();
}

/** The snapshot file name an entity page lists as its source. */
export function snapshotFileName(n: number): string {
  return `${snapshotKey(n)}.snapshot.json`;
}

