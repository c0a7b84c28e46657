// The two caches of model work in a book folder: chunk results ("analysis/result-cache/") and stage
// values such as an aggregate or a recognition ("analysis/stage-cache/"). A key is the SHA-256 of
// everything the answer depends on — the chapter files' digests, the task's choices, the model's
// identity and the writer's active memory rules — so any change misses, and an unchanged range
// costs no model request. The identity never carries the API key: the endpoint is reduced to the
// address without credentials or key-like query parameters. A cache problem only costs a
// recomputation; none of these functions ever rejects.
import { isAbsolutePath, isPathInside, normalizeComparablePath } from '../lib/path-utils';
import {
  getProviderConfig,
  loadUserMemory,
  maxContextSizeOf,
  maxOutputTokensOf,
  refreshRuleStatuses,
  sha256Hex,
  type LlmConfig,
} from '../llm';
import { sha256HexSync } from '../llm/sha256';
import { fileDigests, readFile, readFiles, writeFileAtomic, type FileReadResult } from '../project/fs';
import { loadBookMetadata } from '../project/book-analysis/library';
import { rememberCopySource } from './result-copy';
import type { EvidenceSnippet } from '../project/book-analysis/evidence';
import {
  SAFE_ID,
  analysisFolder,
  chapterFilePath,
  projectOfBook,
  type AnalysisChunk,
  type AnalysisSkill,
  type AnalysisTask,
  type ChunkOutput,
} from './analysis-records';

export const CACHE_ALGORITHM_VERSION = 'book-analysis-chunks-v2';
export const CHUNK_CACHE_OUTSIDE = '分析缓存必须位于当前项目的作品目录内';
export const STAGE_CACHE_OUTSIDE = '分析缓存必须位于指定作品目录内';
const KEY_PATTERN = /^[0-9a-f]{64}$/;
// An empty chapter has nothing to analyse and gives no key.
const EMPTY_TEXT_SHA256 = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';

// --- JSON text with sorted keys ---------------------------------------------------------------

export function sortedJson(value: unknown): string {
  return JSON.stringify(value, (_k, v: unknown) => {
    if (v && typeof v === 'object' && !Array.isArray(v)) {
      const out: Record<string, unknown> = {};
      for (const k of Object.keys(v as Record<string, unknown>).sort()) out[k] = (v as Record<string, unknown>)[k];
      return out;
    }
    return v;
  });
}

// --- the model's identity ---------------------------------------------------------------------

const SECRET_PARAMS = new Set(['api-key', 'api_key', 'apikey', 'key', 'token', 'access-token', 'access_token', 'authorization', 'password', 'secret']);
const AGENTS = new Set(['claude-code', 'codex-cli']);

/** The request address without user, password, fragment and key-like parameters, the rest sorted. */
export function strippedEndpoint(url: string): string | null {
  try {
    const u = new URL(url);
    u.username = '';
    u.password = '';
    u.hash = '';
    const kept = [...u.searchParams.entries()].filter(([k]) => !SECRET_PARAMS.has(k.toLowerCase())).sort(([a, av], [b, bv]) => (a < b ? -1 : a > b ? 1 : av < bv ? -1 : av > bv ? 1 : 0));
    u.search = '';
    for (const [k, v] of kept) u.searchParams.append(k, v);
    return u.toString();
  } catch {
    return null;
  }
}

export function modelIdentity(config: LlmConfig): Record<string, unknown> {
  const agent = AGENTS.has(config.provider);
  let endpoint: string | null = null;
  let parameters: Record<string, unknown> | null = null;
  if (!agent) {
    try {
      const request = getProviderConfig(config);
      endpoint = strippedEndpoint(request.url);
      const body = { ...request.buildBody([], {}) };
      for (const k of ['messages', 'contents', 'input', 'system', 'instructions']) delete body[k];
      parameters = body;
    } catch {
      // A configuration the provider table cannot build for has no request to compare.
    }
  }
  const mode = config.reasoning?.mode ?? 'auto';
  const identity: Record<string, unknown> = {
    provider: config.provider,
    model: config.model,
    apiMode: config.provider === 'custom' ? config.apiMode || 'chat_completions' : null,
    endpoint,
    maxContextSize: maxContextSizeOf(config),
    maxOutputTokens: maxOutputTokensOf(config),
    reasoning: mode === 'custom' ? { mode, budgetTokens: config.reasoning?.budgetTokens } : { mode },
    parameters,
  };
  if (agent) identity.localCliIsolation = config.localCliIsolation ?? null;
  if (config.provider === 'codex-cli') identity.codexSpeedMode = config.codexSpeedMode ?? null;
  if (config.provider === 'cursor-cli') identity.cursorSpeedMode = (config as { cursorSpeedMode?: unknown }).cursorSpeedMode ?? null;
  return identity;
}

