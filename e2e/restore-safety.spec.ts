// Nothing the writer keeps is lost, through kavi-serve: a novel restored over itself while it is
// open shows the backup's chapter again, and a damaged conversation list is kept aside with one
// message while the conversations that still parse stay in the history.
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page, TestInfo } from '@playwright/test';
import { expect, test } from './serve';
import { ARTIFACTS, shotsInSkins } from './skins';
import { createNovel } from './shelf';
import { openChat } from './writer';

async function shot(page: Page, testInfo: TestInfo, name: string) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const body = await page.screenshot({ path: join(ARTIFACTS, `restore-safety-${name}.png`) });
  await testInfo.attach(name, { body, contentType: 'image/png' });
}

async function choosePath(page: Page, path: string) {
  await page.getByTestId('kavi-dialog-path').fill(path);
  await page.getByTestId('kavi-dialog-ok').click();
}

async function openDataManagement(page: Page) {
  await page.getByRole('button', { name: '创作工具' }).click();
  await page.getByRole('menuitem', { name: '设置' }).click();
  await page.locator('[data-ui-settings-category-button="data-management"]').click();
  await expect(page.getByRole('heading', { name: '数据管理' })).toBeVisible();
}

async function typeIntoChapter(page: Page, file: string, text: string) {
  const editor = page.getByLabel('章节正文');
  await editor.click();
  await page.keyboard.press('End');
  await page.keyboard.type(text);
  await expect.poll(() => (existsSync(file) ? readFileSync(file, 'utf8') : ''), { timeout: 8000 }).toContain(text);
}

test('a novel restored over itself while open shows the backup’s chapter again', async ({ page, served }, testInfo) => {
  test.setTimeout(120_000);
  page.setDefaultTimeout(20_000);
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.goto(served.url);
  const project = await createNovel(page, '长夜', join(served.home, '写作'));
  await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
  await page.getByRole('button', { name: '新建', exact: true }).click();
  await page.getByRole('menuitem', { name: '新建章节' }).click();
  const file = join(project, 'KZ', 'chapters', '第1章.md');
  await typeIntoChapter(page, file, '雪落在长夜城的屋檐上。');

  // A whole backup of the novel.
  await openDataManagement(page);
  await page.getByRole('button', { name: '导出备份' }).click();
  await page.locator('[data-ui="backup-export-dialog"]').getByRole('button', { name: '开始导出' }).click();
  // The chooser fills in its default name first; the path is typed over it once it stands.
  await expect(page.getByTestId('kavi-dialog-path')).toHaveValue(/kavi-backup-\d{8}\.zip$/);
  const archive = join(served.home, '长夜备份.zip');
  await choosePath(page, archive);
  await expect(page.locator('[data-ui="backup-export-card"]').getByText('导出成功')).toBeVisible();

  // The chapter is changed after the backup.
  await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
  await page.getByTestId('knowledge-tree-chapter').getByRole('treeitem', { name: /第1章/ }).click();
  await typeIntoChapter(page, file, '备份之后改过的一句。');

  // The restore over the open novel: the folder it writes is shown first, then the chapter is the backup's.
  await openDataManagement(page);
  await page.getByRole('button', { name: '导入备份' }).click();
  await choosePath(page, archive);
  const question = page.getByRole('alertdialog', { name: '确认恢复' });
  await expect(question).toContainText('恢复将写入以下 1 个文件夹');
  await expect(question).toContainText(`· 长夜：${project}`);
  await shot(page, testInfo, '01-confirm');
  await page.getByTestId('kavi-dialog-ok').click();
  const importCard = page.locator('[data-ui="backup-import-card"]');
  await expect(importCard.locator('[data-ok="true"]')).toContainText(project);
  await expect(importCard).toContainText('已恢复设置');
  await shotsInSkins(page, testInfo, 'restore-safety', '02-restored');
  expect(readFileSync(file, 'utf8')).toContain('雪落在长夜城的屋檐上。');
  expect(readFileSync(file, 'utf8')).not.toContain('备份之后改过的一句。');
  expect(existsSync(join(project, 'wiki'))).toBe(false);

  await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
  await page.getByTestId('knowledge-tree-chapter').getByRole('treeitem', { name: /第1章/ }).click();
  const editor = page.getByLabel('章节正文');
  await expect(editor).toHaveValue(/雪落在长夜城的屋檐上。/);
  await expect(editor).not.toHaveValue(/备份之后改过的一句。/);
  await shot(page, testInfo, '03-chapter');
});

test('a damaged conversation list says so once and keeps the conversations that still parse', async ({ page, served }, testInfo) => {
  test.setTimeout(90_000);
  page.setDefaultTimeout(20_000);
  await page.setViewportSize({ width: 1500, height: 940 });
  await page.goto(served.url);
  const project = await createNovel(page, '长夜', join(served.home, '写作'));
  const kavi = join(project, '.kavi');
  mkdirSync(join(kavi, 'chats'), { recursive: true });
  const now = Date.now();
  const titles = ['人物小传', '第一章构思', '伏笔清单', '结局讨论'];
  const conversations = titles.map((title, i) => ({ id: `conv_${1700000000001 + i}_aaaaaa`, title, createdAt: now - 1000 * (i + 2), updatedAt: now - 1000 * (i + 1), deAiMode: false, inputDraft: '' }));
  const whole = JSON.stringify({ conversations, runStates: {} }, null, 2);
  // Torn in the middle of the last conversation: the first three still parse.
  const torn = whole.slice(0, whole.indexOf('结局讨论'));
  writeFileSync(join(kavi, 'conversations.json'), torn);
  for (const c of conversations) writeFileSync(join(kavi, 'chats', `${c.id}.json`), JSON.stringify([{ id: `m-${c.id}`, role: 'user', content: `关于${c.title}`, timestamp: now, conversationId: c.id }]));

  await Promise.all([page.waitForEvent('load'), page.reload()]);
  await openChat(page);
  await expect(page.getByText(/「conversations\.json」已损坏，原文件已另存为 .*conversations\.json\.corrupt-\d+；能读出的 3 条记录已保留。/)).toBeVisible();
  await shot(page, testInfo, '04-message');
  const chat = page.locator('.kv-chat-panel');
  await chat.getByRole('button', { name: '会话历史' }).click();
  const menu = page.getByRole('dialog', { name: '写作会话历史' });
  for (const title of titles.slice(0, 3)) await expect(menu.getByText(title)).toBeVisible();
  await expect(menu.getByText('结局讨论')).toHaveCount(0);
  await shot(page, testInfo, '05-history');

  const kept = readdirSync(kavi).filter((n) => n.startsWith('conversations.json.corrupt-'));
  expect(kept).toHaveLength(1);
  expect(readFileSync(join(kavi, kept[0]), 'utf8')).toBe(torn);
});
