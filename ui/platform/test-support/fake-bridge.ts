// The page tests' back end in memory: a small file system answering the file and project
// commands the way the native side does (folders first, dot-entries hidden unless asked,
// copy_directory skipping dot-entries), the key-value store operations and the settings save, what
// the shell asks (the home folder, the program's folder, the system trash), answers a test scripts
// for any other command, and events delivered to whatever is subscribed at that moment.
import { EventFanout } from '../event-fanout';
import type { EventHandler, Transport } from '../types';

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

type Failure = (args: Record<string, unknown>) => string | null;
type Answer = (args: Record<string, unknown>) => unknown | Promise<unknown>;
interface FakeCopy {
  source: string;
  offset: number;
  length: number;
  sha256: string;
  replace: Array<[string, string]>;
}

function norm(path: string): string {
  return path.replace(/\\/g, '/').replace(/\/+$/, '') || '/';
}

function parent(path: string): string {
  const i = path.lastIndexOf('/');
  return i <= 0 ? '/' : path.slice(0, i);
}

function resolveDots(path: string): string {
  const out: string[] = [];
  for (const seg of norm(path).split('/')) {
    if (seg === '..') out.pop();
    else if (seg !== '.' && seg !== '') out.push(seg);
  }
  return `/${out.join('/')}`;
}

/** The byte order of UTF-8 names, which the back end lists by (UTF-16 order differs above U+FFFF). */
function codePointOrder(a: string, b: string): number {
  const x = [...a].map((c) => c.codePointAt(0)!);
  const y = [...b].map((c) => c.codePointAt(0)!);
  for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) return x[i] - y[i];
  return x.length - y.length;
}

function baseName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

export class FakeBridge implements Transport {
  kind: 'desktop' | 'loopback' = 'loopback';
  files = new Map<string, Uint8Array>();
  dirs = new Set<string>(['/']);
  calls: Call[] = [];
  store = new Map<string, unknown>();
  saves: Array<Record<string, unknown>> = [];
  home: string | null = '/home/writer';
  executableDir = '/opt/kavi';
  trashed: string[] = [];
  /** Symbolic links: link path → the path it points to (absolute). */
  links = new Map<string, string>();
  /**
   * The facts of one page as the catalogue lists them (every field after path, size and mtimeMs);
   * the page's own functions are installed here by the project floor's test support. Without it the catalogue commands are not answered.
   */
  catalogueFacts: ((relPath: string, text: string) => unknown[]) | null = null;
  /** Each project's catalogue at every version the page has been told: relative path → row. */
  private catalogues = new Map<string, Array<Map<string, unknown[]>>>();
  private failures = new Map<string, Failure[]>();
  private readonly answers = new Map<string, Answer>();
  private readonly subscribers = new EventFanout();
  /** Commands whose answer waits for `release()`; lets tests overlap calls. */
  private held: Array<() => void> = [];
  holdCommands = new Set<string>();

  /** How the back end answers a command; a thrown string is a rejection, as the real bridge gives. */
  on(command: string, answer: Answer): this {
    this.answers.set(command, answer);
    return this;
  }

  /** The next calls of `command` for which `fail` answers a message reject with it. */
  failWhen(command: string, fail: Failure): void {
    const list = this.failures.get(command) ?? [];
    list.push(fail);
    this.failures.set(command, list);
  }

  clearFailures(): void {
    this.failures.clear();
  }

  release(): void {
    const held = this.held;
    this.held = [];
    held.forEach((r) => r());
  }

  /** Answers the held calls newest first, as a back end finishing them out of order would. */
  releaseReversed(): void {
    const held = this.held.reverse();
    this.held = [];
    held.forEach((r) => r());
  }

  count(command: string): number {
    return this.calls.filter((c) => c.command === command).length;
  }

  commands(name?: string): Call[] {
    return name ? this.calls.filter((c) => c.command === name) : this.calls;
  }

  // --- events ---

  emit(event: string, payload: unknown): void {
    this.subscribers.deliver({ event, payload });
  }

  /** Names of the events with a live subscription. */
  subscribed(): string[] {
    return this.subscribers.live();
  }

  // --- file system helpers for fixtures and assertions ---

