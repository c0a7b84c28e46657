// Builds the benchmark's chat page into a folder of its own, apart from the shipped front end.
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import react from '@vitejs/plugin-react';
import { build } from 'vite';

export async function buildChatBenchPage(): Promise<string> {
  const out = mkdtempSync(join(tmpdir(), 'kavi-chat-bench-page-'));
  await build({
    configFile: false,
    logLevel: 'warn',
    root: resolve('bench/chat'),
    base: '/__chat-bench/',
    plugins: [react()],
    build: { outDir: out, emptyOutDir: true, rollupOptions: { input: resolve('bench/chat/chat-bench.html') } },
  });
  return out;
}
