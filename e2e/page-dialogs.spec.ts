// The message boxes and the folder chooser that the page draws itself in a browser wear the
// current skin like every other dialog, and the chooser starts in the writer's home folder.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from './serve';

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
