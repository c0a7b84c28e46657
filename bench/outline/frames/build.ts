// Builds the outline frame benchmark's page into a folder of its own, apart from the shipped front end.
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import react from '@vitejs/plugin-react';
import { build } from 'vite';

export async function buildFramesBenchPage(): Promise<string> {
  const out = mkdtempSync(join(tmpdir(), 'kavi-outline-frames-page-'));
  await build({
    configFile: false,
    logLevel: 'warn',
    root: resolve('bench/outline/frames'),
    base: '/__outline-frames/',
    plugins: [react()],
    build: { outDir: out, emptyOutDir: true, rollupOptions: { input: resolve('bench/outline/frames/frames-bench.html') } },
  });
  return out;
}
