// The writing chat through kavi-serve on a novel whose working folder already holds conversations:
// opening it from the header, reading a finished reply (thinking, stages, tool calls, wiki links),
// applying its edit to 第1章, attaching chapters with "@", switching, deleting and cleaning up
// conversations, widening the panel, and finding all of it again after the program restarts.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page, TestInfo } from '@playwright/test';
import { expect, startServe, test } from './serve';
import { createNovel } from './shelf';
import { openChat } from './writer';

const ARTIFACTS = 'build/test-artifacts';
const SKINS = [
  ['jing', /静水/],
  ['zhi', /纸/],
  ['xing', /星夜/],
] as const;

async function shot(page: Page, testInfo: TestInfo, name: string) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const body = await page.screenshot({ path: join(ARTIFACTS, `chat-${name}.png`) });
  await testInfo.attach(name, { body, contentType: 'image/png' });
}

const DAY = 86_400_000;
const ids = { rich: 'conv_1700000000001_aaaaaa', today: 'conv_1700000000002_bbbbbb', old1: 'conv_1700000000003_cccccc', old2: 'conv_1700000000004_dddddd' };

function seed(project: string) {
  const chapters = join(project, 'KZ', 'chapters');
  mkdirSync(chapters, { recursive: true });
  writeFileSync(join(chapters, '第1章.md'), '---\ntype: chapter\ntitle: "第1章"\nchapter_number: 1\nchapter_status: draft\n---\n\n# 第1章\n\n雪落在屋檐上。林渊推开门。\n');
  writeFileSync(join(chapters, '第2章.md'), '# 第2章\n\n灯还亮着。\n');
  mkdirSync(join(project, 'KZ', 'entities'), { recursive: true });
  writeFileSync(join(project, 'KZ', 'entities', '林渊.md'), '# 林渊\n\n守夜人。\n');
  const now = Date.now();
  const conv = (id: string, title: string, updatedAt: number) => ({ id, title, createdAt: updatedAt - 1000, updatedAt, deAiMode: false, inputDraft: '' });
  const conversations = [conv(ids.rich, '改写第一章开头', now - 1000), conv(ids.today, '人物小传', now - 60_000), conv(ids.old1, '旧的构思', now - 3 * DAY), conv(ids.old2, '更旧的构思', now - 10 * DAY)];
  const kavi = join(project, '.kavi');
  mkdirSync(join(kavi, 'chats'), { recursive: true });
  writeFileSync(join(kavi, 'conversations.json'), JSON.stringify({ conversations, runStates: {} }, null, 2));
  const read = (id: string, path: string, t: number) => ({ id, name: 'read_chapter', params: { path }, result: '正文', status: 'done', startedAt: t, finishedAt: t + 400 });
  const reply =
    '<think>## 阶段1：上下文分析\n读了前两章，林渊的出场需要更冷。\n\n## 阶段2：改写方案\n把雪写成夜里唯一的声音。</think>' +
    '开头改得更冷一些，让[[林渊]]的出场更有分量，也与[[不存在的人]]无关。\n\n' +
    '<file_edit path="wiki/chapters/第1章.md">\n<search>雪落在屋檐上。</search>\n<replace>雪无声地压在屋檐上，整座城都睡了。</replace>\n</file_edit>';
  const messages = [
    { id: '1', role: 'user', content: '把第一章开头改得更冷一些', timestamp: now - 5000, conversationId: ids.rich },
    {
      id: '2',
      role: 'assistant',
      content: reply,
      timestamp: now - 1000,
      conversationId: ids.rich,
      references: [{ title: '第1章', path: 'wiki/chapters/第1章.md' }],
      agentToolCalls: [read('c1', '/x/wiki/chapters/第1章.md', now - 4000), read('c2', '/x/wiki/chapters/第2章.md', now - 3500), read('c3', '/x/wiki/chapters/第3章.md', now - 3000), { id: 'c4', name: 'web_search', params: { query: '冬夜 意象' }, result: '{"resultCount":4}', status: 'done', startedAt: now - 2500, finishedAt: now - 2000 }],
      agentStages: [
        { id: 'read_context', title: '读取上下文', status: 'done', summary: '读了前两章', events: [{ id: 'e1', stageId: 'read_context', kind: 'read_source', title: '读取章节', content: '第1章、第2章', timestamp: now - 4000 }], startedAt: now - 4000, finishedAt: now - 3000 },
        { id: 'generate_draft', title: '生成章节草稿', status: 'done', summary: '改写开头', events: [{ id: 'e2', stageId: 'generate_draft', kind: 'stage_output', title: '草稿', content: '雪无声地压在屋檐上', timestamp: now - 2000 }], startedAt: now - 2500, finishedAt: now - 1500 },
      ],
    },
  ];
  writeFileSync(join(kavi, 'chats', `${ids.rich}.json`), JSON.stringify(messages, null, 2));
  writeFileSync(join(kavi, 'chats', `${ids.today}.json`), JSON.stringify([{ id: '3', role: 'user', content: '写一份林渊的人物小传', timestamp: now - 60_000, conversationId: ids.today }]));
  writeFileSync(join(kavi, 'chats', `${ids.old1}.json`), '[]');
  writeFileSync(join(kavi, 'chats', `${ids.old2}.json`), '[]');
}

