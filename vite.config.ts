import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// Crash reporting, the user manual and the product's website and release page are settings of the build, like the updater's feed (a CMake
// cache entry): empty by default, filled from the environment of the build.
const buildSetting = (name: string) => JSON.stringify(process.env[name] ?? '');

export default defineConfig({
  root: 'ui',
  base: '/',
  plugins: [react()],
  define: {
    __KAVI_CRASH_REPORT_DSN__: buildSetting('KAVI_CRASH_REPORT_DSN'),
    __KAVI_USER_MANUAL_LINKS__: buildSetting('KAVI_USER_MANUAL_LINKS'),
    __KAVI_PRODUCT_WEBSITE__: buildSetting('KAVI_PRODUCT_WEBSITE'),
    __KAVI_PRODUCT_RELEASES__: buildSetting('KAVI_PRODUCT_RELEASES'),
  },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    // The content security policy lists script hashes, so no script may be inlined.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  test: {
    root: '.',
    include: ['ui/**/*.test.ts', 'ui/**/*.test.tsx', 'src/**/*.test.ts'],
    environment: 'happy-dom',
    // The first test of a view file loads its lazy modules cold; on a busy machine that alone can
    // take longer than the default five seconds.
    testTimeout: 20000,
    setupFiles: ['ui/lib/test-setup.ts'],
  },
});
