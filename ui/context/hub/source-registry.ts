// The project files the Context Hub tracks, each with its content digest and revision, and the
// dependency stamps built from them. A file is hashed only when its modification time or size moved
// or the file service announced a write (a new file enters at revision 1 and is hashed when it first
// moves); the file-change commands watch nothing on this platform, so time, size and the wrapper's
// notices are all there is.
import { runWithConcurrency } from '../../lib/async-pool';
import { normalizePath } from '../../lib/path-utils';
import { sha256HexSync } from '../../llm/sha256';
import { getFileMd5, listDirectory, type DirEntryInfo } from '../../project/fs';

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

const LISTINGS: ReadonlyArray<{ folder: string; includeHidden: boolean; maxDepth: number }> = [
  { folder: '', includeHidden: false, maxDepth: 1 },
  { folder: 'wiki', includeHidden: false, maxDepth: 30 },
  { folder: '.novel', includeHidden: true, maxDepth: 30 },
  { folder: '.kavi', includeHidden: true, maxDepth: 1 },
  { folder: '.kavi/simulations', includeHidden: true, maxDepth: 30 },
  { folder: 'retrieval', includeHidden: false, maxDepth: 30 },
];

function files(entries: DirEntryInfo[], out: DirEntryInfo[] = []): DirEntryInfo[] {
  for (const e of entries) {
    if (e.is_dir) files(e.children ?? [], out);
    else out.push(e);
  }
  return out;
}

export const prefixMatches = (path: string, prefix: string) => path === prefix || (prefix.endsWith('/') ? path.startsWith(prefix) : path.startsWith(`${prefix}/`));

const HASH_CONCURRENCY = 32;

export class SourceRegistry {
  private versions = new Map<string, SourceVersion>();
  private readonly dirty = new Set<string>();
  private refreshing: Promise<string[]> | null = null;
  // Stamps and path lists hold until the versions change; every source of a prepare asks for them.
  private stamps = new Map<string, DependencyStamp>();
  private pathLists = new Map<string, readonly string[]>();

  constructor(
    private readonly root: string,
    /** Called with every version after a refresh that re-read anything or changed the count. */
    private readonly persist: (sources: Record<string, SourceVersion>) => Promise<void> = async () => {},
  ) {}

  /** Versions remembered from the manifest, so an unchanged file is not hashed again after a restart. */
  restore(sources: Record<string, SourceVersion> | undefined): void {
    this.versions = new Map();
    for (const [path, v] of Object.entries(sources ?? {})) {
      if (v && typeof v.hash === 'string' && Number.isInteger(v.revision) && sourceKindOf(path) === v.kind) this.versions.set(path, { ...v, path });
    }
    this.stamps.clear();
    this.pathLists.clear();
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
    this.versions.clear();
    this.dirty.clear();
    this.stamps.clear();
    this.pathLists.clear();
  }

  /** Re-reads what changed; answers the paths that changed (new digest or gone). One refresh at a time. */
  refresh(): Promise<string[]> {
    this.refreshing ??= this.runRefresh().finally(() => {
      this.refreshing = null;
    });
    return this.refreshing;
  }

