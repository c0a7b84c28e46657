// A writer backs up a novel from the settings, restores it from an archive made on another
// computer into a folder of their choosing, and exports its chapters as text and as a Word file.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page, TestInfo } from '@playwright/test';
import JSZip from 'jszip';
import mammoth from 'mammoth';
import { expect, test } from './serve';
import { ARTIFACTS, SKINS, chooseSkin, shotsInSkins } from './skins';

const shots = (page: Page, testInfo: TestInfo, name: string) => shotsInSkins(page, testInfo, 'data', name);

// The page says "后台服务已断开" when a request got no answer at all, which must never happen
// here. A failed run keeps what the back end wrote and every request the page saw fail, so a lost
// bridge can be told apart from a stopped back end.
const failedRequests: string[] = [];
test.beforeEach(async ({ page }) => {
  failedRequests.length = 0;
  page.on('requestfailed', (r) => failedRequests.push(`${new Date().toISOString()} ${r.method()} ${new URL(r.url()).pathname} ${r.failure()?.errorText ?? ''}`));
  await page.addInitScript(() => {
    const seen = new WeakSet<Node>();
    const notices: string[] = [];
    (window as unknown as { bridgeNotices: string[] }).bridgeNotices = notices;
    new MutationObserver(() => {
      const n = document.querySelector('[data-testid=bridge-notice]');
      if (n && !seen.has(n)) {
        seen.add(n);
        notices.push(`${new Date().toISOString()} ${n.textContent ?? ''}`);
      }
    }).observe(document, { childList: true, subtree: true });
  });
});
test.afterEach(async ({ served }, testInfo) => {
  if (testInfo.status === testInfo.expectedStatus) return;
  await testInfo.attach('kavi-serve-stderr', { body: served.stderr(), contentType: 'text/plain' });
  await testInfo.attach('failed-requests', { body: failedRequests.join('\n'), contentType: 'text/plain' });
});

/** A dialog cannot be left for the skin menu: it is opened and closed once per skin. */
async function dialogShots(page: Page, testInfo: TestInfo, name: string, open: () => Promise<void>, close: () => Promise<void>) {
  mkdirSync(ARTIFACTS, { recursive: true });
  for (const [i, skin] of SKINS.entries()) {
    await chooseSkin(page, skin);
    await open();
    await page.mouse.move(0, 0);
    await page.waitForTimeout(300);
    const body = await page.screenshot({ path: join(ARTIFACTS, `data-${name}-${i + 1}.png`) });
    await testInfo.attach(`${name}-${skin}`, { body, contentType: 'image/png' });
    await close();
  }
  await chooseSkin(page, SKINS[0]);
}

async function shot(page: Page, testInfo: TestInfo, name: string) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const body = await page.screenshot({ path: join(ARTIFACTS, `data-${name}.png`) });
  await testInfo.attach(name, { body, contentType: 'image/png' });
}

async function choosePath(page: Page, path: string) {
  await page.getByTestId('kavi-dialog-path').fill(path);
  await page.getByTestId('kavi-dialog-ok').click();
}