// Keys are made many times a second during a run, each needing the identity of the same model;
// it is remembered under the digest of the configuration's text (which holds the API key, so the
// text itself is not kept), and any change of a setting makes a new one.
const identities = new Map<string, string>();
function identityText(config: LlmConfig): string {
  let text: string;
  try {
    text = sha256HexSync(JSON.stringify(config));
  } catch {
    return JSON.stringify(modelIdentity(config));
  }
  let identity = identities.get(text);
  if (identity === undefined) {
    identity = JSON.stringify(modelIdentity(config));
    if (identities.size >= 16) identities.delete(identities.keys().next().value!);
    identities.set(text, identity);
  }
  return identity;
}
const identityOf = (config: LlmConfig) => JSON.parse(identityText(config)) as Record<string, unknown>;

/** The global rules that shape every answer, as they stand now. */
export function userMemoryKeyPart(now = Date.now()): Array<Record<string, unknown>> {
  let memory;
  try {
    memory = refreshRuleStatuses(loadUserMemory(), now);
  } catch {
    return [];
  }
  if (!memory.enabled || !memory.autoRead) return [];
  return memory.rules
    .filter((r) => r.enabled && (r.status ?? 'active') === 'active' && (r.scope ?? 'global') === 'global' && (!memory.onlyManual || r.source === 'manual'))
    .map((r) => ({ rule: r.rule, category: r.category, source: r.source, surfaces: r.surfaces, confidence: r.confidence, fingerprint: r.fingerprint, updatedAt: r.updatedAt }));
}

// A chunk's key text is small and made many times a run: it is hashed here rather than by a round
// trip to the platform's digest, which pays off only for long texts (a stage's materials).
const SMALL_KEY_TEXT = 32_768;
// A stage's key is made again moments after its first making to see that nothing changed
// meanwhile; the same long text (an aggregate's materials run to hundreds of kilobytes) is then
// not hashed a second time. Only exact texts are remembered, so a changed one is always hashed.
const longKeys: Array<{ text: string; key: Promise<string> }> = [];
// A chunk's key is made when its module is looked up ahead, again when the chunk takes its slot
// and once more to see that the task did not change meanwhile: the same text each time. Each text
// is hashed once and its key remembered, exactly (a changed text is a new entry), within a bound
// on entries and on the text held.
const SHORT_KEYS = 1024;
const SHORT_KEY_TEXT_UNITS = 4 * 1024 * 1024;
const shortKeys = new Map<string, string>();
let shortKeyUnits = 0;
function shortKeyHash(text: string): string {
  const known = shortKeys.get(text);
  if (known !== undefined) return known;
  const key = sha256HexSync(text);
  shortKeys.set(text, key);
  shortKeyUnits += text.length;
  while (shortKeys.size > SHORT_KEYS || shortKeyUnits > SHORT_KEY_TEXT_UNITS) {
    const first = shortKeys.keys().next().value!;
    shortKeys.delete(first);
    shortKeyUnits -= first.length;
  }
  return key;
}
function keyHash(text: string): Promise<string> {
  if (text.length <= SMALL_KEY_TEXT) return Promise.resolve(shortKeyHash(text));
  const known = longKeys.find((k) => k.text === text);
  if (known) return known.key;
  const key = sha256Hex(text);
  longKeys.unshift({ text, key });
  if (longKeys.length > 4) longKeys.pop();
  // A failed digest is not kept for the next caller.
  key.catch(() => {
    const at = longKeys.findIndex((k) => k.key === key);
    if (at >= 0) longKeys.splice(at, 1);
  });
  return key;
}

function hasDotSegments(path: string): boolean {
  return normalizeComparablePath(path).split('/').some((s) => s === '.' || s === '..');
}

// --- evidence re-labelling --------------------------------------------------------------------

class StaleEvidence extends Error {}

/** Maps every `evidenceIds` entry and `evidenceId` field through `ids` and sets every `taskId`;
 * an id the map does not know means the cached result points at evidence it no longer has. */
