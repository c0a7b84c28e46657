// A new writer sets up a model of their own in the settings view, against the loopback provider.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page, TestInfo } from '@playwright/test';
import { startFakeProvider, type FakeProvider } from './fakes/fake-provider';
import { expect, test, type Served } from './serve';
import { ARTIFACTS, SKINS, chooseSkin, shotsInSkins } from './skins';

const KEY = 'sk-e2e-secret-4711';

let provider: FakeProvider;
test.beforeEach(async () => {
  provider = await startFakeProvider();
});
test.afterEach(async () => {
  await provider.close();
});


const shots = (page: Page, testInfo: TestInfo, name: string) => shotsInSkins(page, testInfo, 'settings', name);

async function openNovel(page: Page, served: Served) {
  await page.goto(served.url);
  await page.locator('.kv-shelf-actions').getByRole('button', { name: '新建小说' }).click();
  const dialog = page.getByTestId('new-novel-dialog');
  await dialog.getByLabel('小说名称').fill('长夜');
  await dialog.getByRole('button', { name: '创建并写大纲' }).click();
  await expect(page.locator('.ui-test-project-name')).toHaveText('长夜');
}

async function openSettings(page: Page) {
  await page.getByRole('button', { name: '创作工具' }).click();
  await page.getByRole('menuitem', { name: '设置' }).click();
  await expect(page.locator('[data-ui-page="settings"]')).toHaveAttribute('data-ui-settings-category', 'model');
  await expect(page.getByRole('tab', { name: '大语言模型' })).toHaveAttribute('aria-selected', 'true');
}

