// The project files the Context Hub tracks, each with its content digest and revision, and the
// dependency stamps built from them. A file is hashed only when its modification time or size moved
// or the file service announced a write (a new file enters at revision 1 and is hashed when it first
// moves); the file-change commands watch nothing on this platform, so time, size and the wrapper's
// notices are all there is.
import { runWithConcurrency } from '../../lib/async-pool';
import { normalizePath } from '../../lib/path-utils';
import { keepRecent } from '../../lib/recent-map';
import { sha256HexSync } from '../../llm/sha256';
import { getFileMd5, listDirectory, type DirEntryInfo } from '../../project/fs';
import { catalogueOf } from '../../project/catalogue';

export type SourceKind = 'chapter' | 'outline' | 'memory' | 'entity' | 'setting' | 'soul' | 'snapshot' | 'deduction' | 'retrieval' | 'book-analysis';
export const ALL_SOURCE_KINDS: readonly SourceKind[] = ['chapter', 'outline', 'memory', 'entity', 'setting', 'soul', 'snapshot', 'deduction', 'retrieval', 'book-analysis'];
export const STABLE_SOURCE_KINDS: readonly SourceKind[] = ['soul', 'setting', 'entity', 'outline', 'deduction'];

export interface SourceVersion {
  path: string;
  kind: SourceKind;
  mtimeMs: number;
  size: number;
  hash: string;
  revision: number;
}

export interface DependencyStamp {
  fingerprint: string;
  sourceCount: number;
  kinds: string[];
}

/** The kind of a project file by its path relative to the project; null for files never tracked. */
export function sourceKindOf(relativePath: string): SourceKind | null {
  const p = normalizePath(relativePath).toLowerCase();
  const under = (prefix: string) => p === prefix || p.startsWith(`${prefix}/`);
  if (under('.kavi/context-cache')) return null;
  if (p === '.kavi/writing-style.json') return 'setting';
  if (p === '.kavi/book-analysis-context.json') return 'book-analysis';
  if (p === '.kavi/character-aura.json') return 'entity';
  if (p.startsWith('wiki/chapters/')) return 'chapter';
  if (p.startsWith('wiki/outlines/')) return 'outline';
  // The tracking documents (角色状态.md, 伏笔.md, 上下文.md) are memory the section briefing reads.
  if (p.startsWith('wiki/memory/') || p.startsWith('wiki/tracking/')) return 'memory';
  if (p.startsWith('wiki/entities/') || p.startsWith('wiki/characters/')) return 'entity';
  if (p.startsWith('wiki/settings/') || p === 'wiki/canon.md' || p === 'wiki/writing-style.md') return 'setting';
  if (p === 'soul.md' || p === 'wiki/soul.md') return 'soul';
  if (p === '.novel/cognition-state.json') return 'entity';
  if (p === '.novel/revision-feedback.json') return 'snapshot';
  if (p === '.novel/timeline.json') return 'memory';
  if (p.startsWith('.novel/snapshots/') || p.startsWith('.novel/community-summaries/')) return 'snapshot';
  if (p.startsWith('.kavi/simulations/')) return 'deduction';
  if (p.startsWith('retrieval/')) return 'retrieval';
  return null;
}

// The project root and the knowledge folder hold the novel's Markdown pages, which the project
// catalogue already lists with their sizes and times; the folders below are listed as they are.
// Without a catalogue the two are listed too.
const PAGE_LISTINGS: ReadonlyArray<Listing> = [
  { folder: '', includeHidden: false, maxDepth: 1 },
  { folder: 'wiki', includeHidden: false, maxDepth: 30 },
];
const OTHER_LISTINGS: ReadonlyArray<Listing> = [
  { folder: '.novel', includeHidden: true, maxDepth: 30 },
  { folder: '.kavi', includeHidden: true, maxDepth: 1 },
  { folder: '.kavi/simulations', includeHidden: true, maxDepth: 30 },
  { folder: 'retrieval', includeHidden: false, maxDepth: 30 },
];

interface Listing {
  folder: string;
  includeHidden: boolean;
  maxDepth: number;
}

/** A file as a refresh sees it, by its path relative to the project. */
export interface ListedFile {
  rel: string;
  size: number;
  mtimeMs: number;
}

