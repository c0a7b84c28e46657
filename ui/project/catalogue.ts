// The open novel's catalogue as the page holds it: every Markdown page with its size, time,
// character count and listed facts, as the back end keeps them. The page takes one snapshot when a
// novel opens, then only the changes the back end announces (its own writes, renames and deletes
// and those of other programs), so no view has to read a whole folder to list or count it.
import { useEffect } from 'react';
import { create } from 'zustand';
import { invoke, listen, transportGeneration, type UnlistenFn } from '../platform';
import { normalizeComparablePath } from '../lib/path-utils';
import { nextTask, sliceBudget } from '../lib/yield-to-browser';
import { CatalogueEntries } from './catalogue-entries';
import { subscribeProjectFileMutations } from './fs';
import { nameTitle, type PageFacts } from './page-facts';

export const CATALOGUE_EVENT = 'catalogue-changed';

/** A page's facts as the back end computed them by the page's own rules, with where it is. */
export interface CatalogueEntry extends PageFacts {
  /** Absolute, "/"-separated: the path the file tree and the editor hold. */
  path: string;
  /** Relative to the project folder ("wiki/chapters/第1章-开端.md"). */
  rel: string;
  size: number;
  mtimeMs: number;
  unreadable: boolean;
  /** The front matter's `origin` ("web-clip" for a clipped page), when the back end sends it. */
  origin: string | null;
}

export interface CatalogueData {
  projectPath: string;
  version: number;
  /** By relative path. */
  entries: ReadonlyMap<string, CatalogueEntry>;
}

export interface CatalogueSnapshotAnswer {
  version: number;
  projectPath: string;
  fields: string[];
  rows: unknown[][];
}

export interface CatalogueChangesAnswer {
  version: number;
  reset: boolean;
  fields: string[];
  upserts: unknown[][];
  removed: string[];
}

// The rows carry their field names, so a reordered or widened row still reads right.
const snapshot = (projectPath: string, folder?: string) =>
  invoke<CatalogueSnapshotAnswer>('catalogue_snapshot', folder ? { projectPath, folder } : { projectPath });
const changesSince = (projectPath: string, since: number) => invoke<CatalogueChangesAnswer>('catalogue_changes', { projectPath, since });

const asText = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const asNumber = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const asTexts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
const asPairs = (v: unknown): Array<[string, string]> =>
  Array.isArray(v)
    ? v.filter((p): p is [string, string] => Array.isArray(p) && typeof p[0] === 'string' && typeof p[1] === 'string').map((p) => [p[0], p[1]])
    : [];

/** Paths come back relative with "/" separators; "KZ/…" is the knowledge folder "wiki/…". */
export function catalogueRel(rel: string): string {
  const p = rel.replace(/\\/g, '/').replace(/^\.?\/+/, '');
  return p.startsWith('KZ/') ? `wiki/${p.slice(3)}` : p;
}

export function rowReader(fields: readonly string[], projectPath: string): (row: unknown[]) => CatalogueEntry | null {
  const at = new Map(fields.map((f, i) => [f, i]));
  const root = normalizeComparablePath(projectPath);
  const get = (row: unknown[], name: string) => {
    const i = at.get(name);
    return i === undefined ? undefined : row[i];
  };
  return (row) => {
    const given = asText(get(row, 'path'));
    if (!Array.isArray(row) || !given) return null;
    const rel = catalogueRel(given);
    const unreadable = get(row, 'unreadable') === true;
    return {
      path: `${root}/${rel}`,
      rel,
      size: asNumber(get(row, 'size')) ?? 0,
      mtimeMs: asNumber(get(row, 'mtimeMs')) ?? 0,
      chars: asNumber(get(row, 'chars')) ?? 0,
      title: asText(get(row, 'title')) || nameTitle(rel),
      chapterNumber: asNumber(get(row, 'chapterNumber')),
      chapterStatus: asText(get(row, 'chapterStatus')),
      type: asText(get(row, 'type')),
      tags: asTexts(get(row, 'tags')),
      aliases: asTexts(get(row, 'aliases')),
      sources: asTexts(get(row, 'sources')),
      links: asTexts(get(row, 'links')),
      relations: asPairs(get(row, 'relations')),
      unreadable,
      origin: asText(get(row, 'origin')),
      related: asTexts(get(row, 'related')),
      outlineType: asText(get(row, 'outlineType')),
      snapshot: asText(get(row, 'snapshot')),
      historical: asText(get(row, 'historical')),
    };
  };
}