function relabel(value: unknown, ids: Map<string, string>, taskId: string, oldTaskIds?: Set<string>): unknown {
  if (Array.isArray(value)) return value.map((v) => relabel(v, ids, taskId, oldTaskIds));
  if (!value || typeof value !== 'object') return value;
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(value as Record<string, unknown>)) {
    if (k === 'evidenceIds') {
      if (!Array.isArray(v)) throw new StaleEvidence('分析缓存的证据引用不完整');
      out[k] = v.map((id) => {
        const mapped = typeof id === 'string' ? ids.get(id) : undefined;
        if (!mapped) throw new StaleEvidence('分析缓存的证据引用已失效');
        return mapped;
      });
    } else if (k === 'evidenceId' && typeof v === 'string') {
      const mapped = ids.get(v);
      if (!mapped) throw new StaleEvidence('分析缓存的证据引用已失效');
      out[k] = mapped;
    } else if (k === 'taskId') {
      if (typeof v === 'string') oldTaskIds?.add(v);
      out[k] = taskId;
    } else {
      out[k] = relabel(v, ids, taskId, oldTaskIds);
    }
  }
  return out;
}

/** Every string equal to one of `from` becomes the string at the same place in `to`. */
export function replaceStrings(value: unknown, from: readonly string[], to: readonly string[]): unknown {
  const map = new Map<string, string>();
  from.forEach((f, i) => map.set(f, to[i]));
  const walk = (v: unknown): unknown => {
    if (typeof v === 'string') return map.get(v) ?? v;
    if (Array.isArray(v)) return v.map(walk);
    if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v as Record<string, unknown>).map(([k, x]) => [k, walk(x)]));
    return v;
  };
  return walk(value);
}

// --- validity ---------------------------------------------------------------------------------

const finite = (v: unknown) => typeof v === 'number' && Number.isFinite(v);
const nonEmpty = (v: unknown) => typeof v === 'string' && v.trim() !== '';
const norm = (s: unknown) => (typeof s === 'string' ? s.trim().toLowerCase().replace(/\s+/g, '') : '');

function namesOf(c: { name?: unknown; aliases?: unknown }): string[] {
  return [c.name, ...(Array.isArray(c.aliases) ? c.aliases : [])].map(norm).filter(Boolean);
}

function resultUsable(result: Record<string, unknown>): boolean {
  return !('error' in result) && result.success !== false && result.cacheable !== false;
}

export function isValidChunkOutput(output: unknown, task: AnalysisTask, skill: AnalysisSkill, chunk: AnalysisChunk): output is ChunkOutput {
  if (!output || typeof output !== 'object') return false;
  const { result, evidence } = output as { result?: unknown; evidence?: unknown };
  if (!result || typeof result !== 'object' || Array.isArray(result) || !Array.isArray(evidence)) return false;
  const r = result as Record<string, unknown>;
  if (!resultUsable(r)) return false;
  const seen = new Set<string>();
  for (const e of evidence as EvidenceSnippet[]) {
    if (!e || typeof e !== 'object' || 'error' in e || (e as { success?: unknown }).success === false) return false;
    if (e.version !== 1 || !nonEmpty(e.id) || seen.has(e.id)) return false;
    seen.add(e.id);
    if (e.bookId !== task.bookId || e.skill !== skill || !nonEmpty(e.taskId)) return false;
    if (!chunk.chapterIds.includes(e.chapterId)) return false;
    const order = e.chapterOrder as unknown;
    if (!finite(order) || (order as number) < chunk.startOrder || (order as number) > chunk.endOrder) return false;
    if (!nonEmpty(e.text) || !Array.isArray(e.tags) || !(e.tags as unknown[]).every((t) => typeof t === 'string')) return false;
    if (typeof e.reason !== 'string' || typeof e.purpose !== 'string' || typeof e.enabled !== 'boolean' || typeof e.userPinned !== 'boolean') return false;
    if (!finite(e.createdAt) || !finite(e.updatedAt)) return false;
  }
  if (skill === 'characters') {
    const targets = task.targetCharacters ?? [];
    const records = Array.isArray(r.characters) ? (r.characters as Array<{ name?: unknown; aliases?: unknown }>) : null;
    if (!targets.length || !records || records.length < targets.length) return false;
    return targets.every((t) => {
      const want = new Set(namesOf(t));
      return records.some((rec) => namesOf(rec).some((n) => want.has(n)));
    });
  }
  if (skill === 'story') {
    const map = r.map as { schemaVersion?: unknown; bookId?: unknown; chapters?: unknown } | undefined;
    const range = r.rangeChapterIds;
    if (!map || map.schemaVersion !== 1 || map.bookId !== task.bookId || !Array.isArray(range)) return false;
    if (!chunk.chapterIds.every((id) => range.includes(id))) return false;
    const chapters = Array.isArray(map.chapters) ? (map.chapters as Array<{ chapterId?: unknown; mainEvents?: unknown }>) : [];
    return chunk.chapterIds.every((id) => chapters.some((c) => c.chapterId === id && Array.isArray(c.mainEvents) && c.mainEvents.length > 0));
  }
  const sampled = r.sampledChapterIds;
  return Array.isArray(sampled) && chunk.chapterIds.every((id) => sampled.includes(id)) && !!r.layers && typeof r.layers === 'object' && Array.isArray(r.samples);
}

