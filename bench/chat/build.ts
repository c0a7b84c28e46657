// Builds the benchmark's chat page apart from the shipped front end, into a folder kept under
// build/ until one of its sources changes (bench/cached-build.ts); the folder answered is the
// cache's, read only.
import { resolve } from 'node:path';
import react from '@vitejs/plugin-react';
import { cachedPageBuild } from '../cached-build';

export function buildChatBenchPage(): Promise<string> {
  return cachedPageBuild(
    'chat-bench-page',
    { configFile: false, logLevel: 'warn', root: resolve('bench/chat'), base: '/__chat-bench/', plugins: [react()] },
    resolve('bench/chat/chat-bench.html'),
  );
}
