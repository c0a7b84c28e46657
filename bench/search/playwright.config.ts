import { defineConfig } from '@playwright/test';

// The search benchmarks run in Node against kavi-serve (no browser), one after the other.
export default defineConfig({
  testDir: '.',
  testMatch: '*.bench.ts',
  timeout: 30 * 60_000,
  workers: 1,
  reporter: [['list']],
});
