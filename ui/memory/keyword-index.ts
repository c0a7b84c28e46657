// The keyword search's index of a novel's knowledge folder: per page its title and grams
// (keyword-grams.ts), kept for the page version the catalogue lists (size and modification time).
// A search reads only the pages whose version changed since they were indexed; the index is kept in
// the project's ".kavi/keyword-index/" in shards, so a later session starts from it, and it is
// brought up to date in the background once a novel's catalogue is loaded, its pages worked out in
// a web worker, which also encodes the shards to be written (written one at a time while the page
// is idle) and decodes the saved shards when a novel opens. The shards are a cache: one
// that cannot be read is rebuilt from the pages.
import { create } from 'zustand';
import { runWithConcurrency } from '../lib/async-pool';
import { normalizePath } from '../lib/path-utils';
import { backgroundTask } from '../lib/background-task';
import { nextTask, sliceBudget, untilTypingPauses } from '../lib/yield-to-browser';
import { knowledgeEntries, useCatalogueStore, type CatalogueEntry } from '../project/catalogue';
import { readFile, readFiles, subscribeProjectFileMutations, writeFileAtomic } from '../project/fs';
import { indexedFacts, MAX_INVERTED_SLOTS, type IndexedFacts, type PageLocator, type ShardInversion } from './keyword-grams';
import { encodeRow, invertPageOf, loadShard, packGrams, SHARD_FORMAT, SHARDS, shardOf, type IndexAnswer, type IndexRequest, type LoadedShard, type PageVersion, type ShardRow } from './keyword-index-work';

export { SHARDS, shardOf };

export interface IndexedPage extends PageVersion {
  /** The lower-cased title and file name, and the file's stem, made by the first search that asks. */
  label?: string;
  stem?: string;
}

/** The pages to index: the knowledge folder's Markdown pages the catalogue could read. */
// Every search of a turn asks with the same listing: it is filtered once per listing.
const indexable = new WeakMap<readonly CatalogueEntry[], readonly CatalogueEntry[]>();
export function indexablePages(entries: readonly CatalogueEntry[]): readonly CatalogueEntry[] {
  let list = indexable.get(entries);
  if (!list) {
    list = entries.filter((e) => e.rel.endsWith('.md') && !e.unreadable);
    indexable.set(entries, list);
  }
  return list;
}

// --- indexing progress ---------------------------------------------------------------------------

export interface KeywordIndexProgress {
  /** The novel being indexed, null when nothing is under way. */
  projectPath: string | null;
  done: number;
  total: number;
}

/** Shown while a long index build runs (the first time a large novel is opened). */
export const useKeywordIndexProgress = create<KeywordIndexProgress>(() => ({ projectPath: null, done: 0, total: 0 }));

// --- the index of one project --------------------------------------------------------------------

/** Pages read and worked out per step; between steps the page answers the writer. */
export const INDEX_STEP = 400;
const PERSIST_DELAY_MS = 3000;
/** A build of at least this many pages shows its progress. */
const PROGRESS_FROM = 1000;

interface ProjectIndex {
  project: string;
  pages: Map<string, IndexedPage>;
  loaded: Promise<void>;
  /** Steps run one at a time, so a search and the background build never index a page twice. */
  lock: Promise<void>;
  dirty: Set<number>;
  persistTimer: ReturnType<typeof setTimeout> | null;
  /** Each page's shard by path, kept with the index. */
  shards: Map<string, number>;
  /** The last listing whose unlisted pages were let go. */
  checked: readonly CatalogueEntry[] | null;
  /** Shards whose pages changed since the worker last turned their grams round. */
  toInvert: Set<number>;
  invertTimer: ReturnType<typeof setTimeout> | null;
  /** Builds under way: their steps change most shards, so shards are inverted once they end. */
  building: number;
  /** Pages the page wrote or deleted while the saved shards were still loading (null once loaded). */
  changedWhileLoading: Set<string> | null;
  /** Moves with every change of `pages`. */
  version: number;
  /** The listing last found wholly indexed, and the version it was found at: it still is while that stands. */
  upToDate: { entries: readonly CatalogueEntry[]; version: number } | null;
}