// --- the chunk result cache -------------------------------------------------------------------

export interface ChunkCacheContext {
  task: AnalysisTask;
  skill: AnalysisSkill;
  chunk: AnalysisChunk;
  bookPath: string;
  projectPath: string;
  llmConfig: LlmConfig;
  now?: () => number;
  /** Chapter digests and book title read by an earlier key of the same chunk analysis; a key
   * made with it re-reads nothing and fills it when empty. */
  reads?: { chapters?: Array<{ id: string; sha256: string }>; title?: string; author?: string | null };
}

export interface ChunkResultCache {
  createKey(context: ChunkCacheContext): Promise<string | null>;
  read(context: ChunkCacheContext, key: string): Promise<ChunkOutput | null>;
  write(context: ChunkCacheContext, key: string, value: ChunkOutput, signal?: AbortSignal): Promise<void>;
  /** The keys and stored outputs of several chunks of one book at once — their chapters and
   * records each read in one pass — with every context's `reads` filled for the keys made again
   * later. Answers what `createKey` and `read` would, one entry per context; never rejects. */
  lookUp?(contexts: ChunkCacheContext[]): Promise<ChunkLookup[]>;
}

export interface ChunkLookup {
  key: string | null;
  output: ChunkOutput | null;
}

/** The book folder when it may hold caches: absolute, inside the project, no dot segments. */
function cacheBookPath(bookPath: string, projectPath: string | undefined, message: string): string | null {
  const book = normalizeComparablePath(bookPath);
  const inside = projectPath === undefined || (isAbsolutePath(projectPath) && !hasDotSegments(projectPath) && isPathInside(book, projectPath) && book !== normalizeComparablePath(projectPath));
  if (!isAbsolutePath(book) || hasDotSegments(book) || !inside) {
    console.warn(`[book-analysis] ${message}:`, bookPath);
    return null;
  }
  return book;
}

export const resultCachePath = (bookPath: string, key: string) => `${analysisFolder(bookPath)}/result-cache/${key}.json`;
export const stageCachePath = (bookPath: string, key: string) => `${analysisFolder(bookPath)}/stage-cache/${key}.json`;

/** The text a record file starts with before its output's text: the fields in the order the
 * write gives them, so the output's own text (and its digest) can be found without parsing. */
const recordHead = (key: string, outputHash: string) => `{"version":1,"algorithmVersion":${JSON.stringify(CACHE_ALGORITHM_VERSION)},"key":${JSON.stringify(key)},"outputHash":${JSON.stringify(outputHash)},"output":`;

/** A record's text once parsed and checked against its own key and output digest: what holds of
 * it whatever task reads it. */
interface CheckedRecord {
  output: ChunkOutput;
  /** The output's text as the record holds it, when the record has the written shape. */
  outputText: string | null;
  outputHash: string;
  /** UTF-8 bytes before the output's text (the head is all ASCII). */
  offset: number;
}

/** The record's text parsed and checked (version, key, output digest), or null when it does not hold. */
async function checkedRecordOf(key: string, text: string): Promise<CheckedRecord | null> {
  try {
    const record = JSON.parse(text) as { version?: unknown; algorithmVersion?: unknown; key?: unknown; outputHash?: unknown; output?: unknown };
    if (record.version !== 1 || record.algorithmVersion !== CACHE_ALGORITHM_VERSION || record.key !== key) return null;
    if (typeof record.outputHash !== 'string' || !KEY_PATTERN.test(record.outputHash)) return null;
    // The hash is of the output's text as the record holds it; a record of another shape is
    // checked against the output's compact text, as records were once written.
    const head = recordHead(key, record.outputHash);
    const outputText = text.startsWith(head) && text.endsWith('}') ? text.slice(head.length, -1) : null;
    if (record.outputHash !== (await sha256Hex(outputText ?? JSON.stringify(record.output)))) return null;
    return { output: record.output as ChunkOutput, outputText, outputHash: record.outputHash, offset: head.length };
  } catch {
    return null;
  }
}

