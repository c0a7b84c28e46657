// A new writer's first minutes through kavi-serve: the empty bookshelf, a novel created in a
// folder of their choosing, its workspace, and back on the shelf renamed and removed again.
import { existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page, TestInfo } from '@playwright/test';
import { expect, test } from './serve';

const ARTIFACTS = 'build/test-artifacts';

async function shot(page: Page, testInfo: TestInfo, name: string) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const body = await page.screenshot({ path: testInfo.outputPath(`${name}.png`) });
  await page.screenshot({ path: join(ARTIFACTS, `bookshelf-${name}.png`) });
  await testInfo.attach(name, { body, contentType: 'image/png' });
}

test('a new writer creates 长夜, writes in it, renames it and puts it in the trash', async ({ page, served }, testInfo) => {
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.goto(served.url);

  // 1. Nothing on the shelf yet; the navigation waits for a novel.
  await expect(page.getByRole('heading', { name: '这里还没有书' })).toBeVisible();
  await expect(page.getByRole('status')).toHaveText('0 部小说');
  await expect(page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '大纲' })).toBeDisabled();
  await expect(page).toHaveTitle('澜笺AI写作');
  await shot(page, testInfo, '01-empty-shelf');

  // 2. The dialog proposes the default folder in the home folder; the writer picks another.
  await page.locator('.kv-shelf-actions').getByRole('button', { name: '新建小说' }).click();
  const dialog = page.getByTestId('new-novel-dialog');
  await expect(dialog.getByTestId('new-novel-location')).toHaveValue(`${served.home}/DA-ZUVO`);
  await expect(dialog.getByLabel('小说名称')).toBeFocused();
  await expect(dialog.getByRole('button', { name: '创建并写大纲' })).toBeDisabled();
  const folder = join(served.home, '写作');
  await dialog.getByRole('button', { name: '选择目录' }).click();
  await page.getByTestId('kavi-dialog-path').fill(folder);
  await page.getByTestId('kavi-dialog-ok').click();
  await expect(dialog.getByTestId('new-novel-location')).toHaveValue(folder);
  await dialog.getByLabel('小说名称').fill('长夜');
  await shot(page, testInfo, '02-new-novel-dialog');
  await dialog.getByRole('button', { name: '创建并写大纲' }).click();

  // 3. The workspace of the new novel opens on its outline, with the knowledge tree beside it.
  await expect(dialog).toHaveCount(0);
  const nav = page.getByRole('navigation', { name: '主模块' });
  await expect(nav.getByRole('button', { name: '大纲' })).toHaveAttribute('aria-current', 'page');
  await expect(page.getByRole('complementary', { name: '工作区目录' })).toBeVisible();
  await expect(page.locator('.ui-test-project-name')).toHaveText('长夜');
  await expect(page).toHaveTitle(/^澜笺AI写作｜长夜/);
  const project = join(folder, '长夜');
  expect(existsSync(join(project, 'schema.md'))).toBe(true);
  expect(readFileSync(join(project, 'purpose.md'), 'utf8')).toContain('## Scope');
  await nav.getByRole('button', { name: '章节' }).click();
  await expect(nav.getByRole('button', { name: '章节' })).toHaveAttribute('aria-current', 'page');
  await shot(page, testInfo, '03-workspace');

  // 4. Back on the shelf the novel has its cover.
  await page.getByRole('button', { name: '返回书架' }).click();
  const cover = page.getByRole('button', { name: '打开小说：长夜' });
  await expect(cover).toBeVisible();
  await expect(page.getByRole('status')).toHaveText('1 部小说');
  await expect(page.locator('.kv-shelf-count')).toHaveText('0 字');
  await expect(page).toHaveTitle('澜笺AI写作');
  await shot(page, testInfo, '04-shelf-with-novel');

  // 5. Renamed through its menu: the folder follows the name.
  await cover.click({ button: 'right' });
  await page.getByRole('menuitem', { name: '重命名' }).click();
  const nameField = page.getByRole('form', { name: '重命名小说' }).getByLabel('小说名称');
  await expect(nameField).toBeFocused();
  await nameField.fill('长夜未央');
  await page.getByRole('button', { name: '保存' }).click();
  const renamed = page.getByRole('button', { name: '打开小说：长夜未央' });
  await expect(renamed).toBeVisible();
  expect(existsSync(join(folder, '长夜未央'))).toBe(true);
  expect(existsSync(project)).toBe(false);
  await shot(page, testInfo, '05-renamed');

  // 6. Removed to the system trash after the question, and gone from the shelf for good.
  await renamed.click({ button: 'right' });
  await page.getByRole('menuitem', { name: '删除' }).click();
  await expect(page.getByTestId('kavi-dialog-message')).toHaveText('确定将“长夜未央”移入系统回收站？');
  await shot(page, testInfo, '06-remove-question');
  await page.getByTestId('kavi-dialog-ok').click();
  await expect(page.getByRole('heading', { name: '这里还没有书' })).toBeVisible();
  expect(existsSync(join(folder, '长夜未央'))).toBe(false);
  const trash = join(served.home, 'data', 'Trash', 'files');
  expect(readdirSync(trash).some((n) => n.startsWith('长夜未央'))).toBe(true);
  await shot(page, testInfo, '07-removed');

  // The shelf stays empty after a reload: no source still remembers the novel.
  await page.reload();
  await expect(page.getByRole('heading', { name: '这里还没有书' })).toBeVisible();
});

test('a shelf index of a newer version is kept as it is and only warned about', async ({ page, served }) => {
  await page.goto(served.url);
  await expect(page.getByRole('heading', { name: '这里还没有书' })).toBeVisible();
  const stored = JSON.stringify({ schemaVersion: 2, projects: [{ id: 'x', name: '旧书', path: '/nowhere/旧书' }] });
  await page.evaluate((v) => localStorage.setItem('kz-uitest-library', v), stored);
  await page.reload();
  await expect(page.locator('.kv-shelf-warning')).toHaveText('书架索引版本暂不受支持，原始记录已保留，未覆盖或迁移。');
  expect(await page.evaluate(() => localStorage.getItem('kz-uitest-library'))).toBe(stored);
});
