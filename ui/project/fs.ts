// The file-service wrapper: one function per file and project command, plus what the commands
// lack — one shared request for identical listings in flight, change notices after successful
// writes and deletes, the project identity and registry after a project is opened, created or
// renamed, and the one client of the settings document "app-state.json".
import { invoke, type CommandArgs } from '../platform';
import { Store } from '../platform/store';
import { runWithConcurrency } from '../lib/async-pool';
import { normalizePath } from '../lib/path-utils';

export interface DirEntryInfo {
  name: string;
  path: string;
  is_dir: boolean;
  mtimeMs?: number;
  size?: number;
  children?: DirEntryInfo[];
}

export interface ProjectInfo {
  name: string;
  path: string;
}

export interface OpenProjectRecord {
  id: string;
  name: string;
  path: string;
}

export interface ProjectFileMutation {
  type: 'write' | 'delete';
  path: string;
}

export type ProjectFileMutationListener = (mutation: ProjectFileMutation) => void;

export interface ListDirectoryOptions {
  includeHidden?: boolean;
  maxDepth?: number;
  /** false leaves every *.md file out: the catalogue lists those. */
  markdown?: boolean;
}

// --- change notices ---------------------------------------------------------------------------

const listeners = new Set<ProjectFileMutationListener>();
let mutationCount = 0;

/** Grows with every write or delete made through this wrapper: a reader that kept what it
 * learned about the files at one count knows it still holds while the count is the same. */
export function projectFileGeneration(): number {
  return mutationCount;
}

function notify(mutation: ProjectFileMutation): void {
  mutationCount += 1;
  for (const listener of [...listeners]) {
    try {
      listener(mutation);
    } catch (err) {
      console.error('文件变更订阅处理失败：', err);
    }
  }
}

