// Builds the benchmark's view page into a folder of its own, apart from the shipped front end.
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import react from '@vitejs/plugin-react';
import { build } from 'vite';

export async function buildViewBenchPage(): Promise<string> {
  const out = mkdtempSync(join(tmpdir(), 'kavi-book-view-bench-page-'));
  await build({
    configFile: false,
    logLevel: 'warn',
    root: resolve('bench/book_analysis_view'),
    base: '/__book-view-bench/',
    plugins: [react()],
    build: { outDir: out, emptyOutDir: true, rollupOptions: { input: resolve('bench/book_analysis_view/view-bench.html') } },
  });
  return out;
}
