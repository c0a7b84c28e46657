// The open-timing tool of this folder drives Debian's Chromium against kavi-serve, as the benchmarks do.
import { defineConfig } from '@playwright/test';
import { chromiumBenchConfig } from '../../../bench/node-bench-config';

export default defineConfig({ ...chromiumBenchConfig({ timeout: 20 * 60_000 }), testDir: '.', testMatch: 'open-timing.bench.ts' });