async function openChapters(page: Page) {
  await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
  await expect(page.getByTestId('knowledge-tree-chapter').getByRole('treeitem')).toHaveCount(2);
}

test('a writer reads a finished reply, applies its edit, manages conversations, and finds them after a restart', async ({ page }, testInfo) => {
  await page.setViewportSize({ width: 1500, height: 940 });
  let run = await startServe();
  const home = run.served.home;
  try {
    await page.goto(run.served.url);
    const project = await createNovel(page, '长夜', join(home, '写作'));
    seed(project);
    // The novel opens again with what its folder now holds.
    await Promise.all([page.waitForEvent('load'), page.reload()]);
    await openChapters(page);
    await openChat(page);
    const chat = page.locator('.kv-chat-panel');
    await expect(chat.locator('.kv-chat-title')).toHaveText('改写第一章开头');

    // The finished reply: its folded reasoning, the stages, the folded reads, wiki links and the edit card.
    const reply = chat.locator('.kv-chat-msg-assistant').last();
    await expect(reply.getByText('工作流阶段 · 2 个阶段')).toBeVisible();
    await reply.getByRole('button', { name: '展开', exact: true }).click();
    await expect(reply.locator('.kv-chat-thinking-body')).toContainText('## 阶段2：改写方案');
    await expect(reply.getByText('生成过程 (2)')).toBeVisible();
    await expect(reply.getByText('已读取章节 3项')).toBeVisible();
    await expect(reply.getByText('联网搜索「冬夜 意象」（4 条来源）')).toBeVisible();
    await expect(reply.getByRole('button', { name: '林渊' })).toHaveAttribute('title', 'Open wiki page: 林渊');
    await expect(reply.getByText('不存在的人')).toHaveAttribute('title', 'Page not found: 不存在的人');
    await expect(reply.getByText('AI 建议修改 1 处')).toBeVisible();
    await expect(chat.getByRole('button', { name: '发送消息' })).toBeDisabled();
    await shot(page, testInfo, '01-reply');

    // The chapter opens from the reference list; applying the edit changes disk and editor.
    await reply.getByRole('button', { name: /\[1\].*第1章/ }).click();
    const editor = page.getByLabel('章节正文');
    await expect(editor).toHaveValue(/雪落在屋檐上/);
    await reply.getByRole('button', { name: '应用', exact: true }).click();
    await expect(reply.getByText('已处理 1 条修改')).toBeVisible();
    const chapterFile = join(project, 'KZ', 'chapters', '第1章.md');
    expect(readFileSync(chapterFile, 'utf8')).toContain('雪无声地压在屋檐上，整座城都睡了。');
    await expect(editor).toHaveValue(/雪无声地压在屋檐上，整座城都睡了。/, { timeout: 5000 });

    // Two chapters attached with "@".
    const input = chat.getByLabel('引用输入框');
    await input.click();
    await page.keyboard.press('@');
    const picker = page.getByRole('dialog', { name: '选择引用内容' });
    await expect(picker.getByText('第2章', { exact: true })).toBeVisible();
    await picker.getByRole('checkbox').nth(0).check();
    await picker.getByRole('checkbox').nth(1).check();
    await expect(picker.getByText('已选 2/10')).toBeVisible();
    await shot(page, testInfo, '02-picker');
    await picker.getByRole('button', { name: '确认引用 2 项' }).click();
    await expect(picker).toHaveCount(0);
    await expect(chat.locator('.kv-chat-composer [data-reference-category="chapter"]')).toHaveCount(2);

    // History: switch, delete, clean up the old ones.
    const historyButton = chat.getByRole('button', { name: '会话历史' });
    await expect(historyButton.locator('.kv-chat-history-badge')).toHaveText('2');
    await historyButton.click();
    const menu = page.getByRole('dialog', { name: '写作会话历史' });
    await expect(menu.getByText('全部会话 4 条')).toBeVisible();
    await shot(page, testInfo, '03-history');
    await menu.getByRole('button', { name: /人物小传/ }).click();
    await expect(chat.locator('.kv-chat-title')).toHaveText('人物小传');
    await historyButton.click();
    await page.getByRole('dialog', { name: '写作会话历史' }).getByRole('listitem').filter({ hasText: '人物小传' }).getByRole('button', { name: '删除会话' }).click();
    await expect(chat.locator('.kv-chat-title')).toHaveText('改写第一章开头');
    await expect.poll(() => existsSync(join(project, '.kavi', 'chats', `${ids.today}.json`))).toBe(false);
    await historyButton.click();
    await page.getByRole('dialog', { name: '写作会话历史' }).getByRole('button', { name: '清理旧会话' }).click();
    await expect(page.getByText('将永久删除 2 条历史会话及其消息，此操作无法撤销。')).toBeVisible();
    await page.getByRole('button', { name: '确认清理' }).click();
    await expect.poll(() => existsSync(join(project, '.kavi', 'chats', `${ids.old2}.json`))).toBe(false);
    await expect.poll(() => JSON.parse(readFileSync(join(project, '.kavi', 'conversations.json'), 'utf8')).conversations.map((c: { id: string }) => c.id), { timeout: 8000 }).toEqual([ids.rich]);

    // Wider by dragging the divider.
    const divider = page.getByRole('separator', { name: '调整 AI 对话宽度' });
    const before = (await chat.boundingBox())!.width;
    const box = (await divider.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + 200);
    await page.mouse.down();
    await page.mouse.move(box.x - 120, box.y + 200, { steps: 6 });
    await page.mouse.up();
    const wider = (await chat.boundingBox())!.width;
    expect(wider).toBeGreaterThan(before + 80);

    for (const [id, name] of SKINS) {
      await page.getByRole('button', { name: '外观' }).click();
      await page.getByRole('menu', { name: '外观' }).getByRole('menuitemradio', { name }).click();
      await shot(page, testInfo, `04-chat-${id}`);
    }

    // After a restart the history and the width are back.
    await page.waitForTimeout(600);
    await run.stop();
    run = await startServe({}, home);
    await Promise.all([page.waitForEvent('load'), page.goto(run.served.url)]);
    await openChapters(page);
    await openChat(page);
    await expect(chat.locator('.kv-chat-title')).toHaveText('改写第一章开头');
    await expect(chat.getByText('已处理 1 条修改')).toBeVisible();
    expect(Math.abs((await chat.boundingBox())!.width - wider)).toBeLessThan(4);
    await chat.getByRole('button', { name: '会话历史' }).click();
    await expect(page.getByRole('dialog', { name: '写作会话历史' }).getByRole('listitem')).toHaveCount(1);
    await shot(page, testInfo, '05-after-restart');
  } finally {
    await run.stop();
  }
});
