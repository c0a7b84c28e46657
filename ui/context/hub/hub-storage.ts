// The Context Hub's cache folder ".kavi/context-cache/v2": the manifest (the artifact list, naming
// the file of the versions it was written with), that file of versions, one file per cached source
// value, the stable core per chat surface, and one snapshot per chat message. Bounded in size;
// anything that does not check out reads as missing.
import { estimateTokens } from '../../llm/fit-messages';
import { sha256HexSync } from '../../llm/sha256';
import { createDirectory, deleteFile, fileExists, getFileSize, listDirectory, readFile, writeFileAtomic, type DirEntryInfo } from '../../project/fs';
import type { DependencyStamp, SourceVersion } from './source-registry';

export type CacheScope = 'static' | 'chapter' | 'task';
export type HubSurface = 'ai-chat' | 'ai-outline';
export const HUB_SURFACES: readonly HubSurface[] = ['ai-chat', 'ai-outline'];

export const SCHEMA_VERSION = 2;
export const MANIFEST_LIMIT_BYTES = 32 * 1024 * 1024;
export const ARTIFACT_LIMIT_BYTES = 8 * 1024 * 1024;
export const TASK_ARTIFACTS_PER_SOURCE = 128;
export const ARTIFACT_COUNT_LIMIT = 2048;
export const ARTIFACT_TOTAL_LIMIT_BYTES = 128 * 1024 * 1024;
export const SNAPSHOT_KEEP_MS = 60_000;
/** Characters of stored source values kept in memory, so an unchanged turn reads none of them again. */
export const ARTIFACT_MEMORY_CHARS = 8 * 1024 * 1024;

/** A source value's token estimate, as the hub counts what its cache hits saved. */
export const valueTokens = (v: unknown) => estimateTokens(typeof v === 'string' ? v : JSON.stringify(v ?? ''));

export interface ArtifactEntry {
  path: string;
  sourceName: string;
  scope: CacheScope;
  dependencyStamp: DependencyStamp;
  createdAt: number;
  byteSize: number;
}

export interface Manifest {
  schemaVersion: 2;
  sources: Record<string, SourceVersion>;
  artifacts: Record<string, ArtifactEntry>;
}

/**
 * The manifest as written: a long novel's file versions are megabytes and change only with its
 * files, so they are a file of their own, written when they changed, which the manifest names.
 * A manifest holding the versions itself (as written before) is read as it stands.
 */
interface StoredManifest {
  schemaVersion: 2;
  sources?: Record<string, SourceVersion>;
  sourcesFile?: string;
  artifacts: Record<string, ArtifactEntry>;
}

export interface StoredSnapshot {
  schemaVersion: 2;
  id: string;
  surface: HubSurface;
  createdAt: number;
  stats: Record<string, unknown>;
  items: unknown[];
  stableCore: string;
  sessionSummary: string;
  dynamicContext: string;
  warnings: string[];
}

const emptyManifest = (): Manifest => ({ schemaVersion: 2, sources: {}, artifacts: {} });
const utf8Length = (text: string) => new TextEncoder().encode(text).length;
const ARTIFACT_PATH = /^artifacts\/[^/\\]+\.json$/;
const SOURCES_FILE = /^sources-[0-9a-z-]+\.json$/;
const LEAF_FOLDERS = ['artifacts', 'stable-bundles', ...HUB_SURFACES.map((s) => `snapshots/${s}`)];

export function isDependencyStamp(v: unknown): v is DependencyStamp {
  const s = v as DependencyStamp;
  return !!s && typeof s === 'object' && typeof s.fingerprint === 'string' && s.fingerprint !== '' && Number.isInteger(s.sourceCount) && s.sourceCount >= 0 && Array.isArray(s.kinds);
}

/** A file's JSON, or null when it is larger than a manifest may be. */
async function readBounded(entry: DirEntryInfo): Promise<unknown> {
  if ((entry.size ?? (await getFileSize(entry.path))) > MANIFEST_LIMIT_BYTES) return null;
  return JSON.parse(await readFile(entry.path));
}

function validSources(v: unknown): v is { schemaVersion: 2; sources: Record<string, SourceVersion> } {
  const f = v as { schemaVersion?: unknown; sources?: unknown };
  return !!f && typeof f === 'object' && f.schemaVersion === SCHEMA_VERSION && !!f.sources && typeof f.sources === 'object' && !Array.isArray(f.sources);
}

