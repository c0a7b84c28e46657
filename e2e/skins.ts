// The three skins as the appearance menu names them, and pictures of a page in each of them.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Page, TestInfo } from '@playwright/test';

export const ARTIFACTS = 'build/test-artifacts';
export const SKINS = ['静水', '纸间', '星夜'];

export async function chooseSkin(page: Page, name: string) {
  await page.getByRole('button', { name: '外观' }).click();
  await page.getByRole('menu', { name: '外观' }).getByRole('menuitemradio', { name: new RegExp(name) }).click();
}

/** One picture of the page in each skin, `<prefix>-<name>-<1…3>.png`, ending in the first skin. */
export async function shotsInSkins(page: Page, testInfo: TestInfo, prefix: string, name: string) {
  mkdirSync(ARTIFACTS, { recursive: true });
  for (const [i, skin] of SKINS.entries()) {
    await chooseSkin(page, skin);
    await page.mouse.move(0, 0);
    // Colours fade between skins; the picture waits for the end of the fade.
    await page.waitForTimeout(300);
    const body = await page.screenshot({ path: join(ARTIFACTS, `${prefix}-${name}-${i + 1}.png`) });
    await testInfo.attach(`${name}-${skin}`, { body, contentType: 'image/png' });
  }
  await chooseSkin(page, SKINS[0]);
}