  mkdirs(path: string): void {
    let p = norm(path);
    while (p !== '/' && !this.dirs.has(p)) {
      this.dirs.add(p);
      p = parent(p);
    }
  }

  put(path: string, contents: string | Uint8Array): void {
    const p = norm(path);
    this.mkdirs(parent(p));
    this.mtimes.set(p, ++this.clock);
    this.files.set(p, typeof contents === 'string' ? new TextEncoder().encode(contents) : contents);
  }

  text(path: string): string | undefined {
    const bytes = this.files.get(norm(path));
    return bytes ? new TextDecoder().decode(bytes) : undefined;
  }

  exists(path: string): boolean {
    const p = norm(path);
    return this.files.has(p) || this.dirs.has(p);
  }

  /** Every file under a folder, relative path → bytes. */
  snapshot(folder: string): Record<string, string> {
    const root = norm(folder);
    const out: Record<string, string> = {};
    for (const [p, bytes] of this.files) if (p.startsWith(`${root}/`)) out[p.slice(root.length + 1)] = [...bytes].join(',');
    return out;
  }

  // --- the catalogue ---

  static readonly CATALOGUE_FIELDS = ['path', 'size', 'mtimeMs', 'chars', 'title', 'chapterNumber', 'chapterStatus', 'type', 'tags', 'aliases', 'sources', 'links', 'relations', 'unreadable', 'origin', 'related', 'outlineType', 'snapshot', 'historical'];

  /** The catalogue rows of a project as its files stand now (what a fresh scan gives). */
  catalogueRows(projectPath: string): Map<string, unknown[]> {
    const root = norm(projectPath);
    const rows = new Map<string, unknown[]>();
    const facts = this.catalogueFacts;
    if (!facts) return rows;
    for (const [p, bytes] of this.files) {
      if (!p.startsWith(`${root}/`) || !/\.md$/i.test(p)) continue;
      const rel = p.slice(root.length + 1);
      if (rel.split('/').some((s) => s.startsWith('.'))) continue;
      let text = new TextDecoder().decode(bytes);
      if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
      rows.set(rel, [rel, bytes.length, this.mtimes.get(p) ?? 1, ...facts(rel, text)]);
    }
    return rows;
  }

  /** Per file, a time that moves with every write: the catalogue tells a change by it. */
  mtimes = new Map<string, number>();
  private clock = 1;

  /** The catalogue's versions of a project, a new one whenever its files have changed. */
  private catalogueVersion(projectPath: string): number {
    const root = norm(projectPath);
    const history = this.catalogues.get(root) ?? [];
    const now = this.catalogueRows(root);
    const last = history[history.length - 1];
    const same = last && last.size === now.size && [...now].every(([k, v]) => JSON.stringify(last.get(k)) === JSON.stringify(v));
    if (!same) history.push(now);
    this.catalogues.set(root, history);
    return history.length;
  }

  /** Announces a project's catalogue change the way the back end's watcher does. */
  emitCatalogueChange(projectPath: string): void {
    this.emit('catalogue-changed', { projectPath: norm(projectPath), version: this.catalogueVersion(projectPath) });
  }