export function subscribeProjectFileMutations(listener: ProjectFileMutationListener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

// --- file commands ----------------------------------------------------------------------------

export function readFile(path: string): Promise<string> {
  return invoke<string>('read_file', { path });
}

export async function writeFile(path: string, contents: string): Promise<void> {
  await invoke<null>('write_file', { path, contents });
  notify({ type: 'write', path });
}

export async function writeFileAtomic(path: string, contents: string): Promise<void> {
  await invoke<null>('write_file_atomic', { path, contents });
  notify({ type: 'write', path });
}

export async function writeFileIfAbsent(path: string, contents: string): Promise<boolean> {
  const written = await invoke<boolean>('write_file_if_absent', { path, contents });
  if (written === true) notify({ type: 'write', path });
  return written;
}

/** One file of a batched atomic write: written, or why not (its old file is then as it was). */
export type FileWriteResult = { path: string } | { path: string; error: string };

/** An entry of a batched write made in the back end from another file of the project: the bytes
 * [offset, offset + length) of `source` (UTF-8 bytes), which must still have the digest `sha256`,
 * with each `[from, to]` of `replace` made left to right (at each place the first pair that
 * matches). The page sends what it would otherwise carry back only as this short description. */
export interface FileCopy {
  source: string;
  offset: number;
  length: number;
  sha256: string;
  replace: Array<[string, string]>;
}

// The back end takes at most this many files in one call.
export const WRITE_FILES_BATCH = 1024;

/** Several files of one project, each replaced atomically (temporary file, sync, rename), in one
 * round trip per batch; the back end syncs them side by side. Answers in the order of `files`;
 * a path outside the project is refused per entry, like a failed write. A call's body is bounded
 * like any command's (16 MiB), so the caller keeps the texts of one call well inside that. */
export async function writeFilesAtomic(projectPath: string, files: ReadonlyArray<{ path: string; contents: string; copy?: FileCopy }>): Promise<FileWriteResult[]> {
  const results: FileWriteResult[] = [];
  for (let i = 0; i < files.length; i += WRITE_FILES_BATCH) {
    const batch = files.slice(i, i + WRITE_FILES_BATCH);
    const copies = batch.some((f) => f.copy) ? batch.map((f) => f.copy ?? null) : null;
    const answer = await invoke<Array<{ path?: unknown; error?: unknown }>>('write_files_atomic', {
      projectPath,
      paths: batch.map((f) => f.path),
      contents: batch.map((f) => (f.copy ? '' : f.contents)),
      ...(copies ? { copies } : {}),
    });
    batch.forEach((f, k) => {
      const e = answer[k];
      if (e && e.error === undefined) {
        results.push({ path: f.path });
        notify({ type: 'write', path: f.path });
      } else results.push({ path: f.path, error: String(e?.error ?? '写入失败') });
    });
  }
  return results;
}

/** One file of a batched read: its text, or why it could not be read. */
export type FileReadResult = { path: string; text: string } | { path: string; error: string };

interface BatchEntry {
  path: string;
  text?: string;
  error?: string;
  deferred?: boolean;
  readPath?: string;
}

// One call carries this many paths; a few calls run at once so the back end reads while the
// page takes in the previous answer.
export const READ_FILES_BATCH = 400;
const READ_FILES_IN_FLIGHT = 3;

/** Many files of one project in few round trips, answers in the order of `paths`. Paths outside
 * the project are refused per entry, like missing or unreadable files; entries the back end put
 * off because its answer was full are read one by one. */
export async function readFiles(projectPath: string, paths: readonly string[]): Promise<FileReadResult[]> {
  const batches: string[][] = [];
  for (let i = 0; i < paths.length; i += READ_FILES_BATCH) batches.push(paths.slice(i, i + READ_FILES_BATCH));
  const answers = await runWithConcurrency(batches, READ_FILES_IN_FLIGHT, (batch) =>
    invoke<BatchEntry[]>('read_files', { projectPath, paths: batch }),
  );
  const entries = answers.flat();
  const results: FileReadResult[] = [];
  const deferred: number[] = [];
  paths.forEach((path, i) => {
    const e = entries[i];
    if (e && typeof e.text === 'string') results[i] = { path, text: e.text };
    else if (e && e.deferred === true && typeof e.readPath === 'string') deferred.push(i);
    else results[i] = { path, error: String(e?.error ?? '读取失败') };
  });
  await runWithConcurrency(deferred, READ_FILES_IN_FLIGHT, async (i) => {
    const path = paths[i];
    try {
      results[i] = { path, text: await readFile(entries[i].readPath as string) };
    } catch (err) {
      results[i] = { path, error: String(err) };
    }
  });
  return results;
}

/** What `readFiles` read, text by text in the order of `paths`: null where a file could not be read. */
export async function readTexts(projectPath: string, paths: readonly string[]): Promise<Array<string | null>> {
  return (await readFiles(projectPath, paths)).map((a) => ('text' in a ? a.text : null));
}

/** The SHA-256 of one file of a batched digest: of the text `readFiles` answers for it, or why not. */
export type FileDigestResult = { path: string; sha256: string } | { path: string; error: string };

/** The digests of many files of one project in few round trips, answers in the order of
 * `paths`; the texts stay in the back end. Each equals `sha256Hex` of the text `readFiles` gives. */
export async function fileDigests(projectPath: string, paths: readonly string[]): Promise<FileDigestResult[]> {
  const batches: string[][] = [];
  for (let i = 0; i < paths.length; i += READ_FILES_BATCH) batches.push(paths.slice(i, i + READ_FILES_BATCH));
  const answers = await runWithConcurrency(batches, READ_FILES_IN_FLIGHT, (batch) =>
    invoke<Array<{ sha256?: unknown; error?: unknown }>>('file_digests', { projectPath, paths: batch }),
  );
  const entries = answers.flat();
  return paths.map((path, i) => {
    const e = entries[i];
    return e && typeof e.sha256 === 'string' ? { path, sha256: e.sha256 } : { path, error: String(e?.error ?? '读取失败') };
  });
}

interface PendingListing {
  request: Promise<DirEntryInfo[]>;
  shared: boolean;
}

const pendingListings = new Map<string, PendingListing>();

function copyEntries(entries: DirEntryInfo[]): DirEntryInfo[] {
  return entries.map((e) => {
    const copy: DirEntryInfo = { ...e };
    if (e.children) copy.children = copyEntries(e.children);
    return copy;
  });
}

export function listDirectory(path: string, options?: boolean | ListDirectoryOptions): Promise<DirEntryInfo[]> {
  const opts: ListDirectoryOptions = typeof options === 'boolean' ? { includeHidden: options } : options ?? {};
  const includeHidden = opts.includeHidden ?? false;
  const maxDepth = opts.maxDepth;
  const markdown = opts.markdown ?? true;
  const key = JSON.stringify([path, includeHidden, maxDepth ?? null, markdown]);
  const pending = pendingListings.get(key);
  if (pending) {
    pending.shared = true;
    return pending.request.then(copyEntries);
  }
  const args: CommandArgs<'list_directory'> = { path, includeHidden };
  if (maxDepth !== undefined) args.maxDepth = maxDepth;
  if (!markdown) args.markdown = false;
  const entry: PendingListing = { request: invoke<DirEntryInfo[]>('list_directory', args), shared: false };
  pendingListings.set(key, entry);
  const settle = () => {
    if (pendingListings.get(key) === entry) pendingListings.delete(key);
  };
  entry.request.then(settle, settle);
  // The first caller's answer is decided when it settles: a copy once somebody joined.
  return entry.request.then((result) => (entry.shared ? copyEntries(result) : result));
}

export async function copyFile(source: string, destination: string): Promise<void> {
  await invoke<null>('copy_file', { source, destination });
}

export function copyDirectory(source: string, destination: string): Promise<string[]> {
  return invoke<string[]>('copy_directory', { source, destination });
}

export async function deleteFile(path: string): Promise<void> {
  await invoke<null>('delete_file', { path });
  notify({ type: 'delete', path });
}

export async function createDirectory(path: string): Promise<void> {
  await invoke<null>('create_directory', { path });
}

export function fileExists(path: string): Promise<boolean> {
  return invoke<boolean>('file_exists', { path });
}

/** The path with its symbolic links resolved (a missing tail kept as written below its nearest existing folder). */
export function realPath(path: string): Promise<string> {
  return invoke<string>('real_path', { path });
}

export function getFileSize(path: string): Promise<number> {
  return invoke<number>('get_file_size', { path });
}

export function getFileMd5(path: string): Promise<string> {
  return invoke<string>('get_file_md5', { path });
}

export async function openProjectFolder(path: string): Promise<void> {
  await invoke<null>('open_project_folder', { path });
}

export async function moveProjectToSystemTrash(path: string): Promise<void> {
  await invoke<null>('move_project_to_system_trash', { path });
}

export async function openFileLocation(path: string): Promise<void> {
  await invoke<null>('open_file_location', { path });
}

export function getExecutableDir(): Promise<string> {
  return invoke<string>('get_executable_dir');
}

export function getResourceDir(): Promise<string> {
  return invoke<string>('get_resource_dir');
}

// --- settings store client --------------------------------------------------------------------

export interface AppStateStore {
  get<T = unknown>(key: string): Promise<T | undefined>;
  set(key: string, value: unknown): Promise<void>;
  delete(key: string): Promise<boolean>;
  save(): Promise<void>;
}

export const APP_STATE_FILE = 'app-state.json';
export const APP_STATE_SAVE_DELAY_MS = 100;

let storeClient: Promise<AppStateStore> | null = null;

function createStoreClient(store: Store): AppStateStore {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let chain: Promise<unknown> = Promise.resolve();

  const save = (): Promise<void> => {
    if (timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
    const run = async () => {
      const entries = await store.entries();
      const object: Record<string, unknown> = {};
      for (const [key, value] of entries) object[key] = value;
      await invoke<null>('write_app_state_atomic', { entries: object });
    };
    // Each save waits for the one before it, whatever became of it.
    const next = chain.then(run, run);
    chain = next.catch(() => undefined);
    return next;
  };

  const schedule = () => {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      save().catch((err) => console.error('[app-state] save failed:', err));
    }, APP_STATE_SAVE_DELAY_MS);
  };

  return {
    get: <T>(key: string) => store.get<T>(key),
    set: async (key, value) => {
      await store.set(key, value);
      schedule();
    },
    delete: async (key) => {
      const removed = await store.delete(key);
      schedule();
      return removed;
    },
    save,
  };
}