/** A checked record's output re-labelled for the context's task, or null when it does not hold
 * for it. Given the record's path, the output remembers how the back end can copy its result file
 * from the record instead of the page sending it. The checked record itself is left as it was. */
function relabelledOutputOf(ctx: ChunkCacheContext, checked: CheckedRecord, recordPath?: string): ChunkOutput | null {
  try {
    const { output, outputText } = checked;
    if (!isValidChunkOutput(output, ctx.task, ctx.skill, ctx.chunk)) return null;
    const now = (ctx.now ?? Date.now)();
    const ids = new Map<string, string>();
    output.evidence.forEach((e, i) => ids.set(e.id, `evidence-${ctx.task.id}-${ctx.skill}-${ctx.chunk.id}-${i + 1}`));
    const oldTaskIds = new Set<string>();
    const result = relabel(output.result, ids, ctx.task.id, oldTaskIds) as Record<string, unknown>;
    const evidence = output.evidence.map((e) => ({ ...e, id: ids.get(e.id)!, taskId: ctx.task.id, bookId: ctx.task.bookId, skill: ctx.skill, enabled: true, userPinned: false, createdAt: now, updatedAt: now }));
    const relabelled = { result, evidence };
    // A copy is sent before the page checks that it gives the result file's own text; a record
    // of the older compact form never does, and is not offered as a copy at all.
    if (recordPath && outputText !== null && outputText.startsWith('{\n')) {
      // The texts re-labelling changes, longest first so that an evidence id is replaced whole
      // before the task id inside it could be.
      const pairs = new Map<string, string>();
      for (const [from, to] of ids) pairs.set(JSON.stringify(from), JSON.stringify(to));
      for (const e of output.evidence) {
        if (typeof e.taskId === 'string') oldTaskIds.add(e.taskId);
        pairs.set(`"createdAt": ${JSON.stringify(e.createdAt)}`, `"createdAt": ${now}`);
        pairs.set(`"updatedAt": ${JSON.stringify(e.updatedAt)}`, `"updatedAt": ${now}`);
      }
      for (const old of oldTaskIds) pairs.set(JSON.stringify(old), JSON.stringify(ctx.task.id));
      const replace = [...pairs].filter(([a, b]) => a !== b).sort((a, b) => b[0].length - a[0].length);
      rememberCopySource(relabelled, { source: recordPath, offset: checked.offset, text: outputText, sha256: checked.outputHash, replace });
    }
    return relabelled;
  } catch (err) {
    if (err instanceof StaleEvidence) console.warn(`[book-analysis] ${err.message}`);
    return null;
  }
}

/** A stored record's output re-labelled for the context's task, or null when it does not hold. */
async function cachedOutputOf(ctx: ChunkCacheContext, key: string, text: string, recordPath?: string): Promise<ChunkOutput | null> {
  const checked = await checkedRecordOf(key, text);
  return checked && relabelledOutputOf(ctx, checked, recordPath);
}

// The keys the last look-ups of this cache found, by book, skill and chapters: a run again over
// the same chunks reads the records of those keys while its chapters are digested, and keeps a
// record only for the key its digests then make.
const REMEMBERED_KEYS = 4096;
// Records a look-up read and checked, by path, with the digest of their whole file: a run again
// over the same chunks asks the back end for that digest alongside its chapters' and, where it is
// the same, takes the record as checked (the same bytes) instead of reading, parsing and hashing
// it again. Bounded by count and by the text held.
const CHECKED_RECORDS = 256;
const CHECKED_TEXT_UNITS = 4 * 1024 * 1024;