export function catalogueFromSnapshot(projectPath: string, answer: CatalogueSnapshotAnswer): CatalogueData {
  const read = rowReader(answer.fields, projectPath);
  const entries = new Map<string, CatalogueEntry>();
  readRows(read, answer.rows, 0, answer.rows.length, entries);
  return { projectPath: normalizeComparablePath(projectPath), version: answer.version, entries };
}

function readRows(read: (row: unknown[]) => CatalogueEntry | null, rows: readonly unknown[][], from: number, to: number, into: Map<string, CatalogueEntry>): void {
  for (let i = from; i < to; i++) {
    const e = read(rows[i]);
    if (e) into.set(e.rel, e);
  }
}

/**
 * A task's share of reading a snapshot, in ms: a novel of twelve thousand pages read in one go
 * holds the page for 20–40 ms; 2,000 rows, the share it had as a count, took 3–7.
 */
export const SNAPSHOT_SLICE_MS = 6;
/** Rows read between looks at the clock, which costs more than a row. */
export const SNAPSHOT_CHECK_ROWS = 64;

/** The same catalogue as `catalogueFromSnapshot`, read in slices so the page answers the writer between them. */
export async function catalogueFromSnapshotInSlices(projectPath: string, answer: CatalogueSnapshotAnswer, checkEvery = SNAPSHOT_CHECK_ROWS): Promise<CatalogueData> {
  const read = rowReader(answer.fields, projectPath);
  const entries = new Map<string, CatalogueEntry>();
  const step = Math.max(1, checkEvery);
  const budget = sliceBudget(SNAPSHOT_SLICE_MS);
  for (let at = 0; at < answer.rows.length; at += step) {
    if (at > 0 && budget.due()) await budget.next();
    readRows(read, answer.rows, at, Math.min(answer.rows.length, at + step), entries);
  }
  return { projectPath: normalizeComparablePath(projectPath), version: answer.version, entries };
}

const views = new WeakMap<CatalogueData, Map<string, CatalogueEntry[]>>();

/**
 * The catalogue after a change answer, or null when the back end no longer keeps the changes since
 * our version (the caller then takes a new snapshot). Removals go first, so a rename (the old path
 * removed, the new one upserted) and a page written again after a delete both end as written.
 */
export function mergeCatalogueChanges(data: CatalogueData, answer: CatalogueChangesAnswer): CatalogueData | null {
  if (answer.reset) return null;
  if (answer.version === data.version && answer.upserts.length === 0 && answer.removed.length === 0) return data;
  const before = CatalogueEntries.of(data.entries);
  const removed = new Set(answer.removed.map(catalogueRel));
  const read = rowReader(answer.fields, data.projectPath);
  const upserts: CatalogueEntry[] = [];
  for (const row of answer.upserts) {
    const e = read(row);
    if (e) upserts.push(e);
  }
  const entries = before.with(removed, upserts);
  const next: CatalogueData = { projectPath: data.projectPath, version: Math.max(data.version, answer.version), entries };
  // The folder views keep their order and take only what changed: a save swaps a page's entry,
  // a new or removed page is put in or taken out where it belongs, so a long novel's folders are
  // not filtered and sorted again for each change an import makes.
  const old = views.get(data);
  if (old) {
    const addedRels = new Set(upserts.filter((e) => removed.has(e.rel) || !before.has(e.rel)).map((e) => e.rel));
    views.set(next, new Map([...old].map(([folder, list]) => [folder, carriedView(folder, list, entries, removed, upserts, addedRels)])));
  }
  return next;
}

const byRel = (a: CatalogueEntry, b: CatalogueEntry) => (a.rel < b.rel ? -1 : a.rel > b.rel ? 1 : 0);

/**
 * A folder's sorted list after a change: kept entries swapped for their new rows, new ones merged
 * in order. A change of a few rows finds each by a binary search over the list and copies the list
 * once, so a save in a folder of ten thousand pages looks at a dozen rows, not all of them; a
 * change of many rows (an import's batch) walks the list once instead.
 */