const indexes = new Map<string, ProjectIndex>();
const KEEP_PROJECTS = 3;

const shardPath = (project: string, shard: number) => `${project}/.kavi/keyword-index/${String(shard).padStart(2, '0')}.json`;

let unsubscribe: (() => void) | null = null;

/** The page's own writes and deletes drop the page from the index, even when size and time stay. */
function watchChanges(): void {
  if (unsubscribe) return;
  unsubscribe = subscribeProjectFileMutations((m) => {
    const path = normalizePath(m.path);
    if (!path.endsWith('.md')) return;
    for (const ix of indexes.values()) {
      if (!path.startsWith(`${ix.project}/`)) continue;
      const rel = relOf(ix.project, path);
      if (!rel) continue;
      // A shard still loading holds the page as it was before this write.
      ix.changedWhileLoading?.add(rel);
      if (ix.pages.delete(rel)) {
        ix.version++;
        markDirty(ix, rel);
        persistLater(ix);
      }
    }
  });
}

/** "wiki/…" relative to the project, as catalogue rows name the knowledge folder. */
function relOf(project: string, path: string): string | null {
  const rest = path.slice(project.length + 1);
  if (rest.startsWith('wiki/')) return rest;
  if (rest.startsWith('KZ/')) return `wiki/${rest.slice(3)}`;
  return null;
}

function projectIndex(projectPath: string): ProjectIndex {
  watchChanges();
  const project = normalizePath(projectPath);
  let ix = indexes.get(project);
  if (ix) {
    // Most recently used last.
    indexes.delete(project);
    indexes.set(project, ix);
    return ix;
  }
  ix = { project, pages: new Map(), loaded: Promise.resolve(), lock: Promise.resolve(), dirty: new Set(), persistTimer: null, shards: new Map(), checked: null, toInvert: new Set(), invertTimer: null, building: 0, changedWhileLoading: new Set(), version: 0, upToDate: null };
  const own = ix;
  ix.loaded = loadShards(own);
  indexes.set(project, ix);
  while (indexes.size > KEEP_PROJECTS) {
    const [oldest, old] = indexes.entries().next().value as [string, ProjectIndex];
    void persist(old);
    indexes.delete(oldest);
  }
  return ix;
}

const fresh = (page: IndexedPage | undefined, e: CatalogueEntry) => page !== undefined && page.size === e.size && page.mtimeMs === e.mtimeMs;

function markDirty(ix: ProjectIndex, rel: string): void {
  // Kept by path, so the inversion and the write that follow a build find each page's shard at once.
  const shard = shardFor(ix, rel);
  ix.dirty.add(shard);
  invertLater(ix, shard);
}

/** The changed shards are written once the index has been left alone for PERSIST_DELAY_MS. */
// Once per change, not per page: a step's two hundred timers set and cleared held the page for
// about two milliseconds in the task of the worker's answer.
function persistLater(ix: ProjectIndex): void {
  if (ix.persistTimer) clearTimeout(ix.persistTimer);
  ix.persistTimer = setTimeout(() => {
    ix.persistTimer = null;
    void persist(ix, true);
  }, PERSIST_DELAY_MS);
}

/** Runs one step after the steps before it. */
function locked<T>(ix: ProjectIndex, step: () => Promise<T>): Promise<T> {
  const run = ix.lock.then(step);
  ix.lock = run.then(
    () => undefined,
    () => undefined,
  );
  return run;
}

type KeepText = (entry: CatalogueEntry, text: string) => void;

/**
 * One build's walk over a listing, step by step. The listed pages before `at` were found indexed
 * (or unreadable) when the index stood at `version`, and `left` of the rest were still to index:
 * while nothing else changes the index, the next step starts at `at` instead of comparing a long
 * novel's ten thousand pages again (1–2 ms and a list as long, every step of a first build).
 */
