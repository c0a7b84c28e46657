// How the Node benchmarks are loaded: bundled into one temporary file (removed when the process
// ends), or through Vite's module runner when they import what only Vite resolves. Nothing of
// either reaches the product.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { rolldown } from 'rolldown';
import { runnerImport } from 'vite';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

/** Bundles `entry` (a path from the repository root) for Node and runs it. */
export async function runBundled(entry) {
  const bundle = await rolldown({ input: path.join(root, entry), platform: 'node', logLevel: 'silent' });
  const { output } = await bundle.generate({ format: 'esm', codeSplitting: false });
  const dir = mkdtempSync(path.join(tmpdir(), 'kavi-bench-'));
  // The benchmark may still run after its module has loaded: the bundle goes when the process does.
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, `${path.basename(entry, '.ts')}.mjs`);
  writeFileSync(file, output[0].code);
  await import(pathToFileURL(file).href);
}

/** Loads `entry` (a path from the repository root) through Vite's module runner; answers its module. */
export async function viteImport(entry) {
  const { module } = await runnerImport(path.join(root, entry), { root, configFile: false, logLevel: 'error' });
  return module;
}