export function getAppStateStore(): Promise<AppStateStore> {
  if (!storeClient) storeClient = Store.load(APP_STATE_FILE, { autoSave: false }).then(createStoreClient);
  return storeClient;
}

export async function flushAppStateStore(): Promise<void> {
  const store = await getAppStateStore();
  await store.save();
}

/** Forgets the page's store client; tests start each case from a fresh page this way. */
export function resetFileServiceForTests(): void {
  storeClient = null;
  listeners.clear();
  pendingListings.clear();
}

// --- project identity and registry ------------------------------------------------------------

export interface ProjectRegistryEntry {
  id: string;
  path: string;
  name: string;
  lastOpened: number;
}

export type ProjectRegistry = Record<string, ProjectRegistryEntry>;

export const PROJECT_REGISTRY_KEY = 'projectRegistry';

function identityFile(projectPath: string): string {
  return `${normalizePath(projectPath)}/.kavi/project.json`;
}

function newUuid(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  // Plain http pages in some web views lack randomUUID; getRandomValues is always there.
  const bytes = new Uint8Array(16);
  if (c && typeof c.getRandomValues === 'function') c.getRandomValues(bytes);
  else for (let i = 0; i < 16; i++) bytes[i] = Math.floor(Math.random() * 256);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/** The identifier pages of kavi-serve once derived from the path; it is not one-to-one (every
 * Chinese character became "_"), so it is only read back, never handed out for a new project. */
export function webProjectId(projectPath: string): string {
  return `web-${normalizePath(projectPath).replace(/[^A-Za-z0-9]/g, '_')}`;
}

/** A project first met by a page of kavi-serve keeps the identifier its records were filed under,
 * when the registry holds that identifier for exactly this folder. */
async function legacyWebId(projectPath: string): Promise<string | null> {
  const legacy = webProjectId(projectPath);
  const entry = (await loadProjectRegistry())[legacy];
  return entry && typeof entry.path === 'string' && normalizePath(entry.path) === normalizePath(projectPath) ? legacy : null;
}

/** Both hosts keep the identity in the project folder, so the page of kavi-serve tells apart
 * folders whose names differ only in Chinese characters, and an identifier survives a rename. */
export async function ensureProjectId(projectPath: string): Promise<string> {
  const file = identityFile(projectPath);
  try {
    const parsed = JSON.parse(await readFile(file)) as unknown;
    const id = parsed && typeof parsed === 'object' ? (parsed as { id?: unknown }).id : undefined;
    if (typeof id === 'string' && id !== '') return id;
  } catch {
    // No file, unreadable or not JSON: a new identity follows.
  }
  const identity = { id: (await legacyWebId(projectPath)) ?? newUuid(), createdAt: Date.now() };
  try {
    // Replaced whole in one step, so a crash never leaves a torn identity behind.
    await writeFileAtomic(file, JSON.stringify(identity, null, 2));
  } catch (err) {
    console.error('[project-identity] failed to write identity file:', err);
    // A folder that cannot keep its identity keeps the one it was registered under last time.
    const known = registeredIdForPath(await loadProjectRegistry(), projectPath);
    if (known) return known;
  }
  return identity.id;
}

export async function loadProjectRegistry(): Promise<ProjectRegistry> {
  try {
    const store = await getAppStateStore();
    const value = await store.get<unknown>(PROJECT_REGISTRY_KEY);
    if (value && typeof value === 'object' && !Array.isArray(value)) return { ...(value as ProjectRegistry) };
  } catch (err) {
    console.error('[project-registry] read failed:', err);
  }
  return {};
}

export async function saveProjectRegistry(registry: ProjectRegistry): Promise<void> {
  const store = await getAppStateStore();
  await store.set(PROJECT_REGISTRY_KEY, registry);
}

function registeredIdForPath(registry: ProjectRegistry, path: string): string | null {
  const wanted = normalizePath(path);
  const hit = Object.values(registry).find((e) => e && typeof e.path === 'string' && normalizePath(e.path) === wanted);
  return hit && typeof hit.id === 'string' && hit.id !== '' ? hit.id : null;
}

/** One entry per folder: an entry of the same path under another id gives way. */
/** `read`: the registry as just loaded, when the caller read it beside something else. */
export async function upsertProjectRegistry(id: string, path: string, name: string, read?: ProjectRegistry): Promise<void> {
  const registry = read ?? (await loadProjectRegistry());
  const wanted = normalizePath(path);
  for (const [key, entry] of Object.entries(registry)) {
    if (key !== id && entry && typeof entry.path === 'string' && normalizePath(entry.path) === wanted) delete registry[key];
  }
  registry[id] = { id, path: wanted, name, lastOpened: Date.now() };
  await saveProjectRegistry(registry);
}
export const upsertProjectRegistryEntry = upsertProjectRegistry;

export async function removeProjectFromRegistry(path: string): Promise<void> {
  const registry = await loadProjectRegistry();
  const wanted = normalizePath(path);
  let removed = false;
  for (const [key, entry] of Object.entries(registry)) {
    if (!entry || typeof entry !== 'object' || typeof entry.path !== 'string') continue;
    if (normalizePath(entry.path) === wanted) {
      delete registry[key];
      removed = true;
    }
  }
  if (removed) await saveProjectRegistry(registry);
}

export async function getRegisteredProjectPath(id: string): Promise<string | null> {
  const entry = (await loadProjectRegistry())[id];
  return entry && typeof entry.path === 'string' ? entry.path : null;
}
export const projectPathById = getRegisteredProjectPath;
export const getProjectPathById = getRegisteredProjectPath;

async function withIdentity(info: ProjectInfo): Promise<OpenProjectRecord> {
  // The registry is read while the identity file is: an open waits for one of them, not both in turn.
  const [id, registry] = await Promise.all([ensureProjectId(info.path), loadProjectRegistry()]);
  await upsertProjectRegistry(id, info.path, info.name, registry);
  return { id, name: info.name, path: info.path };
}

export async function createProject(name: string, path: string): Promise<OpenProjectRecord> {
  return withIdentity(await invoke<ProjectInfo>('create_project', { name, path }));
}

export async function openProject(path: string): Promise<OpenProjectRecord> {
  return withIdentity(await invoke<ProjectInfo>('open_project', { path }));
}

export async function renameProject(path: string, name: string): Promise<OpenProjectRecord> {
  return withIdentity(await invoke<ProjectInfo>('rename_project', { path, name }));
}

export const fs = {
  readFile,
  readFiles,
  writeFile,
  writeFileAtomic,
  writeFileIfAbsent,
  listDirectory,
  copyFile,
  copyDirectory,
  deleteFile,
  createDirectory,
  fileExists,
  getFileSize,
  getFileMd5,
  createProject,
  openProject,
  renameProject,
  openProjectFolder,
  moveProjectToSystemTrash,
  openFileLocation,
  getExecutableDir,
  getResourceDir,
  subscribeProjectFileMutations,
};