test('a writer adds a custom model, fetches and tests it, saves, and finds it again after a reload', async ({ page, served }, testInfo) => {
  test.setTimeout(180_000);
  await page.setViewportSize({ width: 1360, height: 900 });
  await openNovel(page, served);
  await openSettings(page);
  await expect(page.getByText('还没有模型配置。')).toBeVisible();
  await shots(page, testInfo, '01-empty-library');

  // The contact page tells where to get help; the tabs follow the keyboard.
  await page.locator('[data-ui-settings-category-button="contact-support"]').click();
  await expect(page.getByRole('heading', { name: '联系与支持' })).toBeVisible();
  await expect(page.getByRole('button', { name: '复制版本信息' })).toBeVisible();
  await shots(page, testInfo, '01b-contact-support');
  await page.locator('[data-ui-settings-category-button="model"]').click();
  await page.getByRole('tab', { name: '大语言模型' }).focus();
  await page.keyboard.press('End');
  await expect(page.getByRole('tab', { name: '向量模型' })).toBeFocused();
  await expect(page.getByRole('switch', { name: '启用向量检索' })).toBeVisible();
  await page.keyboard.press('ArrowRight');
  await expect(page.getByRole('tab', { name: '默认模型' })).toHaveAttribute('aria-selected', 'true');
  await page.keyboard.press('ArrowRight');
  await expect(page.getByRole('tab', { name: '大语言模型' })).toHaveAttribute('aria-selected', 'true');

  // The provider picker: bundled brand icons, Chinese hints, and the Cursor agent among the providers.
  await page.getByRole('button', { name: '＋ 添加提供方' }).click();
  const picker = page.locator('[data-ui="preset-picker"]');
  const grid = picker.getByRole('group', { name: '提供方' });
  await expect(grid.getByRole('button', { name: /Anthropic \(Claude\)/ })).toHaveAttribute('aria-pressed', 'true');
  await expect(grid.getByRole('button', { name: /Cursor CLI/ })).toHaveCount(1);
  await expect(grid.getByText('官方 Claude API')).toBeVisible();
  const icon = picker.locator('.kv-preset-grid img').first();
  await expect.poll(() => icon.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth > 0)).toBe(true);
  expect(await icon.getAttribute('src')).toMatch(/^\/assets\//);
  await grid.getByRole('button', { name: /OpenAI \(GPT\)/ }).click();
  await expect(picker.locator('.model-preset-card[data-model-provider="openai"]').getByText('提供方模型，尚未启用。')).toBeVisible();
  await shots(page, testInfo, '01b-provider-picker');
  await page.getByRole('button', { name: '＋ 添加提供方' }).click();

  // A custom configuration pointing at the provider.
  await page.getByRole('button', { name: '＋ 添加自定义模型' }).click();
  const card = page.locator('.model-provider-card');
  await expect(card.getByText('未保存', { exact: true })).toBeVisible();
  await card.getByLabel('配置名称').fill('本地测试模型');
  await card.getByLabel('接口地址').fill(`${provider.base}/v1`);
  await card.getByLabel('API 密钥').fill(KEY);
  await card.getByRole('button', { name: '拉取模型' }).click();
  await expect(card.getByText('已拉取 3 个模型 · 已选择 0 个')).toBeVisible();
  const listing = provider.received.find((r) => r.method === 'GET');
  expect(listing?.url).toBe('/v1/models');
  expect(listing?.headers.authorization).toBe(`Bearer ${KEY}`);
  await card.locator('.kv-catalogue-grid').getByRole('button', { name: 'fake-writer' }).click();
  await card.locator('.kv-catalogue-grid').getByRole('button', { name: 'fake-editor' }).click();
  await expect(card.getByText('已拉取 3 个模型 · 已选择 2 个')).toBeVisible();
  await shots(page, testInfo, '02-models-fetched');

  await card.getByRole('button', { name: '测试连接' }).click();
  await expect(card.getByText('连接测试通过（2/2）。当前配置尚未保存。')).toBeVisible();
  provider.script({ kind: 'stream', tokens: ['VIRELLE_', 'TEST_OK'], delayMs: 10 }, { kind: 'stream', tokens: ['V I R E L L E'], delayMs: 10 });
  await card.getByRole('button', { name: '测试功能' }).click();
  await expect(card.getByText(/^测试完成，1\/2 通过。fake-editor：Model responded, but did not follow/)).toBeVisible();
  await expect(card.getByRole('button', { name: '重试失败模型' })).toBeVisible();
  await shots(page, testInfo, '03-tested');
  // A passed test before the save: its unsaved note must go with the save.
  await card.getByRole('button', { name: '测试连接' }).click();
  await expect(card.getByText('连接测试通过（2/2）。当前配置尚未保存。')).toBeVisible();

  await card.getByRole('button', { name: '保存配置' }).click();
  await expect(card.getByText('配置已保存，将用于下一次请求。')).toBeVisible();
  await expect(card.getByText('连接测试通过（2/2）。', { exact: true })).toBeVisible();
  await expect(card.getByText('已保存', { exact: true })).toBeVisible();
  const doc = JSON.parse(readFileSync(join(served.home, 'data', 'com.tarnwick.writer', 'app-state.json'), 'utf8'));
  const [id, saved] = Object.entries(doc.providerConfigs as Record<string, { label: string; baseUrl: string; model: string; savedModels: Array<{ model: string }> }>)[0];
  expect(id).toMatch(/^custom-[0-9a-f-]{36}$/);
  expect(saved.label).toBe('本地测试模型');
  expect(saved.baseUrl).toBe(`${provider.base}/v1`);
  expect(saved.savedModels.map((m) => m.model)).toEqual(['fake-writer', 'fake-editor']);
  expect(saved.model).toBe('fake-writer');
  await card.getByText('测试和保存是两种独立操作。').scrollIntoViewIfNeeded();
  await shots(page, testInfo, '04-saved');

  // After a reload the novel opens again and the configuration is there.
  await page.reload();
  await expect(page.locator('.ui-test-project-name')).toHaveText('长夜');
  await openSettings(page);
  const again = page.locator('.model-provider-card');
  await expect(again.getByRole('button', { name: '本地测试模型' })).toBeVisible();
  await again.getByRole('button', { name: '本地测试模型' }).click();
  await expect(again.getByRole('list', { name: '已选模型' }).getByRole('listitem')).toHaveText(['fake-writer×', 'fake-editor×']);
  await expect(again.getByText('当前配置已保存。')).toBeVisible();

  // A relay that repeats the key in its error never shows it.
  provider.script({ kind: 'echoHeader', status: 401, header: 'authorization' });
  await again.getByRole('button', { name: '拉取模型' }).click();
  const failure = again.getByText(/^操作失败：模型列表拉取失败：HTTP 401/);
  await expect(failure).toContainText('[已隐藏]');
  await expect(failure).not.toContainText(KEY);
  await shots(page, testInfo, '05-redacted-error');

  // With an unsaved change, leaving for another view asks, and 取消 keeps the card as it is.
  await again.getByLabel('配置名称').fill('本地测试模型（改）');
  await expect(again.getByText('有未保存修改', { exact: true })).toBeVisible();
  const chapters = page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' });
  for (const [i, skin] of SKINS.entries()) {
    await chooseSkin(page, skin);
    await page.waitForTimeout(300);
    await chapters.click();
    await expect(page.getByTestId('kavi-dialog-message')).toHaveText('模型配置还有未保存的修改。离开会放弃这些修改，已保存的配置不受影响。\n\n确定离开？');
    await page.screenshot({ path: join(ARTIFACTS, `settings-06-leave-question-${i + 1}.png`) });
    await page.getByTestId('kavi-dialog-cancel').click();
    await expect(page.locator('[data-ui-page="settings"]')).toBeVisible();
    await expect(again.getByLabel('配置名称')).toHaveValue('本地测试模型（改）');
  }
  await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
  await page.getByTestId('kavi-dialog-ok').click();
  await expect(page.locator('[data-ui-page="settings"]')).toHaveCount(0);
});
