// The stress walks: the program killed as a crash would kill it, in the middle of a writer's work,
// and the walk that times the page's main thread on a long novel, which must have the cores to itself.
// Run by `make test-stress`, one spec at a time, not with the other end-to-end specs.
import { defineConfig } from '@playwright/test';
import base from '../../playwright.config';

export default defineConfig({ ...base, testDir: '.', testIgnore: [], workers: 1, retries: 0, timeout: 240_000 });
