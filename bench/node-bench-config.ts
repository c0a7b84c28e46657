// The Playwright settings of the benchmarks that run in Node against kavi-serve (no browser), one
// after the other. A folder's playwright.config.ts exports them, so its own *.bench.ts are found.
import { defineConfig } from '@playwright/test';

// The page's loopback transport takes the back end's events over EventSource, which Node 20 has
// only behind a switch: without it every source that subscribes fails, and the benchmark would time
// the sources that are left. The workers are started from this process and inherit its options.
if (!/--experimental-eventsource/.test(process.env.NODE_OPTIONS ?? '') && Number(process.versions.node.split('.')[0]) < 24) {
  process.env.NODE_OPTIONS = `${process.env.NODE_OPTIONS ?? ''} --experimental-eventsource --disable-warning=ExperimentalWarning`.trim();
}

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
