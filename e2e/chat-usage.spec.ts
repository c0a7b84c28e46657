// A finished chat turn through kavi-serve, as a writer reads it: the turn's usage opens 本轮用量, a
// cited page with pictures offers its picture button, and "@" attaches a writing skill from the
// picker's 技能库 tab. A file edit whose chapter path is a link out of the novel is refused and the
// file behind the link stays as it was.
import { mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, test } from './serve';
import { createNovel } from './shelf';
import { ARTIFACTS, chooseSkin, SKINS } from './skins';
import { openChat } from './writer';

const ID = 'conv_1700000000001_aaaaaa';

function seed(project: string, outside: string) {
  const chapters = join(project, 'KZ', 'chapters');
  mkdirSync(chapters, { recursive: true });
  writeFileSync(join(chapters, '第1章.md'), '# 第1章\n\n雪落在屋檐上。\n');
  mkdirSync(outside, { recursive: true });
  writeFileSync(join(outside, '笔记.md'), '雪落在屋檐上。\n');
  symlinkSync(outside, join(chapters, '外部'));
  mkdirSync(join(project, 'KZ', 'entities'), { recursive: true });
  writeFileSync(join(project, 'KZ', 'entities', '林渊.md'), '# 林渊\n\n守夜人。\n\n![画像](../media/lin.png)\n\n![旧照](../media/old.png)\n');
  const kavi = join(project, '.kavi');
  mkdirSync(join(kavi, 'chats'), { recursive: true });
  const now = Date.now();
  writeFileSync(join(kavi, 'conversations.json'), JSON.stringify({ conversations: [{ id: ID, title: '林渊的出场', createdAt: now - 9000, updatedAt: now, deAiMode: false, inputDraft: '' }], runStates: {} }));
  const reply =
    '林渊的出场可以更冷，参考[[林渊]]。\n\n' +
    '<file_edit path="wiki/chapters/外部/笔记.md">\n<search>雪落在屋檐上。</search>\n<replace>被改掉了。</replace>\n</file_edit>';
  writeFileSync(
    join(kavi, 'chats', `${ID}.json`),
    JSON.stringify([
      { id: 'u1', role: 'user', content: '林渊怎么出场？', timestamp: now - 8000, conversationId: ID },
      {
        id: 'a1',
        role: 'assistant',
        content: reply,
        timestamp: now - 1000,
        conversationId: ID,
        generationTiming: { startedAt: now - 66_000, finishedAt: now - 1000 },
        contextHubSnapshot: {
          stats: {
            requestDiagnostics: { requestCount: 2, providerUsageAvailable: true, inputTokens: 10_000, cacheReadTokens: 2_500, outputTokens: 1_200 },
          },
        },
      },
    ]),
  );
}

async function openChatFromChapters(page: Page) {
  await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
  await openChat(page);
}

test('a writer reads a turn’s usage, jumps to a cited picture, attaches a skill, and an edit through a link is refused', async ({ page, served }, testInfo) => {
  await page.setViewportSize({ width: 1500, height: 940 });
  await page.goto(served.url);
  const project = await createNovel(page, '长夜', join(served.home, '写作'));
  const outside = join(served.home, '别处');
  seed(project, outside);
  await Promise.all([page.waitForEvent('load'), page.reload()]);
  await openChatFromChapters(page);
  const chat = page.locator('.kv-chat-panel');
  const reply = chat.locator('.kv-chat-msg-assistant').last();
  await expect(reply.getByText('林渊的出场可以更冷')).toBeVisible();

  // The usage of the turn, in each skin (choosing a skin is a click elsewhere, which closes the figures).
  const usage = reply.getByRole('group', { name: '本轮用量' });
  mkdirSync(ARTIFACTS, { recursive: true });
  for (const [i, skin] of SKINS.entries()) {
    await chooseSkin(page, skin);
    await reply.hover();
    await reply.getByRole('button', { name: '13.7K tokens' }).click();
    await expect(usage).toContainText('缓存命中25.0%');
    await expect(usage).toContainText('未缓存输入7500 tokens');
    await expect(usage).toContainText('输出1200 tokens');
    await expect(usage).toContainText('用时 1分5秒');
    await page.waitForTimeout(300);
    await testInfo.attach(`usage-${skin}`, { body: await page.screenshot({ path: join(ARTIFACTS, `chat-usage-01-usage-${i + 1}.png`) }), contentType: 'image/png' });
    await page.keyboard.press('Escape');
    await expect(usage).toHaveCount(0);
  }
  await chooseSkin(page, SKINS[0]);

  // The cited page holds two pictures: its button opens the page.
  const picture = reply.getByTitle('打开第一张图片所在原始文档（本页共 2 张图片）');
  await expect(picture).toHaveText(/2/);
  await picture.click();
  const main = page.getByRole('main');
  await expect(main.getByRole('heading', { level: 1, name: '林渊' })).toBeVisible();
  await expect(main.getByRole('img', { name: '画像' })).toBeInViewport();

  // The edit aims through a link out of the novel: refused, the outside file untouched.
  await reply.getByRole('button', { name: '应用', exact: true }).click();
  await expect(reply.getByText('只能修改 wiki/chapters/ 或 wiki/outlines/ 下的文件')).toBeVisible();
  expect(readFileSync(join(outside, '笔记.md'), 'utf8')).toBe('雪落在屋檐上。\n');

  // A writing skill from the picker's skill tab (the picker is modal: the skin is chosen before it opens).
  const picker = page.getByRole('dialog', { name: '选择引用内容' });
  const openSkillTab = async () => {
    await chat.getByLabel('引用输入框').click();
    await page.keyboard.press('@');
    await picker.getByRole('tab', { name: '技能库' }).click();
    await picker.getByRole('button', { name: '写作Skill' }).click();
    await expect(picker.locator('.kv-chat-picker-item').first()).toBeVisible();
  };
  for (const [i, skin] of SKINS.entries()) {
    await chooseSkin(page, skin);
    await openSkillTab();
    await picker.locator('.kv-chat-picker-item').first().getByRole('checkbox').check();
    await page.waitForTimeout(300);
    await testInfo.attach(`skill-tab-${skin}`, { body: await page.screenshot({ path: join(ARTIFACTS, `chat-usage-02-skill-tab-${i + 1}.png`) }), contentType: 'image/png' });
    await page.keyboard.press('Escape');
    await expect(picker).toHaveCount(0);
  }
  await chooseSkin(page, SKINS[0]);
  await openSkillTab();
  const first = picker.locator('.kv-chat-picker-item').first();
  await expect(first.locator('.kv-chat-picker-badge').first()).toBeVisible();
  const name = (await first.locator('.kv-chat-picker-title').textContent())!;
  await first.getByRole('checkbox').check();
  await picker.getByRole('button', { name: '确认引用 1 项' }).click();
  await expect(chat.locator('.kv-chat-composer [data-reference-category="skill"]')).toContainText(name);
});
