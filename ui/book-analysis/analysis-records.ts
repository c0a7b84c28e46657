// The records of a reference-book analysis and their files in the book folder: one task file per
// analysis ("analysis/tasks/<taskId>.json") that keeps the chunks its range was cut into, one
// record per chunk of chapters and skill once that chunk has changed, with its output beside it
// ("analysis/chunks/<taskId>/<skill>/"), and the manifest of what each skill last
// published. Every record is replaced atomically, and the manifest's read-change-write runs under
// a per-book lock because publishes of different tasks share the scheduler's slots.
import { withKeyLock } from '../lib/key-lock';
import type { LlmRequestTrace, TraceLogSnapshot } from '../llm';
import { deleteFile, fileExists, readFile, readFiles } from '../project/fs';
import type { EvidenceSnippet } from '../project/book-analysis/evidence';
import { keepDamagedFileAside } from '../project/keep-aside';
import { writeBookRecord } from './record-writes';
import { copyOf } from './result-copy';
import type { AnalysisSkill } from './import-tasks';
import { bookIdOf, normBook, projectOfBook } from './book-paths';
import type { RecognizedCharacter } from './characters-records';

export { bookIdOf, normBook, projectOfBook } from './book-paths';

export type { AnalysisSkill } from './import-tasks';
export const ANALYSIS_SKILLS: readonly AnalysisSkill[] = ['characters', 'story', 'style'];

export type AnalysisTaskStatus = 'awaiting-range' | 'awaiting-character-selection' | 'queued' | 'running' | 'paused' | 'failed' | 'cancelled' | 'completed';
export type AnalysisModuleStatus = 'pending' | 'running' | 'completed' | 'failed' | 'skipped';
export type AnalysisChunkStatus = 'pending' | 'running' | 'completed' | 'failed' | 'cancelled';

export interface AnalysisRange {
  startOrder: number;
  endOrder: number;
}

export interface AnalysisModule {
  skill: AnalysisSkill;
  status: AnalysisModuleStatus;
  range: AnalysisRange;
  chunkIds: string[];
  completedChunkIds: string[];
  failedChunkId: string | null;
  resultPath: string | null;
  analysisVersion: number;
  updatedAt: number;
  summary?: string;
}

export interface ResultReuse {
  chunkChecks: number;
  chunkHits: number;
  aggregateChecks: number;
  aggregateHits: number;
}

export interface AnalysisTask {
  version: 1;
  id: string;
  batchId: string | null;
  projectPath: string;
  bookPath: string;
  bookId: string;
  selectedSkills: AnalysisSkill[];
  forceRefresh: boolean;
  range: AnalysisRange | null;
  status: AnalysisTaskStatus;
  currentSkill: AnalysisSkill | null;
  modules: Record<AnalysisSkill, AnalysisModule>;
  error: string | null;
  createdAt: number;
  updatedAt: number;
  startedAt: number | null;
  completedAt: number | null;
  modelKey?: string;
  styleDepth?: 'full' | 'fast';
  recognizedCharacters?: RecognizedCharacter[];
  targetCharacters?: RecognizedCharacter[];
  requestTraces?: LlmRequestTrace[];
  requestTraceIds?: string[];
  requestUsageTotals?: TraceLogSnapshot['usageTotals'];
  omittedRequestTraceCount?: number;
  resultReuse?: ResultReuse;
  /** The chunks of the task's range. A chunk of it with no record of its own (or only a record of
   * an earlier range) is pending: configuring a range writes this one file, and a chunk's record is
   * written once the chunk changes. Tasks written before this field read their chunk records alone. */
  chunkPlan?: AnalysisChunkPlan;
}

export interface AnalysisChunkPlan {
  /** Named anew by every range, and carried by the chunk records written under it. */
  id: string;
  chunks: PlannedChunk[];
}

/** One chunk of a plan: its chapters, in order. */
export type PlannedChunk = Pick<AnalysisChunk, 'id' | 'chapterIds' | 'startOrder' | 'endOrder' | 'wordCount'>;

export interface AnalysisChunk {
  version: 1;
  id: string;
  taskId: string;
  skill: AnalysisSkill;
  chapterIds: string[];
  startOrder: number;
  endOrder: number;
  wordCount: number;
  status: AnalysisChunkStatus;
  attempts: number;
  resultPath: string | null;
  error: string | null;
  startedAt: number | null;
  completedAt: number | null;
  updatedAt: number;
  /** The range plan of its task this record belongs to; absent in records written before plans. */
  planId?: string;
}

/** What one chunk's analysis gives: the skill's own result and the passages it kept. */
export interface ChunkOutput {
  result: Record<string, unknown>;
  evidence: EvidenceSnippet[];
}

export interface AnalysisManifest {
  version: 1;
  bookId: string;
  modules: Partial<Record<AnalysisSkill, AnalysisModule>>;
  updatedAt: number;
}

