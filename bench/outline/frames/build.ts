// Builds the outline frame benchmark's page apart from the shipped front end, into a folder kept
// under build/ until one of its sources changes (bench/cached-build.ts); the folder answered is the
// cache's, read only.
import { resolve } from 'node:path';
import react from '@vitejs/plugin-react';
import { cachedPageBuild } from '../../cached-build';

export function buildFramesBenchPage(): Promise<string> {
  return cachedPageBuild(
    'outline-frames-page',
    { configFile: false, logLevel: 'warn', root: resolve('bench/outline/frames'), base: '/__outline-frames/', plugins: [react()] },
    resolve('bench/outline/frames/frames-bench.html'),
  );
}