interface Walk {
  entries: readonly CatalogueEntry[] | null;
  failed: Set<string>;
  at: number;
  left: number;
  version: number;
}

const newWalk = (): Walk => ({ entries: null, failed: new Set(), at: 0, left: 0, version: -1 });

/**
 * Indexes up to `size` pages of `entries` whose indexed version is not the listed one. Answers how
 * many listed pages were still to index before the step.
 */
function step(ix: ProjectIndex, entries: readonly CatalogueEntry[], walk: Walk, keep?: KeepText, size = INDEX_STEP): Promise<number> {
  return locked(ix, async () => {
    // Every search of a turn asks with the same listing: twelve thousand pages need not be compared each time.
    if (ix.upToDate?.entries === entries && ix.upToDate.version === ix.version) return 0;
    const { failed } = walk;
    const stale = (e: CatalogueEntry) => !failed.has(e.rel) && !fresh(ix.pages.get(e.rel), e);
    const batch: CatalogueEntry[] = [];
    let before: number;
    if (walk.entries === entries && walk.version === ix.version) {
      // Where the last step stopped: the pages before it are as it left them.
      before = walk.left;
      let i = walk.at;
      for (; i < entries.length && batch.length < size; i++) if (stale(entries[i])) batch.push(entries[i]);
      walk.at = i;
    } else {
      // A new listing, or the index changed since (a search's step, a write): counted from the start.
      before = 0;
      walk.at = entries.length;
      for (let i = 0; i < entries.length; i++) {
        if (!stale(entries[i])) continue;
        before++;
        if (batch.length < size) batch.push(entries[i]);
        if (batch.length === size && walk.at === entries.length) walk.at = i + 1;
      }
      walk.entries = entries;
    }
    walk.left = before - batch.length;
    if (batch.length === 0) {
      if (failed.size === 0) ix.upToDate = { entries, version: ix.version };
      walk.version = ix.version;
      return 0;
    }
    // A step that fails half-way leaves no place to go on from.
    walk.version = -1;
    // The texts of a few changed pages are handed back (the search shows some of them); a whole
    // folder's are not kept.
    const small = before <= size;
    const answers = await readFiles(ix.project, batch.map((e) => e.path));
    const read: Array<{ entry: CatalogueEntry; text: string }> = [];
    answers.forEach((a, i) => {
      if ('text' in a) read.push({ entry: batch[i], text: a.text });
      else failed.add(batch[i].rel);
    });
    const facts = await workOut(read.map((r) => [nameOf(r.entry.rel), r.text]));
    read.forEach(({ entry, text }, i) => {
      if (small) keep?.(entry, text);
      const f = facts[i];
      ix.pages.set(entry.rel, { size: entry.size, mtimeMs: entry.mtimeMs, title: f.title, grams: f.grams });
      ix.version++;
      markDirty(ix, entry.rel);
    });
    if (read.length > 0) persistLater(ix);
    walk.version = ix.version;
    // A page that could not be read stays out of this pass; the next search tries it again.
    return before;
  });
}

function dropUnlisted(ix: ProjectIndex, entries: readonly CatalogueEntry[]): void {
  // Pages only enter the index from a listing, so after one check the same listing finds none unlisted.
  if (ix.pages.size === 0 || ix.checked === entries) return;
  ix.checked = entries;
  // Each autosave brings a new listing, which mostly lists every indexed page: counted in place,
  // without a set of twelve thousand paths and a copy of the index's keys each time.
  let indexedListed = 0;
  for (const e of entries) if (ix.pages.has(e.rel)) indexedListed++;
  if (indexedListed === ix.pages.size) return;
  const listed = new Set(entries.map((e) => e.rel));
  let dropped = false;
  for (const rel of [...ix.pages.keys()]) {
    if (listed.has(rel)) continue;
    ix.pages.delete(rel);
    ix.version++;
    markDirty(ix, rel);
    dropped = true;
  }
  if (dropped) persistLater(ix);
}

