// Importing as a new writer does it, through kavi-serve: two multi-megabyte novels (one in GBK
// with Windows line ends, one in UTF-8) into 拆书库, both listed with their chapter counts, one
// deleted; and chapter files brought in from the chapter list with their memory extracted by the
// fake provider. The sidebar, the import dialog and the view are shown in all three skins.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { makeNovel, toGbk } from '../bench/import/make-novel.mjs';
import { startFakeProvider, type FakeProvider } from './fakes/fake-provider';
import { snapshotAnswer } from './fakes/fake-snapshot';
import { longTasksSince, watchedNovel } from './long-tasks';
import { expect, startServe, test } from './serve';
import { ARTIFACTS, SKINS, chooseSkin, shotsInSkins } from './skins';
import { dataWithModel, openCreationTool, openWithNewNovel } from './writer';

let provider: FakeProvider;

test.beforeAll(async () => {
  provider = await startFakeProvider();
  provider.respond = (body) => snapshotAnswer(body, { names: ['林风', '苏晴'], delayMs: 50 });
});

test.afterAll(async () => {
  await provider.close();
});

async function chooseFile(page: Page, path: string) {
  const chooser = page.getByTestId('kavi-dialog');
  await chooser.getByTestId('kavi-dialog-path').fill(path);
  await chooser.getByTestId('kavi-dialog-ok').click();
  await expect(chooser).toHaveCount(0);
}

test('a writer imports two long novels into 拆书库, in GBK and in UTF-8, and deletes one', async ({ page }, testInfo) => {
  test.setTimeout(300_000);
  const data = dataWithModel('import-books', provider, { configId: 'e2e-import', apiKey: 'sk-e2e-import' });
  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    const folder = join(served.home, '下载');
    mkdirSync(folder, { recursive: true });
    const gbk = makeNovel({ chapters: 420, chars: 1_200_000, perVolume: 60, crlf: true });
    const utf8 = makeNovel({ chapters: 380, chars: 1_100_000, perVolume: 50 });
    writeFileSync(join(folder, '长河.txt'), toGbk(gbk.text));
    writeFileSync(join(folder, '远山.txt'), utf8.text);
    const project = await openWithNewNovel(page, served);

    await openCreationTool(page, '拆书库');
    await expect(page.getByRole('heading', { name: '读懂一个故事的构成。' })).toBeVisible();
    const side = page.getByRole('complementary', { name: '作品库' });
    await expect(side.getByText('还没有作品。点击上方“导入小说”按钮添加作品。')).toBeVisible();
    await expect(page.getByText('请在左侧作品列表导入或选择一本小说')).toBeVisible();

    // The dialog is modal: each skin is chosen with it closed, then it is opened again.
    const dialog = page.getByRole('dialog', { name: /导入小说/ });
    for (const [i, skin] of SKINS.entries()) {
      await chooseSkin(page, skin);
      await page.getByRole('button', { name: '导入作品' }).click();
      await expect(dialog.getByText('暂未选择小说文件')).toBeVisible();
      await page.waitForTimeout(300);
      await testInfo.attach(`dialog-${skin}`, { body: await page.screenshot({ path: join(ARTIFACTS, `import-01-dialog-${i + 1}.png`) }), contentType: 'image/png' });
      await dialog.getByRole('button', { name: '取消' }).click();
      await expect(dialog).toHaveCount(0);
    }
    await chooseSkin(page, SKINS[0]);
    await page.getByRole('button', { name: '导入作品' }).click();
    await dialog.getByRole('button', { name: '选择文件' }).click();
    await chooseFile(page, join(folder, '长河.txt'));
    await expect(dialog.getByText('长河.txt', { exact: true })).toBeVisible();
    await dialog.getByRole('button', { name: '继续添加' }).click();
    await chooseFile(page, join(folder, '远山.txt'));
    await expect(page.getByRole('heading', { name: '批量导入小说' })).toBeVisible();
    await expect(dialog.getByText(/^已选择 2 本小说/)).toBeVisible();
    await dialog.getByRole('button', { name: '开始导入' }).click();
    await expect(dialog).toHaveCount(0);

    await expect(side.getByText('420 章 · 0 角色 · 0 Skills')).toBeVisible({ timeout: 120_000 });
    await expect(side.getByText('380 章 · 0 角色 · 0 Skills')).toBeVisible({ timeout: 120_000 });
    await expect(side.getByText('已分析 2 部作品')).toBeVisible();
    const tasks = page.getByRole('region', { name: '最近导入' });
    await expect(tasks.getByText('已完成')).toHaveCount(2);

    await side.getByRole('button', { name: /长河/ }).first().click();
    const panel = page.getByRole('region', { name: '作品' });
    await expect(panel.getByRole('heading', { name: '长河' })).toBeVisible();
    await expect(panel.getByText(/^420 章 · [\d,]+ 字$/)).toBeVisible();
    await shotsInSkins(page, testInfo, 'import', '02-library');

    // A chapter file of the GBK book reads back as the title the writer typed.
    const { readFileSync, readdirSync } = await import('node:fs');
    const books = readdirSync(join(project, 'book-analysis')).filter((n) => n.startsWith('book-'));
    expect(books).toHaveLength(2);
    const titles = books.map((b) => readFileSync(join(project, 'book-analysis', b, 'chapters', 'ch-0061.md'), 'utf8').split('\n')[2]);
    expect(titles.sort()).toEqual([`title: ${gbk.titles[60]}`, `title: ${utf8.titles[60]}`].sort());

    await side.getByRole('button', { name: '删除作品长河' }).click();
    const question = page.getByTestId('kavi-dialog');
    await expect(question).toContainText('确认删除作品"长河"吗？');
    await question.getByTestId('kavi-dialog-ok').click();
    await expect(side.getByText('已分析 1 部作品')).toBeVisible();
    await expect(side.getByRole('button', { name: '删除作品长河' })).toHaveCount(0);
    await expect(side.getByText('380 章 · 0 角色 · 0 Skills')).toBeVisible();
  } finally {
    await stop();
  }
});