/** The Markdown pages of the project root (depth 1) and of "wiki"; null when they must be listed. */
export type PageLister = (root: string) => Promise<ListedFile[] | null>;

// A catalogue state is replaced, never changed: its pages are listed once per state, not on every
// turn (a long novel holds twelve thousand). The next state of the novel (an autosave's, or the
// one its next opening reads) takes the last one's file for each page listed as it was, so only
// the pages it changed are new files, asked again below.
const pagesOfState = new WeakMap<ReadonlyMap<string, unknown>, ListedFile[]>();
/** The catalogue version each page list was made from: two snapshots of one version list the same pages. */
const versionOfList = new WeakMap<readonly ListedFile[], string>();

/** The catalogue state a page list stands for: its novel and version where a catalogue gave it, else the list itself. */
export function catalogueStateOf(pages: readonly ListedFile[]): unknown {
  return versionOfList.get(pages) ?? pages;
}
/** The last list of each of the last novels listed. */
const lastListed = new Map<string, ListedFile[]>();
const LISTED_NOVELS = 3;

/** The open novel's catalogue: its pages at the root and in the knowledge folder. */
export const cataloguePages: PageLister = async (root) => {
  const data = await catalogueOf(root);
  let out = pagesOfState.get(data.entries);
  if (!out) {
    out = [];
    const last = lastListed.get(root) ?? [];
    for (const e of data.entries.values()) {
      if (!e.rel.startsWith('wiki/') && e.rel.includes('/')) continue;
      const was = last[out.length];
      out.push(was !== undefined && was.rel === e.rel && was.size === e.size && was.mtimeMs === e.mtimeMs ? was : { rel: e.rel, size: e.size, mtimeMs: e.mtimeMs });
    }
    pagesOfState.set(data.entries, out);
    versionOfList.set(out, `${data.projectPath}\u0000${data.version}`);
    keepRecent(lastListed, root, out, LISTED_NOVELS);
  }
  return out;
};

// The tracked ones of a page list, worked out once per list a lister answers; whether a file is
// tracked, once per file.
const trackedOfList = new WeakMap<readonly ListedFile[], ListedFile[]>();
const trackedFile = new WeakMap<ListedFile, boolean>();
/** Each novel's last list worked out, with the place of each of its files in its tracked list (-1: not tracked). */
interface TrackedList {
  pages: readonly ListedFile[];
  tracked: ListedFile[];
  at: Int32Array;
}
const lastTracked = new Map<string, TrackedList>();

function trackedOf(root: string, pages: readonly ListedFile[]): ListedFile[] {
  let tracked = trackedOfList.get(pages);
  if (tracked) return tracked;
  const last = lastTracked.get(root) ?? null;
  const made = trackedAfter(last, pages) ?? trackedAfresh(pages);
  keepRecent(lastTracked, root, made, LISTED_NOVELS);
  trackedOfList.set(pages, made.tracked);
  return made.tracked;
}

function trackedAfresh(pages: readonly ListedFile[]): TrackedList {
  const tracked: ListedFile[] = [];
  const at = new Int32Array(pages.length).fill(-1);
  pages.forEach((f, i) => {
    let is = trackedFile.get(f);
    if (is === undefined) {
      is = sourceKindOf(f.rel) !== null;
      trackedFile.set(f, is);
    }
    if (is) {
      at[i] = tracked.length;
      tracked.push(f);
    }
  });
  return { pages, tracked, at };
}

/**
 * The tracked list of a page list whose pages are the last list's, path for path: a catalogue
 * state after an autosave keeps every file but the saved page's, so only the files that differ are
 * put in their places, not twelve thousand asked again. null when the paths differ.
 */
function trackedAfter(last: TrackedList | null, pages: readonly ListedFile[]): TrackedList | null {
  if (last === null || last.pages.length !== pages.length) return null;
  let tracked: ListedFile[] | null = null;
  for (let i = 0; i < pages.length; i++) {
    const f = pages[i];
    const was = last.pages[i];
    if (f === was) continue;
    if (f.rel !== was.rel) return null;
    const place = last.at[i];
    if (place >= 0) (tracked ??= [...last.tracked])[place] = f;
  }
  return { pages, tracked: tracked ?? last.tracked, at: last.at };
}