  private catalogueAnswer(command: string, a: Record<string, unknown>): unknown {
    const root = norm(String(a.projectPath));
    if (!this.dirs.has(root)) throw `项目文件夹不存在：'${root}'`;
    const version = this.catalogueVersion(root);
    const history = this.catalogues.get(root)!;
    const fields = FakeBridge.CATALOGUE_FIELDS;
    if (command === 'catalogue_snapshot') {
      const folder = typeof a.folder === 'string' && a.folder ? a.folder.replace(/^KZ\//, 'wiki/').replace(/\/+$/, '') : '';
      const rows = [...history[version - 1].entries()].filter(([rel]) => !folder || rel.startsWith(`${folder}/`)).map(([, row]) => row);
      return { version, projectPath: root, fields, rows };
    }
    const since = Number(a.since);
    if (!Number.isInteger(since) || since < 1 || since > version) return { version, reset: true, fields, upserts: [], removed: [] };
    const before = history[since - 1];
    const after = history[version - 1];
    const upserts = [...after].filter(([rel, row]) => JSON.stringify(before.get(rel)) !== JSON.stringify(row)).map(([, row]) => row);
    const removed = [...before.keys()].filter((rel) => !after.has(rel));
    return { version, reset: false, fields, upserts, removed };
  }

  // --- the transport ---

  async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ command, args });
    const scripted = this.answers.get(command);
    if (scripted) return (await scripted(args)) as T;
    if (this.holdCommands.has(command)) await new Promise<void>((r) => this.held.push(r));
    await Promise.resolve();
    for (const fail of this.failures.get(command) ?? []) {
      const message = fail(args);
      if (message !== null) throw message;
    }
    if ((command === 'catalogue_snapshot' || command === 'catalogue_changes') && this.catalogueFacts) return this.catalogueAnswer(command, args) as T;
    return this.answer(command, args) as T;
  }

  async listen<T>(event: string, handler: EventHandler<T>): Promise<() => void> {
    return this.subscribers.add(event, handler);
  }

  private list(path: string, includeHidden: boolean, depth: number, markdown = true): unknown[] {
    const names = new Set<string>();
    const prefix = path === '/' ? '/' : `${path}/`;
    for (const p of [...this.files.keys(), ...this.dirs]) {
      if (p !== path && p.startsWith(prefix) && !p.slice(prefix.length).includes('/')) names.add(p.slice(prefix.length));
    }
    const entries = [...names]
      .filter((n) => includeHidden || !n.startsWith('.'))
      .map((n) => ({ name: n, full: `${prefix}${n}`, dir: this.dirs.has(`${prefix}${n}`) }))
      .filter((e) => markdown || e.dir || !/\.md$/i.test(e.name))
      .sort((a, b) => (a.dir !== b.dir ? (a.dir ? -1 : 1) : codePointOrder(a.name, b.name)));
    return entries.map((e) => {
      if (!e.dir) return { name: e.name, path: e.full, is_dir: false, mtimeMs: this.mtimes.get(e.full) ?? 1, size: this.files.get(e.full)!.length };
      const out: Record<string, unknown> = { name: e.name, path: e.full, is_dir: true };
      if (depth > 1) out.children = this.list(e.full, includeHidden, depth - 1, markdown);
      return out;
    });
  }

  /** A copy entry of a batched write, as the back end makes it: the byte range of the source
   * (inside the project), checked by its digest, with the replacements made left to right. */
  private async copiedText(root: string, copy: FakeCopy): Promise<string> {
    const source = resolveDots(copy.source.startsWith('/') ? copy.source : `${root}/${copy.source}`);
    const stored = source.startsWith(`${root}/`) ? this.files.get(source) : undefined;
    if (stored === undefined) throw `复制来源不在项目文件夹内或不是文件：'${copy.source}'`;
    const bytes = stored;
    if (copy.offset + copy.length > bytes.length) throw '复制来源已改变：范围超出文件';
    const range = new Uint8Array(bytes.subarray(copy.offset, copy.offset + copy.length));
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', range));
    if ([...digest].map((b) => b.toString(16).padStart(2, '0')).join('') !== copy.sha256) throw '复制来源已改变：内容与读取时不同';
    const text = new TextDecoder().decode(range);
    let out = '';
    for (let i = 0; i < text.length; ) {
      const pair = copy.replace.find(([from]) => from && text.startsWith(from, i));
      if (pair) {
        out += pair[1];
        i += pair[0].length;
      } else out += text[i++];
    }
    return out;
  }

  private answer(command: string, a: Record<string, unknown>): unknown {
    const path = typeof a.path === 'string' ? norm(a.path) : '';
    switch (command) {
      case 'read_file': {
        const bytes = this.files.get(path);
        if (!bytes) throw `File does not exist: '${path}'`;
        if (/\.png$/i.test(path)) return `[Image: ${baseName(path)}]`;
        return new TextDecoder().decode(bytes);
      }
      case 'read_files': {
        // Each path as the single read answers it (a scripted `read_file` answer or failure
        // included), after the same confinement to the project folder.
        const root = norm(String(a.projectPath));
        if (!this.dirs.has(root)) throw `项目文件夹不存在：'${root}'`;
        const scripted = this.answers.get('read_file');
        return Promise.all(
          (a.paths as string[]).map(async (given) => {
            const full = resolveDots(given.startsWith('/') ? given : `${root}/${given}`);
            if (!full.startsWith(`${root}/`)) return { path: given, error: `路径不在项目文件夹内：'${given}'` };
            try {
              for (const fail of this.failures.get('read_file') ?? []) {
                const message = fail({ path: full });
                if (message !== null) throw message;
              }
              const text = scripted ? await scripted({ path: full }) : this.answer('read_file', { path: full });
              return { path: given, text };
            } catch (err) {
              return { path: given, error: String(err) };
            }
          }),
        );
      }
      case 'file_digests':
        // The digest of each text the batched read answers, as the back end makes it.
        return (this.answer('read_files', a) as Promise<Array<{ path: string; text?: string; error?: string }>>).then((read) =>
          Promise.all(
            read.map(async (e) => {
              if (typeof e.text !== 'string') return e;
              const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(e.text)));
              return { path: e.path, sha256: [...digest].map((b) => b.toString(16).padStart(2, '0')).join('') };
            }),
          ),
        );
      case 'write_files_atomic': {
        // Each entry as the single atomic write answers it (its scripted failures included),
        // after the same confinement to the project folder as the batched read.
        const root = norm(String(a.projectPath));
        if (!this.dirs.has(root)) throw `项目文件夹不存在：'${root}'`;
        const paths = a.paths as string[];
        const given = a.contents as string[];
        if (paths.length !== given.length) throw `路径与内容的数目不一致：${paths.length} 个路径，${given.length} 份内容`;
        const copies = (a.copies ?? null) as Array<FakeCopy | null> | null;
        if (copies && (!Array.isArray(copies) || copies.length !== paths.length)) throw `复制说明与路径的数目不一致：${paths.length} 个路径`;
        const writeAll = (contents: Array<{ text: string; error?: string }>) =>
          paths.map((p, i) => {
            const full = resolveDots(p.startsWith('/') ? p : `${root}/${p}`);
            if (!full.startsWith(`${root}/`)) return { path: p, error: `路径不在项目文件夹内：'${p}'` };
            const { text, error } = contents[i];
            if (error !== undefined) return { path: p, error };
            try {
              for (const fail of this.failures.get('write_file_atomic') ?? []) {
                const message = fail({ path: full, contents: text });
                if (message !== null) throw message;
              }
              this.answer('write_file_atomic', { path: full, contents: text });
              return { path: p };
            } catch (err) {
              return { path: p, error: String(err) };
            }
          });
        if (!copies) return writeAll(given.map((text) => ({ text })));
        // A copy entry's text is made from its source as the back end makes it, before any write.
        return Promise.all(
          given.map(async (text, i) => {
            const copy = copies[i];
            if (!copy) return { text };
            try {
              return { text: await this.copiedText(root, copy) };
            } catch (err) {
              return { text, error: String(err) };
            }
          }),
        ).then(writeAll);
      }
      case 'write_file':
      case 'write_file_atomic':
        if (this.dirs.has(path)) throw `Failed to write file '${path}': Is a directory`;
        this.put(path, String(a.contents));
        return null;
      case 'write_file_if_absent':
        if (this.exists(path)) return false;
        this.put(path, String(a.contents));
        return true;
      case 'create_directory':
        this.mkdirs(path);
        return null;
      case 'delete_file': {
        if (this.files.delete(path)) return null;
        if (!this.dirs.has(path)) throw `Failed to delete file '${path}': No such file or directory`;
        for (const p of [...this.files.keys()]) if (p.startsWith(`${path}/`)) this.files.delete(p);
        for (const d of [...this.dirs]) if (d === path || d.startsWith(`${path}/`)) this.dirs.delete(d);
        return null;
      }
      case 'file_exists':
        return this.exists(path);
      case 'real_path': {
        if (!path.startsWith('/')) throw `不是绝对路径：'${path}'`;
        let real = path;
        for (let hops = 0; hops < 40; hops++) {
          const link = [...this.links.keys()].find((l) => real === l || real.startsWith(`${l}/`));
          if (!link) return real;
          real = this.links.get(link)! + real.slice(link.length);
        }
        throw `Failed to resolve file path '${path}': Too many levels of symbolic links`;
      }
      case 'get_file_size': {
        const bytes = this.files.get(path);
        if (!bytes) throw `Failed to get metadata for '${path}': No such file or directory`;
        return bytes.length;
      }
      case 'list_directory': {
        if (!this.exists(path)) throw `Path does not exist: '${path}'`;
        if (!this.dirs.has(path)) throw `Path is not a directory: '${path}'`;
        const max = a.maxDepth == null ? 30 : Math.min(30, Math.max(1, Number(a.maxDepth)));
        return this.list(path, a.includeHidden === true, max, a.markdown !== false);
      }
      case 'copy_file': {
        const src = norm(String(a.source));
        const bytes = this.files.get(src);
        if (!bytes) throw `Failed to copy '${src}' to '${norm(String(a.destination))}': No such file or directory`;
        this.put(String(a.destination), new Uint8Array(bytes));
        return null;
      }
      case 'copy_directory': {
        const src = norm(String(a.source));
        const dst = norm(String(a.destination));
        if (!this.dirs.has(src)) throw `'${src}' is not a directory`;
        const written: string[] = [];
        this.mkdirs(dst);
        const hidden = (rel: string) => rel.split('/').some((s) => s.startsWith('.'));
        for (const d of [...this.dirs]) {
          if (d.startsWith(`${src}/`) && !hidden(d.slice(src.length + 1))) this.mkdirs(`${dst}/${d.slice(src.length + 1)}`);
        }
        for (const [p, bytes] of [...this.files]) {
          if (!p.startsWith(`${src}/`) || hidden(p.slice(src.length + 1))) continue;
          this.put(`${dst}/${p.slice(src.length + 1)}`, new Uint8Array(bytes));
          written.push(`${dst}/${p.slice(src.length + 1)}`);
        }
        return written;
      }
      case 'open_project':
      case 'rename_project':
      case 'create_project': {
        let dir = path;
        if (command === 'create_project') dir = `${path}/${String(a.name)}`;
        if (command === 'rename_project') dir = `${parent(path)}/${String(a.name)}`;
        if (command === 'open_project' && !this.dirs.has(dir)) throw `路径不存在：'${dir}'`;
        if (command === 'rename_project') {
          for (const [p, bytes] of [...this.files]) {
            if (p.startsWith(`${path}/`)) {
              this.files.delete(p);
              this.put(`${dir}${p.slice(path.length)}`, bytes);
            }
          }
          for (const d of [...this.dirs]) if (d === path || d.startsWith(`${path}/`)) this.dirs.delete(d);
        }
        this.mkdirs(dir);
        return { name: baseName(dir), path: dir };
      }
      case 'open_file_location':
        return null;
      case 'plugin:store|load':
        return 7;
      case 'plugin:store|get':
        return this.store.has(String(a.key)) ? [this.store.get(String(a.key)), true] : [null, false];
      case 'plugin:store|set':
        this.store.set(String(a.key), structuredClone(a.value));
        return null;
      case 'plugin:store|delete':
        return this.store.delete(String(a.key));
      case 'plugin:store|entries':
        return [...this.store.entries()].map(([k, v]) => [k, structuredClone(v)]);
      case 'write_app_state_atomic':
        this.saves.push(structuredClone(a.entries as Record<string, unknown>));
        return null;
      case 'plugin:path|resolve_directory':
        if (this.home === null) throw 'unknown path';
        return this.home;
      case 'get_executable_dir':
        return this.executableDir;
      case 'move_project_to_system_trash': {
        const target = String(a.path);
        this.trashed.push(target);
        for (const p of [...this.files.keys()]) if (p === target || p.startsWith(`${target}/`)) this.files.delete(p);
        for (const d of [...this.dirs]) if (d === target || d.startsWith(`${target}/`)) this.dirs.delete(d);
        return null;
      }
      case 'stop_project_file_watcher':
        return null;
      default:
        throw `Command ${command} not found`;
    }
  }
}
