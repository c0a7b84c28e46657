import { fileURLToPath } from 'node:url';
import { defineConfig } from '@playwright/test';

// Debian's Chromium, never a downloaded browser. The flags keep it off the (closed) network.
export default defineConfig({
  testDir: 'e2e',
  // The kill walks run under `make test-stress`, on their own.
  testIgnore: ['stress/**'],
  timeout: 60_000,
  workers: 4,
  // One more run for a test that failed: the list still names it "flaky", so it is looked into,
  // but a machine busy with other builds does not hold back what passes on a second run.
  retries: 1,
  reporter: [['list']],
  // Everything the specs leave in the temporary folder goes with the run (e2e/run-tmpdir.ts).
  // A path of its own: the stress walks' config takes this one and lives in another folder.
  globalSetup: fileURLToPath(new URL('./e2e/run-tmpdir.ts', import.meta.url)),
  use: {
    headless: true,
    launchOptions: {
      executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    },
  },
});
