// A novel made from the bookshelf the way a new writer makes it: 新建小说, a folder typed into the
// chooser, a name, 创建并写大纲; answers when the workspace shows the novel.
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect } from './serve';

export async function createNovel(page: Page, name: string, folder: string): Promise<string> {
  await page.locator('.kv-shelf-actions').getByRole('button', { name: '新建小说' }).click();
  const dialog = page.getByTestId('new-novel-dialog');
  await dialog.getByRole('button', { name: '选择目录' }).click();
  await page.getByTestId('kavi-dialog-path').fill(folder);
  await page.getByTestId('kavi-dialog-ok').click();
  await dialog.getByLabel('小说名称').fill(name);
  await dialog.getByRole('button', { name: '创建并写大纲' }).click();
  // Creating writes the novel's folders and seed files; on a machine busy with other builds that
  // takes well over the usual five seconds, and a test ending here stops kavi-serve under a page
  // still creating (which then reports the back end as unreachable).
  await expect(dialog).toHaveCount(0, { timeout: 30_000 });
  await expect(page.locator('.ui-test-project-name')).toHaveText(name, { timeout: 30_000 });
  return join(folder, name);
}
