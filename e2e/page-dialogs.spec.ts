// The message boxes and the folder chooser that the page draws itself in a browser wear the
// current skin like every other dialog, and the chooser starts in the writer's home folder;
// several files picked in it stay several, and a typed folder is browsed into.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from './serve';
import { openWithNewNovel } from './writer';

const ARTIFACTS = 'build/test-artifacts';
const SKINS = [
  { id: 'jing', name: '静水', paper: 'rgb(252, 253, 251)', ink: 'rgb(39, 60, 53)' },
  { id: 'zhi', name: '纸间', paper: 'rgb(255, 252, 247)', ink: 'rgb(66, 61, 49)' },
  { id: 'xing', name: '星夜', paper: 'rgb(34, 47, 42)', ink: 'rgb(230, 238, 231)' },
];

test('the folder chooser and a question wear each skin; the chooser opens in the home folder', async ({ page, served }, testInfo) => {
  await page.setViewportSize({ width: 1280, height: 820 });
  mkdirSync(join(served.home, '写作'), { recursive: true });
  await page.goto(served.url);
  await expect(page.getByRole('heading', { name: '这里还没有书' })).toBeVisible();
  const gone = { id: 'gone', name: '旧书', path: join(served.home, '不在了', '旧书') };
  await page.evaluate((p) => localStorage.setItem('kz-uitest-library', JSON.stringify({ schemaVersion: 1, projects: [p] })), gone);
  await page.reload();
  await expect(page.getByRole('button', { name: '打开小说：旧书' })).toBeVisible();
  mkdirSync(ARTIFACTS, { recursive: true });
  for (const skin of SKINS) {
    await page.getByRole('button', { name: '外观' }).click();
    await page.getByRole('menu', { name: '外观' }).getByRole('menuitemradio', { name: new RegExp(skin.name) }).click();
    await expect(page.locator('html')).toHaveAttribute('data-ui-test-skin', skin.id);

    await page.locator('.kv-shelf-actions').getByRole('button', { name: '打开已有' }).click();
    const chooser = page.getByTestId('kavi-dialog').getByRole('dialog');
    await expect(chooser.getByTestId('kavi-dialog-entry').filter({ hasText: '写作' })).toBeVisible();
    await expect(chooser.locator(`[data-path="${served.home}/写作"]`)).toHaveCount(1);
    const look = await chooser.evaluate((el) => {
      const cs = getComputedStyle(el);
      const ok = getComputedStyle(el.querySelector('[data-testid="kavi-dialog-ok"]')!);
      return { paper: cs.backgroundColor, ink: cs.color, okBorder: ok.borderTopStyle, okRadius: ok.borderTopLeftRadius };
    });
    expect(look.paper).toBe(skin.paper);
    expect(look.ink).toBe(skin.ink);
    // Our own buttons, not the browser's grey ones.
    expect(look.okRadius).not.toBe('0px');
    await page.screenshot({ path: join(ARTIFACTS, `page-dialog-chooser-${skin.id}.png`) });
    await testInfo.attach(`chooser-${skin.id}`, { body: await page.screenshot(), contentType: 'image/png' });
    await chooser.getByTestId('kavi-dialog-cancel').click();
    await expect(page.getByTestId('kavi-dialog')).toHaveCount(0);

    // A question: removing a novel whose folder is gone asks about its records.
    await page.getByRole('button', { name: '打开小说：旧书' }).click({ button: 'right' });
    await page.getByRole('menuitem', { name: '删除' }).click();
    const question = page.getByTestId('kavi-dialog').getByRole('alertdialog');
    await expect(question).toContainText('“旧书”的目录已经不存在，确定从书架移除？');
    expect(await question.evaluate((el) => getComputedStyle(el).backgroundColor)).toBe(skin.paper);
    await page.screenshot({ path: join(ARTIFACTS, `page-dialog-question-${skin.id}.png`) });
    await question.getByTestId('kavi-dialog-cancel').click();
    await expect(page.getByTestId('kavi-dialog')).toHaveCount(0);
  }
});

test('a writer picks two chapter files one after another, after typing their folder and Enter, in each skin', async ({ page, served }, testInfo) => {
  const folder = join(served.home, '旧稿');
  mkdirSync(join(folder, '卷二'), { recursive: true });
  writeFileSync(join(folder, '第一章 雪夜.txt'), '# 雪夜\n\n风雪压城。\n');
  writeFileSync(join(folder, '第二章 归途.txt'), '# 归途\n\n天明时分，林风出城。\n');
  await openWithNewNovel(page, served);
  await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
  mkdirSync(ARTIFACTS, { recursive: true });
  for (const [i, skin] of SKINS.entries()) {
    await page.getByRole('button', { name: '外观' }).click();
    await page.getByRole('menu', { name: '外观' }).getByRole('menuitemradio', { name: new RegExp(skin.name) }).click();
    await expect(page.locator('html')).toHaveAttribute('data-ui-test-skin', skin.id);
    await page.getByRole('button', { name: '导入', exact: true }).click();
    await page.getByRole('menuitem', { name: '导入文件', exact: true }).click();
    const chooser = page.getByTestId('kavi-dialog').getByRole('dialog');
    const path = chooser.getByTestId('kavi-dialog-path');
    await path.fill(folder);
    await path.press('Enter');
    // Enter on a folder browses into it; the chooser stays open.
    await expect(chooser.getByTestId('kavi-dialog-folder')).toHaveText(`当前位置：${folder}`);
    await chooser.locator(`[data-path="${folder}/第一章 雪夜.txt"]`).click();
    await chooser.locator(`[data-path="${folder}/第二章 归途.txt"]`).click();
    await expect(chooser.getByTestId('kavi-dialog-note')).toHaveText('已选 2 个文件');
    await expect(path).toHaveValue('第一章 雪夜.txt；第二章 归途.txt');
    await page.screenshot({ path: join(ARTIFACTS, `page-dialog-two-picks-${skin.id}.png`) });
    await testInfo.attach(`two-picks-${skin.id}`, { body: await page.screenshot(), contentType: 'image/png' });
    if (i < SKINS.length - 1) {
      await chooser.getByTestId('kavi-dialog-cancel').click();
      await expect(page.getByTestId('kavi-dialog')).toHaveCount(0);
      continue;
    }
    await chooser.getByTestId('kavi-dialog-ok').click();
  }
  const question = page.getByRole('dialog', { name: '是否提取记忆' });
  await expect(question).toContainText('本次将导入 2 个章节文档。');
  await question.getByRole('button', { name: '只导入' }).click();
  const tree = page.getByTestId('knowledge-tree-chapter');
  await expect(tree.getByRole('treeitem', { name: /雪夜/ })).toHaveCount(1);
  await expect(tree.getByRole('treeitem', { name: /归途/ })).toHaveCount(1);
});
