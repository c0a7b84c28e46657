// The Context Hub: one controller per open project that prepares the novel context for the two chat
// surfaces. Each turn builds the context pack through a caching load adapter (source values keyed by
// what they depend on and stamped with the digests of the files they read), splits it into stable
// core, session summary and dynamic context fitted to the budget, keeps the stable core per surface,
// and stores per-message snapshots of what was sent.
import { isPathInside, normalizePath } from '../../lib/path-utils';
import { backgroundTask } from '../../lib/background-task';
import { untilTypingPauses } from '../../lib/yield-to-browser';
import { sha256HexSync } from '../../llm/sha256';
import { isValidTrace } from '../../llm/traces';
import { deleteFile, fileExists, readFile, subscribeProjectFileMutations } from '../../project/fs';
import type { DataSourceCategory } from '../classification';
import { buildContextPack, type ContextPack } from '../context-pack';
import type { DataSource, DataSourceLoadAdapter, SourceContext } from '../data-sources';
import { composeLayers, type FragmentTrace } from './compose';
import { HubStorage, type CacheScope, type HubSurface, type StoredSnapshot } from './hub-storage';
import { ALL_SOURCE_KINDS, STABLE_SOURCE_KINDS, SourceRegistry, sourceKindOf, type DependencyStamp, type SourceKind } from './source-registry';

export type { HubSurface } from './hub-storage';

interface SourceDependency {
  kinds: SourceKind[];
  prefixes?: string[];
  scope: CacheScope;
  version?: number;
}

const SETTING_PREFIXES = ['wiki/settings/', 'wiki/canon.md', 'wiki/writing-style.md'];
const SEARCH_KINDS: SourceKind[] = ['chapter', 'outline', 'memory', 'setting', 'entity', 'snapshot'];

export const SOURCE_DEPENDENCIES: Readonly<Record<string, SourceDependency>> = {
  outline: { kinds: ['outline'], prefixes: ['wiki/outlines/'], scope: 'chapter', version: 4 },
  chapterOutline: { kinds: ['outline'], prefixes: ['wiki/outlines/'], scope: 'chapter', version: 3 },
  volumeContext: { kinds: ['outline', 'snapshot'], prefixes: ['wiki/outlines/', 'wiki/settings/', 'wiki/canon.md'], scope: 'chapter', version: 2 },
  snapshots: { kinds: ['snapshot'], prefixes: ['.novel/snapshots/', '.novel/community-summaries/', '.novel/revision-feedback.json'], scope: 'chapter' },
  recentChapterContents: { kinds: ['chapter'], prefixes: ['wiki/chapters/'], scope: 'chapter' },
  fallbackRecentSummaries: { kinds: ['chapter'], prefixes: ['wiki/chapters/'], scope: 'static' },
  fallbackPreviousEnding: { kinds: ['chapter', 'snapshot'], prefixes: ['wiki/chapters/', '.novel/snapshots/'], scope: 'chapter' },
  fallbackCharacterStates: { kinds: ['entity'], prefixes: ['wiki/entities/', 'wiki/characters/'], scope: 'static' },
  fallbackForeshadowingStates: { kinds: ['memory', 'entity'], prefixes: ['wiki/memory/', 'wiki/entities/', 'wiki/characters/'], scope: 'static' },
  fallbackTimeline: { kinds: ['memory'], prefixes: ['wiki/memory/', '.novel/timeline.json'], scope: 'static' },
  relatedSettings: { kinds: ['entity', 'setting'], prefixes: [...SETTING_PREFIXES, 'wiki/entities/', 'wiki/characters/', 'wiki/memory/'], scope: 'static' },
  canonRules: { kinds: ['setting'], prefixes: [...SETTING_PREFIXES, 'wiki/memory/', 'wiki/entities/', 'wiki/characters/'], scope: 'static' },
  writingStyle: { kinds: ['setting'], prefixes: [...SETTING_PREFIXES, '.kavi/writing-style.json'], scope: 'static' },
  bookAnalysisReferences: { kinds: ['book-analysis'], scope: 'task' },
  searchResults: { kinds: SEARCH_KINDS, scope: 'task' },
  graphSearchResults: { kinds: SEARCH_KINDS, scope: 'task' },
  revisionFeedback: { kinds: ['chapter', 'snapshot'], prefixes: ['wiki/chapters/', '.novel/snapshots/', '.novel/revision-feedback.json'], scope: 'chapter' },
  cognitionText: { kinds: ['entity'], prefixes: ['.novel/cognition-state.json'], scope: 'static' },
  soulDoc: { kinds: ['soul'], prefixes: ['soul.md', 'wiki/soul.md'], scope: 'static' },
  sectionBriefing: { kinds: ['outline', 'snapshot', 'memory'], prefixes: ['wiki/outlines/', '.novel/snapshots/', 'wiki/tracking/'], scope: 'task', version: 3 },
  storyFrameworkBinding: { kinds: ['outline', 'setting', 'deduction'], prefixes: ['wiki/outlines/', ...SETTING_PREFIXES, '.kavi/simulations/'], scope: 'static' },
  retrieval: { kinds: ['retrieval'], prefixes: ['retrieval/'], scope: 'static' },
};

