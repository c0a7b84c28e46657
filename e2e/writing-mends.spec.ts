// What a new novelist meets when things go wrong or are set differently, through kavi-serve and the
// loopback model: a reply cut off by a dying model server is marked failed and offers no save, a
// wrong key is explained in Chinese by a notice that goes by itself, and a larger interface font
// size reaches the header and the chat; the composer in all three skins.
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { startFakeProvider, type FakeProvider } from './fakes/fake-provider';
import { expect, startServe, test } from './serve';
import { createNovel } from './shelf';
import { shotsInSkins } from './skins';
import { dataWithModel, openChat } from './writer';

const CONFIG_ID = 'custom-7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f';

let provider: FakeProvider;
test.beforeEach(async () => {
  provider = await startFakeProvider();
});
test.afterEach(async () => {
  await provider.close();
});

async function openNovel(page: Page, served: { url: string; home: string }) {
  page.setDefaultTimeout(20_000);
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.goto(served.url);
  await createNovel(page, '长夜', join(served.home, '写作'));
  // A new novel opens on its outline; the writing chat belongs to the chapter workspace.
  await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
  await openChat(page);
}

async function send(page: Page, text: string) {
  const chat = page.locator('.kv-chat-panel');
  await chat.getByLabel('引用输入框').fill(text);
  await chat.getByRole('button', { name: '发送消息' }).click();
}

test('a reply cut off by a dying model server is marked failed and cannot be saved as a chapter', async ({ page }) => {
  const data = dataWithModel('writing-mends-cut', provider, { configId: CONFIG_ID, apiKey: 'sk-e2e-cut', chat: true });
  provider.respond = () => ({ kind: 'stream', tokens: ['林远推开城门，', '风雪扑面而来。'], delayMs: 150, cutOff: true });
  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    await openNovel(page, served);
    await send(page, '你好');
    const reply = page.locator('.kv-chat-panel .kv-chat-msg-assistant').last();
    await expect(reply).toContainText('出错：', { timeout: 20_000 });
    await expect(reply).toContainText('林远推开城门');
    // Still failed a while later, and never offered as a chapter.
    await page.waitForTimeout(2000);
    await expect(reply).toContainText('出错：');
    await expect(page.getByRole('button', { name: '保存到章节库' })).toHaveCount(0);
    await expect(page.getByRole('button', { name: '继续生成下一章' })).toHaveCount(0);
  } finally {
    await stop();
  }
});

test('a wrong key is explained in Chinese, the provider answer folded, and the notice closes by itself', async ({ page }, testInfo) => {
  const data = dataWithModel('writing-mends-key', provider, { configId: CONFIG_ID, apiKey: 'sk-wrong', chat: true });
  provider.respond = () => ({ kind: 'error', status: 401, format: 'openai' });
  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    await openNovel(page, served);
    await send(page, '你好');
    const notice = page.locator('[data-toast-card="true"]').filter({ hasText: 'AI 会话生成失败' });
    await expect(notice).toBeVisible();
    await expect(notice.locator('.kv-toast-message')).toHaveText(/^模型接口拒绝了请求：API Key 无效或已过期/);
    await expect(notice.locator('.kv-toast-detail')).toContainText('详细信息');
    // The notice stays clear of the composer's send button.
    const box = await notice.boundingBox();
    const sendButton = await page.getByRole('button', { name: '发送消息' }).boundingBox();
    expect(box && sendButton && box.y + box.height <= sendButton.y).toBe(true);
    await shotsInSkins(page, testInfo, 'writing-mends', '01-wrong-key');
    await expect(notice).toHaveCount(0, { timeout: 10_000 });
    await expect(page.locator('.kv-chat-panel .kv-chat-msg-assistant').last()).toContainText('出错：模型接口拒绝了请求');
  } finally {
    await stop();
  }
});

test('a 130 % interface font size reaches the header and the chat', async ({ page }, testInfo) => {
  const data = dataWithModel('writing-mends-font', provider, { configId: CONFIG_ID, apiKey: 'sk-e2e-font', chat: true });
  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    await openNovel(page, served);
    const size = (selector: string) => page.locator(selector).first().evaluate((e) => parseFloat(getComputedStyle(e).fontSize));
    const before = { header: await size('.ui-test-project-name'), chat: await size('.kv-chat-composer textarea') };
    await shotsInSkins(page, testInfo, 'writing-mends', '02-composer');

    await page.getByRole('button', { name: '创作工具' }).click();
    await page.getByRole('menuitem', { name: '设置' }).click();
    await page.getByRole('navigation', { name: '设置分类' }).getByRole('button', { name: '界面' }).click();
    await page.getByRole('slider', { name: '界面字号' }).fill('130');
    await page.locator('[data-ui="settings-footer"]').getByRole('button').click();
    await expect.poll(() => page.evaluate(() => document.documentElement.style.fontSize)).toBe('130%');
    await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
    await openChat(page);
    const after = { header: await size('.ui-test-project-name'), chat: await size('.kv-chat-composer textarea') };
    expect(after.header / before.header).toBeCloseTo(1.3, 1);
    expect(after.chat / before.chat).toBeCloseTo(1.3, 1);
  } finally {
    await stop();
  }
});

test('a chapter that cannot be written as the writer leaves it is said on screen, never only logged', async ({ page, served }) => {
  page.setDefaultTimeout(20_000);
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.goto(served.url);
  const project = await createNovel(page, '长夜', join(served.home, '写作'));
  const chapters = join(project, 'KZ', 'chapters');
  mkdirSync(chapters, { recursive: true });
  const text = (n: number) => `---\ntype: chapter\ntitle: "第${n}章"\nchapter_number: ${n}\n---\n\n# 第${n}章\n\n\u3000\u3000第${n}章的正文。\n`;
  for (const n of [1, 2]) writeFileSync(join(chapters, `第${n}章.md`), text(n));
  await page.reload();
  await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
  const row = (n: number) => page.getByTestId('knowledge-tree-chapter').locator(`[data-row-path$="/第${n}章.md"]`);
  await row(1).locator('.kv-tree-open').click();
  const editor = page.getByLabel('章节正文');
  await expect(editor).toHaveValue(/第1章的正文/);
  await editor.focus();
  await page.keyboard.press('End');
  await page.keyboard.type('新写的一句。');
  // The chapter's file becomes a folder holding a file: no write can replace it, whoever runs the program.
  const file = join(chapters, '第1章.md');
  rmSync(file);
  mkdirSync(file);
  writeFileSync(join(file, '占位'), '');
  try {
    await row(2).locator('.kv-tree-open').click();
    await expect(editor).toHaveValue(/第2章的正文/);
    const notice = page.getByText('「第1章.md」离开前的修改未能保存，文件仍是修改前的内容。');
    await expect(notice).toBeVisible();
    expect(readFileSync(join(chapters, '第2章.md'), 'utf8')).toBe(text(2));
  } finally {
    rmSync(file, { recursive: true, force: true });
  }
});
