import { expect, test } from './serve';

const SKINS = [
  { id: 'jing', name: '静水', dark: false, paper: 'rgb(252, 253, 251)' },
  { id: 'zhi', name: '纸间', dark: false, paper: 'rgb(255, 252, 247)' },
  { id: 'xing', name: '星夜', dark: true, paper: 'rgb(34, 47, 42)' },
];

test('the frame shows brand, navigation, the three skins and a toast', async ({ page, served }, testInfo) => {
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.goto(served.url);
  await expect(page.getByText('澜笺AI写作', { exact: true })).toBeVisible();
  const nav = page.getByRole('navigation', { name: '主导航' });
  await expect(nav.getByRole('button')).toHaveText(['大纲', '章节', '灵魂']);

  await nav.getByRole('button', { name: '大纲' }).click();
  await expect(nav.getByRole('button', { name: '大纲' })).toHaveAttribute('aria-current', 'page');
  await expect(nav.getByRole('button', { name: '章节' })).not.toHaveAttribute('aria-current', 'page');

  await page.getByTestId('toast-error').click();
  const toast = page.locator('[data-toast-card="true"]');
  await expect(toast).toHaveText(/保存失败：磁盘已满/);
  await expect(toast).toHaveAttribute('role', 'alert');
  await page.getByTestId('start-task').click();
  await expect(page.getByText('4/10 · 3 路并行')).toBeVisible();

  for (const skin of SKINS) {
    await page.getByRole('radio', { name: skin.name }).click();
    await expect(page.locator('html')).toHaveAttribute('data-ui-test-skin', skin.id);
    expect(await page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(skin.dark);
    const paper = await page.locator('.kv-card').first().evaluate((el) => getComputedStyle(el).backgroundColor);
    expect(paper).toBe(skin.paper);
    const shot = await page.screenshot({ fullPage: true, path: testInfo.outputPath(`skin-${skin.id}.png`) });
    await testInfo.attach(`skin-${skin.id}`, { body: shot, contentType: 'image/png' });
  }

  // The skin survives a reload.
  await page.reload();
  await expect(page.locator('html')).toHaveAttribute('data-ui-test-skin', 'xing');
  await page.getByTestId('open-dialog').click();
  await expect(page.getByRole('dialog')).toContainText('将永久删除 3 条历史会话');
  await page.keyboard.press('Escape');
  await expect(page.getByRole('dialog')).toHaveCount(0);
});
