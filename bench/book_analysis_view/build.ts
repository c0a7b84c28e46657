// Builds the benchmark's view page apart from the shipped front end, into a folder kept under
// build/ until one of its sources changes (bench/cached-build.ts); the folder answered is the
// cache's, read only.
import { resolve } from 'node:path';
import react from '@vitejs/plugin-react';
import { cachedPageBuild } from '../cached-build';

export function buildViewBenchPage(): Promise<string> {
  return cachedPageBuild(
    'book-view-bench-page',
    { configFile: false, logLevel: 'warn', root: resolve('bench/book_analysis_view'), base: '/__book-view-bench/', plugins: [react()] },
    resolve('bench/book_analysis_view/view-bench.html'),
  );
}
