// Mends found by walking the writing flow as a new novelist would, seen through kavi-serve and the
// loopback model: a chapter workflow that fails shows its draft once; pictures in all three skins.
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { failingWorkflow, seedChapters, SHORT_EXPANSION_LINE } from './fakes/failing-workflow';
import { requestTexts, startFakeProvider, type FakeProvider, type Scenario } from './fakes/fake-provider';
import { expect, startServe, test } from './serve';
import { createNovel } from './shelf';
import { ARTIFACTS, shotsInSkins } from './skins';
import { dataWithModel } from './writer';

const CONFIG_ID = 'custom-5d1e0c44-7a2b-4c61-8f3e-2b9a6d7c1e05';

let provider: FakeProvider;
test.beforeEach(async () => {
  provider = await startFakeProvider();
});
test.afterEach(async () => {
  await provider.close();
});

async function openChat(page: Page) {
  const toggle = page.getByRole('button', { name: 'AI 对话' });
  await expect(async () => {
    if ((await toggle.getAttribute('aria-pressed')) !== 'true') await toggle.click();
    await expect(page.locator('.kv-ai-tabs')).toBeVisible({ timeout: 1000 });
  }).toPass({ timeout: 8000 });
}

test('a chapter workflow that fails shows its short draft once, in the generation process', async ({ page }, testInfo) => {
  test.setTimeout(180_000);
  const data = dataWithModel('writer-mends-workflow', provider, { configId: CONFIG_ID, apiKey: 'sk-e2e-mends', chat: true, functionCalling: true });
  provider.respond = failingWorkflow;
  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    await page.setViewportSize({ width: 1500, height: 940 });
    await page.goto(served.url);
    const project = await createNovel(page, '夜探', join(served.home, '写作'));
    seedChapters(project);
    await Promise.all([page.waitForEvent('load'), page.reload()]);
    await openChat(page);
    const chat = page.locator('.kv-chat-panel');
    await chat.getByLabel('引用输入框').fill('写第3章');
    await chat.getByRole('button', { name: '发送消息' }).click();

    const reply = chat.locator('.kv-chat-msg-assistant').last();
    const notice = page.getByRole('alert').filter({ hasText: 'AI 会话生成失败' });
    await expect(notice).toBeVisible({ timeout: 60_000 });
    await expect(reply).toContainText('出错：');
    // The reply, the notice and the conversation's status name the reason and where the text is kept;
    // the failed stage's record in the timeline is the one place that shows the short text.
    const answer = await reply.evaluate((el) => {
      const copy = el.cloneNode(true) as HTMLElement;
      copy.querySelectorAll('.kv-chat-stages, .kv-chat-timeline').forEach((n) => n.remove());
      return copy.innerText;
    });
    expect(answer).toContain('（未达标的原文保留在上方的执行记录中）');
    expect(answer).not.toContain(SHORT_EXPANSION_LINE);
    await expect(notice).toContainText('低于最低完成线 2200 字。（未达标的原文保留在上方的执行记录中）');
    await expect(notice).not.toContainText(SHORT_EXPANSION_LINE);
    await expect(chat.locator('.kv-chat-run-badge')).not.toHaveAttribute('title', new RegExp(SHORT_EXPANSION_LINE));
    const records = reply.locator('.kv-chat-timeline .kv-chat-tool-error').filter({ hasText: SHORT_EXPANSION_LINE });
    await expect(records.first()).toBeVisible();
    for (const record of await records.all()) expect((await record.innerText()).split('原文：').length).toBe(2);
    await page.screenshot({ path: join(ARTIFACTS, 'writer-mends-08-failed-workflow-notice.png') });
    // The notice stays while it offers 强制重试; it is closed for the pictures of the timeline.
    await notice.getByRole('button', { name: '关闭提示' }).click();
    await shotsInSkins(page, testInfo, 'writer-mends', '08-failed-workflow');
  } finally {
    await stop();
    rmSync(data, { recursive: true, force: true });
  }
});