function files(entries: DirEntryInfo[], out: DirEntryInfo[] = []): DirEntryInfo[] {
  for (const e of entries) {
    if (e.is_dir) files(e.children ?? [], out);
    else out.push(e);
  }
  return out;
}

export const prefixMatches = (path: string, prefix: string) => path === prefix || (prefix.endsWith('/') ? path.startsWith(prefix) : path.startsWith(`${prefix}/`));

/** The first place in `sorted` (by path) from which `before` no longer holds. */
function firstNot(sorted: readonly SourceVersion[], from: number, before: (path: string) => boolean): number {
  let lo = from;
  let hi = sorted.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (before(sorted[mid].path)) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** The places [from, to) of the paths starting with `start` in `sorted`: they sit together. */
function startingWith(sorted: readonly SourceVersion[], start: string): [number, number] {
  const from = firstNot(sorted, 0, (p) => p < start);
  return [from, firstNot(sorted, from, (p) => p.startsWith(start))];
}

/**
 * What filtering `sorted` by `prefixMatches` answers, read off the places where each prefix's paths
 * sit in path order: every source of a turn asks for its prefixes over all of a novel's files.
 */
export function versionsUnder(sorted: readonly SourceVersion[], prefixes: readonly string[]): SourceVersion[] {
  const ranges: Array<[number, number]> = [];
  for (const prefix of prefixes) {
    if (prefix.endsWith('/')) ranges.push(startingWith(sorted, prefix));
    else {
      const [from] = startingWith(sorted, prefix);
      if (from < sorted.length && sorted[from].path === prefix) ranges.push([from, from + 1]);
      ranges.push(startingWith(sorted, `${prefix}/`));
    }
  }
  ranges.sort((a, b) => a[0] - b[0]);
  const out: SourceVersion[] = [];
  let at = 0;
  for (const [from, to] of ranges) {
    for (let i = Math.max(from, at); i < to; i++) out.push(sorted[i]);
    at = Math.max(at, to);
  }
  return out;
}

const HASH_CONCURRENCY = 32;

const byPath = (a: SourceVersion, b: SourceVersion) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0);
const lineOf = (v: SourceVersion) => `${v.path}\u0000${v.hash || `revision:${v.revision}`}`;

// A list of versions is digested run by run, and the list's digest is made of its runs' digests: a
// run ends after a line whose path hashes to a multiple of RUN_SPREAD (or once it is RUN_LINES
// lines or RUN_CHARS long), so where runs end depends only on the lines (equal lists give equal
// digests) and an edit, an add or a delete changes the text of its own run alone, which is the only
// one hashed again. A long novel's chapter list is thousands of lines: hashing all of it after each
// autosave took milliseconds a turn.
const RUN_SPREAD = 64;
const RUN_LINES = 128;
// Below the length past which the engine stops hashing a string's characters for a map key.
const RUN_CHARS = 8000;
/**
 * Each path's line as last made, and whether a run ends after it: by path, not by version, since a
 * novel opened again restores its versions as new records of the same paths and digests.
 */
const linesOf = new Map<string, { hash: string; revision: number; line: string; ends: boolean }>();
const LINES_KEPT = 100_000;

function lineFor(v: SourceVersion): { line: string; ends: boolean } {
  let l = linesOf.get(v.path);
  if (l === undefined || l.hash !== v.hash || l.revision !== v.revision) {
    let h = 0x811c9dc5;
    for (let i = 0; i < v.path.length; i++) h = Math.imul(h ^ v.path.charCodeAt(i), 0x01000193);
    l = { hash: v.hash, revision: v.revision, line: lineOf(v), ends: (h >>> 0) % RUN_SPREAD === 0 };
    if (linesOf.size >= LINES_KEPT) linesOf.clear();
    linesOf.set(v.path, l);
  }
  return l;
}

// The digests of the runs last hashed, by their text, least recently used first: a digest is the
// text's alone, so every registry (and the same novel opened again) shares them.
const runDigests = new Map<string, string>();
let runDigestChars = 0;
const RUN_DIGEST_CHARS = 4_000_000;

