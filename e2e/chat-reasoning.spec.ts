// A writer's message with two chapters attached by "@" and a model that thinks aloud through
// kavi-serve and the loopback model: the sent message keeps its chips, the model's reasoning
// streams into the reply's thinking entry and is there again, folded, after the page reloads;
// pictures in all three skins.
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { startFakeProvider, type FakeProvider } from './fakes/fake-provider';
import { expect, startServe, test } from './serve';
import { createNovel } from './shelf';
import { shotsInSkins } from './skins';
import { dataWithModel, openChat } from './writer';

const CONFIG_ID = 'custom-5a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d';
const REASONING = ['先看第1章：林渊离开山村。', '再看第2章：风雪封了山路。', '两章之间缺一个让他回头的理由。'];

let provider: FakeProvider;
test.beforeEach(async () => {
  provider = await startFakeProvider();
});
test.afterEach(async () => {
  await provider.close();
});

async function chooseFastMode(page: Page) {
  const chat = page.locator('.kv-chat-panel');
  await chat.getByRole('button', { name: /^(快速|标准|严格)$/ }).click();
  await page.getByRole('menu', { name: 'AI 会话执行模式' }).getByRole('menuitemradio', { name: /^快速/ }).click();
}

test('a sent message keeps its @ chips and the model’s reasoning stays with its reply', async ({ page }, testInfo) => {
  test.setTimeout(120_000);
  const data = dataWithModel('chat-reasoning', provider, { configId: CONFIG_ID, apiKey: 'sk-e2e-reasoning', chat: true });
  // The reasoning comes slowly enough to be seen while it streams; the answer follows it.
  provider.respond = () => ({ kind: 'stream', reasoning: REASONING, tokens: ['他回头，', '是因为听见了', '城里的钟声。'], delayMs: 700 });
  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    await page.setViewportSize({ width: 1500, height: 940 });
    await page.goto(served.url);
    const project = await createNovel(page, '长夜', join(served.home, '写作'));
    const chapters = join(project, 'KZ', 'chapters');
    mkdirSync(chapters, { recursive: true });
    writeFileSync(join(chapters, '第1章.md'), '---\ntype: chapter\ntitle: "第1章 启程"\nchapter_number: 1\nchapter_status: draft\n---\n\n# 第1章 启程\n\n林渊离开了山村。\n');
    writeFileSync(join(chapters, '第2章.md'), '---\ntype: chapter\ntitle: "第2章 风雪"\nchapter_number: 2\nchapter_status: draft\n---\n\n# 第2章 风雪\n\n风雪封了山路。\n');
    await Promise.all([page.waitForEvent('load'), page.reload()]);
    await openChat(page);
    const chat = page.locator('.kv-chat-panel');
    await chooseFastMode(page);

    // Two chapters attached with "@", then the message.
    const input = chat.getByLabel('引用输入框');
    await input.click();
    await page.keyboard.press('@');
    const picker = page.getByRole('dialog', { name: '选择引用内容' });
    await expect(picker.getByRole('checkbox', { name: /^第2章 风雪/ })).toBeVisible();
    await picker.getByRole('checkbox').nth(0).check();
    await picker.getByRole('checkbox').nth(1).check();
    await picker.getByRole('button', { name: '确认引用 2 项' }).click();
    await expect(picker).toHaveCount(0);
    await input.click();
    await page.keyboard.type('他为什么回头？');
    await chat.getByRole('button', { name: '发送消息' }).click();

    const sent = chat.locator('.kv-chat-msg-user').last();
    await expect(sent.locator('.kv-chat-bubble')).toHaveText('他为什么回头？');
    await expect(sent.locator('[data-reference-category="chapter"]')).toHaveCount(2);

    // While the model thinks, its reasoning streams into the reply's thinking entry.
    const reply = chat.locator('.kv-chat-msg-assistant').last();
    const thinking = reply.locator('.kv-chat-timeline .kv-chat-thinking');
    await expect(thinking.locator('.kv-chat-thinking-head')).toHaveText('思考中');
    await expect(thinking.locator('.kv-chat-thinking-body')).toContainText('先看第1章');
    await expect(reply).not.toContainText('城里的钟声');
    await shotsInSkins(page, testInfo, 'chat-reasoning', '01-thinking');

    // Finished: the answer stands under the folded thinking.
    await expect(reply).toContainText('他回头，是因为听见了城里的钟声。', { timeout: 20_000 });
    const folded = reply.getByRole('button', { name: /^思考完成，\d+字，点击展开$/ });
    await expect(folded).toBeVisible();

    // After a reload the chips and the reasoning are read back from the novel's folder.
    await expect.poll(async () => page.evaluate(() => document.querySelector('.kv-chat-msg-assistant')?.getAttribute('data-message-id') ?? '')).not.toBe('');
    // The chat is saved two seconds after its last change: the reload waits for that save.
    const chats = join(project, '.kavi', 'chats');
    const savedReply = () => existsSync(chats) && readdirSync(chats).some((f) => readFileSync(join(chats, f), 'utf8').includes('城里的钟声'));
    await expect.poll(savedReply, { timeout: 15_000 }).toBe(true);
    await Promise.all([page.waitForEvent('load'), page.reload()]);
    await openChat(page);
    const again = page.locator('.kv-chat-panel');
    await expect(again.locator('.kv-chat-msg-user').last().locator('[data-reference-category="chapter"]')).toHaveCount(2);
    const back = again.locator('.kv-chat-msg-assistant').last();
    await back.getByRole('button', { name: /^思考完成，\d+字，点击展开$/ }).click();
    await expect(back.locator('.kv-chat-thinking-body')).toContainText('两章之间缺一个让他回头的理由。');
    await shotsInSkins(page, testInfo, 'chat-reasoning', '02-after-reload');
  } finally {
    await stop();
  }
});