const nameOf = (rel: string) => rel.slice(rel.lastIndexOf('/') + 1);

/**
 * The index of these knowledge pages (the catalogue's listing of the folder), every page brought to
 * the version listed: only pages new or changed since they were indexed are read. A page that
 * cannot be read is absent from the answer. `keep` is given the texts read when they are few.
 */
export async function keywordIndex(projectPath: string, listed: readonly CatalogueEntry[], keep?: KeepText): Promise<ReadonlyMap<string, IndexedPage>> {
  const ix = projectIndex(projectPath);
  await ix.loaded;
  const entries = indexablePages(listed);
  dropUnlisted(ix, entries);
  const progress = (done: number, total: number) => {
    if (total >= PROGRESS_FROM) useKeywordIndexProgress.setState({ projectPath: ix.project, done, total });
  };
  let total = -1;
  const walk = newWalk();
  ix.building++;
  try {
    for (;;) {
      const left = await step(ix, entries, walk, keep);
      if (total < 0) total = left;
      if (left <= INDEX_STEP) break;
      progress(total - left + INDEX_STEP, total);
    }
  } finally {
    builtOnce(ix);
    if (total >= PROGRESS_FROM) useKeywordIndexProgress.setState({ projectPath: null, done: 0, total: 0 });
  }
  return ix.pages;
}

/**
 * Moves whenever the index of a novel changes (-1: none kept): what a search works out from the
 * index entries of one listing stands while the listing and this stay the same.
 */
export function keywordIndexVersion(projectPath: string): number {
  return indexes.get(normalizePath(projectPath))?.version ?? -1;
}

/**
 * Brings the index of the open novel up to date in the background, step by step, while that novel
 * stays open; stopped when another opens (what it indexed so far is kept).
 */
export async function warmKeywordIndex(projectPath: string): Promise<void> {
  const ix = projectIndex(projectPath);
  await ix.loaded;
  const stillOpen = () => {
    const s = useCatalogueStore.getState();
    return s.projectPath === ix.project && s.data !== null ? s.data : null;
  };
  let total = -1;
  const walk = newWalk();
  ix.building++;
  try {
    for (;;) {
      const data = stillOpen();
      if (!data) return;
      const entries = indexablePages(knowledgeEntries(data));
      dropUnlisted(ix, entries);
      const left = await step(ix, entries, walk, undefined, WARM_STEP);
      if (total < 0) total = left;
      if (left <= WARM_STEP) return;
      if (total >= PROGRESS_FROM) useKeywordIndexProgress.setState({ projectPath: ix.project, done: total - left + WARM_STEP, total });
      // Let the writer's own work go first: a view opened meanwhile renders before the next step.
      await backgroundTask();
    }
  } catch (err) {
    console.warn('[searchWiki] 关键词索引更新失败：', err);
  } finally {
    builtOnce(ix);
    if (total >= PROGRESS_FROM) useKeywordIndexProgress.setState({ projectPath: null, done: 0, total: 0 });
  }
}

const WARM_DELAY_MS = 1500;
/** Pages per background step, between which the writer's own work goes first: the texts of a
 * step are copied to the index worker in one task of the page. Not fewer while the writer types:
 * a step of 50 pages held the page for 2–4 ms against 3–4 for 200 (most of a step is its own look
 * over the listing), in four times the steps. */
const WARM_STEP = 200;
let warmTimer: ReturnType<typeof setTimeout> | null = null;

/**
 * Starts the background update a moment after a novel's catalogue arrives, each time a novel opens;
 * `then` follows an update that ended with that novel still open.
 */
export function followOpenNovel(then?: (projectPath: string) => void): () => void {
  return useCatalogueStore.subscribe((s, before) => {
    if (s.status !== 'ready' || !s.data || !s.projectPath) return;
    if (before.status === 'ready' && before.projectPath === s.projectPath) return;
    const project = s.projectPath;
    if (warmTimer) clearTimeout(warmTimer);
    warmTimer = setTimeout(() => {
      warmTimer = null;
      void warmKeywordIndex(project).then(() => {
        if (then && useCatalogueStore.getState().projectPath === project) then(project);
      });
    }, WARM_DELAY_MS);
  });
}