function carriedView(folder: string, list: readonly CatalogueEntry[], entries: CatalogueEntries<CatalogueEntry>, removed: ReadonlySet<string>, upserts: readonly CatalogueEntry[], addedRels: ReadonlySet<string>): CatalogueEntry[] {
  const prefix = `${folder}/`;
  const gone: string[] = [];
  for (const rel of removed) if (rel.startsWith(prefix) && !addedRels.has(rel)) gone.push(rel);
  const incoming: CatalogueEntry[] = [];
  const swapped: CatalogueEntry[] = [];
  for (const e of upserts) {
    if (!e.rel.startsWith(prefix) || entries.get(e.rel) !== e) continue;
    (addedRels.has(e.rel) ? incoming : swapped).push(e);
  }
  if (gone.length + incoming.length + swapped.length === 0) return list as CatalogueEntry[];
  incoming.sort(byRel);
  const changed = gone.length + incoming.length + swapped.length;
  if (changed <= SPLICE_AT_MOST && changed * SPLICE_SHARE <= list.length) return splicedView(list, gone, incoming, swapped);
  const out: CatalogueEntry[] = [];
  let i = 0;
  for (const e of list) {
    if (removed.has(e.rel) || addedRels.has(e.rel)) continue;
    const now = entries.get(e.rel);
    if (!now) continue;
    while (i < incoming.length && incoming[i].rel < now.rel) out.push(incoming[i++]);
    out.push(now);
  }
  while (i < incoming.length) out.push(incoming[i++]);
  return out;
}

/** A folder view is mended in place for at most this many changed rows, and only when they are a sixteenth of it or less. */
const SPLICE_AT_MOST = 32;
const SPLICE_SHARE = 16;