function validManifest(v: unknown): v is StoredManifest {
  const m = v as StoredManifest;
  if (!m || typeof m !== 'object' || m.schemaVersion !== SCHEMA_VERSION || !m.artifacts || typeof m.artifacts !== 'object') return false;
  const inside = !!m.sources && typeof m.sources === 'object';
  const named = typeof m.sourcesFile === 'string' && SOURCES_FILE.test(m.sourcesFile);
  if (inside === named) return false;
  return Object.values(m.artifacts).every((a) => a && typeof a.path === 'string' && ARTIFACT_PATH.test(a.path) && isDependencyStamp(a.dependencyStamp));
}

export class HubStorage {
  readonly folder: string;
  private manifest: Manifest = emptyManifest();
  private initializing: Promise<void> | null = null;
  private initialized = false;
  private disposed = false;
  private manifestChain: Promise<unknown> = Promise.resolve();
  private snapshotChain: Promise<unknown> = Promise.resolve();
  /**
   * The text of stored source values this session read or wrote, by key, least recently used first.
   * A value's file is named by the digest of its text, so the manifest naming the same file means
   * the same text: it is parsed again, never read again.
   */
  /** Stored values' texts kept in memory, with their values' token estimates once worked out. */
  private readonly artifactTexts = new Map<string, { path: string; text: string; tokens?: number }>();
  private artifactChars = 0;

  constructor(
    projectRoot: string,
    private readonly now: () => number = () => Date.now(),
  ) {
    this.folder = `${projectRoot}/.kavi/context-cache/v2`;
  }

  private at(rel: string): string {
    return `${this.folder}/${rel}`;
  }

  initialize(): Promise<void> {
    if (this.disposed) return Promise.reject(new Error('Context Hub storage 已释放'));
    if (this.initialized) return Promise.resolve();
    this.initializing ??= this.runInitialize().then(
      () => {
        this.initialized = true;
      },
      (e) => {
        // A failed start may be tried again by the next caller.
        this.initializing = null;
        throw e;
      },
    );
    return this.initializing;
  }

  /**
   * Makes the cache's folders that `existing` (relative paths) does not hold, side by side: the back
   * end makes a folder's parents with it, so the leaves are enough.
   */
  private async makeFolders(existing: ReadonlySet<string> = new Set()): Promise<void> {
    const missing = LEAF_FOLDERS.filter((rel) => !existing.has(rel));
    await Promise.all(missing.map((rel) => createDirectory(this.at(rel))));
  }

  private async reset(): Promise<void> {
    try {
      await deleteFile(this.folder);
    } catch {
      // Nothing to delete is fine; creating the folders below reports a real failure.
    }
    await this.makeFolders();
    this.manifest = emptyManifest();
    this.sourcesWritten = null;
  }

  /**
   * The cache folder two levels deep (its folders, the manifest with its size, the artifact files),
   * or null when it is not there yet. One listing tells what an open otherwise asked one call at a
   * time: which folders to make, whether there is a manifest and how large, which artifacts are on disk.
   */
  private async listCache(): Promise<DirEntryInfo[] | null> {
    try {
      return await listDirectory(this.folder, { maxDepth: 2, includeHidden: true });
    } catch {
      return null;
    }
  }

  private async runInitialize(): Promise<void> {
    const listed = await this.listCache();
    const folders = new Set<string>();
    for (const e of listed ?? []) {
      if (!e.is_dir) continue;
      folders.add(e.name);
      for (const c of e.children ?? []) if (c.is_dir) folders.add(`${e.name}/${c.name}`);
    }
    await this.makeFolders(folders);
    const manifestEntry = listed?.find((e) => e.name === 'manifest.json' && !e.is_dir);
    // What the artifacts folder held when listed; a reset empties it.
    let onDisk = listed?.find((e) => e.name === 'artifacts' && e.is_dir)?.children ?? [];
    if (manifestEntry) {
      let loaded: Manifest | null = null;
      // The versions files listed (one but after a failed write) are read beside the manifest,
      // which names the one it was written with.
      const versionReads = new Map(listed!.filter((e) => !e.is_dir && SOURCES_FILE.test(e.name)).map((e) => [e.name, readBounded(e)] as const));
      for (const read of versionReads.values()) read.catch(() => undefined);
      try {
        const parsed = await readBounded(manifestEntry);
        if (validManifest(parsed)) {
          if (parsed.sources) loaded = { schemaVersion: SCHEMA_VERSION, sources: parsed.sources, artifacts: parsed.artifacts };
          else {
            // The versions the artifacts were stamped with: without them no artifact can be trusted.
            const versions = await versionReads.get(parsed.sourcesFile!);
            if (validSources(versions)) {
              loaded = { schemaVersion: SCHEMA_VERSION, sources: versions.sources, artifacts: parsed.artifacts };
              this.sourcesWritten = { of: versions.sources, file: parsed.sourcesFile! };
            }
          }
        }
      } catch {
        loaded = null;
      }
      if (loaded) this.manifest = loaded;
      else {
        await this.reset();
        onDisk = [];
      }
    } else {
      this.manifest = emptyManifest();
    }
    const removed = this.applyLimits();
    await this.deleteArtifactFiles(removed);
    if (removed.length) await this.writeManifest();
    await this.deleteOrphans(onDisk, new Set(removed));
    // Versions files a manifest write that did not land left behind.
    for (const e of listed ?? []) if (!e.is_dir && SOURCES_FILE.test(e.name) && e.name !== this.sourcesWritten?.file) await deleteFile(e.path).catch(() => undefined);
  }

