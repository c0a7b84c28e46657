// Builds the comparison benchmark's page apart from the shipped front end, into a folder kept under
// build/ until one of its sources changes (bench/cached-build.ts); the folder answered is the
// cache's, read only.
import { resolve } from 'node:path';
import react from '@vitejs/plugin-react';
import { cachedPageBuild } from '../cached-build';

export function buildComparePage(): Promise<string> {
  return cachedPageBuild(
    'compare-bench-page',
    { configFile: false, logLevel: 'warn', root: resolve('bench/rewrite'), base: '/', plugins: [react()] },
    resolve('bench/rewrite/compare-bench.html'),
  );
}