export function createChunkResultCache(): ChunkResultCache {
  const lastKeys = new Map<string, string>();
  const checkedRecords = new Map<string, { fileSha256: string; record: CheckedRecord; size: number }>();
  let checkedSize = 0;
  const forgetChecked = (path: string) => {
    const old = checkedRecords.get(path);
    if (old) checkedSize -= old.size;
    checkedRecords.delete(path);
  };
  const rememberChecked = (path: string, fileSha256: string, record: CheckedRecord, size: number) => {
    forgetChecked(path);
    if (size > CHECKED_TEXT_UNITS) return;
    checkedRecords.set(path, { fileSha256, record, size });
    checkedSize += size;
    while (checkedRecords.size > CHECKED_RECORDS || checkedSize > CHECKED_TEXT_UNITS) {
      const [first, entry] = checkedRecords.entries().next().value!;
      checkedRecords.delete(first);
      checkedSize -= entry.size;
    }
  };
  const placeOf = (book: string, ctx: ChunkCacheContext) => `${book}\n${ctx.skill}\n${ctx.chunk.chapterIds.join('/')}`;
  const rememberKey = (place: string, key: string) => {
    lastKeys.delete(place);
    lastKeys.set(place, key);
    if (lastKeys.size > REMEMBERED_KEYS) lastKeys.delete(lastKeys.keys().next().value!);
  };
  const cache: ChunkResultCache = {
    async createKey(ctx) {
      try {
        const book = cacheBookPath(ctx.bookPath, ctx.projectPath, CHUNK_CACHE_OUTSIDE);
        if (!book) return null;
        if (!ctx.llmConfig.provider || !ctx.llmConfig.model || !ctx.chunk.chapterIds.length) return null;
        if (!ctx.chunk.chapterIds.every((id) => SAFE_ID.test(id))) return null;
        let chapters = ctx.reads?.chapters;
        if (!chapters || chapters.map((c) => c.id).join('/') !== ctx.chunk.chapterIds.join('/')) {
          const digests = await fileDigests(projectOfBook(book), ctx.chunk.chapterIds.map((id) => chapterFilePath(book, id)));
          chapters = [];
          for (let i = 0; i < digests.length; i++) {
            const d = digests[i];
            if ('error' in d || d.sha256 === EMPTY_TEXT_SHA256) return null;
            chapters.push({ id: ctx.chunk.chapterIds[i], sha256: d.sha256 });
          }
          if (ctx.reads) ctx.reads.chapters = chapters;
        }
        let title = ctx.reads?.title;
        let author = ctx.reads?.author ?? null;
        if (title === undefined) {
          const metadata = await loadBookMetadata(book);
          if (!metadata || typeof metadata.title !== 'string') return null;
          title = metadata.title;
          author = metadata.author ?? null;
          if (ctx.reads) Object.assign(ctx.reads, { title, author });
        }
        const module = ctx.task.modules[ctx.skill];
        const material = {
          version: 1,
          algorithmVersion: CACHE_ALGORITHM_VERSION,
          projectPath: normalizeComparablePath(ctx.projectPath),
          bookPath: book,
          bookId: ctx.task.bookId,
          book: { title, author },
          skill: ctx.skill,
          range: { startOrder: ctx.chunk.startOrder, endOrder: ctx.chunk.endOrder },
          chapters,
          task: {
            range: ctx.task.range,
            moduleRange: module?.range ?? null,
            selectedSkills: ctx.task.selectedSkills,
            targetCharacters: ctx.task.targetCharacters ?? null,
            charactersCompleted: ctx.skill === 'story' ? ctx.task.modules.characters?.status === 'completed' : null,
          },
          request: { model: identityOf(ctx.llmConfig), userMemory: userMemoryKeyPart() },
        };
        return await keyHash(sortedJson(material));
      } catch {
        return null;
      }
    },

    async read(ctx, key) {
      if (!KEY_PATTERN.test(key)) return null;
      let text: string;
      try {
        // One read: a missing record rejects like a damaged one, and both are a miss.
        text = await readFile(resultCachePath(ctx.bookPath, key));
      } catch {
        return null;
      }
      return cachedOutputOf(ctx, key, text, resultCachePath(ctx.bookPath, key));
    },

    async lookUp(contexts) {
      const none = contexts.map(() => ({ key: null, output: null }));
      try {
        if (!contexts.length) return none;
        const book = cacheBookPath(contexts[0].bookPath, contexts[0].projectPath, CHUNK_CACHE_OUTSIDE);
        if (!book || contexts.some((c) => normalizeComparablePath(c.bookPath) !== book)) return none;
        // Every chapter the chunks cover, digested once, in the back end: the texts are not needed here.
        const ids = [...new Set(contexts.flatMap((c) => c.chunk.chapterIds))].filter((id) => SAFE_ID.test(id));
        const guessed = [...new Set(contexts.flatMap((c) => lastKeys.get(placeOf(book, c)) ?? []))];
        // A record checked before is digested with the chapters; the others are read at once.
        const known = guessed.filter((k) => checkedRecords.has(resultCachePath(book, k)));
        const unknown = guessed.filter((k) => !checkedRecords.has(resultCachePath(book, k)));
        const early = unknown.length ? readFiles(projectOfBook(book), unknown.map((k) => resultCachePath(book, k))).catch(() => []) : Promise.resolve([]);
        const digestPaths = [...ids.map((id) => chapterFilePath(book, id)), ...known.map((k) => resultCachePath(book, k))];
        const [found, metadata] = await Promise.all([digestPaths.length ? fileDigests(projectOfBook(book), digestPaths) : [], loadBookMetadata(book)]);
        const digests = new Map<string, string>();
        found.slice(0, ids.length).forEach((d, i) => 'sha256' in d && d.sha256 !== EMPTY_TEXT_SHA256 && digests.set(ids[i], d.sha256));
        // The records whose bytes are those checked before; a changed one is read again, a gone one is a miss.
        const unchanged = new Map<string, CheckedRecord>();
        const gone = new Set<string>();
        found.slice(ids.length).forEach((d, k) => {
          const entry = checkedRecords.get(resultCachePath(book, known[k]));
          if (!('sha256' in d)) {
            gone.add(known[k]);
            forgetChecked(resultCachePath(book, known[k]));
          }
          else if (entry && entry.fileSha256 === d.sha256) unchanged.set(known[k], entry.record);
        });
        if (!metadata || typeof metadata.title !== 'string') return none;
        const keys: Array<string | null> = [];
        for (const ctx of contexts) {
          const chapters = ctx.chunk.chapterIds.map((id) => ({ id, sha256: digests.get(id) }));
          if (chapters.some((c) => c.sha256 === undefined)) {
            keys.push(null);
            continue;
          }
          ctx.reads = { chapters: chapters as Array<{ id: string; sha256: string }>, title: metadata.title, author: metadata.author ?? null };
          keys.push(await cache.createKey(ctx));
        }
        const wanted = keys.flatMap((k, i) => (k ? [i] : []));
        for (const i of wanted) rememberKey(placeOf(book, contexts[i]), keys[i]!);
        // A record read early stands for its key only: a chunk whose key changed reads its own.
        const byKey = new Map<string, FileReadResult>();
        (await early).forEach((r, k) => byKey.set(unknown[k], r));
        const late = [...new Set(wanted.map((i) => keys[i]!).filter((k) => !byKey.has(k) && !unchanged.has(k) && !gone.has(k)))];
        const read = late.length ? await readFiles(projectOfBook(book), late.map((k) => resultCachePath(book, k))) : [];
        read.forEach((r, k) => byKey.set(late[k], r));
        // Each record read is checked once, however many chunks share its key.
        const checking = new Map<string, Promise<CheckedRecord | null>>();
        const checkedOf = (key: string): Promise<CheckedRecord | null> => {
          const held = unchanged.get(key);
          if (held) return Promise.resolve(held);
          let made = checking.get(key);
          if (!made) {
            const r = byKey.get(key);
            made = r && 'text' in r ? checkedRecordOf(key, r.text) : Promise.resolve(null);
            if (r && 'text' in r) {
              const { path, text } = r;
              void made.then(async (record) => record && rememberChecked(path, await sha256Hex(text), record, text.length)).catch(() => undefined);
            }
            checking.set(key, made);
          }
          return made;
        };
        const out: ChunkLookup[] = keys.map((key) => ({ key, output: null }));
        await Promise.all(
          wanted.map(async (i) => {
            const record = await checkedOf(keys[i]!);
            if (record) out[i].output = relabelledOutputOf(contexts[i], record, resultCachePath(book, keys[i]!));
          }),
        );
        return out;
      } catch {
        return none;
      }
    },

    async write(ctx, key, value, signal) {
      try {
        if (signal?.aborted || !KEY_PATTERN.test(key)) return;
        if (!isValidChunkOutput(value, ctx.task, ctx.skill, ctx.chunk)) return;
        if (!value.evidence.every((e) => e.taskId === ctx.task.id)) return;
        const book = cacheBookPath(ctx.bookPath, ctx.projectPath, CHUNK_CACHE_OUTSIDE);
        if (!book) return;
        // The output as a result file holds it (two-space JSON), so a later hit's result file can
        // be copied from here; the head is all ASCII, so its length is its length in bytes.
        const outputText = JSON.stringify({ result: value.result, evidence: value.evidence }, null, 2);
        const outputHash = await sha256Hex(outputText);
        await writeFileAtomic(resultCachePath(book, key), `${recordHead(key, outputHash)}${outputText}}`);
      } catch (err) {
        console.warn('[book-analysis] 区块缓存写入失败:', err);
      }
    },
  };
  return cache;
}