  get sources(): Record<string, SourceVersion> {
    this.takeSources();
    return this.manifest.sources;
  }

  /** The versions last saved, made into the manifest's record when it is read or written. */
  private pendingSources: (() => Record<string, SourceVersion>) | null = null;

  private takeSources(): void {
    if (this.pendingSources === null) return;
    this.manifest.sources = this.pendingSources();
    this.pendingSources = null;
  }

  /** Deletes the listed artifact files no manifest entry names (those `gone` named were deleted already). */
  private async deleteOrphans(listed: readonly DirEntryInfo[], gone: ReadonlySet<string>): Promise<void> {
    const named = new Set(Object.values(this.manifest.artifacts).map((a) => a.path));
    for (const e of listed) {
      const rel = `artifacts/${e.name}`;
      if (!e.is_dir && !named.has(rel) && !gone.has(rel)) await deleteFile(e.path).catch(() => undefined);
    }
  }

  private async deleteArtifactFiles(paths: string[]): Promise<void> {
    for (const p of paths) if (ARTIFACT_PATH.test(p)) await deleteFile(this.at(p)).catch(() => undefined);
  }

  // The file versions of a long novel are megabytes and change far less often than the artifacts,
  // which every turn stores: they are written only when a new versions object was set (one is
  // never changed), to a file of a new name, and the manifest names the file of the versions as
  // they stood when it was made. The file named before stays until a manifest naming the new one
  // is written, so a manifest on disk always has its versions, whichever write fails.
  private sourcesWritten: { of: Record<string, SourceVersion>; file: string } | null = null;
  private sourcesCount = 0;

  private writeManifestNow(): Promise<void> {
    const run = this.manifestChain.then(async () => {
      this.takeSources();
      const m = this.manifest;
      const before = this.sourcesWritten;
      let file = before?.file;
      if (before?.of !== m.sources) {
        file = `sources-${this.now().toString(36)}-${(++this.sourcesCount).toString(36)}.json`;
        // Made at the same moment as the manifest's text below: the two describe one state.
        const versions = JSON.stringify({ schemaVersion: SCHEMA_VERSION, sources: m.sources });
        const text = this.manifestText(file);
        await writeFileAtomic(this.at(file), versions);
        try {
          await writeFileAtomic(this.at('manifest.json'), text);
        } catch (e) {
          // The manifest on disk names the versions it was written with, which stay.
          await deleteFile(this.at(file)).catch(() => undefined);
          throw e;
        }
        this.sourcesWritten = { of: m.sources, file };
        if (before) await deleteFile(this.at(before.file)).catch(() => undefined);
        return;
      }
      await writeFileAtomic(this.at('manifest.json'), this.manifestText(file!));
    });
    this.manifestChain = run.catch(() => undefined);
    return run;
  }

  private manifestText(sourcesFile: string): string {
    return JSON.stringify({ schemaVersion: this.manifest.schemaVersion, sourcesFile, artifacts: this.manifest.artifacts });
  }

  // A turn stores several source values and the file versions; on a long novel the manifest holds
  // thousands of versions, so while a turn holds it every change waits for one write at its end.
  private holds = 0;
  private waiting: Array<{ resolve: () => void; reject: (e: unknown) => void }> = [];
  /** Artifact stores that have not yet asked for their manifest write (or failed before). */
  private readonly staging = new Set<Promise<void>>();

