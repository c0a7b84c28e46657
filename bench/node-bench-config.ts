// The Playwright settings of the benchmarks that run in Node against kavi-serve (no browser), one
// after the other. A folder's playwright.config.ts exports them, so its own *.bench.ts are found.
import { defineConfig } from '@playwright/test';

export const nodeBenchConfig = defineConfig({
  testDir: '.',
  testMatch: '*.bench.ts',
  timeout: 30 * 60_000,
  workers: 1,
  reporter: [['list']],
});
