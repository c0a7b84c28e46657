// A new writer's first turns in the writing chat through kavi-serve and the loopback model: a
// fast chapter that streams in and is saved into the chapter library, a planned chapter whose plan
// is edited before it is written, a reply stopped half way, and a stated preference that the chat
// learns as a lasting rule; pictures in all three skins.
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page, TestInfo } from '@playwright/test';
import { requestTexts, startFakeProvider, type FakeProvider } from './fakes/fake-provider';
import { expect, startServe, test } from './serve';
import { createNovel } from './shelf';
import { ARTIFACTS, shotsInSkins } from './skins';
import { dataWithModel, openChat } from './writer';

const CONFIG_ID = 'custom-7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f';
const HABIT_SYSTEM = '你只负责提取全局用户习惯，并严格返回指定 JSON。';
const PLAN = ['### 1. 本章目标', '林渊夺回北门，让守城人看见他。', '### 4. 分场景执行计划', 'S1 夜探北门；S2 城头对峙；S3 开门。'].join('\n');
/** The standard-mode 第4章 the chapter workflow drafts from the confirmed plan: long enough to count as a chapter. */
const CHAPTER_4 = ['# 第4章 北门', '', '城头的守卫终于看见了他。', ...Array.from({ length: 80 }, (_, i) => `第${i + 1}盏灯笼在风里晃了${i + 3}下，林渊数着城砖往前挪了${i + 2}步。`)].join('\n');
const CHAPTER_3 = ['# 第3章 雪夜', '\n\n', '雪落了一夜，', '北门的灯笼', '在风里摇晃。', '林渊踩着', '没过脚踝的雪', '走到城下，', '抬头望见', '城头那一排', '冻僵的旗。', '他知道，', '今夜必须进城。'];

let provider: FakeProvider;
test.beforeEach(async () => {
  provider = await startFakeProvider();
});
test.afterEach(async () => {
  await provider.close();
});

interface Body {
  messages?: Array<{ role: string; content: unknown }>;
}
const text = (c: unknown) => (typeof c === 'string' ? c : Array.isArray(c) ? c.map((p: { text?: string }) => p.text ?? '').join('') : JSON.stringify(c));
const systemOf = (body: unknown) => text((body as Body).messages?.find((m) => m.role === 'system')?.content ?? '');
/** The writer's request of the last user message, after the prepared context the chat puts before it. */
function lastUserOf(body: unknown): string {
  const whole = text([...((body as Body).messages ?? [])].reverse().find((m) => m.role === 'user')?.content ?? '');
  const marker = '## 当前用户请求\n';
  const at = whole.lastIndexOf(marker);
  return at >= 0 ? whole.slice(at + marker.length) : whole;
}
const chatRequests = () => provider.received.filter((r) => r.method === 'POST' && !systemOf(r.body).includes(HABIT_SYSTEM));

/** Pictures while a modal dialog is up: the skin changes the way the appearance settings announce it. */
async function modalShots(page: Page, testInfo: TestInfo, name: string) {
  mkdirSync(ARTIFACTS, { recursive: true });
  for (const [i, skin] of ['jing', 'zhi', 'xing'].entries()) {
    await page.evaluate((id) => window.dispatchEvent(new CustomEvent('kavi-ui-test-skin-change', { detail: id })), skin);
    await page.waitForTimeout(300);
    const body = await page.screenshot({ path: join(ARTIFACTS, `chat-turn-${name}-${i + 1}.png`) });
    await testInfo.attach(`${name}-${skin}`, { body, contentType: 'image/png' });
  }
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('kavi-ui-test-skin-change', { detail: 'jing' })));
}

async function chooseMode(page: Page, label: string) {
  const chat = page.locator('.kv-chat-panel');
  await chat.getByRole('button', { name: /^(快速|标准|严格)$/ }).click();
  await page.getByRole('menu', { name: 'AI 会话执行模式' }).getByRole('menuitemradio', { name: new RegExp(`^${label}`) }).click();
}

async function sendText(page: Page, message: string) {
  const input = page.locator('.kv-chat-panel').getByLabel('引用输入框');
  await input.fill(message);
  await page.locator('.kv-chat-panel').getByRole('button', { name: '发送消息' }).click();
}