  private writeManifest(): Promise<void> {
    if (this.holds > 0) return new Promise((resolve, reject) => this.waiting.push({ resolve, reject }));
    // Writes a release put off go with this one: the manifest written holds them.
    return this.waiting.length > 0 ? this.writeWaiting() : this.writeManifestNow();
  }

  /** One manifest write for every write asked for during holds; each settles with it. */
  private writeWaiting(): Promise<void> {
    const waiting = this.waiting;
    this.waiting = [];
    const run = this.disposed ? Promise.reject(new Error('Context Hub storage 已释放')) : this.writeManifestNow();
    run.then(
      () => waiting.forEach((w) => w.resolve()),
      (e) => waiting.forEach((w) => w.reject(e)),
    );
    return run;
  }

  /**
   * Holds manifest writes until the answered release is called; the release writes the manifest
   * once when anything asked for it meanwhile (nested holds write at the last release) and settles
   * with that write. Every write asked for during the hold settles with it too. A release given
   * `after` puts its write off until that settles, unless another write or release goes first
   * (which takes its changes along): a turn's request need not wait behind the write.
   */
  holdManifest(): (after?: Promise<unknown>) => Promise<void> {
    this.holds++;
    let released = false;
    return async (after) => {
      if (released) return;
      released = true;
      // A release that writes now (nothing to wait for) takes the values put off behind another
      // turn's request along with it, rather than waiting for that turn's answer.
      if (!after) this.storePutOff();
      // Stores still writing their record join this write rather than writing one of their own.
      while (this.staging.size) await Promise.all([...this.staging]);
      this.holds--;
      if (this.holds > 0 || this.waiting.length === 0) return;
      if (after) {
        await after.then(
          () => undefined,
          () => undefined,
        );
        if (this.holds > 0 || this.waiting.length === 0) return;
      }
      await this.writeWaiting();
    };
  }

  /** Writes the file versions into the manifest (with the next manifest write while it is held). */
  saveSources(sources: () => Record<string, SourceVersion>): Promise<void> {
    return this.staged(async (staged) => {
      await this.initialize();
      this.pendingSources = sources;
      const written = this.writeManifest();
      staged();
      await written;
    });
  }

  /** Keeps the file versions for the next manifest write (the next turn's), writing nothing now. */
  stageSources(sources: () => Record<string, SourceVersion>): void {
    this.pendingSources = sources;
  }

  /**
   * Runs a job that ends in a manifest write, counted as staging until it has asked for that write
   * (or ended), so that a release waits for it and the two share one write.
   */
  private staged<T>(job: (staged: () => void) => Promise<T>): Promise<T> {
    let staged!: () => void;
    const stage = new Promise<void>((resolve) => (staged = resolve));
    this.staging.add(stage);
    void stage.then(() => this.staging.delete(stage));
    const run = job(staged);
    run.then(staged, staged);
    return run;
  }

  /** Drops artifacts beyond the limits; answers the files of the dropped entries. */
  private applyLimits(): string[] {
    const artifacts = this.manifest.artifacts;
    const removed: string[] = [];
    const drop = (key: string) => {
      removed.push(artifacts[key].path);
      delete artifacts[key];
    };
    const bySource = new Map<string, string[]>();
    for (const [key, a] of Object.entries(artifacts)) if (a.scope === 'task') bySource.set(a.sourceName, [...(bySource.get(a.sourceName) ?? []), key]);
    for (const keys of bySource.values()) {
      keys.sort((x, y) => artifacts[x].createdAt - artifacts[y].createdAt);
      while (keys.length > TASK_ARTIFACTS_PER_SOURCE) drop(keys.shift()!);
    }
    const total = () => Object.values(artifacts).reduce((n, a) => n + (a.byteSize || 0), 0);
    let bytes = total();
    if (Object.keys(artifacts).length > ARTIFACT_COUNT_LIMIT || bytes > ARTIFACT_TOTAL_LIMIT_BYTES) {
      const order = Object.keys(artifacts).sort((x, y) => {
        const sx = artifacts[x].scope === 'static' ? 1 : 0;
        const sy = artifacts[y].scope === 'static' ? 1 : 0;
        return sx - sy || artifacts[x].createdAt - artifacts[y].createdAt;
      });
      for (const key of order) {
        if (Object.keys(artifacts).length <= ARTIFACT_COUNT_LIMIT && bytes <= ARTIFACT_TOTAL_LIMIT_BYTES) break;
        bytes -= artifacts[key].byteSize || 0;
        drop(key);
      }
    }
    return removed;
  }

