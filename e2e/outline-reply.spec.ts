// A finished outline reply as a writer reads it in 大纲 through kavi-serve: its key lines show bold
// without stray asterisks (bold closed after a full-width colon, a parenthesis or quotes, before
// Han text), and 本轮用量 under the reply opens the turn's figures and its generation time. The
// writing chat's empty state offers "生成小说大纲", which opens the outline view with its wizard.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from './serve';
import { createNovel } from './shelf';
import { ARTIFACTS, chooseSkin, shotsInSkins, SKINS } from './skins';
import { openChat } from './writer';

const ID = 'outline_1700000000001_bbbbbb';

function seed(project: string) {
  const kavi = join(project, '.kavi');
  mkdirSync(kavi, { recursive: true });
  const now = Date.now();
  const reply = ['好的，下面是大纲。', '# 总纲', '主角：林渊，守城人之子', '身份（化名）：外门弟子', '', '雪夜里他喊**“快走”**然后转身，**「天规」**不可违。'].join('\n');
  const conversation = {
    id: ID,
    title: '长夜总纲',
    createdAt: now - 90_000,
    updatedAt: now,
    messages: [
      { id: 'u1', role: 'user', content: '写总纲' },
      {
        id: 'a1',
        role: 'assistant',
        content: reply,
        sources: ['章节: 第1章'],
        generationTiming: { startedAt: now - 66_000, finishedAt: now - 1000 },
        contextHubSnapshot: {
          id: 'a1',
          surface: 'ai-outline',
          createdAt: now - 60_000,
          stats: { requestDiagnostics: { requestCount: 2, providerUsageAvailable: true, inputTokens: 8_000, cacheReadTokens: 2_000, outputTokens: 1_500 } },
        },
      },
    ],
  };
  writeFileSync(join(kavi, 'outline-chats.json'), JSON.stringify({ conversations: [conversation], activeConversationId: ID, runStates: {} }));
}

test('a writer reads a finished outline reply: bold key lines and the turn’s usage', async ({ page, served }, testInfo) => {
  await page.setViewportSize({ width: 1500, height: 940 });
  await page.goto(served.url);
  const project = await createNovel(page, '长夜', join(served.home, '写作'));
  seed(project);
  await Promise.all([page.waitForEvent('load'), page.reload()]);
  await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '大纲' }).click();
  const panel = page.getByTestId('outline-chat-panel');
  const reply = panel.locator('.kv-chat-msg-assistant').last();
  const text = reply.locator('.kv-chat-markdown');
  await expect(text).toContainText('林渊，守城人之子');

  await expect(text.locator('strong')).toHaveText(['主角：', '身份（化名）：', '“快走”', '「天规」']);
  expect(await text.textContent()).not.toContain('**');

  const usage = reply.getByRole('group', { name: '本轮用量' });
  mkdirSync(ARTIFACTS, { recursive: true });
  for (const [i, skin] of SKINS.entries()) {
    await chooseSkin(page, skin);
    await reply.hover();
    await expect(reply.getByRole('button', { name: '保存为大纲' })).toBeVisible();
    await reply.getByRole('button', { name: '11.5K tokens' }).click();
    await expect(usage).toContainText('缓存命中25.0%');
    await expect(usage).toContainText('输出1500 tokens');
    await expect(usage).toContainText('用时 1分5秒');
    await page.waitForTimeout(300);
    await testInfo.attach(`outline-usage-${skin}`, { body: await page.screenshot({ path: join(ARTIFACTS, `outline-reply-01-usage-${i + 1}.png`) }), contentType: 'image/png' });
    await page.keyboard.press('Escape');
    await expect(usage).toHaveCount(0);
  }
  await chooseSkin(page, SKINS[0]);
});

test('the writing chat’s empty state opens the outline wizard', async ({ page, served }, testInfo) => {
  await page.setViewportSize({ width: 1500, height: 940 });
  await page.goto(served.url);
  await createNovel(page, '长夜', join(served.home, '写作'));
  await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
  await openChat(page);
  const chat = page.locator('.kv-chat-panel').first();
  await expect(chat.getByText('一起写下一段故事')).toBeVisible();
  await shotsInSkins(page, testInfo, 'outline-reply', '02-chat-empty');
  await chat.getByRole('button', { name: '生成小说大纲' }).click();
  const wizard = page.getByRole('dialog', { name: '生成小说大纲' });
  await expect(wizard).toBeVisible();
  await expect(wizard.getByRole('button', { name: '提交需求' })).toBeVisible();
  await expect(page.getByTestId('outline-chat-panel')).toBeVisible();
  // The wizard itself is pictured in three skins by the outline assistant's walk.
  await testInfo.attach('wizard-from-chat', { body: await page.screenshot({ path: join(ARTIFACTS, 'outline-reply-03-wizard-from-chat.png') }), contentType: 'image/png' });
});
