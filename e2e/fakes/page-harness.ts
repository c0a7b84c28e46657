// A page-side driver for a spec: its source bundled on the fly (so nothing of it reaches the
// program's own bundle) and served at an address of its own under the page's origin.
import type { Page } from '@playwright/test';
import { rolldown } from 'rolldown';

const bundles = new Map<string, Promise<string>>();

function bundle(input: string): Promise<string> {
  let code = bundles.get(input);
  if (!code) {
    code = (async () => {
      const built = await rolldown({ input, platform: 'browser', logLevel: 'silent', transform: { define: { 'process.env.NODE_ENV': '"production"' } } });
      const { output } = await built.generate({ format: 'esm', codeSplitting: false });
      return output[0].code;
    })();
    bundles.set(input, code);
  }
  return code;
}

/** Opens `url` with the driver bundled from `input` answering at `address` ("/__e2e/…js"). */
export async function openWithHarness(page: Page, url: string, input: string, address: string): Promise<void> {
  const code = await bundle(input);
  await page.route(`**${address}`, (route) => route.fulfill({ status: 200, contentType: 'text/javascript; charset=utf-8', body: code }));
  await page.goto(url);
}