  private async runRefresh(): Promise<string[]> {
    const seen = new Map<string, DirEntryInfo>();
    // The folders are listed at once and taken in their fixed order.
    const listings = await Promise.all(
      LISTINGS.map((l) =>
        listDirectory(l.folder ? `${this.root}/${l.folder}` : this.root, { includeHidden: l.includeHidden, maxDepth: l.maxDepth }).catch(
          // A folder the project does not have contributes nothing.
          () => [] as DirEntryInfo[],
        ),
      ),
    );
    for (const entries of listings) {
      for (const f of files(entries)) {
        const rel = this.relative(f.path);
        if (rel && sourceKindOf(rel)) seen.set(rel, f);
      }
    }
    const dirty = new Set(this.dirty);
    this.dirty.clear();
    const changed: string[] = [];
    const next = new Map<string, SourceVersion>();
    const toHash: Array<[string, DirEntryInfo, SourceVersion | undefined]> = [];
    for (const [rel, f] of seen) {
      const prev = this.versions.get(rel);
      if (prev && prev.mtimeMs === (f.mtimeMs ?? 0) && prev.size === (f.size ?? 0) && !dirty.has(rel)) next.set(rel, prev);
      else if (!prev) {
        // A file seen for the first time is new whatever its content: it enters at revision 1 and its
        // digest is taken the first time it moves. Hashing every file of a large novel up front would
        // cost one command per file on the first turn.
        next.set(rel, { path: rel, kind: sourceKindOf(rel)!, mtimeMs: f.mtimeMs ?? 0, size: f.size ?? 0, hash: '', revision: 1 });
        changed.push(rel);
      } else toHash.push([rel, f, prev]);
    }
    const hashes = await runWithConcurrency(toHash, HASH_CONCURRENCY, async ([, f]) => getFileMd5(f.path).catch(() => null));
    toHash.forEach(([rel, f, prev], i) => {
      const hash = hashes[i];
      if (hash === null || hash === undefined) {
        // A file that vanished between the listing and the digest counts as gone.
        if (prev) changed.push(rel);
        return;
      }
      const kind = sourceKindOf(rel)!;
      const revision = prev ? (prev.hash === hash ? prev.revision : prev.revision + 1) : 1;
      next.set(rel, { path: rel, kind, mtimeMs: f.mtimeMs ?? 0, size: f.size ?? 0, hash, revision });
      if (!prev || prev.hash !== hash) changed.push(rel);
    });
    for (const rel of this.versions.keys()) if (!next.has(rel)) changed.push(rel);
    const countChanged = next.size !== this.versions.size;
    this.versions = next;
    // Stamps are made of paths and digests (or revisions) alone: with nothing changed they stand.
    if (changed.length > 0) {
      this.stamps.clear();
      this.pathLists.clear();
    }
    if (toHash.length > 0 || countChanged || changed.length > 0) {
      try {
        await this.persist(Object.fromEntries(next));
      } catch (e) {
        console.warn('[Context Hub] 资料版本写入失败：', e);
      }
    }
    return changed;
  }

  all(): SourceVersion[] {
    return [...this.versions.values()];
  }

  private linesOf(list: SourceVersion[]): string {
    return list
      .sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0))
      .map((v) => `${v.path}\u0000${v.hash || `revision:${v.revision}`}`)
      .join('\n');
  }

  private cached(key: string, make: () => DependencyStamp): DependencyStamp {
    let s = this.stamps.get(key);
    if (!s) {
      s = make();
      this.stamps.set(key, s);
    }
    return s;
  }

  kindStamp(kinds: readonly SourceKind[]): DependencyStamp {
    const sorted = [...new Set(kinds)].sort();
    return this.cached(`kinds:${sorted.join(',')}`, () => {
      const lines: string[] = [];
      let count = 0;
      for (const kind of sorted) {
        const list = this.all().filter((v) => v.kind === kind);
        count += list.length;
        lines.push(`${kind}:${list.length}:${sha256HexSync(this.linesOf(list))}`);
      }
      return { fingerprint: sha256HexSync(lines.join('\n')), sourceCount: count, kinds: sorted };
    });
  }

  prefixStamp(prefixes: readonly string[], kinds: readonly SourceKind[]): DependencyStamp {
    const key = `prefix:${[...prefixes].sort().join(',')}`;
    return this.cached(key, () => {
      const list = this.all().filter((v) => prefixes.some((p) => prefixMatches(v.path, p)));
      return { fingerprint: sha256HexSync(`prefix\n${this.linesOf(list)}`), sourceCount: list.length, kinds: [...kinds] };
    });
  }

  /** Paths a stamp covers (for the traces): by prefix when given, else by kind. */
  pathsOf(kinds: readonly SourceKind[], prefixes?: readonly string[]): readonly string[] {
    const byPrefix = !!prefixes && prefixes.length > 0;
    const key = byPrefix ? `prefix:${prefixes.join('\u0000')}` : `kinds:${kinds.join(',')}`;
    let paths = this.pathLists.get(key);
    if (!paths) {
      paths = this.all()
        .filter((v) => (byPrefix ? prefixes.some((p) => prefixMatches(v.path, p)) : kinds.includes(v.kind)))
        .map((v) => v.path)
        .sort();
      this.pathLists.set(key, paths);
    }
    return paths;
  }
}
