// A writer who closes kavi-serve and starts it again: the page keeps its address and what the
// browser stored for it, novels keep their own identities, removals stay removed, and the
// project trash still works after the novel got a new name.
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { CDPSession, Page, TestInfo } from '@playwright/test';
import { expect, startServe, test } from './serve';
import { createNovel } from './shelf';

const ARTIFACTS = 'build/test-artifacts';

async function shot(page: Page, testInfo: TestInfo, name: string) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const body = await page.screenshot({ path: join(ARTIFACTS, `restart-${name}.png`) });
  await testInfo.attach(name, { body, contentType: 'image/png' });
}

/** Console errors and uncaught exceptions of the page, from now on. */
function watchErrors(page: Page): string[] {
  const errors: string[] = [];
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  page.on('pageerror', (e) => errors.push(String(e)));
  return errors;
}

/** Opens a run's address in a tab that still shows the page of the run before. Only the fragment
 * differs, so the page must load itself again to take the new secret. */
async function reopen(page: Page, url: string) {
  await Promise.all([page.waitForEvent('load'), page.goto(url)]);
}

async function removeNovel(page: Page, name: string) {
  await page.getByRole('button', { name: `打开小说：${name}` }).click({ button: 'right' });
  await page.getByRole('menuitem', { name: '删除' }).click();
  await expect(page.getByTestId('kavi-dialog-message')).toHaveText(`确定将“${name}”移入系统回收站？`);
  await page.getByTestId('kavi-dialog-ok').click();
  await expect(page.getByRole('button', { name: `打开小说：${name}` })).toHaveCount(0);
}

test('two novels with same-length Chinese names, the skin and the address survive restarts; removing both stays removed', async ({ page }, testInfo) => {
  await page.setViewportSize({ width: 1400, height: 900 });
  let run = await startServe();
  const home = run.served.home;
  try {
    const firstOrigin = run.served.origin;
    await page.goto(run.served.url);
    await expect(page.getByRole('heading', { name: '这里还没有书' })).toBeVisible();
    const folder = join(home, '写作');
    await createNovel(page, '雪国来信', folder);
    await page.getByRole('button', { name: '返回书架' }).click();
    await createNovel(page, '长夜未央', folder);
    await page.getByRole('button', { name: '返回书架' }).click();
    await expect(page.getByRole('status')).toHaveText('2 部小说');
    // Each novel carries an identity of its own in its folder.
    const ids = ['雪国来信', '长夜未央'].map((n) => JSON.parse(readFileSync(join(folder, n, '.kavi', 'project.json'), 'utf8')).id);
    expect(new Set(ids).size).toBe(2);

    await page.getByRole('button', { name: '外观' }).click();
    await page.getByRole('menu', { name: '外观' }).getByRole('menuitemradio', { name: /星夜/ }).click();
    await expect(page.locator('html')).toHaveAttribute('data-ui-test-skin', 'xing');

    // Second start: same address, the skin and both novels are still there.
    await run.stop();
    run = await startServe({}, home);
    expect(run.served.origin).toBe(firstOrigin);
    await reopen(page, run.served.url);
    await expect(page.locator('html')).toHaveAttribute('data-ui-test-skin', 'xing');
    // The novel open last opens again, as itself.
    await expect(page.locator('.ui-test-project-name')).toHaveText('长夜未央');
    await page.getByRole('button', { name: '返回书架' }).click();
    await expect(page.getByRole('status')).toHaveText('2 部小说');
    await expect(page.getByRole('button', { name: '打开小说：雪国来信' })).toBeVisible();
    await expect(page.getByRole('button', { name: '打开小说：长夜未央' })).toBeVisible();
    await shot(page, testInfo, '01-two-novels-after-restart');

    // Each opens as itself.
    await page.getByRole('button', { name: '打开小说：雪国来信' }).click();
    await expect(page.locator('.ui-test-project-name')).toHaveText('雪国来信');
    await page.getByRole('button', { name: '返回书架' }).click();

    await removeNovel(page, '雪国来信');
    await shot(page, testInfo, '02-one-left');
    await removeNovel(page, '长夜未央');
    await expect(page.getByRole('heading', { name: '这里还没有书' })).toBeVisible();

    // Third start: the shelf stays empty, and nothing went wrong on the way.
    await run.stop();
    expect(run.served.stderr()).not.toContain('拒绝用无实质配置');
    run = await startServe({}, home);
    // The tab of the stopped run may still try a save with its old secret while the program
    // restarts (refused, as it must be); what counts is the page the new address loads.
    await reopen(page, run.served.url);
    const errors = watchErrors(page);
    await expect(page.getByRole('heading', { name: '这里还没有书' })).toBeVisible();
    await expect(page.getByRole('status')).toHaveText('0 部小说');
    await page.waitForTimeout(500);
    expect(errors).toEqual([]);
    await shot(page, testInfo, '03-empty-after-restart');
  } finally {
    await run.stop();
  }
});