export const SAFE_ID = /^[A-Za-z0-9_-]+$/;
export const BAD_TASK_ID = '分析任务 ID不合法';
export const BAD_CHUNK_ID = '分析区块 ID不合法';
export const BAD_BOOK_ID = '作品 ID不合法';

/** The known skills of a list, each once, in their fixed order. */
export function normalizeSkills(list: unknown): AnalysisSkill[] {
  const given = Array.isArray(list) ? list : [];
  return ANALYSIS_SKILLS.filter((s) => given.includes(s));
}

// --- places -----------------------------------------------------------------------------------

export const analysisFolder = (bookPath: string) => `${normBook(bookPath)}/analysis`;
export const taskFilePath = (bookPath: string, taskId: string) => `${analysisFolder(bookPath)}/tasks/${taskId}.json`;
export const taskChunksFolder = (bookPath: string, taskId: string) => `${analysisFolder(bookPath)}/chunks/${taskId}`;
export const chunkFolder = (bookPath: string, taskId: string, skill: string) => `${taskChunksFolder(bookPath, taskId)}/${skill}`;
export const chunkFilePath = (bookPath: string, chunk: Pick<AnalysisChunk, 'taskId' | 'skill' | 'id'>) => `${chunkFolder(bookPath, chunk.taskId, chunk.skill)}/${chunk.id}.json`;
export const chunkResultPath = (bookPath: string, chunk: Pick<AnalysisChunk, 'taskId' | 'skill' | 'id'>) => `${chunkFolder(bookPath, chunk.taskId, chunk.skill)}/${chunk.id}.result.json`;
export const manifestPath = (bookPath: string) => `${analysisFolder(bookPath)}/manifest.json`;
export const chapterFilePath = (bookPath: string, chapterId: string) => `${normBook(bookPath)}/chapters/${chapterId}.md`;

function checkIds(taskId: string, bookId?: string, chunkId?: string): void {
  if (!SAFE_ID.test(taskId)) throw new Error(BAD_TASK_ID);
  if (bookId !== undefined && !SAFE_ID.test(bookId)) throw new Error(BAD_BOOK_ID);
  if (chunkId !== undefined && !SAFE_ID.test(chunkId)) throw new Error(BAD_CHUNK_ID);
}

// --- writes -----------------------------------------------------------------------------------

export async function saveAnalysisTask(task: AnalysisTask): Promise<void> {
  checkIds(task.id, task.bookId);
  // The records leave in batches (a run served from the cache saves dozens of them within
  // moments), each atomically; a batched write makes the folders it writes into.
  await writeBookRecord(task.bookPath, taskFilePath(task.bookPath, task.id), JSON.stringify(task, null, 2));
}

export async function saveAnalysisChunk(bookPath: string, chunk: AnalysisChunk): Promise<void> {
  checkIds(chunk.taskId, undefined, chunk.id);
  await writeBookRecord(bookPath, chunkFilePath(bookPath, chunk), JSON.stringify(chunk, null, 2));
}

/** A chunk of the plan as it stands before its first change: what a missing record stands for. */
export function plannedChunk(taskId: string, skill: AnalysisSkill, planId: string, p: PlannedChunk, now: number): AnalysisChunk {
  return { version: 1, id: p.id, taskId, skill, chapterIds: [...p.chapterIds], startOrder: p.startOrder, endOrder: p.endOrder, wordCount: p.wordCount, status: 'pending', attempts: 0, resultPath: null, error: null, startedAt: null, completedAt: null, updatedAt: now, planId };
}

/** Removes the task's chunk folder with every record and result in it. */
export async function removeAnalysisChunks(bookPath: string, taskId: string): Promise<void> {
  checkIds(taskId);
  const folder = taskChunksFolder(bookPath, taskId);
  if (await fileExists(folder)) await deleteFile(folder);
}

/** Writes the chunk's output and answers the record that says so; the record is the caller's to save.
 * `checkFirst`: a copy is asked for only once it is known to give the page's own bytes (else the
 * text is sent), so that a record asked for right after may leave in the same call. */
