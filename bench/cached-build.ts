// A benchmark's own page or script, built by Vite once and kept under build/bench-bundles until
// one of the files that went into it changes: every file the build loaded is noted with its size,
// time and content hash, and a later run whose files all still match (the hash decides when size
// or time differ) takes the kept output instead of building again. Benchmarks run side by side
// share it: each output is written whole in a temporary folder, then renamed to a name drawn from
// its inputs (two builds of the same inputs agree on it, and the first one stays), and only then
// named in the record; an output stays while runs still use it (an hour after its last use), and
// a temporary folder is cleared once the process that made it has gone.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { dirname, isAbsolute, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build, version as viteVersion, type InlineConfig, type Plugin } from 'vite';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..');
export const BUNDLE_CACHE = join(ROOT, 'build', 'bench-bundles');

interface Input {
  path: string;
  size: number;
  mtimeMs: number;
  sha1: string;
}

interface BuildRecord {
  key: string;
  inputs: Input[];
  /** The folder under the bundle's own that holds its output. */
  output: string;
}

const sha1 = (data: string | Buffer) => createHash('sha1').update(data).digest('hex');

/** A JSON form of the build's settings: plugins by name, functions by their source. */
function settingsKey(config: InlineConfig): string {
  const plain = JSON.stringify(config, (k, v) => {
    if (k === 'plugins' && Array.isArray(v)) return v.flat(Infinity).map((p: Plugin | null | false) => (p ? p.name : null));
    if (typeof v === 'function') return String(v);
    return v;
  });
  // The tools' versions: a dependency updated rebuilds everything.
  const lock = join(ROOT, 'package-lock.json');
  // (Not NODE_ENV: a build sets it to its mode, so a second build in the same process would see
  // another value; the mode itself is in the settings.)
  return sha1(JSON.stringify([plain, viteVersion, existsSync(lock) ? sha1(readFileSync(lock)) : '']));
}

/** The file behind a module id, or null for a module a plugin makes up. */
function fileOf(id: string): string | null {
  if (id.startsWith('\0')) return null;
  const path = id.replace(/[?#].*$/, '');
  return isAbsolute(path) && existsSync(path) && statSync(path).isFile() ? path : null;
}

function describe(path: string): Input {
  const st = statSync(path);
  return { path, size: st.size, mtimeMs: st.mtimeMs, sha1: sha1(readFileSync(path)) };
}

/** Whether every input still holds what the build read. */
function unchanged(inputs: Input[]): boolean {
  for (const input of inputs) {
    if (!existsSync(input.path)) return false;
    const st = statSync(input.path);
    if (st.size === input.size && st.mtimeMs === input.mtimeMs) continue;
    if (st.size !== input.size || sha1(readFileSync(input.path)) !== input.sha1) return false;
  }
  return true;
}

function readRecord(folder: string): BuildRecord | null {
  try {
    return JSON.parse(readFileSync(join(folder, 'record.json'), 'utf8')) as BuildRecord;
  } catch {
    return null;
  }
}

/**
 * Answers the folder holding the output of `config` built by Vite (kept or built now), named
 * `name` under the cache. `write` puts the build's result in the given folder: pages build into it
 * themselves (`build.outDir`); a script built in memory is written by the caller's function.
 */
async function cached(
  name: string,
  config: InlineConfig,
  write: (out: string, result: Awaited<ReturnType<typeof build>>) => void,
  explicit: string[],
  cache: string,
): Promise<string> {
  if (!/^[a-z0-9-]+$/.test(name)) throw new Error(`bundle name ${JSON.stringify(name)} is not a plain name`);
  const folder = join(cache, name);
  const key = settingsKey(config);
  const record = readRecord(folder);
  if (record && record.key === key && existsSync(join(folder, record.output)) && unchanged(record.inputs)) return used(join(folder, record.output));

  mkdirSync(folder, { recursive: true });
  clearLeftovers(folder, record?.output);
  const tmp = join(folder, `.tmp-${process.pid}-${Date.now()}`);
  const loaded = new Set<string>(explicit);
  const noter: Plugin = {
    name: 'kavi-bench-inputs',
    enforce: 'pre',
    load(id) {
      loaded.add(id);
      return null;
    },
    transform(_code, id) {
      loaded.add(id);
      return null;
    },
  };
  const result = await build({ ...config, plugins: [noter, ...(config.plugins ?? [])], build: { ...config.build, ...(config.build?.write === false ? {} : { outDir: tmp, emptyOutDir: true }) } });
  mkdirSync(tmp, { recursive: true });
  write(tmp, result);
  const files = [...new Set([...loaded].map(fileOf).filter((f): f is string => f !== null))].sort();
  const inputs = files.map(describe);
  const output = sha1(JSON.stringify([key, inputs.map((i) => [i.path, i.sha1])])).slice(0, 16);
  const final = join(folder, output);
  if (existsSync(final)) rmSync(tmp, { recursive: true, force: true });
  else renameSync(tmp, final);
  const recordTmp = join(folder, `.tmp-${process.pid}-record.json`);
  writeFileSync(recordTmp, JSON.stringify({ key, inputs, output } satisfies BuildRecord));
  renameSync(recordTmp, join(folder, 'record.json'));
  return used(final);
}

/** Notes `output`'s use on its folder's time, which keeps it from being cleared; answers it. */
function used(output: string): string {
  const now = new Date();
  utimesSync(output, now, now);
  return output;
}

const KEEP_UNUSED_MS = 60 * 60_000;

/** Earlier outputs unused for an hour, and the temporary folders of processes that have ended. */
function clearLeftovers(folder: string, current: string | undefined): void {
  for (const entry of readdirSync(folder)) {
    const path = join(folder, entry);
    const tmp = /^\.tmp-(\d+)-/.exec(entry);
    if (tmp) {
      if (!alive(Number(tmp[1]))) rmSync(path, { recursive: true, force: true });
    } else if (entry !== 'record.json' && entry !== current && Date.now() - statSync(path).mtimeMs > KEEP_UNUSED_MS) {
      rmSync(path, { recursive: true, force: true });
    }
  }
}

function alive(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return (e as NodeJS.ErrnoException).code === 'EPERM';
  }
}

/**
 * The folder of a page (the HTML file `input` and what it loads) built or kept, answered; it is
 * the cache's, to be read and never changed. `config.build.outDir` is set here.
 */
export function cachedPageBuild(name: string, config: InlineConfig, input: string, cache = BUNDLE_CACHE): Promise<string> {
  return cached(name, { ...config, build: { ...config.build, rollupOptions: { ...config.build?.rollupOptions, input } } }, () => undefined, [input], cache);
}

/** The code of a one-file script (`build.write` false, one output chunk) built or kept, answered. */
export async function cachedScriptBuild(name: string, config: InlineConfig, entry: string, cache = BUNDLE_CACHE): Promise<string> {
  const out = await cached(
    name,
    { ...config, build: { ...config.build, write: false } },
    (dir, result) => {
      const first = Array.isArray(result) ? result[0] : result;
      if (!('output' in first)) throw new Error(`${name}: the build gave no output`);
      writeFileSync(join(dir, 'bundle.js'), first.output[0].code);
    },
    [entry],
    cache,
  );
  return readFileSync(join(out, 'bundle.js'), 'utf8');
}