/** What the pack reads beside its sources, by name, with the files each depends on. */
const ASIDE_DEPENDENCIES: Readonly<Record<string, { kinds: SourceKind[]; prefixes: string[] }>> = {
  characterAuraBindings: { kinds: ['entity'], prefixes: ['.kavi/character-aura.json'] },
};

const COUNTED_AS_TASK = new Set(['searchResults', 'graphSearchResults', 'bookAnalysisReferences', 'sectionBriefing']);

/**
 * The sources a warm-up loads ahead of the first turn: the outline, the snapshots, the soul, the
 * framework binding, the cognition record and the retrieval index, small reads that a novel
 * often does not have at all, read one after another before the request otherwise. The rest is
 * left to the turn: what depends on its text (the task's sources, and the writing style, kept
 * under one key for every task but picking its excerpts by the task it loads with), and what
 * reads the novel's chapters or searches its pages, which on a long novel loads the keyword index
 * and thousands of characters, more than a chat merely open beside the editor should set off.
 */
const PREPARED_AHEAD = new Set(['outline', 'chapterOutline', 'volumeContext', 'snapshots', 'cognitionText', 'soulDoc', 'storyFrameworkBinding', 'retrieval']);

export function preparedAhead(name: string): boolean {
  return PREPARED_AHEAD.has(name);
}

/**
 * Whether a file the page wrote may be read by some source outside the stamps (the knowledge
 * pages, the root's pages, the story memory's hidden files) or is tracked; the Hub's own cache,
 * the chat's history and the agent's working files are not.
 */
function mayBeRead(rel: string): boolean {
  if (sourceKindOf(rel)) return true;
  const p = rel.toLowerCase();
  return p.startsWith('wiki/') || p.startsWith('.novel/') || !p.includes('/');
}

export type CacheTraceStatus = 'cache_hit' | 'reloaded' | 'empty' | 'fallback_used' | 'read_failed' | 'write_failed';

export interface CacheTrace {
  key: string;
  sourceName: string;
  status: CacheTraceStatus;
  dependencyStamp: DependencyStamp;
  dependencyPaths: string[];
  dependencyPathsTruncated: boolean;
}

export interface ContextHubStats {
  cacheHits: number;
  reloaded: number;
  empty: number;
  fallbackUsed: number;
  readFailed: number;
  writeFailed: number;
  cacheHitTokens: number;
  taskScopedLoaded: number;
  cacheableLoaded: number;
  cacheableHits: number;
  taskScopedHits: number;
  stableTokens: number;
  summaryTokens: number;
  dynamicTokens: number;
  candidateTokens: number;
  estimatedSavedTokens: number;
  estimatedSavedPercent: number;
  expanded: boolean;
  providerCacheEnabled: boolean;
  budgetTokens: number;
  composedTokens: number;
  utilizationPercent: number;
  stablePrefixStatus: 'unchanged' | 'updated' | 'persist_failed';
  fragmentTraces: FragmentTrace[];
  requestDiagnostics?: Record<string, unknown>;
}

export interface ContextHubPrepareRequest {
  projectPath: string;
  surface: HubSurface;
  sessionId: string;
  task: string;
  intent: string;
  chapterNumber?: number;
  categories?: readonly DataSourceCategory[];
  references?: readonly string[];
  existingSummary?: { text: string; dependencyFingerprint?: string; [key: string]: unknown } | null;
  tokenBudget?: number;
  maxContextSize?: number;
  forceRefresh?: boolean;
  messages?: unknown;
}

/** A turn's composed layers and what it reads through, alike before and after its stores land. */
export interface ContextHubLayers {
  stableCore: string;
  sessionSummary: string;
  dynamicContext: string;
  dependencyStamp: DependencyStamp;
  surface: HubSurface;
  contextPack: ContextPack;
  readFile: (path: string) => Promise<string>;
}

export interface ContextHubPrepareResult extends ContextHubLayers {
  cacheItems: CacheTrace[];
  warnings: string[];
  stats: ContextHubStats;
}

export interface ComposeOptions {
  /**
   * The values the turn stores, the manifest naming them and its stable core are written once this
   * settles (sooner when another write of the manifest goes first): their encoding and writes then
   * do not share the page's time with the turn's request. The caller settles it in every case.
   */
  storeAfter?: Promise<unknown>;
}

/**
 * A preparation as far as a turn's request needs it: the pack and its layers. The values the turn
 * stores, the manifest naming them and the stable core are still being written; `result` answers
 * the whole preparation once they are, with their counts, traces and warnings final.
 */
export interface ContextHubComposed extends ContextHubLayers {
  stableTokens: number;
  summaryTokens: number;
  dynamicTokens: number;
  /** Null when the Hub was let go before the writes ended. Never rejects. */
  result: Promise<ContextHubPrepareResult | null>;
}

