// Builds the comparison benchmark's page into a folder of its own, apart from the shipped front end.
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import react from '@vitejs/plugin-react';
import { build } from 'vite';

export async function buildComparePage(): Promise<string> {
  const out = mkdtempSync(join(tmpdir(), 'kavi-compare-bench-page-'));
  await build({
    configFile: false,
    logLevel: 'warn',
    root: resolve('bench/rewrite'),
    base: '/',
    plugins: [react()],
    build: { outDir: out, emptyOutDir: true, rollupOptions: { input: resolve('bench/rewrite/compare-bench.html') } },
  });
  return out;
}