function runDigest(text: string): string {
  let d = runDigests.get(text);
  if (d !== undefined) {
    runDigests.delete(text);
  } else {
    d = sha256HexSync(text);
    runDigestChars += text.length;
    for (const old of runDigests.keys()) {
      if (runDigestChars <= RUN_DIGEST_CHARS) break;
      runDigests.delete(old);
      runDigestChars -= old.length;
    }
  }
  runDigests.set(text, d);
  return d;
}

/** The digest of a list of versions (in path order) under a heading, from its runs' digests. */
export function listDigest(heading: string, versions: readonly SourceVersion[]): string {
  const runs: string[] = [heading];
  let run: string[] = [];
  let chars = 0;
  for (const v of versions) {
    const { line, ends } = lineFor(v);
    run.push(line);
    chars += line.length + 1;
    if (ends || run.length >= RUN_LINES || chars >= RUN_CHARS) {
      runs.push(runDigest(run.join('\n')));
      run = [];
      chars = 0;
    }
  }
  if (run.length > 0) runs.push(runDigest(run.join('\n')));
  // Sources whose prefixes differ often cover the same files (no snapshots yet, no memory pages).
  return runDigest(runs.join('\n'));
}
// Past this many changed files a refresh forgets every stamp rather than asking each what it covers.
const SELECTIVE_LIMIT = 256;

/** A cached stamp or path list with the files it covers, so a change forgets only what it touches. */
interface Covered<T> {
  value: T;
  covers: (rel: string) => boolean;
}

export class SourceRegistry {
  private versions = new Map<string, SourceVersion>();
  private readonly dirty = new Set<string>();
  private refreshing: Promise<string[]> | null = null;
  // Stamps and path lists hold until a file they cover changes; every source of a prepare asks for them.
  private stamps = new Map<string, Covered<DependencyStamp>>();
  private pathLists = new Map<string, Covered<{ versions: SourceVersion[]; paths: readonly string[] }>>();
  private kindParts = new Map<SourceKind, { count: number; fingerprint: string }>();
  private sorted: SourceVersion[] | null = null;

  constructor(
    private readonly root: string,
    /**
     * Called after a refresh that re-read anything or changed the count, with the way to every
     * version as a record: made when the manifest is written, after the turn's request, not by the
     * refresh before it (a long novel holds thousands). Not waited for: a prepare holds the manifest
     * and writes it once at its end. `later`: the refresh asked for no write of its own.
     */
    private readonly persist: (sources: () => Record<string, SourceVersion>, later: boolean) => Promise<void> = async () => {},
    private readonly listPages: PageLister = cataloguePages,
  ) {}

  /** Versions remembered from the manifest, so an unchanged file is not hashed again after a restart. */
  restore(sources: Record<string, SourceVersion> | undefined): void {
    this.versions = new Map();
    for (const [path, v] of Object.entries(sources ?? {})) {
      if (v && typeof v.hash === 'string' && Number.isInteger(v.revision) && sourceKindOf(path) === v.kind) this.versions.set(path, { ...v, path });
    }
    this.standingPages = null;
    this.forgetStamps();
  }

  relative(path: string): string | null {
    const p = normalizePath(path);
    return p.startsWith(`${this.root}/`) ? p.slice(this.root.length + 1) : null;
  }

  /** A change notice of the file service: the file is read again at the next refresh. */
  markDirty(path: string): void {
    const rel = this.relative(path) ?? normalizePath(path);
    if (sourceKindOf(rel)) this.dirty.add(rel);
  }

  clear(): void {
    this.versions = new Map();
    this.standingPages = null;
    this.listedState = null;
    this.dirty.clear();
    this.forgetStamps();
  }

  private forgetStamps(): void {
    this.stamps.clear();
    this.pathLists.clear();
    this.kindParts.clear();
    this.sorted = null;
  }

  private digest(heading: string, versions: readonly SourceVersion[]): string {
    return listDigest(heading, versions);
  }

  /** Forgets the stamps and path lists that cover a changed file; the others stand. */
  private forgetCovering(changed: readonly string[]): void {
    if (changed.length > SELECTIVE_LIMIT) {
      this.forgetStamps();
      return;
    }
    for (const rel of changed) {
      const kind = sourceKindOf(rel);
      if (kind) this.kindParts.delete(kind);
    }
    for (const cache of [this.stamps, this.pathLists] as Array<Map<string, Covered<unknown>>>) {
      for (const [key, c] of cache) if (changed.some(c.covers)) cache.delete(key);
    }
  }

