// A writer reads the change log and sends feedback from the settings view, through kavi-serve.
import type { Page, TestInfo } from '@playwright/test';
import { startFakeIngest } from './fakes/fake-ingest';
import { expect, startServe, test, type Served } from './serve';
import { shotsInSkins } from './skins';



const shots = (page: Page, testInfo: TestInfo, name: string) => shotsInSkins(page, testInfo, 'settings', name);

async function openSettingsCategory(page: Page, served: Served, label: string) {
  await page.goto(served.url);
  await page.locator('.kv-shelf-actions').getByRole('button', { name: '新建小说' }).click();
  const dialog = page.getByTestId('new-novel-dialog');
  await dialog.getByLabel('小说名称').fill('长夜');
  await dialog.getByRole('button', { name: '创建并写大纲' }).click();
  await expect(page.locator('.ui-test-project-name')).toHaveText('长夜');
  await page.getByRole('button', { name: '创作工具' }).click();
  await page.getByRole('menuitem', { name: '设置' }).click();
  await page.getByRole('navigation', { name: '设置分类' }).getByRole('button', { name: label }).click();
}

test('the change log shows the running version, its card, the history and the browser notice', async ({ page, served }, testInfo) => {
  await openSettingsCategory(page, served, '更新日志');
  const section = page.locator('[data-ui="changelog-section"]');
  await expect(section.getByText('当前版本：v4.0.4')).toBeVisible();
  await expect(page.locator('[data-changelog-version]')).toHaveCount(77);
  const current = page.locator('[data-changelog-version="4.0.4"]');
  await expect(current.getByText('← 当前版本')).toBeVisible();
  await expect(page.getByText('← 当前版本')).toHaveCount(1);
  await expect(page.locator('[data-ui="update-unsupported"]')).toHaveText('当前平台暂不支持应用内自动更新，请前往 GitHub Releases 手动下载安装包。 GitHub Releases');
  await expect(page.getByRole('button', { name: '检查更新' })).toHaveCount(0);
  await shots(page, testInfo, 'changelog-01-top');

  const long = page.locator('[data-changelog-version="2.2.32"]');
  await long.scrollIntoViewIfNeeded();
  await expect(long.locator('li')).toHaveCount(5);
  await long.getByRole('button', { name: '查看更多 20 条' }).click();
  await expect(long.locator('li')).toHaveCount(25);
  await expect(long.getByRole('button', { name: '收起' })).toBeVisible();
  await long.getByRole('button', { name: '收起' }).scrollIntoViewIfNeeded();
  await shots(page, testInfo, 'changelog-02-expanded');
});

test('without a reporting address the feedback page says the form is not set up', async ({ page, served }) => {
  await openSettingsCategory(page, served, '反馈');
  await expect(page.getByRole('heading', { name: '反馈与建议' })).toBeVisible();
  await expect(page.getByText('反馈组件未初始化')).toBeVisible();
});

test('with a reporting address a writer sends feedback and gets a fresh form', async ({ page }, testInfo) => {
  const ingest = await startFakeIngest();
  const { served, stop } = await startServe({ KAVI_REPORT_ADDRESS: ingest.dsn });
  try {
    await openSettingsCategory(page, served, '反馈');
    const container = page.locator('[data-ui="feedback-container"]');
    const message = container.locator('textarea[name="message"]');
    await expect(message).toBeVisible();
    await expect(page.getByText('反馈组件未初始化')).toHaveCount(0);
    await shots(page, testInfo, 'feedback-01-form');

    await container.locator('input[name="name"]').fill('夜行人');
    await message.fill('希望大纲页能显示每章字数。');
    await container.getByRole('button', { name: '提交反馈' }).click();
    await expect(page.getByText('反馈已提交，谢谢。')).toBeVisible();
    await expect.poll(() => ingest.items.filter((i) => i.type === 'feedback').length, { timeout: 15_000 }).toBe(1);
    const [feedback] = ingest.items.filter((i) => i.type === 'feedback');
    expect((feedback.payload.tags as Record<string, string>).source).toBe('settings');
    const sent = (feedback.payload.contexts as { feedback: { message: string; name?: string } }).feedback;
    expect(sent.message).toBe('希望大纲页能显示每章字数。');
    // No novel's name or path in what was sent.
    expect(JSON.stringify(feedback.payload)).not.toContain('长夜');

    // The form comes back empty, in the same place.
    await expect(container.locator('textarea[name="message"]')).toBeVisible({ timeout: 10_000 });
    await expect(container.locator('textarea[name="message"]')).toHaveValue('');
    await expect(container.locator('dialog')).toHaveCount(1);
  } finally {
    stop();
    await ingest.close();
  }
});