// --- working pages out ---------------------------------------------------------------------------

let worker: Worker | null = null;
let workerBroken = false;
let nextId = 1;
type Answer = Omit<IndexAnswer, 'id' | 'error'>;
type Ask = IndexRequest extends infer R ? (R extends { id: number } ? Omit<R, 'id'> : never) : never;
const waiting = new Map<number, { resolve: (answer: Answer) => void; reject: (e: unknown) => void }>();

const newIndexWorker = () => new Worker(new URL('./keyword-index.worker.ts', import.meta.url), { type: 'module' });
let makeWorker: () => Worker | null = () => (typeof Worker === 'undefined' ? null : newIndexWorker());

/** Tests give the index a worker of their own (or none), as the page would have one. */
export function setKeywordIndexWorkerForTests(make: (() => Worker | null) | null): void {
  worker?.terminate();
  worker = null;
  workerBroken = false;
  waiting.clear();
  makeWorker = make ?? (() => (typeof Worker === 'undefined' ? null : newIndexWorker()));
}

function indexWorker(): Worker | null {
  if (worker || workerBroken) return worker;
  try {
    worker = makeWorker();
    if (!worker) return null;
  } catch (err) {
    workerBroken = true;
    console.warn('[searchWiki] 关键词索引无法在后台线程计算，改在页面内计算：', err);
    return null;
  }
  worker.onmessage = (ev: MessageEvent<IndexAnswer>) => {
    const w = waiting.get(ev.data.id);
    if (!w) return;
    waiting.delete(ev.data.id);
    if (ev.data.error === undefined) w.resolve(ev.data);
    else w.reject(new Error(ev.data.error || 'keyword index worker failed'));
  };
  worker.onerror = (ev) => {
    console.warn('[searchWiki] 关键词索引后台线程出错，改在页面内计算：', ev.message);
    for (const w of waiting.values()) w.reject(new Error(ev.message || 'keyword index worker failed'));
    waiting.clear();
    worker?.terminate();
    worker = null;
    workerBroken = true;
  };
  return worker;
}

function ask(w: Worker, message: Ask, transfer: Transferable[] = []): Promise<Answer> {
  return new Promise<Answer>((resolve, reject) => {
    const id = nextId++;
    waiting.set(id, { resolve, reject });
    w.postMessage({ id, ...message }, transfer);
  });
}

async function workOut(pages: Array<[string, string]>): Promise<IndexedFacts[]> {
  if (pages.length === 0) return [];
  const w = indexWorker();
  if (w) {
    try {
      const { facts } = await ask(w, { pages });
      if (facts) return facts;
    } catch {
      // A worker that fails leaves the work to the page itself.
    }
  }
  return pages.map(([name, text]) => indexedFacts(name, text));
}

// --- the shards' inverted grams ------------------------------------------------------------------

// Each shard's pages' grams turned round by the worker (keyword-grams.ts `invertShard`), so that a
// search reads a word's pages off the postings instead of looking it up on every page. A page is
// found in the inversion made from that very page version; a page indexed since, or never
// inverted, is looked up on its own grams, which answers the same. Nothing here is written: the
// inversions are made again from the shards when a novel opens.
const inverted = new WeakMap<IndexedPage, { inv: ShardInversion; slot: number; name: string }>();
let inversionVersion = 0;
/** Quiet time after the last change before the changed shards are inverted: a build's steps come closer. */
const INVERT_DELAY_MS = 300;
/** Shards per request to the worker: each request's grams are copied to it in one task of the page. */
const INVERT_BATCH = 4;

/**
 * The inversions each recent round of inversions replaced, by the version it moved to: a search's
 * postings find again only the pages of those (and the pages they look up on their own) after an
 * autosave's shard is turned round, not the twelve thousand of a long novel. From `movesFrom` on
 * every version is here; a loaded novel starts afresh.
 */
