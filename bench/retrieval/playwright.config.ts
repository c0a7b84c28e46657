import { defineConfig } from '@playwright/test';

// The retrieval-graph benchmark runs in Node against kavi-serve (no browser).
export default defineConfig({
  testDir: '.',
  testMatch: '*.bench.ts',
  timeout: 30 * 60_000,
  workers: 1,
  reporter: [['list']],
});
