// A writer without the Cursor agent opens its provider card: the panel says so in Chinese first,
// and keeps the commands' own English texts under 详细信息, in each skin.
import { expect, test } from './serve';
import { shotsInSkins } from './skins';
import { openWithNewNovel } from './writer';

test('the Cursor panel of a writer without Cursor leads with Chinese and keeps the details', async ({ page, served }, testInfo) => {
  await openWithNewNovel(page, served);
  await page.getByRole('button', { name: '创作工具' }).click();
  await page.getByRole('menuitem', { name: '设置' }).click();
  await expect(page.getByRole('tab', { name: '大语言模型' })).toHaveAttribute('aria-selected', 'true');
  await page.getByRole('button', { name: '＋ 添加提供方' }).click();
  await page.locator('[data-ui="preset-picker"]').getByRole('group', { name: '提供方' }).getByRole('button', { name: /Cursor CLI/ }).click();

  const panel = page.locator('[data-ui="cli-status"][data-cli="cursor"]');
  const agent = panel.locator('[data-line="agent"]');
  await expect(agent.locator('p')).toHaveText('未检测到 Cursor agent CLI。', { timeout: 20_000 });
  await expect(panel.locator('[data-line="proxy"] > p').first()).toHaveText('cursor-api-proxy 未就绪。');
  // The program's own words are there for whoever asks, not in the writer's face.
  const details = agent.locator('details');
  await expect(details.locator('pre')).toBeHidden();
  await details.locator('summary', { hasText: '详细信息' }).click();
  await expect(details.locator('pre')).toHaveText('`agent` not found on PATH');
  await panel.scrollIntoViewIfNeeded();
  await shotsInSkins(page, testInfo, 'cursor-panel', 'without-agent');
});