  /**
   * A stored value still of `stamp`, with its token estimate. The estimate (an encoding of the
   * value and a count, milliseconds on a long novel's outline layers) is worked out once per
   * stored file and kept with its text, not again on every turn that finds it.
   */
  async readArtifact(key: string, stamp: DependencyStamp): Promise<{ value: unknown; tokens: number } | null> {
    await this.initialize();
    const entry = this.manifest.artifacts[key];
    if (!entry || entry.dependencyStamp.fingerprint !== stamp.fingerprint || !ARTIFACT_PATH.test(entry.path)) return null;
    try {
      const kept = this.rememberedArtifact(key, entry.path);
      const text = kept?.text ?? (await readFile(this.at(entry.path)));
      const record = JSON.parse(text);
      if (!record || record.schemaVersion !== SCHEMA_VERSION || record.key !== key || !('value' in record) || !isDependencyStamp(record.dependencyStamp)) return null;
      if (record.dependencyStamp.fingerprint !== stamp.fingerprint) return null;
      const tokens = kept?.tokens ?? valueTokens(record.value);
      // The manifest may have moved on while the file was read.
      if (this.manifest.artifacts[key]?.path === entry.path) this.rememberArtifact(key, entry.path, text, tokens);
      return { value: record.value, tokens };
    } catch {
      return null;
    }
  }

  /** Stores a source value; false when it is too large to keep. Rejects when it could not be written. */
  /**
   * Stores a source's value under its key. Given `after`, its encoding, digest and write wait until
   * that settles (a turn's request has left), or until a manifest write that cannot wait takes it
   * along: on a long novel they would otherwise share the page's time with the request.
   */
  writeArtifact(key: string, sourceName: string, scope: CacheScope, value: unknown, stamp: DependencyStamp, after?: Promise<unknown>): Promise<boolean> {
    return this.staged(async (staged) => {
      if (after) await this.putOff(after);
      return this.storeArtifact(key, sourceName, scope, value, stamp, staged);
    });
  }

  /** Stores waiting for a turn's request, each let go by `storePutOff`. */
  private readonly putOffStores = new Set<() => void>();

  /** The last put-off store let go: each goes a task after the one before it. */
  private putOffTurn: Promise<void> = Promise.resolve();

  private putOff(after: Promise<unknown>): Promise<void> {
    return new Promise<void>((resolve) => {
      let gone = false;
      const go = () => {
        if (gone) return;
        gone = true;
        this.putOffStores.delete(go);
        // Let go together, their encodings and digests would run as one long task of the page.
        const turn = this.putOffTurn.then(() => new Promise<void>((r) => setTimeout(r, 0)));
        this.putOffTurn = turn;
        void turn.then(resolve);
      };
      this.putOffStores.add(go);
      after.then(go, go);
    });
  }

  private storePutOff(): void {
    for (const go of [...this.putOffStores]) go();
  }

  private async storeArtifact(key: string, sourceName: string, scope: CacheScope, value: unknown, stamp: DependencyStamp, staged: () => void): Promise<boolean> {
    await this.initialize();
    const createdAt = this.now();
    const text = JSON.stringify({ schemaVersion: SCHEMA_VERSION, key, sourceName, scope, value, dependencyStamp: stamp, createdAt });
    const byteSize = utf8Length(text);
    if (byteSize > ARTIFACT_LIMIT_BYTES) return false;
    const path = `artifacts/${sha256HexSync(key)}:${sha256HexSync(text)}.json`;
    await writeFileAtomic(this.at(path), text);
    const previous = this.manifest.artifacts[key]?.path;
    const before = this.manifest.artifacts[key];
    this.manifest.artifacts[key] = { path, sourceName, scope, dependencyStamp: stamp, createdAt, byteSize };
    const removed = this.applyLimits();
    try {
      const written = this.writeManifest();
      staged();
      await written;
    } catch (e) {
      if (before) this.manifest.artifacts[key] = before;
      else delete this.manifest.artifacts[key];
      if (path !== previous) await deleteFile(this.at(path)).catch(() => undefined);
      throw e;
    }
    // Its estimate is worked out here, behind the request, rather than by the next turn that finds it.
    if (this.manifest.artifacts[key]?.path === path && text.length <= ARTIFACT_MEMORY_CHARS) this.rememberArtifact(key, path, text, valueTokens(value));
    const stale = [...removed, ...(previous && previous !== path ? [previous] : [])].filter((p) => p !== this.manifest.artifacts[key]?.path);
    await this.deleteArtifactFiles(stale);
    return true;
  }