export async function saveChunkResult(bookPath: string, chunk: AnalysisChunk, output: ChunkOutput, now: number, { checkFirst = false } = {}): Promise<AnalysisChunk> {
  checkIds(chunk.taskId, undefined, chunk.id);
  const resultPath = chunkResultPath(bookPath, chunk);
  const source = copyOf(output);
  if (source && checkFirst) {
    const contents = JSON.stringify(output, null, 2);
    const copied = source.gives(contents) ? await writeBookRecord(bookPath, resultPath, '', source.copy).then(() => true, () => false) : false;
    if (!copied) await writeBookRecord(bookPath, resultPath, contents);
    return { ...chunk, status: 'completed', resultPath, error: null, completedAt: now, updatedAt: now };
  }
  // An output taken from the cache is, as text, its record's output re-labelled: the back end
  // copies it from the record. The copy joins the batch being gathered at once, and whether it
  // gives the page's very bytes is checked while the back end writes it (a run served from the
  // cache makes dozens of these texts in one stretch). Where it does not, or the copy failed (a
  // record changed since it was read), the page's own text follows before this settles: the
  // record that says completed is written only after that, so it is never ahead of its result.
  if (source) {
    const copied = writeBookRecord(bookPath, resultPath, '', source.copy).then(
      () => true,
      () => false,
    );
    await new Promise((r) => setTimeout(r, 0));
    const contents = JSON.stringify(output, null, 2);
    const gives = source.gives(contents);
    if (!(await copied) || !gives) await writeBookRecord(bookPath, resultPath, contents);
  } else await writeBookRecord(bookPath, resultPath, JSON.stringify(output, null, 2));
  return { ...chunk, status: 'completed', resultPath, error: null, completedAt: now, updatedAt: now };
}

export async function saveCompletedChunk(bookPath: string, chunk: AnalysisChunk, output: ChunkOutput, now: number): Promise<AnalysisChunk> {
  const done = await saveChunkResult(bookPath, chunk, output, now);
  await saveAnalysisChunk(bookPath, done);
  return done;
}

function chunkOutputOf(text: string): ChunkOutput | null {
  try {
    const parsed = JSON.parse(text) as ChunkOutput;
    if (!parsed || typeof parsed !== 'object' || !parsed.result || typeof parsed.result !== 'object') return null;
    return { result: parsed.result, evidence: Array.isArray(parsed.evidence) ? parsed.evidence : [] };
  } catch {
    return null;
  }
}

export async function loadChunkResult(chunk: Pick<AnalysisChunk, 'resultPath'>): Promise<ChunkOutput | null> {
  if (!chunk.resultPath) return null;
  try {
    return chunkOutputOf(await readFile(chunk.resultPath));
  } catch {
    return null;
  }
}

/** The outputs of a book's chunks in one read, each null where `loadChunkResult` gives null. */
export async function loadChunkResults(bookPath: string, list: ReadonlyArray<Pick<AnalysisChunk, 'resultPath'>>): Promise<Array<ChunkOutput | null>> {
  const wanted = list.flatMap((c, i) => (c.resultPath ? [{ i, path: c.resultPath }] : []));
  const out: Array<ChunkOutput | null> = list.map(() => null);
  if (!wanted.length) return out;
  let read;
  try {
    read = await readFiles(projectOfBook(normBook(bookPath)), wanted.map((w) => w.path));
  } catch {
    return out;
  }
  wanted.forEach((w, k) => {
    const r = read[k];
    out[w.i] = r && 'text' in r ? chunkOutputOf(r.text) : null;
  });
  return out;
}

// --- the manifest -----------------------------------------------------------------------------

export async function loadAnalysisManifest(bookPath: string): Promise<AnalysisManifest | null> {
  try {
    const parsed = JSON.parse(await readFile(manifestPath(bookPath))) as AnalysisManifest;
    if (!parsed || typeof parsed !== 'object' || parsed.version !== 1 || !parsed.modules || typeof parsed.modules !== 'object') return null;
    return parsed;
  } catch {
    return null;
  }
}

export async function saveAnalysisManifest(bookPath: string, manifest: AnalysisManifest): Promise<void> {
  await writeBookRecord(bookPath, manifestPath(bookPath), JSON.stringify(manifest, null, 2));
}

/** Replaces one skill's published entry and keeps the others. Two publishes of one book (the
 * scheduler runs several tasks at once) would otherwise each load the old file and the later save
 * would drop the earlier entry. */
/** `asked`: told the manifest's new contents the moment its write is asked for, so that a file made
 * of them can leave in the same batch, after it. */
export function updateManifestModule(bookPath: string, skill: AnalysisSkill, module: AnalysisModule, now = Date.now(), { after, asked }: { after?: Promise<unknown>; asked?: (next: AnalysisManifest) => void } = {}): Promise<AnalysisManifest> {
  return withKeyLock(`${normBook(bookPath)}#manifest`, async () => {
    let manifest = await loadAnalysisManifest(bookPath);
    // The entry says its skill's files are published: it is written only once they are, the
    // manifest being read meanwhile. A failed publish leaves the manifest as it was.
    await after;
    // A manifest that cannot be read may hold the other skills' entries: it is copied aside (a
    // failed copy rejects the publish) before a fresh one replaces it.
    if (!manifest && (await fileExists(manifestPath(bookPath)))) await keepDamagedFileAside(manifestPath(bookPath));
    manifest ??= { version: 1, bookId: bookIdOf(bookPath), modules: {}, updatedAt: 0 };
    const next: AnalysisManifest = { ...manifest, modules: { ...manifest.modules, [skill]: module }, updatedAt: now };
    const saved = saveAnalysisManifest(bookPath, next);
    asked?.(next);
    await saved;
    return next;
  });
}