  /**
   * Re-reads what changed; answers the paths that changed (new digest or gone). One refresh at a
   * time. A refresh `later` to be written leaves the versions for the next manifest write.
   */
  refresh(later = false): Promise<string[]> {
    this.refreshing ??= this.runRefresh(later).finally(() => {
      this.refreshing = null;
    });
    return this.refreshing;
  }

  /**
   * The tracked files as they stand, listed at once: the catalogue's tracked pages (the one list a
   * catalogue state gives, null without a catalogue) and the files of the other folders.
   */
  private async listFiles(): Promise<{ tracked: readonly ListedFile[] | null; others: ListedFile[] }> {
    const list = (l: Listing) =>
      listDirectory(l.folder ? `${this.root}/${l.folder}` : this.root, { includeHidden: l.includeHidden, maxDepth: l.maxDepth }).catch(
        // A folder the project does not have contributes nothing.
        () => [] as DirEntryInfo[],
      );
    const [pages, others] = await Promise.all([this.listPages(this.root).catch(() => null), Promise.all(OTHER_LISTINGS.map(list))]);
    this.listedState = pages ? catalogueStateOf(pages) : null;
    const listings = pages ? others : [...(await Promise.all(PAGE_LISTINGS.map(list))), ...others];
    const listed: ListedFile[] = [];
    for (const entries of listings) {
      for (const f of files(entries)) {
        const rel = this.relative(f.path);
        if (rel && sourceKindOf(rel)) listed.push({ rel, size: f.size ?? 0, mtimeMs: f.mtimeMs ?? 0 });
      }
    }
    return { tracked: pages ? trackedOf(this.root, pages) : null, others: listed };
  }

  /**
   * The tracked page list the versions were last found to stand with, every version as listed: the
   * same list again (the same catalogue state) needs only the other folders' files compared, not a
   * long novel's thousands of pages.
   */
  private standingPages: readonly ListedFile[] | null = null;

  /**
   * The catalogue state the last refresh listed the pages of (the same state again means no page
   * of the novel moved), null before a refresh or without a catalogue.
   */
  listedState: unknown = null;

  /** Whether the versions stand with the other folders' files, the pages being the ones they stood with. */
  private othersStand(tracked: readonly ListedFile[], others: readonly ListedFile[]): boolean {
    if (this.versions.size !== tracked.length + others.length) return false;
    const rels = new Set<string>();
    for (const f of others) {
      // Only the hidden and retrieval folders' own files, each once, can make up the count.
      if (rels.has(f.rel) || f.rel.startsWith('wiki/') || !f.rel.includes('/')) return false;
      rels.add(f.rel);
      const prev = this.versions.get(f.rel);
      if (!prev || prev.mtimeMs !== f.mtimeMs || prev.size !== f.size) return false;
    }
    return true;
  }

  private async runRefresh(later: boolean): Promise<string[]> {
    const { tracked, others } = await this.listFiles();
    const dirty = new Set(this.dirty);
    this.dirty.clear();
    if (tracked !== null && tracked === this.standingPages && dirty.size === 0 && this.othersStand(tracked, others)) return [];
    const moved = tracked !== null ? this.movedPages(tracked, others, dirty) : null;
    if (moved !== null) return this.refreshMoved(tracked!, moved, dirty, later);
    const seen = new Map<string, ListedFile>();
    for (const f of tracked ?? []) seen.set(f.rel, f);
    for (const f of others) seen.set(f.rel, f);
    if (this.standsAsListed(seen, dirty)) {
      this.standingPages = tracked;
      return [];
    }
    const changed: string[] = [];
    const next = new Map<string, SourceVersion>();
    const toHash: Array<[string, ListedFile, SourceVersion]> = [];
    for (const [rel, f] of seen) {
      const prev = this.versions.get(rel);
      if (prev && prev.mtimeMs === f.mtimeMs && prev.size === f.size && !dirty.has(rel)) next.set(rel, prev);
      else if (!prev) {
        // A file seen for the first time is new whatever its content: it enters at revision 1 and its
        // digest is taken the first time it moves. Hashing every file of a large novel up front would
        // cost one command per file on the first turn.
        next.set(rel, { path: rel, kind: sourceKindOf(rel)!, mtimeMs: f.mtimeMs, size: f.size, hash: '', revision: 1 });
        changed.push(rel);
      } else toHash.push([rel, f, prev]);
    }
    await this.takeDigests(toHash, next, changed);
    for (const rel of this.versions.keys()) if (!next.has(rel)) changed.push(rel);
    const countChanged = next.size !== this.versions.size;
    this.versions = next;
    // Every file seen has its version as listed unless one vanished before its digest.
    this.standingPages = next.size === seen.size ? tracked : null;
    this.settle(changed, toHash.length > 0 || countChanged, later);
    return changed;
  }

