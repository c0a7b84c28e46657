// The benchmarks' kept Vite bundles (bench/cached-build.ts): built once, built again only when a
// file the build read or its settings change, and safe beside another run.
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, test } from '@playwright/test';
import type { InlineConfig, Plugin } from 'vite';
import { cachedPageBuild, cachedScriptBuild } from '../bench/cached-build';

let dir = '';
let cache = '';
let builds = 0;
const counter: Plugin = {
  name: 'count-builds',
  buildStart() {
    builds += 1;
  },
};

test.beforeEach(() => {
  dir = mkdtempSync(join(tmpdir(), 'kavi-bundle-cache-'));
  cache = join(dir, 'cache');
  builds = 0;
  mkdirSync(join(dir, 'src'));
  writeFileSync(join(dir, 'src', 'word.ts'), "export const word = 'alpha';\n");
  writeFileSync(join(dir, 'src', 'main.ts'), "import { word } from './word';\nexport const seen = () => word;\n");
});
test.afterEach(() => rmSync(dir, { recursive: true, force: true }));

const script = (global = 'KaviProbe') => {
  const entry = join(dir, 'src', 'main.ts');
  const config: InlineConfig = { root: dir, configFile: false, logLevel: 'silent', plugins: [counter], build: { minify: true, lib: { entry, formats: ['iife'], name: global } } };
  return cachedScriptBuild('probe', config, entry, cache);
};

test('a script is built once and built again only when what went into it changes', async () => {
  const first = await script();
  expect(first).toContain('alpha');
  expect(builds).toBe(1);

  expect(await script()).toBe(first);
  expect(builds, 'an unchanged build is taken from the cache').toBe(1);

  // Saved again with the same text (a checkout, an editor's save): the content decides.
  const later = new Date(Date.now() + 5000);
  utimesSync(join(dir, 'src', 'word.ts'), later, later);
  expect(await script()).toBe(first);
  expect(builds).toBe(1);

  // A file the entry imports, not the entry itself, changes.
  writeFileSync(join(dir, 'src', 'word.ts'), "export const word = 'omega';\n");
  const changed = await script();
  expect(builds).toBe(2);
  expect(changed).toContain('omega');
  expect(changed).not.toContain('alpha');

  // Other settings give another bundle.
  expect(await script('KaviOther')).toContain('KaviOther');
  expect(builds).toBe(3);
});

test('a page is built into a kept folder of its own, which a second run is answered with', async () => {
  writeFileSync(join(dir, 'src', 'page.ts'), "import { word } from './word';\ndocument.title = word;\n");
  writeFileSync(join(dir, 'index.html'), '<!doctype html><script type="module" src="/src/page.ts"></script>\n');
  const config: InlineConfig = { root: dir, configFile: false, logLevel: 'silent', base: '/__probe/', plugins: [counter] };
  const out = await cachedPageBuild('probe-page', config, join(dir, 'index.html'), cache);
  expect(readFileSync(join(out, 'index.html'), 'utf8')).toContain('/__probe/assets/');
  const assets = readdirSync(join(out, 'assets'));
  expect(assets.some((f) => readFileSync(join(out, 'assets', f), 'utf8').includes('alpha'))).toBe(true);
  expect(await cachedPageBuild('probe-page', config, join(dir, 'index.html'), cache)).toBe(out);
  expect(builds).toBe(1);

  // The page's own HTML is an input too.
  writeFileSync(join(dir, 'index.html'), '<!doctype html><title>改</title><script type="module" src="/src/page.ts"></script>\n');
  const rebuilt = await cachedPageBuild('probe-page', config, join(dir, 'index.html'), cache);
  expect(builds).toBe(2);
  expect(readFileSync(join(rebuilt, 'index.html'), 'utf8')).toContain('<title>改</title>');
});

test('a build clears what ended processes left midway and keeps what a running one is writing', async () => {
  await script();
  const folder = join(cache, 'probe');
  // No process has this number (above the kernel's largest); this test's own process is running.
  const dead = join(folder, '.tmp-4194305-1');
  const running = join(folder, `.tmp-${process.pid}-1`);
  mkdirSync(dead);
  mkdirSync(running);
  writeFileSync(join(dir, 'src', 'word.ts'), "export const word = 'beta';\n");
  expect(await script()).toContain('beta');
  const left = readdirSync(folder);
  expect(left).not.toContain('.tmp-4194305-1');
  expect(left).toContain(`.tmp-${process.pid}-1`);
  // The earlier output stays while a run that took it may still read it.
  expect(left.filter((f) => !f.startsWith('.') && f !== 'record.json')).toHaveLength(2);
});