test('a chapter trashed, the novel renamed and the program restarted: the chapter comes back into the renamed novel', async ({ page }, testInfo) => {
  await page.setViewportSize({ width: 1400, height: 900 });
  let run = await startServe();
  const home = run.served.home;
  try {
    await page.goto(run.served.url);
    const folder = join(home, '写作');
    await createNovel(page, '长夜', folder);
    const nav = page.getByRole('navigation', { name: '主模块' });
    await nav.getByRole('button', { name: '章节' }).click();
    await page.getByRole('button', { name: '新建', exact: true }).click();
    await page.getByRole('menuitem', { name: '新建章节' }).click();
    const chapter = join(folder, '长夜', 'KZ', 'chapters', '第1章.md');
    await expect.poll(() => existsSync(chapter)).toBe(true);
    const text = readFileSync(chapter, 'utf8');
    await page.getByRole('button', { name: '移入回收站：第1章' }).click();
    await page.getByRole('button', { name: '再次点击确认移入回收站：第1章' }).click();
    await expect.poll(() => existsSync(chapter)).toBe(false);

    await page.getByRole('button', { name: '返回书架' }).click();
    await page.getByRole('button', { name: '打开小说：长夜' }).click({ button: 'right' });
    await page.getByRole('menuitem', { name: '重命名' }).click();
    await page.getByRole('form', { name: '重命名小说' }).getByLabel('小说名称').fill('长夜未央');
    await page.getByRole('button', { name: '保存' }).click();
    await expect(page.getByRole('button', { name: '打开小说：长夜未央' })).toBeVisible();

    await run.stop();
    run = await startServe({}, home);
    await reopen(page, run.served.url);
    await page.getByRole('button', { name: '打开小说：长夜未央' }).click();
    await expect(page.locator('.ui-test-project-name')).toHaveText('长夜未央');
    const panel = page.getByTestId('trash-panel');
    // One click is enough even while activation is still restoring the last layout.
    await page.getByRole('button', { name: '创作工具' }).click();
    await page.getByRole('menuitem', { name: '回收站' }).click();
    await expect(panel.getByRole('button', { name: '恢复：第1章.md' })).toBeVisible();
    // The work area shows the trash, not a missing view; a chosen entry shows its text.
    await expect(page.getByTestId('view-missing')).toHaveCount(0);
    await panel.getByRole('button', { name: '第1章.md' }).first().click();
    await expect(page.getByRole('region', { name: '回收站预览' })).toContainText('第1章');
    await shot(page, testInfo, '04-trash-after-rename');
    await panel.getByRole('button', { name: '恢复：第1章.md' }).click();
    // Restored, the chapter is shown where it now lives, in the renamed novel.
    await expect(page.getByRole('tree', { name: '章节' }).getByRole('treeitem', { name: /第1章/ })).toBeVisible();
    await expect(page.getByTestId('trash-failure')).toHaveCount(0);
    const restored = join(folder, '长夜未央', 'KZ', 'chapters', '第1章.md');
    expect(readFileSync(restored, 'utf8')).toBe(text);
    await page.getByRole('button', { name: '创作工具' }).click();
    await page.getByRole('menuitem', { name: '回收站' }).click();
    await expect(page.getByTestId('trash-panel')).toContainText('回收站为空');

    // With the back end gone, the page says so at once and keeps saying it.
    await run.stop();
    await nav.getByRole('button', { name: '章节' }).click();
    await expect(page.getByTestId('bridge-notice')).toContainText('后台服务已断开');
    await shot(page, testInfo, '05-back-end-gone');
  } finally {
    await run.stop();
  }
});

/** The faces Chromium actually drew a node's text with. */
async function fontsOf(cdp: CDPSession, selector: string): Promise<string[]> {
  const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
  const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
  const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
  return fonts.map((f) => f.familyName);
}

test('headings are drawn with a Simplified Chinese face', async ({ page, served }) => {
  await page.goto(served.url);
  await expect(page.getByRole('heading', { name: '这里还没有书' })).toBeVisible();
  await expect(page.locator('html')).toHaveAttribute('lang', 'zh-CN');
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('DOM.enable');
  await cdp.send('CSS.enable');
  for (const selector of ['.kv-shelf-empty h2', '.ui-test-product']) {
    const faces = await fontsOf(cdp, selector);
    expect(faces.length, selector).toBeGreaterThan(0);
    for (const face of faces) expect(face, selector).toMatch(/CJK SC/);
  }
});