// --- the stage cache --------------------------------------------------------------------------

export interface StageCacheContext {
  bookPath: string;
  projectPath?: string;
  stage: string;
  llmConfig: LlmConfig;
  materials: unknown;
}

export interface StageCache {
  createKey(context: StageCacheContext): Promise<string | null>;
  read(context: StageCacheContext, key: string): Promise<unknown | null>;
  write(context: StageCacheContext, key: string, value: unknown, signal?: AbortSignal): Promise<void>;
}

const MADE_STAGE_KEYS = 4;

export function createStageCache(): StageCache {
  // An aggregate's key is made again moments after its first making, from the same materials (an
  // object never changed once built) and the model and memory rules as they stand then: their
  // JSON text, hundreds of kilobytes, is made once.
  const materialTexts = new WeakMap<object, string>();
  const materialsText = (materials: unknown) => {
    if (!materials || typeof materials !== 'object') return JSON.stringify(materials);
    let text = materialTexts.get(materials);
    if (text === undefined) materialTexts.set(materials, (text = JSON.stringify(materials)));
    return text;
  };
  // The key made again from the same materials finds its text by its two parts: the materials'
  // text is the very string made the first time, so it compares at once, where the joined text
  // (hundreds of kilobytes) would be compared whole — on the aggregate's path, a millisecond.
  const madeKeys: Array<{ head: string; materials: string; key: Promise<string> }> = [];
  return {
    async createKey(ctx) {
      try {
        const book = cacheBookPath(ctx.bookPath, ctx.projectPath, STAGE_CACHE_OUTSIDE);
        if (!book || !ctx.llmConfig.provider || !ctx.llmConfig.model) return null;
        // The text JSON.stringify gives for {version, stage, bookPath, identity, materials}.
        const head = JSON.stringify({ version: CACHE_ALGORITHM_VERSION, stage: ctx.stage, bookPath: book, identity: { model: identityOf(ctx.llmConfig), userMemory: userMemoryKeyPart() } });
        const materials = materialsText(ctx.materials);
        if (materials === undefined) return await keyHash(head);
        const made = madeKeys.find((k) => k.head === head && k.materials === materials);
        if (made) return await made.key;
        const key = keyHash(`${head.slice(0, -1)},"materials":${materials}}`);
        madeKeys.unshift({ head, materials, key });
        if (madeKeys.length > MADE_STAGE_KEYS) madeKeys.pop();
        // A failed digest is not kept for the next caller.
        key.catch(() => {
          const at = madeKeys.findIndex((k) => k.key === key);
          if (at >= 0) madeKeys.splice(at, 1);
        });
        return await key;
      } catch {
        return null;
      }
    },

    async read(ctx, key) {
      try {
        if (!KEY_PATTERN.test(key)) return null;
        // One read: a missing record rejects like a damaged one, and both are a miss.
        const record = JSON.parse(await readFile(stageCachePath(ctx.bookPath, key))) as { version?: unknown; stage?: unknown; key?: unknown; hash?: unknown; value?: unknown };
        if (record.version !== CACHE_ALGORITHM_VERSION || record.key !== key || record.stage !== ctx.stage) return null;
        if (record.value === undefined || record.value === null) return null;
        if (record.hash !== (await sha256Hex(JSON.stringify(record.value)))) return null;
        return record.value;
      } catch {
        return null;
      }
    },

    async write(ctx, key, value, signal) {
      try {
        if (signal?.aborted || !KEY_PATTERN.test(key) || value === null || value === undefined) return;
        const book = cacheBookPath(ctx.bookPath, ctx.projectPath, STAGE_CACHE_OUTSIDE);
        if (!book) return;
        const record = { version: CACHE_ALGORITHM_VERSION, stage: ctx.stage, key, hash: await sha256Hex(JSON.stringify(value)), value };
        await writeFileAtomic(stageCachePath(book, key), JSON.stringify(record));
      } catch (err) {
        console.warn('[book-analysis] 阶段缓存写入失败:', err);
      }
    },
  };
}