/** Where `rel` stands in a list sorted by rel, or where it would go. */
function placeOf(list: readonly CatalogueEntry[], rel: string): number {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (list[mid].rel < rel) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

function splicedView(list: readonly CatalogueEntry[], gone: readonly string[], incoming: readonly CatalogueEntry[], swapped: readonly CatalogueEntry[]): CatalogueEntry[] {
  const out = list.slice();
  for (const rel of gone) {
    const at = placeOf(out, rel);
    if (at < out.length && out[at].rel === rel) out.splice(at, 1);
  }
  for (const e of swapped) {
    const at = placeOf(out, e.rel);
    if (at < out.length && out[at].rel === e.rel) out[at] = e;
    else out.splice(at, 0, e);
  }
  for (const e of incoming) {
    const at = placeOf(out, e.rel);
    if (at < out.length && out[at].rel === e.rel) out[at] = e;
    else out.splice(at, 0, e);
  }
  return out;
}

// --- folder views ---------------------------------------------------------------------------------


/** The entries below a relative folder ("wiki/chapters"), in path order; made once per catalogue. */
export function catalogueFolder(data: CatalogueData, folder: string): CatalogueEntry[] {
  const key = catalogueRel(folder).replace(/\/+$/, '');
  let byFolder = views.get(data);
  if (!byFolder) {
    byFolder = new Map();
    views.set(data, byFolder);
  }
  let list = byFolder.get(key);
  if (!list) {
    const prefix = `${key}/`;
    list = [...data.entries.values()].filter((e) => e.rel.startsWith(prefix)).sort(byRel);
    byFolder.set(key, list);
  }
  return list;
}

export const chapterEntries = (data: CatalogueData) => catalogueFolder(data, 'wiki/chapters');
export const outlineEntries = (data: CatalogueData) => catalogueFolder(data, 'wiki/outlines');
export const knowledgeEntries = (data: CatalogueData) => catalogueFolder(data, 'wiki');

/** One page by its absolute or relative path, in one step. */
export function catalogueEntry(data: CatalogueData, path: string): CatalogueEntry | undefined {
  const p = normalizeComparablePath(path.replace(/\\/g, '/'));
  const rel = p.startsWith(`${data.projectPath}/`) ? p.slice(data.projectPath.length + 1) : p;
  return data.entries.get(catalogueRel(rel));
}

/** The sum of the chapters' character counts (an unreadable chapter counts nothing). */
export function chapterCharacterTotal(data: CatalogueData): number {
  let total = 0;
  for (const e of chapterEntries(data)) if (!e.unreadable) total += e.chars;
  return total;
}

// --- other novels ---------------------------------------------------------------------------------

/** A novel's catalogue once, e.g. for the shelf's counts; nothing is kept or followed. */
export async function fetchCatalogue(projectPath: string, folder?: string): Promise<CatalogueData> {
  return catalogueFromSnapshotInSlices(projectPath, await snapshot(normalizeComparablePath(projectPath), folder));
}

// --- the open novel -------------------------------------------------------------------------------

export interface CatalogueStoreState {
  data: CatalogueData | null;
  /** The novel being loaded or shown. */
  projectPath: string | null;
  status: 'idle' | 'loading' | 'ready' | 'error';
  error: string | null;
}

export const useCatalogueStore = create<CatalogueStoreState>(() => ({ data: null, projectPath: null, status: 'idle', error: null }));

interface Follower {
  projectPath: string;
  bridge: number;
  ready: Promise<CatalogueData>;
  stop: Array<() => void>;
  pulling: Promise<void> | null;
  /**
   * The page's own writes and deletes in this novel outside its hidden folders, counted as the
   * page hears of them: the keyword index's shards and the other stores under ".kavi" change no
   * page, and a pull chased after each of them kept a shelf count waiting behind the index.
   */
  written: number;
  /** `written` when the pull in flight asked: a later write needs another pull. */
  askedAt: number;
  /** `written` when the last pull that ended (or the snapshot) asked: it holds every write before. */
  pulledAt: number;
  /** The newest version an event announced; a pull that ends below it asks again. */
  announced: number;
  again: boolean;
  /** A change heard of while a batch of writes was open, pulled when the last batch closes. */
  held: boolean;
  closed: boolean;
}

let follower: Follower | null = null;
/** The bridge on which the last snapshot failed: a view does not ask again until another is installed or the novel changes. */
let failedOn = -1;

function messageOf(err: unknown): string {
  const text = typeof err === 'string' ? err : err instanceof Error ? err.message : '';
  return /[\u4e00-\u9fff]/.test(text) ? text : '作品目录读取失败，请稍后重试。';
}

function publish(f: Follower, data: CatalogueData): void {
  if (f.closed || follower !== f) return;
  useCatalogueStore.setState({ data, projectPath: f.projectPath, status: 'ready', error: null });
}

/** Whether it brought the catalogue up to the back end's (without a catalogue there is nothing to pull into). */
async function pullOnce(f: Follower): Promise<boolean> {
  const current = useCatalogueStore.getState().data;
  if (!current || current.projectPath !== f.projectPath) return false;
  const answer = await changesSince(f.projectPath, current.version);
  if (f.closed || follower !== f) return false;
  const now = useCatalogueStore.getState().data ?? current;
  const merged = mergeCatalogueChanges(now, answer);
  if (merged) {
    if (merged !== now) publish(f, merged);
    return true;
  }
  // A snapshot is the back end's whole state: a version announced before it (perhaps by an
  // earlier run, whose versions mean nothing now) is not chased.
  f.announced = 0;
  publish(f, await catalogueFromSnapshotInSlices(f.projectPath, await snapshot(f.projectPath)));
  return true;
}

function behindAnnounced(f: Follower): boolean {
  const data = useCatalogueStore.getState().data;
  return !!data && data.projectPath === f.projectPath && data.version < f.announced;
}

/**
 * Brings the open novel's catalogue up to the back end's version. A call made while a pull is in
 * flight shares it when the page has written nothing since that pull asked; otherwise (or when an
 * event announced a version the answer did not reach) the callers share one follow-up pull.
 */
function pull(f: Follower, announced?: number): Promise<void> {
  if (announced !== undefined && announced > f.announced) f.announced = announced;
  if (f.pulling) {
    if (f.written !== f.askedAt) f.again = true;
    return f.pulling;
  }
  f.pulling = (async () => {
    try {
      // An announced version the answer did not reach gets one more pull, not a loop: the
      // back end may answer a version from before its event.
      let chased = false;
      while (!f.closed) {
        f.again = false;
        f.askedAt = f.written;
        const pulled = await pullOnce(f);
        if (f.again) continue;
        if (pulled) f.pulledAt = f.askedAt;
        if (chased || !behindAnnounced(f)) break;
        // Within a batch the version announced is pulled when the batch ends.
        if (batchesOpen > 0) {
          f.held = true;
          break;
        }
        chased = true;
      }
    } catch (err) {
      console.error('[catalogue] 更新作品目录失败：', err);
    } finally {
      f.pulling = null;
    }
  })();
  return f.pulling;
}

function follows(root: string): boolean {
  return !!follower && follower.projectPath === root && follower.bridge === transportGeneration();
}

/**
 * The catalogue of the novel followed before the open one, as the page last had it, with the bridge
 * it came over. Opening that novel again (a writer going back and forth between two novels, or a
 * small one looked at in between) shows it at once and asks the back end only for the changes
 * since, which it keeps for the eight novels it follows, instead of a snapshot of every page: on a
 * novel of twelve thousand pages that is a 3 MB answer and its reading. One novel's at most.
 */
let left: { data: CatalogueData; bridge: number } | null = null;

function stopFollowing(): void {
  const f = follower;
  follower = null;
  if (f) {
    f.closed = true;
    f.stop.forEach((s) => s());
  }
  useCatalogueStore.setState({ data: null, projectPath: null, status: 'idle', error: null });
}

/** Stops following the open novel and forgets the catalogue kept of the one before. */
export function closeCatalogue(): void {
  left = null;
  stopFollowing();
}

/** The kept catalogue of `root` when it came over the bridge in use (taken: it is followed again). */
function takeLeft(root: string): CatalogueData | null {
  const kept = left;
  if (!kept || kept.data.projectPath !== root) return null;
  left = null;
  return kept.bridge === transportGeneration() ? kept.data : null;
}

/** Keeps the followed novel's catalogue as the one left, when it is whole and current for its bridge. */
function keepFollowed(): void {
  const f = follower;
  const data = useCatalogueStore.getState().data;
  if (f && !f.closed && data && data.projectPath === f.projectPath) left = { data, bridge: f.bridge };
}

/**
 * The open novel's catalogue: the first call for a novel takes the snapshot (or starts from the
 * kept catalogue of the novel left before, brought up to date) and follows the changes from then
 * on; later calls answer the current catalogue. Another novel replaces it, and it is kept as the
 * one left.
 */
export function ensureCatalogue(projectPath: string): Promise<CatalogueData> {
  const root = normalizeComparablePath(projectPath);
  if (follower && follower.projectPath === root && follower.bridge === transportGeneration()) {
    const f = follower;
    return f.ready.then((first) => {
      const now = useCatalogueStore.getState().data;
      return now && now.projectPath === root ? now : first;
    });
  }
  const kept = takeLeft(root);
  keepFollowed();
  stopFollowing();
  const f: Follower = { projectPath: root, bridge: transportGeneration(), ready: Promise.resolve(null as never), stop: [], pulling: null, written: 0, askedAt: -1, pulledAt: -1, announced: 0, again: false, held: false, closed: false };
  follower = f;
  // A kept catalogue shows at once; the changes since it follow with the first pull.
  useCatalogueStore.setState(kept ? { data: kept, projectPath: root, status: 'ready', error: null } : { data: null, projectPath: root, status: 'loading', error: null });
  f.ready = (async () => {
    try {
      // Listen first: a change between the snapshot and the subscription would otherwise be missed.
      const unlisten: UnlistenFn = await listen<{ projectPath?: string; version?: number }>(CATALOGUE_EVENT, (e) => {
        const p = e.payload;
        if (!p || typeof p.projectPath !== 'string' || normalizeComparablePath(p.projectPath) !== root) return;
        const have = useCatalogueStore.getState().data;
        if (have && have.projectPath === root && typeof p.version === 'number' && p.version <= have.version) return;
        if (batchesOpen > 0) {
          if (typeof p.version === 'number' && p.version > f.announced) f.announced = p.version;
          f.held = true;
          return;
        }
        if (typeof p.version === 'number') void pull(f, p.version);
        else {
          // No version to compare with: the pull in flight may have asked before the change.
          if (f.pulling) f.again = true;
          void pull(f);
        }
      });
      if (f.closed) unlisten();
      else f.stop.push(unlisten);
      // The page's own writes are pulled at once rather than when the coalesced event arrives.
      f.stop.push(
        subscribeProjectFileMutations((m) => {
          const p = normalizeComparablePath(m.path.replace(/\\/g, '/'));
          if (!p.startsWith(`${root}/`) || p.slice(root.length + 1).split('/').some((part) => part.startsWith('.'))) return;
          f.written += 1;
          if (!/\.md$/i.test(p)) return;
          if (batchesOpen > 0) f.held = true;
          else void pull(f);
        }),
      );
      if (kept) {
        // Everything since the kept version, or a snapshot when the back end no longer holds it.
        await pull(f);
        const now = useCatalogueStore.getState().data;
        if (f.closed || follower !== f || !now || now.projectPath !== root) return kept;
        return now;
      }
      const asked = f.written;
      const data = await catalogueFromSnapshotInSlices(root, await snapshot(root));
      publish(f, data);
      f.pulledAt = asked;
      // A change announced, or written by the page, while the snapshot was on its way or being
      // read found no catalogue to pull into: it is pulled now.
      if (!f.closed && follower === f && (f.announced > data.version || f.written !== asked)) void pull(f);
      return data;
    } catch (err) {
      // The next call tries again.
      if (follower === f) {
        failedOn = f.bridge;
        useCatalogueStore.setState({ status: 'error', error: messageOf(err) });
        f.closed = true;
        f.stop.forEach((s) => s());
        follower = null;
      }
      throw err;
    }
  })();
  return f.ready;
}

/** Batches of bulk writes open now, of any caller. */
let batchesOpen = 0;

/**
 * Runs a run of writes (an import's batch of chapter files, an analysis's records, a restore) as
 * one change of the catalogue: the writes and the back end's announcements meanwhile pull nothing,
 * and once the last open batch ends the catalogue is brought up to date by one pull, one merge.
 * Without it each few files of a batch set off a pull of their own. A caller that needs the
 * catalogue current within the batch still gets it from `catalogueUpToDate`.
 */
export async function catalogueBatch<T>(work: () => Promise<T>): Promise<T> {
  batchesOpen += 1;
  try {
    return await work();
  } finally {
    batchesOpen -= 1;
    const f = follower;
    if (batchesOpen === 0 && f && f.held && !f.closed) {
      f.held = false;
      // A pull in flight asked before some of the batch's writes: it goes once more.
      if (f.pulling) f.again = true;
      void pull(f);
    }
  }
}

/** Waits until the catalogue holds every change the page itself has made so far. */
export async function catalogueUpToDate(projectPath: string): Promise<CatalogueData> {
  // A call that starts following the novel is answered by the snapshot (or the pull from the kept
  // catalogue) it set off, which asked after the call began: a second pull straight after it, on
  // every open, brought nothing.
  const starts = !follows(normalizeComparablePath(projectPath));
  const data = await ensureCatalogue(projectPath);
  const f = follower;
  if (!f || f.projectPath !== data.projectPath) return data;
  if (starts && f.pulledAt === f.written && !f.pulling && !behindAnnounced(f)) {
    // The snapshot's answer was just decoded in this task; what the caller makes of it (the
    // novel's tree, its first render) goes in a task of its own, or on a long novel the two make
    // one task of well over 100 ms.
    await nextTask();
    return useCatalogueStore.getState().data ?? data;
  }
  await pull(f);
  return useCatalogueStore.getState().data ?? data;
}

/**
 * The followed novel's catalogue once it holds the page's own writes, as `catalogueUpToDate`,
 * without a round trip, nor a wait for a pull in flight, when a pull that asked after the last of
 * them has ended: the shelf counts the novel just left once the chapter being left is written, and
 * that write's own pull has usually ended by then. Others' changes reach it by the back end's
 * event, as they reach every view.
 */
export async function catalogueWithOwnWrites(projectPath: string): Promise<CatalogueData> {
  const data = await ensureCatalogue(projectPath);
  const f = follower;
  if (!f || f.projectPath !== data.projectPath) return data;
  // A pull another view started since (for others' changes) holds nothing of the page's own.
  if (f.pulledAt !== f.written) await pull(f);
  return useCatalogueStore.getState().data ?? data;
}

/** A novel's catalogue, current: the followed one when it is the open novel, else a snapshot taken once. */
export async function catalogueOf(projectPath: string): Promise<CatalogueData> {
  const root = normalizeComparablePath(projectPath);
  const open = useCatalogueStore.getState().projectPath;
  return open === root ? catalogueUpToDate(root) : fetchCatalogue(root);
}

/** The open novel's catalogue for a view; loads it when the view is the first to ask. */
export function useCatalogue(projectPath: string | null | undefined): CatalogueData | null {
  const root = projectPath ? normalizeComparablePath(projectPath) : null;
  const data = useCatalogueStore((s) => (root && s.data && s.data.projectPath === root ? s.data : null));
  const needsLoad = useCatalogueStore((s) => !!root && (s.projectPath !== root || (!follows(root) && !(s.status === 'error' && failedOn === transportGeneration()))));
  useEffect(() => {
    if (root && needsLoad) ensureCatalogue(root).catch(() => undefined);
  }, [root, needsLoad]);
  return data;
}