const moves: Array<{ version: number; replaced: ShardInversion[] }> = [];
let movesFrom = 0;
const MOVES_KEPT = 32;

function moved(replaced: ShardInversion[] | null): void {
  inversionVersion++;
  if (replaced === null) {
    moves.length = 0;
    movesFrom = inversionVersion;
    return;
  }
  moves.push({ version: inversionVersion, replaced });
  if (moves.length > MOVES_KEPT) movesFrom = moves.shift()!.version;
}

/** The inversions made so far, as the search's postings ask for them. */
export const shardInversions: PageLocator<IndexedPage> = {
  get version() {
    return inversionVersion;
  },
  locate(page, name) {
    const at = inverted.get(page);
    return at && at.name === name ? at : undefined;
  },
  replacedSince(version) {
    if (version < movesFrom || version > inversionVersion) return null;
    return new Set(moves.filter((m) => m.version > version).flatMap((m) => m.replaced));
  },
};

/** A build ended: the shards it changed are inverted once no other is under way. */
function builtOnce(ix: ProjectIndex): void {
  ix.building--;
  if (ix.building === 0 && ix.toInvert.size > 0) invertLater(ix);
}

function invertLater(ix: ProjectIndex, shard?: number): void {
  if (shard !== undefined) ix.toInvert.add(shard);
  if (ix.building > 0) return;
  if (ix.invertTimer) clearTimeout(ix.invertTimer);
  ix.invertTimer = setTimeout(() => {
    ix.invertTimer = null;
    void invertShards(ix);
  }, INVERT_DELAY_MS);
}

const stillInverting = (ix: ProjectIndex) => ix.building === 0 && indexes.get(ix.project) === ix;

const inversionFollowers = new Set<(projectPath: string) => void>();

/**
 * Follows the rounds of inversions: each novel whose shards were turned round is named once its
 * round ends, so the searches' postings can be found again in the background rather than by the
 * next search. The answer stops following.
 */
export function followInversions(then: (projectPath: string) => void): () => void {
  inversionFollowers.add(then);
  return () => void inversionFollowers.delete(then);
}

async function invertShards(ix: ProjectIndex): Promise<void> {
  let turned = false;
  try {
    turned = await invertRound(ix);
  } finally {
    if (turned) for (const then of inversionFollowers) then(ix.project);
  }
}

/** One round of inversions; answers whether any shard was turned round. */
async function invertRound(ix: ProjectIndex): Promise<boolean> {
  let turned = false;
  const w = indexWorker();
  // Without a worker every page is looked up on its own grams: inverting a novel here would hold the page.
  if (!w || !stillInverting(ix) || ix.toInvert.size === 0) return false;
  // The shards' pages are gathered once for the whole round. A page indexed meanwhile puts its
  // shard back in `toInvert`; until that shard's next round it is looked up on its own grams.
  const shards = [...ix.toInvert];
  ix.toInvert.clear();
  const members = new Map<number, Array<[string, IndexedPage]>>(shards.map((s) => [s, []]));
  for (const [rel, page] of ix.pages) members.get(shardFor(ix, rel))?.push([rel, page]);
  for (let at = 0; at < shards.length; at += INVERT_BATCH) {
    // Each batch once the page has nothing else waiting: a round comes in the second after a novel
    // opens, when the writer's first clicks do.
    await backgroundTask();
    if (!stillInverting(ix)) {
      // A build began (or the novel was let go): the rest waits for the build's end.
      for (const s of shards.slice(at)) ix.toInvert.add(s);
      return turned;
    }
    const groups = shards
      .slice(at, at + INVERT_BATCH)
      .map((s) => members.get(s)!)
      .filter((m) => m.length > 0 && m.length <= MAX_INVERTED_SLOTS);
    if (groups.length === 0) continue;
    try {
      // The pages' grams are views of the buffers their steps share: sent as they are, each would
      // copy its step's whole buffer. They go over in buffers of this request's own.
      const shards = groups.map((m) => m.map(([rel, p]) => invertPageOf(rel, p)));
      const { inversions } = await ask(w, { shards }, packGrams(shards.flat()));
      if (!inversions || inversions.length !== groups.length) throw new Error('keyword index worker answered no inversions');
      const replaced = new Set<ShardInversion>();
      groups.forEach((m, g) =>
        m.forEach(([rel, page], slot) => {
          const before = inverted.get(page);
          if (before) replaced.add(before.inv);
          inverted.set(page, { inv: inversions[g], slot, name: nameOf(rel) });
        }),
      );
      moved([...replaced]);
      turned = true;
    } catch (err) {
      // The pages stay looked up one by one; a later change asks again, for the shards not yet tried too.
      console.warn('[searchWiki] 关键词倒排未能生成：', err);
      for (const s of shards.slice(at + INVERT_BATCH)) ix.toInvert.add(s);
      return turned;
    }
  }
  if (ix.toInvert.size > 0) return (await invertRound(ix)) || turned;
  return turned;
}

