import { defineConfig } from '@playwright/test';

// The chat benchmarks run the chat panel in Debian's Chromium against kavi-serve, one at a time.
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
