// Outline saves through kavi-serve keep to the novel: a target folder that is a link out of the
// novel is refused by its real path (the back end resolves it), a folder spelt with the
// look-alike dots ‥ plants nothing, and a save that replaces the writer's outline and its page
// names both in the dialog before the writer confirms, then keeps a copy of each.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { startFakeProvider, type FakeProvider } from './fakes/fake-provider';
import { expect, startServe, test } from './serve';
import { createNovel } from './shelf';
import { ARTIFACTS } from './skins';
import { dataWithModel } from './writer';

const CONFIG_ID = 'custom-3c1d2e4f-5a6b-4c7d-8e9f-a0b1c2d3e4f5';

const save = (targetFolder: string, fileName: string, writeMode: string, extra: Record<string, unknown> = {}) =>
  ['```json', JSON.stringify({ outlineSaveRequest: { targetFolder, fileName, fileType: 'outline', writeMode, referencedSkills: [], sourceIntent: '保存总纲', content: '# 总纲\n\n新的总纲。', ...extra } }), '```'].join('\n');

let provider: FakeProvider;
let outside: string;
test.beforeEach(async () => {
  provider = await startFakeProvider();
  outside = mkdtempSync(join(tmpdir(), 'kavi-e2e-outside-'));
});
test.afterEach(async () => {
  await provider.close();
  rmSync(outside, { recursive: true, force: true });
});

async function send(page: Page, message: string) {
  const panel = page.getByTestId('outline-chat-panel');
  await panel.getByLabel('引用输入框').fill(message);
  await panel.getByRole('button', { name: '发送消息' }).click();
}

test('outline saves stay in the novel and name the files they replace', async ({ page }) => {
  test.setTimeout(180_000);
  const home = dataWithModel('outline-safe-saves', provider, { configId: CONFIG_ID, apiKey: 'sk-e2e-safe', chat: true, functionCalling: true });
  provider.when(
    { messages: '存到链接', answer: { kind: 'stream', tokens: ['好的。\n\n', save('设定', '泄露.md', 'create')], delayMs: 5 } },
    { messages: '存到上级', answer: { kind: 'stream', tokens: ['好的。\n\n', save('\u2025/\u2025', '种下.md', 'create')], delayMs: 5 } },
    { messages: '替换总纲', answer: { kind: 'stream', tokens: ['好的。\n\n', save('大纲', '总纲.md', 'replace', { htmlContent: '<html><body>新页面</body></html>' })], delayMs: 5 } },
  );
  provider.respond = () => ({ kind: 'stream', tokens: ['好的。'], delayMs: 5 });

  const { served, stop } = await startServe({ XDG_DATA_HOME: home });
  try {
    page.setDefaultTimeout(20_000);
    await page.goto(served.url);
    const project = await createNovel(page, '青云', join(served.home, '写作'));
    const outlines = join(project, 'KZ', 'outlines');
    mkdirSync(join(outlines, '大纲'), { recursive: true });
    writeFileSync(join(outlines, '大纲', '总纲.md'), '# 总纲\n\n写作者的总纲。\n');
    writeFileSync(join(outlines, '大纲', '总纲.html'), '<p>写作者的页面</p>');
    symlinkSync(outside, join(outlines, '设定'));

    await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '大纲' }).click();
    const panel = page.getByTestId('outline-chat-panel');
    await expect(panel).toBeVisible();
    await panel.getByRole('button', { name: 'AI 大纲执行模式' }).click();
    await page.getByRole('menu', { name: 'AI 大纲执行模式' }).getByRole('menuitemradio', { name: /^快速/ }).click();
    const dialog = page.getByRole('dialog', { name: '请确认要保存的大纲文件' });

    await send(page, '存到链接');
    await expect(dialog).toBeVisible({ timeout: 40_000 });
    await dialog.getByRole('button', { name: '确认保存' }).click();
    await expect(page.getByText('保存失败：目标文件夹指向大纲目录之外（可能是链接），已拒绝写入。')).toBeVisible();
    expect(readdirSync(outside)).toEqual([]);
    await dialog.getByRole('button', { name: '取消' }).click();
    await expect(dialog).toHaveCount(0);
    await page.getByRole('alert').getByRole('button', { name: '关闭提示' }).click();

    await panel.getByRole('button', { name: /^新建大纲对话/ }).click();
    await send(page, '存到上级');
    await expect(dialog).toBeVisible({ timeout: 40_000 });
    await dialog.getByRole('button', { name: '确认保存' }).click();
    await expect(page.getByText('保存失败：目标文件夹不能包含上级目录。')).toBeVisible();
    expect(existsSync(join(project, '种下.md'))).toBe(false);
    expect(existsSync(join(project, 'KZ', '种下.md'))).toBe(false);
    await dialog.getByRole('button', { name: '取消' }).click();
    await expect(dialog).toHaveCount(0);
    await page.getByRole('alert').getByRole('button', { name: '关闭提示' }).click();

    await panel.getByRole('button', { name: /^新建大纲对话/ }).click();
    await send(page, '替换总纲');
    await expect(dialog).toBeVisible({ timeout: 40_000 });
    const note = dialog.getByRole('note', { name: '将被替换的文件' });
    await expect(note).toContainText('以下 2 个已有文件将被替换');
    await expect(note.getByRole('listitem')).toHaveText(['大纲/总纲.md', '大纲/总纲.html']);
    await dialog.scrollIntoViewIfNeeded();
    mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: join(ARTIFACTS, 'outline-save-replaces.png') });
    await dialog.getByRole('button', { name: '确认保存' }).click();
    await expect(dialog).toHaveCount(0);
    await expect.poll(() => readFileSync(join(outlines, '大纲', '总纲.md'), 'utf8')).toContain('新的总纲');
    const backups = join(project, '.kavi', 'outline-backups', '大纲');
    const kept = readdirSync(backups).sort();
    expect(kept).toHaveLength(2);
    expect(kept.map((f) => readFileSync(join(backups, f), 'utf8')).sort()).toEqual(['# 总纲\n\n写作者的总纲。\n', '<p>写作者的页面</p>'].sort());
    expect(kept.every((f) => /^总纲-\d{8}T\d{9}Z\.(md|html)$/.test(f))).toBe(true);
  } finally {
    await stop();
  }
});