// --- the shards on disk --------------------------------------------------------------------------

// A page's row is encoded once on the page: an indexed page is replaced, never changed, so the
// row of an unchanged page is the one written last time. Only a page without the index worker
// encodes rows itself.
const rows = new WeakMap<IndexedPage, { rel: string; text: string }>();

/** The page's row as the shard's text holds it (the JSON of `encodeRow`). */
function rowTextOf(rel: string, p: IndexedPage): string {
  const kept = rows.get(p);
  if (kept && kept.rel === rel) return kept.text;
  const text = JSON.stringify(encodeRow(rel, p) satisfies ShardRow);
  rows.set(p, { rel, text });
  return text;
}

/** A task's share of encoding a shard on the page: a long novel's shard took about 100 ms in one go. */
const ENCODE_SLICE_MS = 8;

/** A shard's text, `shardText` of its rows, made a row at a time in slices of the page's tasks. */
async function shardTextInSlices(members: ReadonlyArray<[string, IndexedPage]>): Promise<string> {
  const budget = sliceBudget(ENCODE_SLICE_MS);
  const texts: string[] = [];
  for (const [rel, page] of members) {
    texts.push(rowTextOf(rel, page));
    if (budget.due()) await budget.next();
  }
  return `{"format":${SHARD_FORMAT},"pages":[${texts.join(',')}]}`;
}

/**
 * A shard's text, encoded by the index worker. The pages' grams are views of the buffers their
 * build steps share (sent as they are, each would copy its step's whole buffer): they go over
 * copied into three buffers of this request's own, handed over, so the page's part is one copy of
 * the shard's grams and the base64 and JSON of a long novel's shard are the worker's.
 */
async function encodeShard(members: ReadonlyArray<[string, IndexedPage]>): Promise<string> {
  const w = indexWorker();
  if (w) {
    try {
      const encode = members.map(([rel, p]): [string, PageVersion] => [rel, { size: p.size, mtimeMs: p.mtimeMs, title: p.title, grams: { ...p.grams } }]);
      const { text } = await ask(w, { encode }, packGrams(encode.map(([, p]) => p.grams)));
      if (typeof text === 'string') return text;
    } catch {
      // A worker that fails leaves the shard to the page itself.
    }
  }
  return shardTextInSlices(members);
}

/** The page's shard, worked out once per path. */
function shardFor(ix: ProjectIndex, rel: string): number {
  let shard = ix.shards.get(rel);
  if (shard === undefined) {
    shard = shardOf(rel);
    ix.shards.set(rel, shard);
  }
  return shard;
}

/** Saved shards asked for at once: the back end reads the next ones while one is decoded. */
const LOAD_IN_FLIGHT = 4;

/** A saved shard's pages, decoded and inverted in the worker; on the page itself, one shard a task. */
async function decodeShard(text: string, shard: number): Promise<LoadedShard | null> {
  const w = indexWorker();
  if (w) {
    try {
      const { loaded } = await ask(w, { load: { text, shard } });
      if (loaded !== undefined) return loaded;
    } catch {
      // A worker that fails leaves the shard to the page itself.
    }
  }
  await nextTask();
  return loadShard(text, shard, false);
}

