// A full-index run: lists the knowledge pages, compares them with the manifest
// ".kavi/embedding-index.json", and either re-embeds the changed pages one by one or, when the
// settings changed or many pages did, rebuilds the whole chunk table in a staging table that is
// swapped in only when every append succeeded.
import { communitySummaryPages } from './community-records';
import { runWithConcurrency } from '../lib/async-pool';
import { createDirectory, listDirectory, readFile, readFiles, writeFileAtomic, type DirEntryInfo, type FileReadResult } from '../project/fs';
import { chunkMarkdown, embeddingText, type Chunk } from './chunker';
import { fetchEmbeddings, recordEmbeddingError, requestsInFlight, type EmbeddingConfig } from './embedding-http';
import { embeddingRun } from './embedding-log';
import { fnv1a64 } from './fnv';
import { vectorCommands, type RebuildRow } from './memory-commands';

export interface Manifest {
  configHash: string;
  pages: Record<string, string>;
}

interface Deps {
  embedPage: (projectPath: string, pageId: string, title: string, content: string, config: EmbeddingConfig) => Promise<boolean>;
  writeQueue: <T>(write: () => Promise<T>) => Promise<T>;
}

export const INCREMENTAL_LIMIT = 64;
const JOB_CHUNKS = 64;
const JOB_QUEUE = 64;
const WORKERS = 32;
const FLUSH_ROWS = 4096;
const FLUSH_BYTES = 64 * 1024 * 1024;
export const REBUILD_ABORT_EVENT = 'rebuild-abort';
const SKIPPED_NAMES = new Set(['index', 'log', 'overview', 'purpose', 'schema']);

export function configHash(config: EmbeddingConfig): string {
  const num = (n: number | undefined) => (n === undefined || n === null ? '' : String(n));
  return fnv1a64([(config.model ?? '').trim(), num(config.outputDimensionality), num(config.maxChunkChars), num(config.overlapChunkChars)].join('\0'));
}

export function pageHash(title: string, content: string): string {
  return fnv1a64(`${title}\n${content}`);
}

/** The back end refuses these ids; one of them in a rebuild batch would fail every flush. */
export function pageIdProblem(id: string): string | null {
  const bytes = new TextEncoder().encode(id).length;
  if (bytes === 0 || bytes > 256) return 'Invalid page_id: empty or too long';
  for (const ch of id) {
    const c = ch.codePointAt(0)!;
    if (c < 0x20 || c === 0x27 || c === 0x5c || c === 0x7f || (c >= 0x80 && c <= 0x9f)) return `Invalid page_id: contains disallowed characters: ${id}`;
  }
  return null;
}

