// Serves ui/platform's modules, compiled on the fly, to a page under test, so a spec can drive
// the real wrappers (over the real loopback bridge) from page.evaluate.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import ts from 'typescript';

export const PLATFORM_PREFIX = '/__e2e/platform/';

function compile(name: string): string {
  const source = readFileSync(join('ui/platform', `${name}.ts`), 'utf8');
  const out = ts.transpileModule(source, {
    compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
  }).outputText;
  // Relative imports get the served extension.
  return out.replace(/from '(\.\/[a-z_-]+)'/g, `from '$1.js'`);
}

export async function servePlatformModules(page: Page): Promise<void> {
  await page.route(`**${PLATFORM_PREFIX}*.js`, async (route) => {
    const name = new URL(route.request().url()).pathname.slice(PLATFORM_PREFIX.length).replace(/\.js$/, '');
    if (!/^[a-z][a-z_-]*$/.test(name)) return route.fulfill({ status: 404 });
    await route.fulfill({ status: 200, contentType: 'text/javascript; charset=utf-8', body: compile(name) });
  });
}