test('a writer writes, plans, stops and teaches the writing chat', async ({ page }, testInfo) => {
  test.setTimeout(180_000);
  const data = dataWithModel('chat-turn', provider, { configId: CONFIG_ID, apiKey: 'sk-e2e-chat', chat: true });
  provider.respond = (body) => {
    const system = systemOf(body);
    const user = lastUserOf(body);
    if (system.includes(HABIT_SYSTEM)) {
      return { kind: 'stream', tokens: [JSON.stringify({ memories: [{ rule: '写作时始终使用第一人称叙述。', category: 'writing_preference', surfaces: ['ai-chat'], confidence: 0.9, evidence_summary: '用户要求以后都用第一人称。' }] })], delayMs: 10 };
    }
    // A standard chapter turn goes through the chapter workflow, whose stages the model answers by their role lines.
    const sent = requestTexts(body);
    if (sent.messages.includes('你是小说写作任务规划助手。')) return { kind: 'stream', tokens: [`写作任务书：${'林渊按计划夜探北门，与守城人对峙，最终让城门在黎明前打开。'.repeat(4)}`], delayMs: 10 };
    if (sent.messages.includes('你是专业小说正文写作助手。')) return { kind: 'stream', tokens: CHAPTER_4.match(/[\s\S]{1,200}/g)!, delayMs: 10 };
    if (user.startsWith('章节计划已确认') && sent.tools.includes('run_chapter_workflow') && sent.toolResults.length === 0) {
      return { kind: 'toolCalls', calls: [{ name: 'run_chapter_workflow', args: { intent: 'write_chapter', userRequest: '写第4章', chapterNumber: 4, workflowMode: 'standard' } }] };
    }
    if (JSON.stringify(body).includes('章节主编策划协议')) return { kind: 'stream', tokens: ['<!-- chapter_plan -->\n', PLAN, '\n<!-- /chapter_plan -->'], delayMs: 40 };
    if (user.startsWith('写第3章')) return { kind: 'stream', tokens: CHAPTER_3, delayMs: 350 };
    if (user.startsWith('写第5章')) return { kind: 'stream', tokens: [], delayMs: 300, endless: true };
    return { kind: 'stream', tokens: ['好的，', '我记住了。'], delayMs: 20 };
  };

  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    await page.setViewportSize({ width: 1500, height: 940 });
    await page.goto(served.url);
    const project = await createNovel(page, '长夜', join(served.home, '写作'));
    const kz = join(project, 'KZ');
    mkdirSync(join(kz, 'chapters'), { recursive: true });
    writeFileSync(join(kz, 'chapters', '第1章.md'), '---\ntype: chapter\ntitle: "第1章 启程"\nchapter_number: 1\nchapter_status: draft\n---\n\n# 第1章 启程\n\n林渊离开了山村。\n');
    writeFileSync(join(kz, 'chapters', '第2章.md'), '---\ntype: chapter\ntitle: "第2章 风雪"\nchapter_number: 2\nchapter_status: draft\n---\n\n# 第2章 风雪\n\n风雪封了山路。\n');
    mkdirSync(join(kz, 'outlines', '章纲'), { recursive: true });
    writeFileSync(join(kz, 'outlines', '章纲', '第3章.md'), '# 第3章 章纲\n\n林渊雪夜抵达北门。\n');
    await Promise.all([page.waitForEvent('load'), page.reload()]);
    await openChat(page);
    const chat = page.locator('.kv-chat-panel');

    // A fast chapter: the reply grows token by token.
    await chooseMode(page, '快速');
    await sendText(page, '写第3章');
    const reply = chat.locator('.kv-chat-msg-assistant').last();
    await expect(reply).toContainText('北门的灯笼');
    await expect(reply).not.toContainText('今夜必须进城');
    await shotsInSkins(page, testInfo, 'chat-turn', '01-streaming');
    // The finished chapter is checked against the story memory, which this new novel does not have yet.
    const tabs = page.locator('.kv-ai-tabs');
    await expect(tabs.getByText('记忆中心无派生数据，本次校验无偏差。')).toBeVisible();
    await tabs.getByRole('tab', { name: '写作对话' }).click();
    await expect(reply).toContainText('今夜必须进城。');
    const first = chatRequests().find((r) => lastUserOf(r.body).startsWith('写第3章'));
    expect(JSON.stringify(first!.body)).toContain('本次写作目标：第 3 章。');

    // Saved into the chapter library: the editor opens it.
    await chat.getByRole('button', { name: '保存到章节库' }).click();
    await expect(chat.getByText('已保存为第3章 雪夜')).toBeVisible();
    const saved = join(kz, 'chapters', '第3章-雪夜.md');
    await expect.poll(() => readFileSync(saved, 'utf8').split('\n').slice(0, 7)).toEqual(['---', 'type: chapter', 'chapter_number: 3', 'chapter_status: draft', 'title: "第3章 雪夜"', expect.stringMatching(/^created: \d{4}-\d{2}-\d{2}$/), '---']);
    await expect(page.getByLabel('章节正文')).toHaveValue(/北门的灯笼/);
    await shotsInSkins(page, testInfo, 'chat-turn', '02-saved');

    // Standard mode with the plan: the plan is edited before the chapter is written.
    await openChat(page);
    await chooseMode(page, '标准');
    await chat.getByRole('button', { name: '计划' }).click();
    await expect(chat.getByRole('button', { name: '计划' })).toHaveAttribute('aria-pressed', 'true');
    await sendText(page, '写第4章');
    const dialog = page.getByRole('dialog', { name: '章节创作计划' });
    await expect(dialog).toBeVisible();
    await expect(dialog).toContainText('标准模式 · 请确认 AI 的创作计划');
    await expect(dialog).toContainText('S1 夜探北门');
    await modalShots(page, testInfo, '03-plan');
    await dialog.getByRole('button', { name: '修改计划' }).click();
    const edit = dialog.getByLabel('编辑章节计划');
    await edit.fill(`${PLAN}\nS4 城门在黎明前打开。`);
    await modalShots(page, testInfo, '04-plan-edit');
    await dialog.getByRole('button', { name: '按修改后的计划写正文' }).click();
    await expect(dialog).toHaveCount(0);
    await expect(chat.locator('.kv-chat-msg-user').last()).toHaveText('执行已确认计划');
    await expect.poll(() => chatRequests().some((r) => lastUserOf(r.body).startsWith('章节计划已确认'))).toBe(true);
    const confirmed = chatRequests().find((r) => lastUserOf(r.body).startsWith('章节计划已确认'))!;
    expect(lastUserOf(confirmed.body)).toContain('=== 已确认的章节计划 ===');
    expect(lastUserOf(confirmed.body)).toContain('S4 城门在黎明前打开。');
    await expect(tabs.getByText('记忆中心无派生数据，本次校验无偏差。')).toBeVisible({ timeout: 30_000 });
    await tabs.getByRole('tab', { name: '写作对话' }).click();
    await expect(chat.locator('.kv-chat-msg-assistant').last()).toContainText('城头的守卫终于看见了他');
    // The finished turn keeps what it cost at the provider under the reply.
    const usage = chat.locator('.kv-chat-usage-button').last();
    await expect(usage).toHaveText(/\d tokens$/);
    await usage.click();
    await expect(chat.getByRole('group', { name: '本轮用量' })).toContainText(/输出\s*\d+ tokens/);
    await page.keyboard.press('Escape');
    await chat.getByRole('button', { name: '计划' }).click();

    // A reply stopped half way.
    await chooseMode(page, '快速');
    await sendText(page, '写第5章');
    await expect(chat.locator('.kv-chat-msg-assistant').last()).toContainText('片段3');
    await chat.getByRole('button', { name: '停止生成' }).click();
    await expect(chat.locator('.kv-chat-msg-assistant').last()).toContainText('已停止生成。');
    await shotsInSkins(page, testInfo, 'chat-turn', '05-stopped');

    // A stated preference is learned once as a lasting rule.
    await sendText(page, '以后写作时都用第一人称');
    await expect(chat.locator('.kv-chat-msg-assistant').last()).toContainText('我记住了。');
    await expect.poll(() => provider.received.filter((r) => systemOf(r.body).includes(HABIT_SYSTEM)).length, { timeout: 10_000 }).toBe(1);
    await expect
      .poll(() => page.evaluate(() => JSON.parse(localStorage.getItem('kavi.global-user-memory.v1') ?? '{"rules":[]}').rules.map((r: { rule: string }) => r.rule)))
      .toEqual(['写作时始终使用第一人称叙述。']);
    await page.waitForTimeout(2000);
    expect(provider.received.filter((r) => systemOf(r.body).includes(HABIT_SYSTEM))).toHaveLength(1);
  } finally {
    await stop();
    rmSync(data, { recursive: true, force: true });
  }
});