async function loadShards(ix: ProjectIndex): Promise<void> {
  let invertedAny = false;
  await runWithConcurrency(
    Array.from({ length: SHARDS }, (_, i) => i),
    LOAD_IN_FLIGHT,
    async (shard) => {
      let text: string;
      try {
        // A shard on its own is a plain string answer: it reaches the page as text, never parsed there.
        text = await readFile(shardPath(ix.project, shard));
      } catch {
        // No saved shard (a novel indexed for the first time) or none that can be read: its pages
        // are indexed from their texts.
        return;
      }
      const loaded = await decodeShard(text, shard);
      if (!loaded) {
        // A damaged shard is rewritten from the pages once they are indexed again.
        ix.dirty.add(shard);
        return;
      }
      loaded.pages.forEach(([rel, version], slot) => {
        if (ix.pages.has(rel) || ix.changedWhileLoading?.has(rel)) return;
        const page: IndexedPage = version;
        ix.shards.set(rel, shard);
        ix.pages.set(rel, page);
        ix.version++;
        if (loaded.inversion) inverted.set(page, { inv: loaded.inversion, slot, name: nameOf(rel) });
      });
      if (loaded.inversion) invertedAny = true;
      // Decoded without the worker: inverted later if a worker comes back, looked up one by one till then.
      else if (loaded.pages.length > 0) invertLater(ix, shard);
    },
  );
  ix.changedWhileLoading = null;
  if (invertedAny) moved(null);
}

/** A turn of the page's own, given once the writer's work and typing leave it idle. */
async function idleTurn(): Promise<void> {
  await backgroundTask();
  await untilTypingPauses();
}

/**
 * Writes the shards changed since the last write. In the `background`, one shard at a time, each
 * sent to be encoded and then written only in a turn the page is idle, between the writer's
 * bursts of keys; otherwise (a flush) four at a time at once.
 */
export async function persist(ix: ProjectIndex, background = false): Promise<void> {
  if (ix.persistTimer) {
    clearTimeout(ix.persistTimer);
    ix.persistTimer = null;
  }
  const shards = [...ix.dirty];
  ix.dirty.clear();
  if (shards.length === 0) return;
  // The pages are taken as they stand now.
  const byShard = new Map<number, Array<[string, IndexedPage]>>(shards.map((s) => [s, []]));
  for (const [rel, page] of ix.pages) byShard.get(shardFor(ix, rel))?.push([rel, page]);
  await runWithConcurrency(shards, background ? 1 : 4, async (shard) => {
    try {
      await (background ? idleTurn() : nextTask());
      const text = await encodeShard(byShard.get(shard)!);
      // A long novel's shard is megabytes on its way to the back end: that too waits for an idle turn.
      if (background) await idleTurn();
      await writeFileAtomic(shardPath(ix.project, shard), text);
    } catch (err) {
      ix.dirty.add(shard);
      console.warn('[searchWiki] 关键词索引保存失败：', err);
    }
  });
}

/** Writes every pending shard now (tests, and before the program lets a project go). */
export async function flushKeywordIndexes(): Promise<void> {
  await Promise.all([...indexes.values()].map((ix) => ix.lock.then(() => persist(ix))));
}

export function resetKeywordIndexesForTests(): void {
  for (const ix of indexes.values()) {
    if (ix.persistTimer) clearTimeout(ix.persistTimer);
    if (ix.invertTimer) clearTimeout(ix.invertTimer);
  }
  indexes.clear();
  // A test's file service starts with no listeners: the next index listens again.
  unsubscribe?.();
  unsubscribe = null;
  if (warmTimer) clearTimeout(warmTimer);
  warmTimer = null;
  useKeywordIndexProgress.setState({ projectPath: null, done: 0, total: 0 });
}