  /**
   * The pages of a catalogue state that are not the very files of the state the versions stand
   * with, when nothing else can have moved: the same pages in the same places (an autosave's next
   * state keeps every file but the saved page's), the other folders' files as they were, and no
   * notice but for those pages. null: the whole list is compared.
   */
  private movedPages(tracked: readonly ListedFile[], others: readonly ListedFile[], dirty: ReadonlySet<string>): ListedFile[] | null {
    const standing = this.standingPages;
    if (standing === null || standing.length !== tracked.length || !this.othersStand(standing, others)) return null;
    const moved: ListedFile[] = [];
    for (let i = 0; i < tracked.length; i++) {
      const f = tracked[i];
      if (f === standing[i]) continue;
      if (f.rel !== standing[i].rel || moved.length >= SELECTIVE_LIMIT) return null;
      moved.push(f);
    }
    for (const rel of dirty) if (!moved.some((f) => f.rel === rel)) return null;
    return moved;
  }

  /** The refresh of a page list whose only new files are `moved`: every other version stands as it is. */
  private async refreshMoved(tracked: readonly ListedFile[], moved: readonly ListedFile[], dirty: ReadonlySet<string>, later: boolean): Promise<string[]> {
    const toHash: Array<[string, ListedFile, SourceVersion]> = [];
    for (const f of moved) {
      const prev = this.versions.get(f.rel)!;
      if (prev.mtimeMs !== f.mtimeMs || prev.size !== f.size || dirty.has(f.rel)) toHash.push([f.rel, f, prev]);
    }
    const changed: string[] = [];
    // Taken in place: a version replaced keeps its place, a file gone is let go.
    const next = new Map<string, SourceVersion>();
    await this.takeDigests(toHash, next, changed);
    let gone = 0;
    for (const [rel] of toHash) {
      const v = next.get(rel);
      if (v) this.versions.set(rel, v);
      else if (this.versions.delete(rel)) gone++;
    }
    this.standingPages = gone === 0 ? tracked : null;
    this.settle(changed, toHash.length > 0, later);
    return changed;
  }

  /** Each file's digest and its version from it; a file that vanished before its digest counts as gone. */
  private async takeDigests(toHash: ReadonlyArray<[string, ListedFile, SourceVersion]>, next: Map<string, SourceVersion>, changed: string[]): Promise<void> {
    const hashes = await runWithConcurrency(toHash, HASH_CONCURRENCY, async ([rel]) => getFileMd5(`${this.root}/${rel}`).catch(() => null));
    toHash.forEach(([rel, f, prev], i) => {
      const hash = hashes[i];
      if (hash === null || hash === undefined) {
        changed.push(rel);
        return;
      }
      const revision = prev.hash === hash ? prev.revision : prev.revision + 1;
      next.set(rel, { path: rel, kind: sourceKindOf(rel)!, mtimeMs: f.mtimeMs, size: f.size, hash, revision });
      if (prev.hash !== hash) changed.push(rel);
    });
  }

  /** After a refresh: what no changed file touches stands (stamps are made of paths and digests or revisions alone); the versions are written when any moved. */
  private settle(changed: readonly string[], moved: boolean, later: boolean): void {
    if (changed.length > 0) this.forgetCovering(changed);
    if (changed.length > 0 || moved) this.sorted = null;
    if (moved || changed.length > 0) {
      // The versions as they stand when the record is made: a later refresh of the same novel changes
      // them in place, a clear sets new ones.
      const versions = this.versions;
      this.persist(() => Object.fromEntries(versions), later).catch((e) => console.warn('[Context Hub] 资料版本写入失败：', e));
    }
  }