test("the draft hint takes its own line in the chapter header, clear of the text and the find box", async ({ page }, testInfo) => {
  test.setTimeout(120_000);
  const data = dataWithModel('writer-mends-hint', provider, { configId: CONFIG_ID, apiKey: 'sk-e2e-mends', chat: true });
  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.goto(served.url);
    const project = await createNovel(page, '夜探', join(served.home, '写作'));
    seedChapters(project);
    await Promise.all([page.waitForEvent('load'), page.reload()]);
    await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
    await page.getByRole('tree', { name: '章节' }).getByRole('button', { name: /^1 密信/ }).click();
    const frame = page.getByRole('article', { name: '章节编辑器' });
    const note = frame.getByRole('note');
    await expect(note).toContainText('这一章还是草稿。');
    const editor = page.getByLabel('章节正文');
    await editor.click();
    await page.keyboard.press('Control+f');
    await expect(page.getByLabel('查找正文')).toBeFocused();
    const below = async (upper: { y: number; height: number } | null, lower: { y: number } | null) => {
      expect(upper && lower).toBeTruthy();
      expect(upper!.y + upper!.height).toBeLessThanOrEqual(lower!.y + 0.5);
    };
    await below(await note.boundingBox(), await page.locator('.kv-find-bar').boundingBox());
    await below(await note.boundingBox(), await page.locator('.kv-doc-body').boundingBox());
    await shotsInSkins(page, testInfo, 'writer-mends', '17-draft-hint');
    await note.getByRole('button', { name: '知道了' }).click();
    await expect(note).toHaveCount(0);
  } finally {
    await stop();
    rmSync(data, { recursive: true, force: true });
  }
});

/** A chapter of about 2,600 characters whose sentences never repeat. */
function longChapter(): string {
  const lines = ['# 第3章 夜探府衙', '', '　　更鼓三响，府衙后墙的影子压得很低，林远贴着墙根往里摸。'];
  for (let i = 1; lines.join('').length < 2700; i++) lines.push(`　　第${i}道回廊的灯笼晃了${i + 2}下，巡夜人的脚步在第${i * 3}块青砖上停住，林远屏住呼吸数到${i + 10}，才敢挪动半步。`);
  lines.push('　　就在他摸到暗格的一刻，身后的门吱呀一声开了，他却没有回头。');
  return lines.join('\n');
}

const PLOT_ITEMS = ['剧情承接', '主线推进', '人物动机', '冲突强度', '伏笔处理', '节奏', '风格一致性'].map((name) => ({
  name,
  passed: name !== '伏笔处理',
  detail: name === '伏笔处理' ? '密信的伏笔本章没有推进。' : '通过',
  severity: name === '伏笔处理' ? 'warning' : 'info',
  ...(name === '伏笔处理' ? { suggestion: '在暗格里留下密信的一角。' } : {}),
}));

function chapterWorkflow(body: unknown): Scenario {
  const { messages, tools, toolResults } = requestTexts(body);
  if (messages.includes('你是小说写作任务规划助手。')) return { kind: 'stream', tokens: [`写作任务书：\n1. 本章必须完成：林远夜探府衙。\n${'场景推进要紧凑，冲突逐步升级，对话有攻防。'.repeat(4)}`], delayMs: 5 };
  if (messages.includes('你是专业小说正文写作助手。')) return { kind: 'stream', tokens: longChapter().match(/[\s\S]{1,80}/g)!, delayMs: 2 };
  if (messages.includes('你是小说剧情自检助手')) return { kind: 'stream', tokens: [JSON.stringify({ items: PLOT_ITEMS })], delayMs: 5 };
  if (tools.includes('run_chapter_workflow') && toolResults.length === 0) {
    return { kind: 'toolCalls', calls: [{ name: 'run_chapter_workflow', args: { intent: 'write_chapter', userRequest: '写第3章', chapterNumber: 3, workflowMode: 'standard' } }] };
  }
  return { kind: 'stream', tokens: ['好的。'], delayMs: 5 };
}

