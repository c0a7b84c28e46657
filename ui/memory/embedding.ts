// The embedding client's public face: embeds one page or brings a project's whole vector index up
// to date, answers vector searches with one scored entry per page, and sends every index write
// through one promise chain so that no two writes overlap. The settings record always comes from
// the caller (the workspace store's `embeddingConfig`).
import { normalizePath } from '../lib/path-utils';
import { chunkMarkdown, embeddingText } from './chunker';
import { fetchEmbedding, fetchEmbeddings, isEmbeddingOn, type EmbeddingConfig } from './embedding-http';
import { vectorCommands } from './memory-commands';
import { runIndex } from './embedding-index';

export { chunkMarkdown, embeddingText, stripFrontMatter, type Chunk } from './chunker';
export { fetchEmbedding, fetchEmbeddings, getLastEmbeddingError, isEmbeddingOn, protocolOf, geminiUrl, type EmbeddingConfig, type Vector } from './embedding-http';
export { fnv1a64 } from './fnv';

// --- the write queue --------------------------------------------------------------------------

let tail: Promise<unknown> = Promise.resolve();

/** Runs a write after every write queued before it has settled; its outcome is the caller's alone. */
export function vectorWriteQueue<T>(write: () => Promise<T>): Promise<T> {
  const run = tail.then(write);
  tail = run.then(
    () => undefined,
    () => undefined,
  );
  return run;
}

// --- one page ---------------------------------------------------------------------------------

export async function embedPage(projectPath: string, pageId: string, title: string, content: string, config: EmbeddingConfig): Promise<boolean> {
  if (!isEmbeddingOn(config)) return false;
  const project = normalizePath(projectPath);
  const chunks = chunkMarkdown(content, config);
  if (chunks.length === 0) {
    // A page emptied down to its front matter must not stay findable by its old text.
    await vectorWriteQueue(() => vectorCommands.deletePage(project, pageId));
    return true;
  }
  const t0 = Date.now();
  const vectors = await fetchEmbeddings(
    chunks.map((c) => embeddingText(title, c)),
    config,
  );
  const rows = chunks.flatMap((c, i) => {
    const v = vectors[i];
    return v ? [{ chunk_index: c.index, chunk_text: c.text, heading_path: c.headingPath, embedding: v }] : [];
  });
  if (rows.length === 0) {
    console.warn(`[Embedding] Indexed nothing for "${pageId}" — all ${chunks.length} chunks failed. See getLastEmbeddingError().`);
    return false;
  }
  await vectorWriteQueue(() => vectorCommands.upsertChunks(project, pageId, rows));
  const failed = chunks.length - rows.length;
  console.info(`[Embedding] Indexed "${pageId}": ${rows.length}/${chunks.length} chunks (${failed} skipped) in ${Date.now() - t0}ms`);
  return failed === 0;
}

export async function removePageEmbedding(projectPath: string, pageId: string): Promise<void> {
  try {
    await vectorWriteQueue(() => vectorCommands.deletePage(normalizePath(projectPath), pageId));
  } catch (err) {
    // A page that is gone needs no vectors; a failed delete is cleaned up by the next full run.
    console.warn('[Embedding] remove page failed', err);
  }
}

// --- the whole project --------------------------------------------------------------------------

const runs = new Map<string, Promise<number>>();

/** One run per project: a second call while one runs joins it instead of interleaving its writes. */
export function embedAllPages(projectPath: string, config: EmbeddingConfig, onProgress?: (done: number, total: number) => void): Promise<number> {
  if (!isEmbeddingOn(config)) return Promise.resolve(0);
  const project = normalizePath(projectPath);
  const running = runs.get(project);
  if (running) return running;
  const run = runIndex(project, config, onProgress, { embedPage, writeQueue: vectorWriteQueue }).finally(() => runs.delete(project));
  runs.set(project, run);
  return run;
}

// --- search ------------------------------------------------------------------------------------

export interface MatchedChunk {
  text: string;
  headingPath: string;
  score: number;
}

export interface PageSearchResult {
  id: string;
  score: number;
  matchedChunks: MatchedChunk[];
}

export function aggregateHits(hits: Array<{ page_id: string; chunk_text: string; heading_path: string; score: number }>, topK: number): PageSearchResult[] {
  const byPage = new Map<string, MatchedChunk[]>();
  for (const h of hits) {
    const list = byPage.get(h.page_id) ?? [];
    list.push({ text: h.chunk_text, headingPath: h.heading_path, score: Number(h.score) || 0 });
    byPage.set(h.page_id, list);
  }
  const pages: PageSearchResult[] = [];
  for (const [id, list] of byPage) {
    list.sort((a, b) => b.score - a.score);
    const best = list[0].score;
    const rest = list.slice(1).reduce((s, c) => s + c.score, 0);
    pages.push({ id, score: best + Math.min(0.3 * rest, Math.max(0, 1 - best)), matchedChunks: list.slice(0, 3) });
  }
  // Array sort is stable: equal scores keep the order of first appearance.
  pages.sort((a, b) => b.score - a.score);
  return pages.slice(0, topK);
}

export async function searchByEmbedding(projectPath: string, query: string, config: EmbeddingConfig, topK = 10): Promise<PageSearchResult[]> {
  if (!isEmbeddingOn(config)) return [];
  const t0 = Date.now();
  try {
    const vector = await fetchEmbedding(query, config);
    if (!vector) return [];
    const hits = await vectorCommands.searchChunks(normalizePath(projectPath), vector, Math.max(3 * topK, 30));
    const pages = aggregateHits(hits, topK);
    console.info(`[Embedding] search: ${hits.length} chunks → ${pages.length} pages in ${Date.now() - t0}ms`);
    return pages;
  } catch (err) {
    console.warn('[Embedding] search failed', err);
    return [];
  }
}

// --- counts and the legacy table ------------------------------------------------------------------

export async function getEmbeddingCount(projectPath: string): Promise<number> {
  try {
    return Number(await vectorCommands.countChunks(normalizePath(projectPath))) || 0;
  } catch {
    return 0;
  }
}

export async function legacyVectorRowCount(projectPath: string): Promise<number> {
  try {
    return Number(await vectorCommands.legacyRowCount(normalizePath(projectPath))) || 0;
  } catch {
    return 0;
  }
}

export async function dropLegacyVectorTable(projectPath: string): Promise<void> {
  await vectorCommands.dropLegacy(normalizePath(projectPath));
}
