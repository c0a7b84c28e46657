// The keyword index's work that can run off the page's main thread: a page's facts, a shard's
// inverted grams, a shard's pages encoded as the text it is saved as, and a saved shard's text
// turned back into pages (with its inversion made from those very pages). Pure, so the index worker runs it and the page runs it when there is no
// worker; the saved shard's row format is defined here, for both directions.
import { fnv1a64 } from './fnv';
import { indexedFacts, invertShard, MAX_INVERTED_SLOTS, type IndexedFacts, type InvertPage, type PageGrams, type ShardInversion } from './keyword-grams';

export const SHARDS = 64;
export const SHARD_FORMAT = 2;

export const shardOf = (rel: string) => parseInt(fnv1a64(rel).slice(-4), 16) % SHARDS;

/** One page version as the index keeps it. */
export interface PageVersion {
  size: number;
  mtimeMs: number;
  title: string;
  grams: PageGrams;
}

export type ShardRow = [rel: string, size: number, mtimeMs: number, title: string, exact: 0 | 1, keys: string, counts: string, words: string | null, wordCounts: string];

function toBase64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

function fromBase64(text: string): Uint8Array {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

export function encodeRow(rel: string, p: PageVersion): ShardRow {
  const keys = new Uint8Array(p.grams.keys.buffer, p.grams.keys.byteOffset, p.grams.keys.byteLength);
  return [rel, p.size, p.mtimeMs, p.title, p.grams.exact ? 1 : 0, toBase64(keys), toBase64(p.grams.counts), p.grams.words, toBase64(p.grams.wordCounts)];
}

export const shardText = (rows: readonly ShardRow[]) => JSON.stringify({ format: SHARD_FORMAT, pages: rows });

/** A saved row as a page version, or null when it is not one this format writes. */
export function decodeRow(row: unknown): [string, PageVersion] | null {
  if (!Array.isArray(row) || row.length !== 9) return null;
  const [rel, size, mtimeMs, title, exact, keys64, counts64, words, wordCounts64] = row as unknown[];
  if (typeof rel !== 'string' || typeof size !== 'number' || typeof mtimeMs !== 'number' || typeof title !== 'string' || typeof keys64 !== 'string' || typeof counts64 !== 'string') return null;
  if ((words !== null && typeof words !== 'string') || typeof wordCounts64 !== 'string') return null;
  const wordCounts = fromBase64(wordCounts64);
  if (words === null ? wordCounts.length !== 0 : (words === '' ? 0 : words.split(' ').length) !== wordCounts.length) return null;
  const keyBytes = fromBase64(keys64);
  const counts = fromBase64(counts64);
  if (keyBytes.length !== counts.length * 4) return null;
  const keys = new Uint32Array(keyBytes.buffer, 0, counts.length);
  for (let i = 1; i < keys.length; i++) if (keys[i - 1] >= keys[i]) return null;
  return [rel, { size, mtimeMs, title, grams: { keys, counts, exact: exact === 1, words, wordCounts } }];
}

/**
 * The pages of saved shard `shard`, in their saved order: a row that is damaged or belongs to
 * another shard is left out, a path met twice keeps its first row. Null when the text is no shard
 * of this format (the whole shard is then made again from the pages).
 */
export function decodeShard(text: string, shard: number): Array<[string, PageVersion]> | null {
  let parsed: { format?: unknown; pages?: unknown };
  try {
    parsed = JSON.parse(text) as typeof parsed;
  } catch {
    return null;
  }
  if (!parsed || parsed.format !== SHARD_FORMAT || !Array.isArray(parsed.pages)) return null;
  const seen = new Set<string>();
  const pages: Array<[string, PageVersion]> = [];
  for (const row of parsed.pages) {
    const page = decodeRow(row);
    if (!page || seen.has(page[0]) || shardOf(page[0]) !== shard) continue;
    seen.add(page[0]);
    pages.push(page);
  }
  return pages;
}

const nameOf = (rel: string) => rel.slice(rel.lastIndexOf('/') + 1);

export const invertPageOf = (rel: string, p: PageVersion): InvertPage => ({ keys: p.grams.keys, counts: p.grams.counts, exact: p.grams.exact, title: p.title, name: nameOf(rel) });

/** A loaded shard: its pages, and their inversion by position (null when there are too many). */
export interface LoadedShard {
  pages: Array<[string, PageVersion]>;
  inversion: ShardInversion | null;
}

export function loadShard(text: string, shard: number, invert: boolean): LoadedShard | null {
  const pages = decodeShard(text, shard);
  if (!pages) return null;
  const inversion = invert && pages.length > 0 && pages.length <= MAX_INVERTED_SLOTS ? invertShard(pages.map(([rel, p]) => invertPageOf(rel, p))) : null;
  return { pages, inversion };
}

// --- the worker's requests -----------------------------------------------------------------------

export type IndexRequest =
  | { id: number; pages: Array<[string, string]> }
  | { id: number; shards: InvertPage[][] }
  | { id: number; load: { text: string; shard: number } }
  | { id: number; encode: Array<[string, PageVersion]> };

export type IndexAnswer = { id: number; facts?: IndexedFacts[]; inversions?: ShardInversion[]; loaded?: LoadedShard | null; text?: string; error?: string };

const inversionBuffers = (inv: ShardInversion) => [inv.text, inv.label].flatMap((g) => [g.keys.buffer, g.starts.buffer, g.slots.buffer, g.counts.buffer]) as ArrayBuffer[];

/**
 * Moves the grams of pages into three buffers they share (each page keeps views of its part), and
 * answers those buffers. A step's two hundred pages then reach the other side as three buffers, not
 * six hundred: every buffer is an object of its own for the page's collector to trace and sweep.
 * A shared buffer lives while one of its pages does (a page indexed again leaves its old part
 * behind until its step's other pages go too); a view sent without its buffer handed over copies
 * the whole buffer, so only whole groups of packed pages travel.
 */
export function packGrams(all: ReadonlyArray<Pick<PageGrams, 'keys' | 'counts'> & Partial<Pick<PageGrams, 'wordCounts'>>>): ArrayBuffer[] {
  let keyCount = 0;
  let wordCount = 0;
  for (const g of all) {
    keyCount += g.keys.length;
    wordCount += g.wordCounts?.length ?? 0;
  }
  const keys = new Uint32Array(keyCount);
  const counts = new Uint8Array(keyCount);
  const words = new Uint8Array(wordCount);
  let k = 0;
  let w = 0;
  for (const g of all) {
    const n = g.keys.length;
    keys.set(g.keys, k);
    counts.set(g.counts, k);
    g.keys = keys.subarray(k, k + n);
    g.counts = counts.subarray(k, k + n);
    k += n;
    if (g.wordCounts) {
      const m = g.wordCounts.length;
      words.set(g.wordCounts, w);
      g.wordCounts = words.subarray(w, w + m);
      w += m;
    }
  }
  return [keys.buffer, counts.buffer, words.buffer];
}

/** One request's answer and the buffers it hands over (made here, so the asker may own them). */
export function answerIndexRequest(req: IndexRequest): { answer: IndexAnswer; transfer: ArrayBuffer[] } {
  try {
    if ('shards' in req) {
      const inversions = req.shards.map(invertShard);
      return { answer: { id: req.id, inversions }, transfer: inversions.flatMap(inversionBuffers) };
    }
    if ('encode' in req) return { answer: { id: req.id, text: shardText(req.encode.map(([rel, p]) => encodeRow(rel, p))) }, transfer: [] };
    if ('load' in req) {
      const loaded = loadShard(req.load.text, req.load.shard, true);
      const transfer = loaded ? [...packGrams(loaded.pages.map(([, p]) => p.grams)), ...(loaded.inversion ? inversionBuffers(loaded.inversion) : [])] : [];
      return { answer: { id: req.id, loaded }, transfer };
    }
    const facts = req.pages.map(([name, text]) => indexedFacts(name, text));
    return { answer: { id: req.id, facts }, transfer: packGrams(facts.map((f) => f.grams)) };
  } catch (err) {
    return { answer: { id: req.id, error: String(err) }, transfer: [] };
  }
}