test('the review tab keeps a chapter reply’s checks when the writer goes back to the dialog, and shows the plot self-check', async ({ page }, testInfo) => {
  test.setTimeout(180_000);
  const data = dataWithModel('writer-mends-review-tab', provider, { configId: CONFIG_ID, apiKey: 'sk-e2e-mends', chat: true, functionCalling: true });
  provider.respond = chapterWorkflow;
  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    await page.setViewportSize({ width: 1500, height: 940 });
    await page.goto(served.url);
    const project = await createNovel(page, '夜探', join(served.home, '写作'));
    seedChapters(project);
    await Promise.all([page.waitForEvent('load'), page.reload()]);
    await openChat(page);
    const tabs = page.locator('.kv-ai-tabs');
    const chat = page.locator('.kv-chat-panel');
    await chat.getByLabel('引用输入框').fill('写第3章');
    await chat.getByRole('button', { name: '发送消息' }).click();

    const reviewTab = tabs.getByRole('tab', { name: '审稿结果' });
    await expect(reviewTab).toHaveAttribute('aria-selected', 'true', { timeout: 60_000 });
    const plot = tabs.getByRole('region', { name: '剧情自检' });
    await expect(plot).toContainText('剧情自检（6/7 项通过）', { timeout: 30_000 });
    await expect(plot).toContainText('由审稿模型评估');
    await expect(plot).toContainText('密信的伏笔本章没有推进。');
    await expect(plot).toContainText('建议：在暗格里留下密信的一角。');
    await shotsInSkins(page, testInfo, 'writer-mends', '16-review-tab');

    // Back to the dialog: the reply is there, and the review tab brings the same checks back.
    await tabs.getByRole('tab', { name: '写作对话' }).click();
    await expect(chat.locator('.kv-chat-msg-assistant').last()).toContainText('就在他摸到暗格的一刻');
    await expect(reviewTab).toBeEnabled();
    await reviewTab.click();
    await expect(plot).toContainText('剧情自检（6/7 项通过）');
    await expect(tabs.locator('.kv-draft-review-status')).toBeVisible();
    // 返回对话 at the foot of the review keeps it too.
    await tabs.getByRole('button', { name: '返回对话' }).click();
    await expect(chat.getByLabel('引用输入框')).toBeVisible();
    await reviewTab.click();
    await expect(plot).toContainText('剧情自检（6/7 项通过）');
  } finally {
    await stop();
    rmSync(data, { recursive: true, force: true });
  }
});

test('the review dashboard, its side panel and the history row count the same six-dimension findings', async ({ page }, testInfo) => {
  test.setTimeout(180_000);
  const data = dataWithModel('writer-mends-dashboard', provider, { configId: CONFIG_ID, apiKey: 'sk-e2e-mends', model: 'fake-editor' });
  const WARN = new Set(['节奏张力', '追读引力', '爽感密度']);
  provider.respond = (body) => {
    const { messages } = requestTexts(body);
    const dimension = /当前只负责“([^”]+)”/.exec(messages)?.[1];
    if (dimension && messages.includes('阶段分析结果：')) {
      const issues = WARN.has(dimension) ? [1, 2].map((n) => ({ severity: 'warning', type: 'x', message: `${dimension}问题${n}`, evidence: '更鼓三响', suggestion: `补写${n}` })) : [];
      return { kind: 'stream', tokens: [JSON.stringify({ score: 70, status: issues.length ? 'medium' : 'pass', summary: `${dimension}小结`, issues })], delayMs: 5 };
    }
    if (dimension) return { kind: 'stream', tokens: ['阶段分析：已核对。'], delayMs: 5 };
    return { kind: 'stream', tokens: ['好的。'], delayMs: 5 };
  };
  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.goto(served.url);
    const project = await createNovel(page, '夜探', join(served.home, '写作'));
    seedChapters(project);
    await Promise.all([page.waitForEvent('load'), page.reload()]);
    await page.getByRole('button', { name: '创作工具' }).click();
    await page.getByRole('menuitem', { name: '审查中心' }).click();
    const side = page.getByRole('complementary', { name: '审查中心' });
    await side.getByLabel('审查章节').selectOption({ label: '第2章 客栈' });
    const board = page.getByRole('region', { name: '项目仪表盘' });
    await expect(board).toBeVisible();
    await page.getByRole('button', { name: '开始审稿' }).click();
    await expect(side.getByText('阻塞:0 高:0 中:6 低:0')).toBeVisible({ timeout: 60_000 });
    await expect(board.getByText('6 中')).toBeVisible();
    await expect(board.getByText('未发现任何问题')).toHaveCount(0);
    await expect(board.getByText('追读引力问题2')).toBeVisible();
    await expect(board.getByText('pull', { exact: true })).toHaveCount(0);
    await shotsInSkins(page, testInfo, 'writer-mends', '05-dashboard');
    await side.getByRole('button', { name: 'AI审稿' }).click();
    const history = page.getByRole('region', { name: '历史审稿记录' });
    await expect(history.getByText('0 个严重问题，6 个警告')).toBeVisible();
    await side.getByRole('button', { name: '节奏张力' }).click();
    await expect(page.getByText('节奏张力评分：70')).toBeVisible();
    await expect(page.locator('.kv-review-status')).toHaveText('中');
    await shotsInSkins(page, testInfo, 'writer-mends', '19-dimension');
  } finally {
    await stop();
    rmSync(data, { recursive: true, force: true });
  }
});