export function pageTitle(content: string, fallback: string): string {
  const lines = content.split(/\r?\n/);
  const dashes = lines.findIndex((l) => l.trim() === '---');
  if (dashes >= 0) {
    for (const line of lines.slice(dashes + 1)) {
      if (line.startsWith('title:')) {
        const value = line.slice(6).trim().replace(/^["']|["']$/g, '').trim();
        if (value) return value;
        break;
      }
    }
  }
  return fallback;
}

function manifestPath(project: string): string {
  return `${project}/.kavi/embedding-index.json`;
}

export async function readManifest(project: string): Promise<Manifest | null> {
  try {
    const raw = JSON.parse(await readFile(manifestPath(project))) as unknown;
    if (!raw || typeof raw !== 'object') return null;
    const { configHash: hash, pages } = raw as { configHash?: unknown; pages?: unknown };
    if (typeof hash !== 'string' || !pages || typeof pages !== 'object' || Array.isArray(pages)) return null;
    const kept: Record<string, string> = {};
    for (const [id, v] of Object.entries(pages as Record<string, unknown>)) if (typeof v === 'string') kept[id] = v;
    return { configHash: hash, pages: kept };
  } catch {
    return null;
  }
}

interface Page {
  id: string;
  title: string;
  content: string;
  hash: string;
}

function markdownFiles(entries: DirEntryInfo[], out: DirEntryInfo[] = []): DirEntryInfo[] {
  for (const e of entries) {
    if (e.is_dir) markdownFiles(e.children ?? [], out);
    else if (e.name.toLowerCase().endsWith('.md')) out.push(e);
  }
  return out;
}

export type Plan = { mode: 'rebuild' | 'incremental'; dirty: Page[]; removed: string[] };

/** `unreadable`: pages still listed but not read this time; they are not removed, only left out of the manifest. */
export function planRun(pages: Page[], manifest: Manifest | null, hash: string, indexLost: boolean, unreadable: Iterable<string> = []): Plan {
  if (!manifest || manifest.configHash !== hash || indexLost) return { mode: 'rebuild', dirty: pages, removed: [] };
  const listed = new Set([...pages.map((p) => p.id), ...unreadable]);
  const dirty = pages.filter((p) => manifest.pages[p.id] !== p.hash);
  const removed = Object.keys(manifest.pages).filter((id) => !listed.has(id));
  return { mode: dirty.length > INCREMENTAL_LIMIT ? 'rebuild' : 'incremental', dirty, removed };
}

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

/** Lists the pages; ids the index cannot hold, or held already by an earlier page, are left out. */
async function listPages(project: string): Promise<{ pages: Page[]; skipped: number; unreadable: string[] }> {
  const files = markdownFiles(await listDirectory(`${project}/wiki`));
  const pages: Page[] = [];
  const seen = new Set<string>();
  const unreadable: string[] = [];
  let skipped = 0;
  // The candidates are read in batches (a page at a time, a 600-page rebuild spent half its
  // time on round trips to the back end); the listing's order still decides who keeps a shared id.
  const idOf = (f: DirEntryInfo) => f.name.replace(/\.md$/i, '');
  const candidates = files.filter((f) => !SKIPPED_NAMES.has(idOf(f)) && pageIdProblem(idOf(f)) === null);
  const read = new Map<DirEntryInfo, FileReadResult>();
  (await readFiles(project, candidates.map((f) => f.path))).forEach((r, i) => read.set(candidates[i], r));
  for (const f of files) {
    const id = idOf(f);
    if (SKIPPED_NAMES.has(id)) continue;
    const problem = pageIdProblem(id) ?? (seen.has(id) ? `page id "${id}" is already used by another page; ${f.path} is not indexed` : null);
    if (problem) {
      skipped++;
      embeddingRun.log('page-fail', { pageId: id, error: problem });
      continue;
    }
    const r = read.get(f);
    if (!r || !('text' in r)) {
      skipped++;
      unreadable.push(id);
      embeddingRun.log('page-read-fail', { pageId: id, error: r ? r.error : 'not read' });
      continue;
    }
    const content = r.text;
    seen.add(id);
    const title = pageTitle(content, id);
    pages.push({ id, title, content, hash: pageHash(title, content) });
  }
  // Community summaries live outside wiki/; listing them keeps their vectors through a rebuild.
  for (const c of await communitySummaryPages(project)) {
    if (seen.has(c.id)) continue;
    seen.add(c.id);
    pages.push({ ...c, hash: pageHash(c.title, c.content) });
  }
  return { pages, skipped, unreadable };
}

export async function runIndex(project: string, config: EmbeddingConfig, onProgress: ((done: number, total: number) => void) | undefined, deps: Deps): Promise<number> {
  const t0 = Date.now();
  const progress = () => onProgress?.(embeddingRun.progress.done, embeddingRun.progress.total);
  embeddingRun.start(project, requestsInFlight);
  const p = embeddingRun.progress;
  let host = '';
  try {
    host = new URL((config.endpoint ?? '').trim()).host;
  } catch {
    host = '';
  }
  embeddingRun.log('start', { model: config.model, host, batchSize: 64, concurrency: 32, dims: config.outputDimensionality ?? null });
  try {
    p.phase = 'listing';
    let listed: Awaited<ReturnType<typeof listPages>>;
    try {
      listed = await listPages(project);
    } catch (err) {
      embeddingRun.log('list-fail', { error: errorText(err) });
      return 0;
    }
    const { pages, skipped, unreadable } = listed;
    const count = pages.length + skipped;
    if (count === 0) {
      embeddingRun.log('empty');
      onProgress?.(0, 0);
      return 0;
    }
    const hash = configHash(config);
    const manifest = await readManifest(project);
    // A manifest that lists pages over an empty index means the index was lost or is foreign.
    const indexLost = !!manifest && Object.keys(manifest.pages).length > 0 && (await vectorCount(project)) === 0;
    const plan = planRun(pages, manifest, hash, indexLost, unreadable);
    p.phase = plan.mode;
    p.total = count;
    embeddingRun.log('plan', { mode: plan.mode, pages: count, dirty: plan.dirty.length, removed: plan.removed.length });
    const kept: Record<string, string> = {};
    if (plan.mode === 'incremental') {
      for (const id of plan.removed) await deps.writeQueue(() => vectorCommands.deletePage(project, id));
      const dirtyIds = new Set(plan.dirty.map((d) => d.id));
      for (const page of pages) if (!dirtyIds.has(page.id)) kept[page.id] = page.hash;
      p.done = count - plan.dirty.length;
      progress();
      await runWithConcurrency(plan.dirty, 32, async (page) => {
        try {
          if (await deps.embedPage(project, page.id, page.title, page.content, config)) kept[page.id] = page.hash;
          else embeddingRun.log('page-incomplete', { pageId: page.id });
        } catch (err) {
          embeddingRun.log('page-fail', { pageId: page.id, error: errorText(err) });
        }
        p.done++;
        progress();
      });
    } else {
      p.done = skipped;
      await stagedRebuild(project, pages, config, kept, progress, deps);
    }
    try {
      await createDirectory(`${project}/.kavi`).catch(() => undefined);
      await writeFileAtomic(manifestPath(project), JSON.stringify({ configHash: hash, pages: kept }));
    } catch (err) {
      console.warn(`[Embedding] Failed to write index manifest: ${errorText(err)}`);
      embeddingRun.log('manifest-fail', { error: errorText(err) });
    }
    embeddingRun.log('done', { pages: count, indexedPages: Object.keys(kept).length, elapsedMs: Date.now() - t0 });
    return count;
  } catch (err) {
    const message = errorText(err);
    recordEmbeddingError(message);
    embeddingRun.setLastError(message);
    embeddingRun.log('abort', { error: message });
    throw err;
  } finally {
    p.phase = 'idle';
    await embeddingRun.close();
  }
}

async function vectorCount(project: string): Promise<number> {
  try {
    return Number(await vectorCommands.countChunks(project)) || 0;
  } catch {
    return 0;
  }
}

interface Job {
  page: Page;
  chunks: Chunk[];
}

interface PageState {
  remaining: number;
  failed: boolean;
}

/** A bounded hand-over between the producer and the workers. */
class JobQueue {
  private items: Job[] = [];
  private takers: Array<(job: Job | null) => void> = [];
  private givers: Array<() => void> = [];
  closed = false;
  private ending = false;

  async put(job: Job): Promise<void> {
    while (!this.closed && this.items.length >= JOB_QUEUE) await new Promise<void>((r) => this.givers.push(r));
    if (this.closed) return;
    const taker = this.takers.shift();
    if (taker) taker(job);
    else this.items.push(job);
  }

  take(): Promise<Job | null> {
    const job = this.items.shift();
    if (job) {
      this.givers.shift()?.();
      return Promise.resolve(job);
    }
    if (this.closed || this.ending) return Promise.resolve(null);
    return new Promise((r) => this.takers.push(r));
  }

  /** No more jobs come: workers finish what is queued, then stop. */
  closeWhenDrained(): void {
    this.ending = true;
    if (this.items.length === 0) for (const t of this.takers.splice(0)) t(null);
  }

  close(): void {
    this.closed = true;
    this.items = [];
    for (const t of this.takers.splice(0)) t(null);
    for (const g of this.givers.splice(0)) g();
  }
}

async function stagedRebuild(project: string, pages: Page[], config: EmbeddingConfig, kept: Record<string, string>, progress: () => void, deps: Deps): Promise<void> {
  const p = embeddingRun.progress;
  const queue = new JobQueue();
  const states = new Map<string, PageState>();
  let buffer: RebuildRow[] = [];
  let flushes: Promise<void> = Promise.resolve();
  let flushError: unknown = null;

  const flush = () => {
    if (buffer.length === 0) return;
    const rows = buffer;
    const bytes = p.bufferBytes;
    buffer = [];
    p.bufferRows = 0;
    p.bufferBytes = 0;
    flushes = flushes.then(async () => {
      if (flushError) return;
      embeddingRun.log('flush', { rows: rows.length, bytes });
      try {
        await deps.writeQueue(() => vectorCommands.rebuildAppend(project, rows));
      } catch (err) {
        flushError = err;
        embeddingRun.setLastError(errorText(err));
        embeddingRun.log('flush-fail', { error: errorText(err) });
        queue.close();
      }
    });
  };

  const pageDone = (page: Page, state: PageState) => {
    if (state.failed) embeddingRun.log('page-incomplete', { pageId: page.id });
    else kept[page.id] = page.hash;
    p.done++;
    progress();
  };

  try {
    await deps.writeQueue(() => vectorCommands.rebuildBegin(project));
    const producer = (async () => {
      for (const page of pages) {
        if (queue.closed) return;
        const chunks = chunkMarkdown(page.content, config);
        if (chunks.length === 0) {
          kept[page.id] = page.hash;
          p.done++;
          progress();
          continue;
        }
        const state: PageState = { remaining: Math.ceil(chunks.length / JOB_CHUNKS), failed: false };
        states.set(page.id, state);
        for (let i = 0; i < chunks.length; i += JOB_CHUNKS) await queue.put({ page, chunks: chunks.slice(i, i + JOB_CHUNKS) });
      }
    })().finally(() => {
      if (!queue.closed) queue.closeWhenDrained();
    });
    const worker = async () => {
      for (;;) {
        const job = await queue.take();
        if (!job) return;
        const state = states.get(job.page.id)!;
        try {
          const vectors = await fetchEmbeddings(
            job.chunks.map((c) => embeddingText(job.page.title, c)),
            config,
          );
          job.chunks.forEach((c, i) => {
            const v = vectors[i];
            if (!v) {
              state.failed = true;
              return;
            }
            buffer.push({ page_id: job.page.id, chunk_index: c.index, chunk_text: c.text, heading_path: c.headingPath, embedding: v });
            p.bufferRows++;
            p.bufferBytes += 8 * v.length;
          });
          if (p.bufferRows >= FLUSH_ROWS || p.bufferBytes >= FLUSH_BYTES) flush();
        } catch (err) {
          state.failed = true;
          embeddingRun.log('page-fail', { pageId: job.page.id, error: errorText(err) });
        }
        state.remaining--;
        if (state.remaining === 0) pageDone(job.page, state);
      }
    };
    await Promise.all([producer, ...Array.from({ length: WORKERS }, worker)]);
    await flushes;
    if (flushError) throw flushError;
    flush();
    await flushes;
    if (flushError) throw flushError;
    embeddingRun.log('commit');
    await deps.writeQueue(() => vectorCommands.rebuildCommit(project));
  } catch (err) {
    queue.close();
    embeddingRun.log(REBUILD_ABORT_EVENT, { error: errorText(err) });
    await deps.writeQueue(() => vectorCommands.rebuildAbort(project)).catch(() => undefined);
    throw err;
  }
}