export interface ContextHubSnapshotRef {
  id: string;
  surface: HubSurface;
  createdAt: number;
  stats: ContextHubStats;
}

const SUMMARY_STALE_WARNING = '项目资料已更新，本轮未使用旧会话摘要。';
const STABLE_PERSIST_WARNING = '稳定上下文缓存写入失败，本轮已继续使用内存中的最新内容。';
const MAX_TRACE_PATHS = 20;

/** JSON with keys sorted at every level, so equal values give equal keys. */
export function canonicalJson(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map(canonicalJson).join(',')}]`;
  if (value && typeof value === 'object') {
    const o = value as Record<string, unknown>;
    return `{${Object.keys(o)
      .filter((k) => o[k] !== undefined)
      .sort()
      .map((k) => `${JSON.stringify(k)}:${canonicalJson(o[k])}`)
      .join(',')}}`;
  }
  return JSON.stringify(value ?? null);
}

export function isEmptySourceValue(v: unknown): boolean {
  if (v === undefined || v === null) return true;
  if (typeof v === 'string') return v.trim() === '';
  if (Array.isArray(v)) return v.length === 0;
  if (typeof v === 'object') return Object.keys(v as object).length === 0;
  return false;
}

function newStats(): Pick<
  ContextHubStats,
  'cacheHits' | 'reloaded' | 'empty' | 'fallbackUsed' | 'readFailed' | 'writeFailed' | 'cacheHitTokens' | 'taskScopedLoaded' | 'cacheableLoaded' | 'cacheableHits' | 'taskScopedHits'
> {
  return { cacheHits: 0, reloaded: 0, empty: 0, fallbackUsed: 0, readFailed: 0, writeFailed: 0, cacheHitTokens: 0, taskScopedLoaded: 0, cacheableLoaded: 0, cacheableHits: 0, taskScopedHits: 0 };
}


/** What the values loaded ahead of a turn may hold in all, in UTF-16 units of their JSON. */
export const LOADED_AHEAD_CHARS = 4_000_000;

/**
 * Source values loaded ahead of the turn that uses them, by key: the values a warm-up loaded while
 * the writer had not yet sent (the turn stores them as its own), and the sources that loaded empty.
 * An empty value is never stored, so without this every turn would read again what a novel does
 * not have (no soul, no canon, no framework binding: a dozen reads in front of each request). An
 * entry holds while its stamp is the same and nothing a source could read outside its stamp has
 * changed meanwhile: no page of the novel (the catalogue state is the one it was found under) and
 * no change notice for a file a source may read.
 */
export class LoadedAhead {
  private readonly found = new Map<string, { fingerprint: string; era: number; pages: unknown; value: unknown; chars: number }>();
  private era = 0;
  private chars = 0;

  /** A change a source may read: every value found before it is loaded again. */
  moved(): void {
    this.era++;
    this.found.clear();
    this.chars = 0;
  }

  /** The moment a load begins, for `note`: a change during the load voids what it finds. */
  now(): number {
    return this.era;
  }

  get(key: string, fingerprint: string, pages: unknown): { value: unknown } | null {
    const e = this.found.get(key);
    return e && e.fingerprint === fingerprint && e.era === this.era && e.pages === pages ? { value: e.value } : null;
  }

  /** Keeps a value found by a load begun at `since`; false when it is not kept (too large, or a change came meanwhile). */
  note(key: string, fingerprint: string, pages: unknown, since: number, value: unknown): boolean {
    if (since !== this.era) return false;
    const chars = isEmptySourceValue(value) ? 0 : typeof value === 'string' ? value.length : JSON.stringify(value).length;
    this.forget(key);
    if (this.chars + chars > LOADED_AHEAD_CHARS) return false;
    this.found.set(key, { fingerprint, era: since, pages, value, chars });
    this.chars += chars;
    return true;
  }

  forget(key: string): void {
    const e = this.found.get(key);
    if (!e) return;
    this.found.delete(key);
    this.chars -= e.chars;
  }

  /** How many values are held, empty ones included. */
  get size(): number {
    return this.found.size;
  }
}

/** The load adapter of one prepare: cached source values by key and stamp. */
class CachedSourceLoader implements DataSourceLoadAdapter {
  readonly stats = newStats();
  readonly traces: CacheTrace[] = [];
  private readonly loads = new Map<string, Promise<unknown>>();
  private readonly writes: Promise<void>[] = [];

  constructor(
    private readonly registry: SourceRegistry,
    private readonly storage: HubStorage,
    private readonly forceRefresh: boolean,
    private readonly ahead: LoadedAhead,
    /** A warm-up's loader: it loads only the sources `wanted` names and keeps their values for the turn instead of storing them. */
    private readonly warmUp: { wanted: (name: string) => boolean } | null = null,
    /** What the values' stores wait for: the turn's request (see `ComposeOptions.storeAfter`). */
    private readonly storeAfter?: Promise<unknown>,
  ) {}

  private stampOf(name: string): { stamp: DependencyStamp; paths: readonly string[] } {
    const dep = SOURCE_DEPENDENCIES[name] ?? { kinds: [...ALL_SOURCE_KINDS], scope: 'task' as const };
    const stamp = dep.prefixes ? this.registry.prefixStamp(dep.prefixes, dep.kinds) : this.registry.kindStamp(dep.kinds);
    return { stamp, paths: this.registry.pathsOf(dep.kinds, dep.prefixes) };
  }

  keyOf(name: string, ctx: SourceContext): string {
    const dep = SOURCE_DEPENDENCIES[name];
    const scope = dep?.scope ?? 'task';
    const base = `data-source:${name}${dep?.version ? `:v${dep.version}` : ''}`;
    if (scope === 'static') return base;
    const parts = scope === 'chapter' ? { chapterNumber: ctx.chapterNumber ?? null, config: ctx.config } : { task: ctx.task, chapterNumber: ctx.chapterNumber ?? null, config: ctx.config };
    return `${base}:${sha256HexSync(canonicalJson(parts))}`;
  }

  private trace(key: string, name: string, status: CacheTraceStatus, stamp: DependencyStamp, paths: readonly string[]): void {
    this.traces.push({ key, sourceName: name, status, dependencyStamp: stamp, dependencyPaths: paths.slice(0, MAX_TRACE_PATHS), dependencyPathsTruncated: paths.length > MAX_TRACE_PATHS });
  }

  load<T>(source: DataSource<T>, ctx: SourceContext, loader: () => Promise<T>): Promise<T | undefined> {
    if (this.warmUp && !this.warmUp.wanted(source.name)) return this.peekStored(source.name, ctx);
    const key = this.keyOf(source.name, ctx);
    let run = this.loads.get(key);
    if (!run) {
      run = this.run(source.name, key, loader);
      this.loads.set(key, run);
    }
    return run as Promise<T | undefined>;
  }

  /**
   * A warm-up's look at a source it leaves to the turn: a value stored under a key the turn's text
   * does not change is read into the storage's memory now, so the turn after a reopen does not
   * read and decode it from disk between the press and its request. Nothing is loaded or stored.
   */
  private async peekStored(name: string, ctx: SourceContext): Promise<undefined> {
    if (this.forceRefresh || (SOURCE_DEPENDENCIES[name]?.scope ?? 'task') === 'task') return undefined;
    const key = this.keyOf(name, ctx);
    if (this.loads.has(key)) return undefined;
    const peek = this.storage.readArtifact(key, this.stampOf(name).stamp).then(
      () => undefined,
      () => undefined,
    );
    this.loads.set(key, peek);
    await peek;
    return undefined;
  }

  private async run(name: string, key: string, loader: () => Promise<unknown>): Promise<unknown> {
    const { stamp, paths } = this.stampOf(name);
    const scope = SOURCE_DEPENDENCIES[name]?.scope ?? 'task';
    const taskCounted = scope === 'task' || COUNTED_AS_TASK.has(name);
    if (!this.forceRefresh) {
      const hit = await this.storage.readArtifact(key, stamp).catch(() => null);
      if (hit) {
        this.stats.cacheHits++;
        this.stats.cacheHitTokens += hit.tokens;
        if (taskCounted) this.stats.taskScopedHits++;
        else this.stats.cacheableHits++;
        this.trace(key, name, 'cache_hit', stamp, paths);
        return hit.value;
      }
    }
    const pages = this.registry.listedState;
    const known = this.forceRefresh ? null : this.ahead.get(key, stamp.fingerprint, pages);
    const since = this.ahead.now();
    const value = known ? known.value : await loader();
    if (taskCounted) this.stats.taskScopedLoaded++;
    else this.stats.cacheableLoaded++;
    if (isEmptySourceValue(value)) {
      this.stats.empty++;
      this.trace(key, name, 'empty', stamp, paths);
      if (!known) this.ahead.note(key, stamp.fingerprint, pages, since, value);
      return value;
    }
    if (this.warmUp) {
      this.ahead.note(key, stamp.fingerprint, pages, since, value);
      return value;
    }
    // Taken by this turn, which stores it: the next one finds it stored.
    this.ahead.forget(key);
    // The value is the turn's as soon as it is loaded; whether it was stored is known once the
    // manifest the turn holds has been written (see `settle`).
    const at = this.traces.length;
    this.trace(key, name, 'reloaded', stamp, paths);
    this.writes.push(
      this.storage.writeArtifact(key, name, scope, value, stamp, this.storeAfter).then(
        () => {
          this.stats.reloaded++;
        },
        () => {
          this.stats.writeFailed++;
          this.traces[at].status = 'write_failed';
        },
      ),
    );
    return value;
  }

  /** A read beside the sources, kept like a source's value while its file and the novel's pages stand; never stored. */
  async aside<T>(name: string, load: () => Promise<T>): Promise<T> {
    const dep = ASIDE_DEPENDENCIES[name];
    if (!dep || this.forceRefresh) return load();
    const key = `aside:${name}`;
    const stamp = this.registry.prefixStamp(dep.prefixes, dep.kinds);
    const state = this.registry.listedState;
    const known = this.ahead.get(key, stamp.fingerprint, state);
    if (known) return known.value as T;
    const since = this.ahead.now();
    const value = await load();
    this.ahead.note(key, stamp.fingerprint, state, since, value);
    return value;
  }

  /** Waits for every store this load started; their counts and traces are final afterwards. */
  async settle(): Promise<void> {
    await Promise.all(this.writes);
  }

  recordReadFailed(name: string): void {
    this.stats.readFailed++;
    const { stamp, paths } = this.stampOf(name);
    this.trace(`data-source:${name}:outcome`, name, 'read_failed', stamp, paths);
  }

  recordFallbackUsed(name: string): void {
    this.stats.fallbackUsed++;
    const { stamp, paths } = this.stampOf(name);
    this.trace(`data-source:${name}:outcome`, name, 'fallback_used', stamp, paths);
  }
}

export class ContextHubController {
  readonly projectPath: string;
  private readonly storage: HubStorage;
  private readonly registry: SourceRegistry;
  private readonly fileCache = new Map<string, Promise<string>>();
  private readonly running = new Map<string, Promise<ContextHubComposed | null>>();
  private unsubscribe: (() => void) | null;
  private disposed = false;
  private registryRestored = false;
  private readonly ahead = new LoadedAhead();

  constructor(projectPath: string, options: { now?: () => number } = {}) {
    this.projectPath = normalizePath(projectPath).replace(/\/+$/, '');
    this.storage = new HubStorage(this.projectPath, options.now ?? (() => Date.now()));
    this.registry = new SourceRegistry(this.projectPath, async (sources, later) => (later ? this.storage.stageSources(sources) : this.storage.saveSources(sources)));
    this.unsubscribe = subscribeProjectFileMutations((m) => {
      const path = normalizePath(m.path);
      if (!isPathInside(path, this.projectPath)) return;
      this.fileCache.delete(path);
      this.registry.markDirty(path);
      if (mayBeRead(path.slice(this.projectPath.length + 1))) this.ahead.moved();
    });
  }

  /** How many source values are held loaded ahead of the next turn, empty ones included. */
  get loadedAhead(): number {
    return this.ahead.size;
  }

  /** A registry refresh; whatever it found changed also voids the empty values found before. */
  private async refreshed(later = false): Promise<void> {
    const changed = await this.registry.refresh(later);
    for (const rel of changed) this.fileCache.delete(`${this.projectPath}/${rel}`);
    if (changed.length > 0) this.ahead.moved();
  }

  async initialize(): Promise<void> {
    await this.storage.initialize();
    if (!this.registryRestored) {
      this.registry.restore(this.storage.sources);
      this.registryRestored = true;
    }
  }

  /**
   * Brings the file versions and every source's stamp up to date ahead of the session's first turn,
   * which would otherwise hash the lines of thousands of files before its request on a long novel,
   * then loads the sources that do not depend on the turn's text for `chapterNumber` (the chapter
   * a turn about the open chapter aims at), which the turn then takes instead of reading them
   * before its request. A stamp or value a later change touches is made again by the turn.
   */
  async warm(chapterNumber?: number): Promise<void> {
    if (this.disposed) return;
    await this.initialize();
    // On a long novel the refresh's comparison and its manifest write, and each stamp's digest,
    // take tens of milliseconds that cannot be cut: they go between the writer's bursts of keys.
    await untilTypingPauses();
    if (this.disposed) return;
    // A long novel's file versions make a manifest of megabytes, whose write holds the page for
    // tens of milliseconds: they go with the next turn's manifest write, after its request.
    await this.refreshed(true);
    const stamps: Array<() => unknown> = [
      () => this.registry.kindStamp(ALL_SOURCE_KINDS),
      () => this.registry.kindStamp(STABLE_SOURCE_KINDS),
      () => this.registry.pathsOf(STABLE_SOURCE_KINDS),
      ...Object.values(SOURCE_DEPENDENCIES).map((dep) => () => {
        if (dep.prefixes) this.registry.prefixStamp(dep.prefixes, dep.kinds);
        else this.registry.kindStamp(dep.kinds);
        return this.registry.pathsOf(dep.kinds, dep.prefixes);
      }),
    ];
    // One stamp a turn once the page has nothing else waiting: the writer's own work goes between them.
    for (const make of stamps) {
      await backgroundTask();
      await untilTypingPauses();
      if (this.disposed) return;
      make();
    }
    await backgroundTask();
    await untilTypingPauses();
    if (this.disposed) return;
    await this.loadAhead(chapterNumber);
  }

  /** A warm-up's loads in flight: a turn that begins meanwhile takes what they find rather than reading it beside them. */
  private loadingAhead: Promise<void> | null = null;

  /** Loads the sources a turn's text does not change, keeping their values for the turn; what is stored already is left where it is. */
  private loadAhead(chapterNumber: number | undefined): Promise<void> {
    const loader = new CachedSourceLoader(this.registry, this.storage, false, this.ahead, { wanted: preparedAhead });
    const run = buildContextPack(this.projectPath, '', chapterNumber, { loadAdapter: loader }).then(() => undefined);
    const held = run
      .catch(() => undefined)
      .finally(() => {
        if (this.loadingAhead === held) this.loadingAhead = null;
      });
    this.loadingAhead = held;
    return run;
  }

  /** Reads a project file through the Hub's cache; paths outside the project are refused. */
  readFile = (path: string): Promise<string> => {
    const p = normalizePath(path);
    if (this.disposed) return Promise.reject(new Error('Context Hub 已释放'));
    if (!isPathInside(p, this.projectPath) || p.split('/').includes('..')) return Promise.reject(new Error(`拒绝读取项目以外的文件：${path}`));
    let cached = this.fileCache.get(p);
    if (!cached) {
      cached = readFile(p);
      cached.catch(() => this.fileCache.delete(p));
      this.fileCache.set(p, cached);
    }
    return cached;
  };

  markDirty(path: string): void {
    const p = normalizePath(path);
    this.fileCache.delete(p);
    this.registry.markDirty(p);
    this.ahead.moved();
  }

  /** The whole preparation of a turn, once everything it stores has been written. */
  prepare(request: ContextHubPrepareRequest): Promise<ContextHubPrepareResult | null> {
    return this.compose(request).then((composed) => (composed ? composed.result : null));
  }

  /**
   * The preparation of a turn as soon as its layers are made, the stores it started going on
   * behind it: on a long novel the manifest of every file version is the slow write, and the
   * turn's request does not read it. The same request while one runs joins it.
   */
  compose(request: ContextHubPrepareRequest, options: ComposeOptions = {}): Promise<ContextHubComposed | null> {
    if (this.disposed || request.intent === 'review' || request.intent === 'lint') return Promise.resolve(null);
    const key = canonicalJson({
      surface: request.surface,
      sessionId: request.sessionId,
      task: request.task,
      intent: request.intent,
      chapterNumber: request.chapterNumber ?? null,
      categories: request.categories ?? null,
      references: request.references ?? null,
      existingSummary: request.existingSummary ?? null,
      tokenBudget: request.tokenBudget ?? null,
      maxContextSize: request.maxContextSize ?? null,
      forceRefresh: !!request.forceRefresh,
    });
    let run = this.running.get(key);
    if (!run) {
      const started = this.runCompose(request, options.storeAfter).catch((e) => {
        console.warn('[Context Hub] 上下文准备失败，本轮不使用 Context Hub：', e);
        return null;
      });
      run = started;
      this.running.set(key, started);
      void started
        .then((composed) => composed?.result)
        .finally(() => {
          if (this.running.get(key) === started) this.running.delete(key);
        });
    }
    return run;
  }

  private async runCompose(request: ContextHubPrepareRequest, storeAfter: Promise<unknown> | undefined): Promise<ContextHubComposed | null> {
    await this.initialize();
    // The file versions and every source value the turn stores go into one manifest write.
    const release = this.storage.holdManifest();
    let built: { pack: ContextPack; loader: CachedSourceLoader; fullStamp: DependencyStamp; stableStamp: DependencyStamp } | null = null;
    let released: Promise<void> = Promise.resolve();
    try {
      await this.refreshed();
      if (this.loadingAhead) await this.loadingAhead;
      if (!this.disposed) {
        const fullStamp = this.registry.kindStamp(ALL_SOURCE_KINDS);
        const stableStamp = this.registry.kindStamp(STABLE_SOURCE_KINDS);
        const loader = new CachedSourceLoader(this.registry, this.storage, !!request.forceRefresh, this.ahead, null, storeAfter);
        const pack = await buildContextPack(this.projectPath, request.task, request.chapterNumber, {
          ...(request.categories && request.categories.length ? { categories: request.categories } : {}),
          loadAdapter: loader,
        });
        built = { pack, loader, fullStamp, stableStamp };
      }
    } finally {
      // A failed write reaches each store that waited for it; the turn goes on without those.
      released = release(built ? storeAfter : undefined).catch(() => undefined);
      if (!built) await released;
    }
    if (!built || this.disposed) {
      await released;
      return null;
    }
    const { pack, loader, fullStamp, stableStamp } = built;
    const existing = request.existingSummary;
    const reuse = !!existing && !request.forceRefresh && !!existing.dependencyFingerprint && existing.dependencyFingerprint === fullStamp.fingerprint;
    const layers = composeLayers({
      pack,
      references: request.references ?? [],
      chapterNumber: request.chapterNumber,
      summaryText: reuse ? (existing?.text ?? '') : '',
      tokenBudget: request.tokenBudget,
      maxContextSize: request.maxContextSize,
    });
    const result = this.settlePrepare(request, { pack, loader, fullStamp, stableStamp, layers, reuse, released, storeAfter }).catch((e) => {
      console.warn('[Context Hub] 上下文缓存写入未完成：', e);
      return null;
    });
    return {
      ...this.turnLayers(request, pack, layers, fullStamp),
      stableTokens: layers.stableTokens,
      summaryTokens: layers.summaryTokens,
      dynamicTokens: layers.dynamicTokens,
      result,
    };
  }

  private turnLayers(request: ContextHubPrepareRequest, pack: ContextPack, layers: ReturnType<typeof composeLayers>, fullStamp: DependencyStamp): ContextHubLayers {
    return {
      stableCore: layers.stableCore,
      sessionSummary: layers.sessionSummary,
      dynamicContext: layers.dynamicContext,
      dependencyStamp: fullStamp,
      surface: request.surface,
      contextPack: pack,
      readFile: this.readFile,
    };
  }

  /** Keeps the stable core while the manifest is written (neither waits for the other's file) and makes the turn's record of both. */
  private async settlePrepare(
    request: ContextHubPrepareRequest,
    turn: {
      pack: ContextPack;
      loader: CachedSourceLoader;
      fullStamp: DependencyStamp;
      stableStamp: DependencyStamp;
      layers: ReturnType<typeof composeLayers>;
      reuse: boolean;
      released: Promise<void>;
      storeAfter: Promise<unknown> | undefined;
    },
  ): Promise<ContextHubPrepareResult | null> {
    const { pack, loader, fullStamp, stableStamp, layers, reuse, released, storeAfter } = turn;
    const stableBundle = async (): Promise<ContextHubStats['stablePrefixStatus']> => {
      try {
        await storeAfter?.catch(() => undefined);
        const stored = await this.storage.readStableBundle(request.surface);
        if (stored && stored.dependencyStamp.fingerprint === stableStamp.fingerprint && stored.text === layers.stableCore) return 'unchanged';
        await this.storage.writeStableBundle(request.surface, layers.stableCore, stableStamp);
        return 'updated';
      } catch {
        return 'persist_failed';
      }
    };
    const [stablePrefixStatus] = await Promise.all([stableBundle(), released.then(() => loader.settle())]);
    if (this.disposed) return null;
    const existing = request.existingSummary;
    const warnings: string[] = [];
    if (existing && existing.text?.trim() && !reuse) warnings.push(SUMMARY_STALE_WARNING);
    if (stablePrefixStatus === 'persist_failed') warnings.push(STABLE_PERSIST_WARNING);
    const stablePaths = this.registry.pathsOf(STABLE_SOURCE_KINDS);
    loader.traces.push({
      key: `stable-core:${request.surface}`,
      sourceName: 'stableCore',
      status: stablePrefixStatus === 'unchanged' ? 'cache_hit' : stablePrefixStatus === 'updated' ? 'reloaded' : 'write_failed',
      dependencyStamp: stableStamp,
      dependencyPaths: stablePaths.slice(0, MAX_TRACE_PATHS),
      dependencyPathsTruncated: stablePaths.length > MAX_TRACE_PATHS,
    });
    const { confidence: _c, ...composed } = layers;
    return {
      ...this.turnLayers(request, pack, layers, fullStamp),
      cacheItems: loader.traces,
      warnings,
      stats: {
        ...loader.stats,
        stableTokens: composed.stableTokens,
        summaryTokens: composed.summaryTokens,
        dynamicTokens: composed.dynamicTokens,
        candidateTokens: composed.candidateTokens,
        estimatedSavedTokens: composed.estimatedSavedTokens,
        estimatedSavedPercent: composed.estimatedSavedPercent,
        expanded: composed.expanded,
        providerCacheEnabled: composed.providerCacheEnabled,
        budgetTokens: composed.budgetTokens,
        composedTokens: composed.composedTokens,
        utilizationPercent: composed.utilizationPercent,
        stablePrefixStatus,
        fragmentTraces: composed.fragmentTraces,
      },
    };
  }

  async saveSnapshot(id: string, result: ContextHubPrepareResult, now: () => number = Date.now): Promise<ContextHubSnapshotRef> {
    const ref: ContextHubSnapshotRef = { id, surface: result.surface, createdAt: now(), stats: result.stats };
    const snapshot: StoredSnapshot = {
      schemaVersion: 2,
      id,
      surface: result.surface,
      createdAt: ref.createdAt,
      stats: result.stats as unknown as Record<string, unknown>,
      items: result.cacheItems,
      stableCore: result.stableCore,
      sessionSummary: result.sessionSummary,
      dynamicContext: result.dynamicContext,
      warnings: result.warnings,
    };
    try {
      await this.storage.writeSnapshot(snapshot);
    } catch (e) {
      // A snapshot is a record of the turn, not part of it.
      console.warn('[Context Hub] 快照保存失败：', e);
    }
    return ref;
  }

  async readSnapshot(ref: ContextHubSnapshotRef): Promise<StoredSnapshot | null> {
    try {
      const s = await this.storage.readSnapshot(ref.surface, ref.id);
      return s && s.createdAt === ref.createdAt ? s : null;
    } catch {
      return null;
    }
  }

  pruneSnapshots(surface: HubSurface, keepIds: readonly string[]): Promise<void> {
    return this.storage.pruneSnapshots(surface, keepIds);
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.unsubscribe?.();
    this.unsubscribe = null;
    this.registry.clear();
    this.fileCache.clear();
    this.running.clear();
    this.storage.dispose();
  }
}

const hubs = new Map<string, ContextHubController>();
const hubKey = (projectPath: string) => normalizePath(projectPath).replace(/\/+$/, '');

export function getContextHub(projectPath: string): ContextHubController {
  const key = hubKey(projectPath);
  let hub = hubs.get(key);
  if (!hub) {
    hub = new ContextHubController(key);
    hubs.set(key, hub);
  }
  return hub;
}

export function disposeAllContextHubs(): void {
  for (const hub of hubs.values()) hub.dispose();
  hubs.clear();
}

export async function initializeProjectContextCache(projectPath: string): Promise<void> {
  const hub = getContextHub(projectPath);
  try {
    await hub.initialize();
  } catch (e) {
    console.warn('[Context Hub] v2 缓存初始化失败，将在首次使用时重试：', e);
  }
  const legacy = `${hubKey(projectPath)}/.kavi/context-cache/v1`;
  void (async () => {
    try {
      if (await fileExists(legacy)) await deleteFile(legacy);
    } catch (e) {
      console.warn('[Context Hub] 旧版缓存后台清理失败，下次打开项目时将重试：', e);
    }
  })();
}

// --- snapshot references kept in chat messages ---------------------------------------------------

const REQUIRED_NUMBERS = ['cacheHits', 'reloaded', 'empty', 'fallbackUsed', 'readFailed', 'writeFailed', 'stableTokens', 'summaryTokens', 'dynamicTokens', 'candidateTokens', 'estimatedSavedTokens', 'estimatedSavedPercent'];
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const safeCount = (v: unknown): v is number => Number.isSafeInteger(v) && (v as number) >= 0;

function readRequestDiagnostics(v: unknown): Record<string, unknown> | undefined {
  if (!v || typeof v !== 'object') return undefined;
  const d = v as Record<string, unknown>;
  if (!safeCount(d.requestCount) || typeof d.providerUsageAvailable !== 'boolean') return undefined;
  const out: Record<string, unknown> = { requestCount: d.requestCount, providerUsageAvailable: d.providerUsageAvailable };
  if (typeof d.requestCountAvailable === 'boolean') out.requestCountAvailable = d.requestCountAvailable;
  if (d.usageScope === 'workflow' || d.usageScope === 'provider_thread') out.usageScope = d.usageScope;
  for (const k of ['inputTokens', 'outputTokens', 'cacheReadTokens', 'cacheWriteTokens']) if (finite(d[k])) out[k] = d[k];
  if (Array.isArray(d.requests)) out.requests = d.requests.filter((r) => isValidTrace(r));
  if (d.usageTotals && typeof d.usageTotals === 'object') {
    const u = d.usageTotals as Record<string, unknown>;
    if (safeCount(u.requestCount)) {
      const totals: Record<string, unknown> = { requestCount: u.requestCount };
      for (const k of ['inputTokens', 'outputTokens', 'cachedInputTokens', 'cacheWriteInputTokens']) if (finite(u[k])) totals[k] = u[k];
      out.usageTotals = totals;
    }
  }
  if (safeCount(d.omittedRequestCount)) out.omittedRequestCount = d.omittedRequestCount;
  return out;
}

export function readContextHubSnapshotRef(value: unknown): ContextHubSnapshotRef | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (typeof v.id !== 'string' || (v.surface !== 'ai-chat' && v.surface !== 'ai-outline') || !finite(v.createdAt)) return null;
  const s = v.stats as Record<string, unknown> | undefined;
  if (!s || typeof s !== 'object') return null;
  if (!REQUIRED_NUMBERS.every((k) => finite(s[k])) || typeof s.expanded !== 'boolean' || typeof s.providerCacheEnabled !== 'boolean') return null;
  const stats = { ...s } as Record<string, unknown>;
  delete stats.requestDiagnostics;
  delete stats.cacheableLoaded;
  delete stats.cacheableHits;
  if (safeCount(s.cacheableLoaded) && safeCount(s.cacheableHits) && s.cacheableHits <= s.cacheableLoaded) {
    stats.cacheableLoaded = s.cacheableLoaded;
    stats.cacheableHits = s.cacheableHits;
  }
  const diagnostics = readRequestDiagnostics(s.requestDiagnostics);
  if (diagnostics) stats.requestDiagnostics = diagnostics;
  return { id: v.id, surface: v.surface, createdAt: v.createdAt, stats: stats as unknown as ContextHubStats };
}
