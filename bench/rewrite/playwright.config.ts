import { defineConfig } from '@playwright/test';

// The comparison benchmarks: the line diff in Node beside its peers, the comparison pane in Debian's
// Chromium.
export default defineConfig({
  testDir: '.',
  testMatch: '*.bench.ts',
  timeout: 10 * 60_000,
  workers: 1,
  reporter: [['list']],
  use: {
    headless: true,
    viewport: { width: 1400, height: 900 },
    launchOptions: { executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', args: ['--no-sandbox', '--disable-quic', '--no-first-run', '--disable-background-networking'] },
  },
});