  private rememberedArtifact(key: string, path: string): { text: string; tokens?: number } | null {
    const kept = this.artifactTexts.get(key);
    if (!kept || kept.path !== path) return null;
    this.artifactTexts.delete(key);
    this.artifactTexts.set(key, kept);
    return kept;
  }

  private rememberArtifact(key: string, path: string, text: string, tokens?: number): void {
    const old = this.artifactTexts.get(key);
    if (old) {
      this.artifactTexts.delete(key);
      this.artifactChars -= old.text.length;
    }
    if (text.length > ARTIFACT_MEMORY_CHARS) return;
    this.artifactTexts.set(key, { path, text, tokens });
    this.artifactChars += text.length;
    for (const [k, v] of this.artifactTexts) {
      if (this.artifactChars <= ARTIFACT_MEMORY_CHARS) break;
      this.artifactTexts.delete(k);
      this.artifactChars -= v.text.length;
    }
  }

  artifactCount(): number {
    return Object.keys(this.manifest.artifacts).length;
  }

  async readStableBundle(surface: HubSurface): Promise<{ text: string; dependencyStamp: DependencyStamp } | null> {
    await this.initialize();
    const path = this.at(`stable-bundles/${surface}.json`);
    if (!(await fileExists(path))) return null;
    const b = JSON.parse(await readFile(path));
    if (!b || b.schemaVersion !== SCHEMA_VERSION || b.surface !== surface || typeof b.text !== 'string' || !isDependencyStamp(b.dependencyStamp)) return null;
    return { text: b.text, dependencyStamp: b.dependencyStamp };
  }

  async writeStableBundle(surface: HubSurface, text: string, stamp: DependencyStamp): Promise<void> {
    await this.initialize();
    await writeFileAtomic(this.at(`stable-bundles/${surface}.json`), JSON.stringify({ schemaVersion: SCHEMA_VERSION, surface, text, dependencyStamp: stamp, updatedAt: this.now() }));
  }

  private snapshotPath(surface: HubSurface, id: string): string {
    return this.at(`snapshots/${surface}/${sha256HexSync(`snapshot:${id}`)}.json`);
  }

  private serial<T>(job: () => Promise<T>): Promise<T> {
    const run = this.snapshotChain.then(job);
    this.snapshotChain = run.catch(() => undefined);
    return run;
  }

  writeSnapshot(snapshot: StoredSnapshot): Promise<void> {
    return this.serial(async () => {
      await this.initialize();
      await writeFileAtomic(this.snapshotPath(snapshot.surface, snapshot.id), JSON.stringify(snapshot));
    });
  }

  async readSnapshot(surface: HubSurface, id: string): Promise<StoredSnapshot | null> {
    await this.initialize();
    try {
      const s = JSON.parse(await readFile(this.snapshotPath(surface, id)));
      if (!s || s.schemaVersion !== SCHEMA_VERSION || s.id !== id || s.surface !== surface || typeof s.createdAt !== 'number') return null;
      return s as StoredSnapshot;
    } catch {
      return null;
    }
  }

  pruneSnapshots(surface: HubSurface, keepIds: readonly string[]): Promise<void> {
    return this.serial(async () => {
      await this.initialize();
      const keep = new Set(keepIds.map((id) => this.snapshotPath(surface, id).split('/').pop()));
      let entries;
      try {
        entries = await listDirectory(this.at(`snapshots/${surface}`), { maxDepth: 1, includeHidden: true });
      } catch {
        return;
      }
      const now = this.now();
      for (const e of entries) {
        if (e.is_dir || keep.has(e.name)) continue;
        let createdAt = e.mtimeMs ?? 0;
        try {
          const s = JSON.parse(await readFile(e.path));
          if (typeof s?.createdAt === 'number') createdAt = s.createdAt;
        } catch {
          // An unreadable snapshot is judged by its file time.
        }
        if (now - createdAt > SNAPSHOT_KEEP_MS) await deleteFile(e.path).catch(() => undefined);
      }
    });
  }

  dispose(): void {
    this.disposed = true;
    this.initialized = false;
    this.initializing = null;
    this.manifest = emptyManifest();
    this.artifactTexts.clear();
    this.artifactChars = 0;
    this.pendingSources = null;
    this.sourcesWritten = null;
  }
}