test('a 2,000-chapter web novel in GBK imports with no main-thread task over 100 ms', async ({ page }) => {
  test.setTimeout(300_000);
  const { served, stop } = await startServe();
  try {
    const folder = join(served.home, '下载');
    mkdirSync(folder, { recursive: true });
    const novel = makeNovel({ chapters: 2000, chars: 3_000_000, perVolume: 100, crlf: true });
    writeFileSync(join(folder, '长河.txt'), toGbk(novel.text));
    await watchedNovel(page, served);
    await openCreationTool(page, '拆书库');
    const side = page.getByRole('complementary', { name: '作品库' });
    await expect(side.getByText('还没有作品。点击上方“导入小说”按钮添加作品。')).toBeVisible();
    await page.getByRole('button', { name: '导入作品' }).click();
    const dialog = page.getByRole('dialog', { name: /导入小说/ });
    await dialog.getByRole('button', { name: '选择文件' }).click();
    await chooseFile(page, join(folder, '长河.txt'));
    await expect(dialog.getByText('长河.txt', { exact: true })).toBeVisible();
    const since = await page.evaluate(() => performance.now());
    await dialog.getByRole('button', { name: '开始导入' }).click();
    await expect(side.getByText('2000 章 · 0 角色 · 0 Skills')).toBeVisible({ timeout: 120_000 });
    const long = await longTasksSince(page, since);
    expect(long.map((t) => Math.round(t.duration)).filter((d) => d > 100)).toEqual([]);
  } finally {
    await stop();
  }
});

test('a writer imports chapter files from the chapter list and has their memory extracted', async ({ page }, testInfo) => {
  test.setTimeout(180_000);
  const data = dataWithModel('import-chapters', provider, { configId: 'e2e-import', apiKey: 'sk-e2e-import' });
  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    const folder = join(served.home, '旧稿');
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, '第一章 雪夜.txt'), '# 雪夜\n\n风雪压城。林风推开城门，苏晴提着药箱跟在身后。\n');
    await openWithNewNovel(page, served);
    await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
    await page.getByRole('button', { name: '导入', exact: true }).click();
    await page.getByRole('menuitem', { name: '导入文件夹' }).click();
    await chooseFile(page, folder);
    const question = page.getByRole('dialog', { name: '是否提取记忆' });
    await expect(question).toContainText('本次将导入 1 个章节文档。');
    await shotsInSkins(page, testInfo, 'import', '03-question');
    await question.getByRole('button', { name: '提取记忆' }).click();
    const tree = page.getByTestId('knowledge-tree-chapter');
    await expect(tree.getByRole('treeitem', { name: /雪夜/ })).toHaveCount(1);
    await page.getByRole('button', { name: '后台活动' }).click();
    const activity = page.getByRole('dialog', { name: '后台活动' });
    await expect(activity.getByTestId('activity-panel')).toContainText('记忆提取完成：成功 1 个章节。', { timeout: 60_000 });
    await activity.getByRole('button', { name: '关闭', exact: true }).last().click();
    await shotsInSkins(page, testInfo, 'import', '04-chapters');
  } finally {
    await stop();
  }
});