test('backup with a custom selection, selective restore into a new folder, then chapters exported as TXT and DOCX', async ({ page, served }, testInfo) => {
  test.setTimeout(180_000);
  await page.setViewportSize({ width: 1360, height: 900 });
  await page.goto(served.url);

  const folder = join(served.home, '写作');
  await page.locator('.kv-shelf-actions').getByRole('button', { name: '新建小说' }).click();
  const newNovel = page.getByTestId('new-novel-dialog');
  await newNovel.getByRole('button', { name: '选择目录' }).click();
  await choosePath(page, folder);
  await newNovel.getByLabel('小说名称').fill('长夜');
  await newNovel.getByRole('button', { name: '创建并写大纲' }).click();
  await expect(page.locator('.ui-test-project-name')).toHaveText('长夜');
  const project = join(folder, '长夜');
  // Two chapters as the page would write them (the knowledge folder is reached as "wiki/").
  const chapterFiles = {
    '第十章.md': '# 第十章 雪夜\n\n城门外 <风> & 雪。\n\n她说：\n“走吧。”\n',
    '第2章.md': '---\ntitle: 第2章 启程\n---\n\n林烬推开城门。\n',
  };
  for (const [name, contents] of Object.entries(chapterFiles)) {
    const status = await page.evaluate(
      async ({ token, path, contents }) =>
        (
          await fetch('/ipc/write_file_atomic', {
            method: 'POST',
            headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
            body: JSON.stringify({ path, contents }),
          })
        ).status,
      { token: served.token, path: `${project}/wiki/chapters/${name}`, contents },
    );
    expect(status).toBe(200);
  }

  await page.getByRole('button', { name: '创作工具' }).click();
  await page.getByRole('menuitem', { name: '设置' }).click();
  await page.locator('[data-ui-settings-category-button="data-management"]').click();
  await expect(page.getByRole('heading', { name: '数据管理' })).toBeVisible();
  await shots(page, testInfo, '01-page');

  // Backup: a custom selection without indexes and trash.
  const dialog = page.locator('[data-ui="backup-export-dialog"]');
  await dialogShots(
    page,
    testInfo,
    '02-export-dialog',
    async () => {
      await page.getByRole('button', { name: '导出备份' }).click();
      await dialog.getByLabel('自定义备份').check();
    },
    async () => {
      await dialog.getByRole('button', { name: '取消', exact: true }).click();
      await expect(dialog).toHaveCount(0);
    },
  );
  await page.getByRole('button', { name: '导出备份' }).click();
  await expect(dialog.getByText('已选择 1 / 1 个项目')).toBeVisible();
  await expect(dialog.locator('[data-backup-section="indexes"]')).toBeDisabled();
  await dialog.getByLabel('自定义备份').check();
  await dialog.locator('[data-backup-section="indexes"]').uncheck();
  await dialog.locator('[data-backup-section="trash"]').uncheck();
  await expect(dialog.getByLabel('导出项目 长夜')).toBeChecked();
  await dialog.getByRole('button', { name: '开始导出' }).click();
  const archive = join(served.home, '长夜备份.zip');
  await choosePath(page, archive);
  const exportCard = page.locator('[data-ui="backup-export-card"]');
  await expect(exportCard.getByText('导出成功')).toBeVisible();
  await expect(exportCard).toContainText(/共 \d+ 个文件，[\d.]+ (B|KB|MB)/);
  await shot(page, testInfo, '03-exported');

  // The same archive as another computer would have written it: the novel lay on drive D.
  const zip = await JSZip.loadAsync(readFileSync(archive));
  const manifest = JSON.parse(await zip.file('manifest.json')!.async('string'));
  expect(manifest.projects.map((p: { sections: string[] }) => p.sections)).toEqual([['content', 'memory', 'analysis']]);
  for (const p of manifest.projects) p.path = 'D:\\旧电脑\\写作\\长夜';
  zip.file('manifest.json', JSON.stringify(manifest, null, 2));
  const moved = join(served.home, '旧电脑备份.zip');
  writeFileSync(moved, await zip.generateAsync({ type: 'nodebuffer', compression: 'DEFLATE' }));

  // Selective restore: tick the novel, then choose where the unreachable folder goes.
  await page.getByLabel('选择性导入（仅恢复选中的项目）').check();
  await page.getByRole('button', { name: '导入备份' }).click();
  await choosePath(page, moved);
  const picker = page.locator('[data-ui="restore-project-picker"]');
  await expect(picker.getByText('D:\\旧电脑\\写作\\长夜')).toBeVisible();
  await expect(picker.getByText('已选择 1 / 1 个项目').first()).toBeVisible();
  await shot(page, testInfo, '04-restore-picker');
  await picker.getByRole('button', { name: '开始恢复' }).click();
  await expect(page.getByTestId('kavi-dialog-title')).toContainText('以下 1 个项目路径不可用，请选择新的存放目录：');
  await expect(page.getByTestId('kavi-dialog-title')).toContainText('· 长夜（原路径: D:\\旧电脑\\写作\\长夜）');
  await shot(page, testInfo, '05-relocation');
  const home2 = join(served.home, '新家');
  mkdirSync(home2, { recursive: true });
  await choosePath(page, home2);
  // Before it writes, the restore shows every folder it will write into.
  const question = page.getByRole('alertdialog', { name: '确认恢复' });
  await expect(question).toContainText('恢复将写入以下 1 个文件夹');
  await expect(question).toContainText(`· 长夜：${join(home2, '长夜')}`);
  await shot(page, testInfo, '05b-confirm-folders');
  await page.getByTestId('kavi-dialog-ok').click();
  const importCard = page.locator('[data-ui="backup-import-card"]');
  await expect(importCard.getByText('导入成功，请重启软件以使配置生效')).toBeVisible();
  await expect(importCard).toContainText('已恢复 1 个项目');
  await expect(importCard.locator('[data-ok="true"]')).toContainText(join(home2, '长夜'));
  const restoredChapter = ['KZ', 'wiki'].map((k) => join(home2, '长夜', k, 'chapters', '第十章.md')).find((f) => existsSync(f));
  expect(readFileSync(restoredChapter ?? 'missing', 'utf8')).toContain('城门外');
  await shots(page, testInfo, '06-restored');

  // On the shelf the novel now opens from its new folder.
  await page.getByRole('button', { name: '返回书架' }).click();
  await expect(page.getByRole('button', { name: '打开小说：长夜' })).toBeVisible();
  // The registry, written to the settings file a moment later, points at the new folder.
  const appState = join(served.home, 'data', 'com.tarnwick.writer', 'app-state.json');
  await expect
    .poll(() => {
      const doc = existsSync(appState) ? JSON.parse(readFileSync(appState, 'utf8')) : {};
      return Object.values(doc.projectRegistry ?? {}).map((e) => (e as { path: string; name: string }).path);
    })
    .toEqual([join(home2, '长夜')]);
  await shot(page, testInfo, '07-shelf');
  await page.getByRole('button', { name: '打开小说：长夜' }).click();
  await expect(page.locator('.ui-test-project-name')).toHaveText('长夜');

  // The export centre: chapters as UTF-8 text, then as a Word document.
  await page.getByRole('button', { name: '创作工具' }).click();
  await page.getByRole('menuitem', { name: '设置' }).click();
  await page.locator('[data-ui-settings-category-button="export-center"]').click();
  const chapters = page.locator('[data-export-category="chapters"]');
  await expect(chapters).toContainText('1 个文件');
  await expect(page.locator('[data-export-category="soul-works"]')).toContainText('无内容');
  await chapters.getByRole('checkbox').check();
  await expect(page.getByRole('status').filter({ hasText: '将导出 1 个文件。' })).toBeVisible();
  await shots(page, testInfo, '08-export-center');
  await page.getByRole('button', { name: '开始导出' }).click();
  await expect(page.getByTestId('kavi-dialog-path')).toHaveValue(/长夜-章节\.txt$/);
  const txt = join(served.home, '导出', '长夜-章节.txt');
  await choosePath(page, txt);
  await expect(page.getByText('已成功导出 1 个文件。')).toBeVisible();
  expect(readFileSync(txt, 'utf8')).toBe('长夜-章节\n\n第2章 启程\n\n林烬推开城门。\n\n第十章 雪夜\n\n城门外 <风> & 雪。\n\n她说：\n\n“走吧。”\n');

  await page.getByRole('radio', { name: 'Word DOCX' }).click();
  await page.getByRole('button', { name: '开始导出' }).click();
  const docx = join(served.home, '导出', '长夜-章节.docx');
  await choosePath(page, docx);
  await expect(page.getByText('已成功导出 1 个文件。')).toBeVisible();
  expect(existsSync(docx)).toBe(true);
  const { value } = await mammoth.convertToHtml({ path: docx }, { ignoreEmptyParagraphs: false });
  expect(value).toBe(
    '<p>长夜-章节</p><p></p><p>第2章 启程</p><p>林烬推开城门。</p><p>第十章 雪夜</p><p>城门外 &lt;风&gt; &amp; 雪。</p><p>她说：</p><p>“走吧。”</p>',
  );
  await shots(page, testInfo, '09-exported');
  const bridgeNotices = await page.evaluate(() => (window as unknown as { bridgeNotices: string[] }).bridgeNotices);
  expect({ failedRequests, bridgeNotices }).toEqual({ failedRequests: [], bridgeNotices: [] });
});