  /**
   * Whether every tracked file is listed as it was last seen and none was announced as written:
   * the usual turn, whose versions then stand as they are rather than being copied anew.
   */
  private standsAsListed(seen: ReadonlyMap<string, ListedFile>, dirty: ReadonlySet<string>): boolean {
    if (seen.size !== this.versions.size) return false;
    for (const rel of dirty) if (seen.has(rel)) return false;
    // By value, not by entry: a long novel's thousands of [path, file] pairs would be garbage every turn.
    for (const f of seen.values()) {
      const prev = this.versions.get(f.rel);
      if (!prev || prev.mtimeMs !== f.mtimeMs || prev.size !== f.size) return false;
    }
    return true;
  }

  all(): SourceVersion[] {
    return [...this.versions.values()];
  }

  /** Every version in path order, sorted once per change. */
  private inOrder(): SourceVersion[] {
    this.sorted ??= this.all().sort(byPath);
    return this.sorted;
  }

  private cached<T>(cache: Map<string, Covered<T>>, key: string, covers: (rel: string) => boolean, make: () => T): T {
    let c = cache.get(key);
    if (!c) {
      c = { value: make(), covers };
      cache.set(key, c);
    }
    return c.value;
  }

  private kindPart(kind: SourceKind): { count: number; fingerprint: string } {
    let part = this.kindParts.get(kind);
    if (!part) {
      const list = this.inOrder().filter((v) => v.kind === kind);
      part = { count: list.length, fingerprint: this.digest('kind', list) };
      this.kindParts.set(kind, part);
    }
    return part;
  }

  kindStamp(kinds: readonly SourceKind[]): DependencyStamp {
    const sorted = [...new Set(kinds)].sort();
    const covers = (rel: string) => sorted.includes(sourceKindOf(rel)!);
    return this.cached(this.stamps, `kinds:${sorted.join(',')}`, covers, () => {
      const lines: string[] = [];
      let count = 0;
      for (const kind of sorted) {
        const part = this.kindPart(kind);
        count += part.count;
        lines.push(`${kind}:${part.count}:${part.fingerprint}`);
      }
      return { fingerprint: sha256HexSync(lines.join('\n')), sourceCount: count, kinds: sorted };
    });
  }

  /** The versions under some prefixes, in path order, found once for the stamp and the traces. */
  private underPrefixes(prefixes: readonly string[]): { versions: SourceVersion[]; paths: readonly string[] } {
    const covers = (rel: string) => prefixes.some((p) => prefixMatches(rel, p));
    return this.cached(this.pathLists, `prefix:${[...prefixes].sort().join('\u0000')}`, covers, () => {
      const versions = versionsUnder(this.inOrder(), prefixes);
      return { versions, paths: versions.map((v) => v.path) };
    });
  }

  prefixStamp(prefixes: readonly string[], kinds: readonly SourceKind[]): DependencyStamp {
    const covers = (rel: string) => prefixes.some((p) => prefixMatches(rel, p));
    return this.cached(this.stamps, `prefix:${[...prefixes].sort().join(',')}`, covers, () => {
      const list = this.underPrefixes(prefixes).versions;
      return { fingerprint: this.digest('prefix', list), sourceCount: list.length, kinds: [...kinds] };
    });
  }

  /** Paths a stamp covers (for the traces): by prefix when given, else by kind. */
  pathsOf(kinds: readonly SourceKind[], prefixes?: readonly string[]): readonly string[] {
    if (prefixes && prefixes.length > 0) return this.underPrefixes(prefixes).paths;
    const sorted = [...new Set(kinds)].sort();
    const covers = (rel: string) => sorted.includes(sourceKindOf(rel)!);
    return this.cached(this.pathLists, `kinds:${sorted.join(',')}`, covers, () => {
      const versions = this.inOrder().filter((v) => sorted.includes(v.kind));
      return { versions, paths: versions.map((v) => v.path) };
    }).paths;
  }
}
