// Builds the workspace test page into its own folder, apart from the shipped front end.
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import react from '@vitejs/plugin-react';
import { build } from 'vite';

export async function buildWorkspacePage(): Promise<string> {
  // A folder of its own per run, so that parallel workers never empty each other's build.
  const out = mkdtempSync(join(tmpdir(), 'kavi-workspace-page-'));
  await build({
    configFile: false,
    logLevel: 'warn',
    root: resolve('ui/sidebar/dev'),
    base: '/__workspace-dev/',
    plugins: [react()],
    build: { outDir: out, emptyOutDir: true, rollupOptions: { input: resolve('ui/sidebar/dev/workspace-dev.html') } },
  });
  return out;
}
