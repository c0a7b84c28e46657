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

const CHROMIUM_ARGS = ['--no-sandbox', '--disable-quic', '--no-first-run', '--disable-background-networking'];

/**
 * The settings of the benchmarks that drive Debian's Chromium, one at a time; a bench may ask for a
 * longer run, another window size or more browser switches.
 */
export function chromiumBenchConfig(opts: { timeout?: number; width?: number; args?: string[] } = {}) {
  return defineConfig({
    ...nodeBenchConfig,
    timeout: opts.timeout ?? 10 * 60_000,
    use: {
      headless: true,
      viewport: { width: opts.width ?? 1400, height: 900 },
      launchOptions: { executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', args: [...CHROMIUM_ARGS, ...(opts.args ?? [])] },
    },
  });
}
