import { join } from 'node:path';
import type { Locator } from '@playwright/test';
import { expect, test } from './serve';
import { createNovel } from './shelf';

const SKINS = [
  { id: 'jing', name: '静水', dark: false, paper: 'rgb(252, 253, 251)' },
  { id: 'zhi', name: '纸间', dark: false, paper: 'rgb(255, 252, 247)' },
  { id: 'xing', name: '星夜', dark: true, paper: 'rgb(34, 47, 42)' },
];

test('the frame shows brand and navigation, and the appearance menu switches the three skins', async ({ page, served }, testInfo) => {
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.goto(served.url);
  await expect(page.locator('.ui-test-product')).toHaveText('澜笺AI写作');
  const nav = page.getByRole('navigation', { name: '主模块' });
  await expect(nav.getByRole('button')).toHaveText(['大纲', '章节', '灵魂']);
  for (const b of await nav.getByRole('button').all()) await expect(b).toBeDisabled();
  await expect(page.locator('.ui-test-root')).toHaveAttribute('data-view', 'shelf');

  // Without a novel only the settings entry of the creation tools can be chosen.
  await page.getByRole('button', { name: '创作工具' }).click();
  const tools = page.getByRole('menu', { name: '创作工具 · 未选择小说' });
  await expect(tools.getByRole('menuitem', { name: '设置' })).toBeEnabled();
  await expect(tools.getByRole('menuitem', { name: '记忆中心' })).toBeDisabled();
  await expect(tools.getByRole('menuitem', { name: '设置' })).toBeFocused();
  await page.keyboard.press('Escape');
  await expect(tools).toHaveCount(0);
  await expect(page.getByRole('button', { name: '创作工具' })).toBeFocused();

  for (const skin of SKINS) {
    await page.getByRole('button', { name: '外观' }).click();
    const menu = page.getByRole('menu', { name: '外观' });
    await menu.getByRole('menuitemradio', { name: new RegExp(skin.name) }).click();
    await expect(menu).toHaveCount(0);
    await expect(page.getByRole('button', { name: '外观' })).toBeFocused();
    await expect(page.locator('html')).toHaveAttribute('data-ui-test-skin', skin.id);
    await expect(page.locator('.ui-test-root')).toHaveAttribute('data-skin', skin.id);
    expect(await page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(skin.dark);
    const paper = await page.locator('.ui-test-main, .kv-shelf-sizes').first().evaluate((el) => getComputedStyle(el).backgroundColor);
    expect(paper).toBe(skin.paper);
    const shot = await page.screenshot({ fullPage: true, path: testInfo.outputPath(`skin-${skin.id}.png`) });
    await testInfo.attach(`skin-${skin.id}`, { body: shot, contentType: 'image/png' });
  }

  // The skin survives a reload, and the menu keys move between the skins with wrap-around.
  await page.reload();
  await expect(page.locator('html')).toHaveAttribute('data-ui-test-skin', 'xing');
  await page.getByRole('button', { name: '外观' }).click();
  const menu = page.getByRole('menu', { name: '外观' });
  await expect(menu.getByRole('menuitemradio', { name: /静水/ })).toBeFocused();
  await page.keyboard.press('ArrowUp');
  await expect(menu.getByRole('menuitemradio', { name: /星夜/ })).toBeFocused();
  await page.keyboard.press('ArrowDown');
  await expect(menu.getByRole('menuitemradio', { name: /静水/ })).toBeFocused();
  await page.keyboard.press('Enter');
  await expect(page.locator('html')).toHaveAttribute('data-ui-test-skin', 'jing');

  await page.getByRole('button', { name: '后台活动' }).click();
  await expect(page.getByRole('dialog')).toContainText('查看进度、重试错误，不必离开写作。');
  await page.keyboard.press('Escape');
  await expect(page.getByRole('dialog')).toHaveCount(0);
});

/** Every button of a composer's foot on one line: a narrow assistant wraps the row, never a label. */
async function footButtonsOnOneLine(foot: Locator): Promise<void> {
  await expect(foot).toBeVisible();
  const buttons = await foot.getByRole('button').all();
  expect(buttons.length).toBeGreaterThan(2);
  for (const b of buttons) {
    const box = await b.boundingBox();
    const label = (await b.textContent())?.trim();
    expect(box, `「${label}」 is drawn`).not.toBeNull();
    expect(box!.height, `「${label}」 stays one line tall`).toBeLessThan(40);
  }
}

test('in a narrow window the outline composer wraps its row, not its buttons, before the writing chat is loaded', async ({ page, served }) => {
  // The desktop window's default size, the assistant at its default width beside the editor. The
  // writing chat's styles are held back, as in a window that opened on the outline and has not
  // loaded the writing chat yet: the shared composer must not depend on them.
  await page.setViewportSize({ width: 1200, height: 800 });
  await page.route(/\/assets\/ChatPanel-[^/]*\.css$/, (route) => route.abort());
  await page.goto(served.url);
  await createNovel(page, '长夜', join(served.home, '写作'));
  // A new novel opens on its outline with the outline assistant and no model set up.
  await expect(page.getByText('请先在设置中添加并启用一个模型')).toBeVisible();
  await footButtonsOnOneLine(page.locator('.kv-chat-composer-foot').first());
});
