// A new writer's outline work through kavi-serve and the loopback model: "生成故事大纲" in standard
// mode runs the intent analysis and then the outline, which is saved from the dialog and shows in
// the directory; the requirement wizard; a plan-mode request answered by a plan card; a long reply
// stopped half way; 一键提取 over the outlines; and a chapter sent to the outline assistant.
// Pictures of every step in all three skins.
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page, TestInfo } from '@playwright/test';
import { startFakeProvider, type FakeProvider } from './fakes/fake-provider';
import { expect, startServe, test } from './serve';
import { createNovel } from './shelf';
import { ARTIFACTS, shotsInSkins } from './skins';
import { dataWithModel } from './writer';

const CONFIG_ID = 'custom-5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d';

const INTENT_CLEAR = [
  '范围已经清楚：为新书生成完整的故事大纲。\n',
  '<!-- intent_clarity -->{"clarity":"clear","module":"故事大纲","analysis":"新书尚无大纲，需要一份完整的故事大纲。","question":"","options":[]}<!-- /intent_clarity -->',
];

const OUTLINE_BODY = ['# 长夜 故事大纲', '', '## 核心设定', '- **主角：**林渊，守城人之子', '- **冲突：**北门失守，雪夜夺城', '', '## 主线', '林渊在雪夜潜回北门，揭开守城人背叛的真相，最终在黎明前打开城门。'].join('\n');
const SAVE_BLOCK = [
  '```json',
  JSON.stringify({ outlineSaveRequest: { targetFolder: '大纲', fileName: '长夜故事大纲.md', fileType: 'outline', writeMode: 'create', referencedSkills: [], sourceIntent: '生成故事大纲', content: OUTLINE_BODY } }),
  '```',
].join('\n');

const PLAN_QUESTIONS = [
  '生成卷纲前还缺少两项要素。\n',
  '<!-- outline_plan -->',
  JSON.stringify({
    status: 'needs_input',
    module: '卷纲',
    elements: [{ key: 'genre', value: '玄幻', source: 'project', satisfied: true }],
    missing: ['主线冲突'],
    questions: [{ id: 'q1', key: 'mainConflict', question: '第一卷的主线冲突是什么？', multiple: false, options: [{ id: 'A', label: '夺回北门', description: '' }, { id: 'B', label: '为父复仇', description: '' }, { id: 'C', label: '守住旧誓', description: '' }] }],
  }),
  '<!-- /outline_plan -->',
];

let provider: FakeProvider;
test.beforeEach(async () => {
  provider = await startFakeProvider();
});
test.afterEach(async () => {
  await provider.close();
});

/** Pictures while a modal dialog is up (the appearance menu is behind it): the skin is changed the way the appearance settings announce it. */
async function dialogShots(page: Page, testInfo: TestInfo, name: string) {
  mkdirSync(ARTIFACTS, { recursive: true });
  for (const [i, skin] of ['jing', 'zhi', 'xing'].entries()) {
    await page.evaluate((id) => window.dispatchEvent(new CustomEvent('kavi-ui-test-skin-change', { detail: id })), skin);
    await page.waitForTimeout(300);
    const body = await page.screenshot({ path: join(ARTIFACTS, `outline-agent-${name}-${i + 1}.png`) });
    await testInfo.attach(`${name}-${skin}`, { body, contentType: 'image/png' });
  }
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('kavi-ui-test-skin-change', { detail: 'jing' })));
}

async function chooseOutlineMode(page: Page, label: string) {
  const panel = page.getByTestId('outline-chat-panel');
  await panel.getByRole('button', { name: 'AI 大纲执行模式' }).click();
  await page.getByRole('menu', { name: 'AI 大纲执行模式' }).getByRole('menuitemradio', { name: new RegExp(`^${label}`) }).click();
}

async function sendOutline(page: Page, message: string) {
  const panel = page.getByTestId('outline-chat-panel');
  await panel.getByLabel('引用输入框').fill(message);
  await panel.getByRole('button', { name: '发送消息' }).click();
}

function filesUnder(dir: string): string[] {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true, encoding: 'utf8' });
}

test('a writer builds a story outline with the outline assistant', async ({ page }, testInfo) => {
  test.setTimeout(240_000);
  const data = dataWithModel('outline-agent', provider, { configId: CONFIG_ID, apiKey: 'sk-e2e-outline', chat: true, functionCalling: true });
  // The first matching rule answers: the generation turn carries the writer's words too, so it comes first.
  provider.when(
    { messages: '请按「AI大纲生成工作流」生成', answer: { kind: 'stream', tokens: [`${OUTLINE_BODY}\n\n`, SAVE_BLOCK], delayMs: 30 } },
    { messages: '生成故事大纲', answer: { kind: 'stream', tokens: INTENT_CLEAR, delayMs: 20 } },
    { messages: '计划模式要素盘点', answer: { kind: 'stream', tokens: PLAN_QUESTIONS, delayMs: 20 } },
    { messages: '慢慢讲讲这个世界', answer: { kind: 'stream', tokens: [], delayMs: 200, endless: true } },
  );
  provider.respond = () => ({ kind: 'stream', tokens: ['好的。'], delayMs: 10 });

  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    page.setDefaultTimeout(20_000);
    await page.setViewportSize({ width: 1500, height: 940 });
    await page.goto(served.url);
    const project = await createNovel(page, '长夜', join(served.home, '写作'));
    const kz = join(project, 'KZ');
    mkdirSync(join(kz, 'chapters'), { recursive: true });
    writeFileSync(join(kz, 'chapters', '第1章.md'), '---\ntype: chapter\ntitle: "第1章 雪夜"\nchapter_number: 1\nchapter_status: draft\n---\n\n# 第1章 雪夜\n\n林渊回到北门。\n');
    await Promise.all([page.waitForEvent('load'), page.reload()]);

    // The outline view: the library header above, the assistant beside the editor.
    await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '大纲' }).click();
    const panel = page.getByTestId('outline-chat-panel');
    await expect(panel).toBeVisible();
    await expect(page.getByTestId('outline-sources-header')).toContainText('大纲库');
    await expect(panel.getByText('从一个想法开始')).toBeVisible();
    await shotsInSkins(page, testInfo, 'outline-agent', '01-empty');

    // Standard mode: the intent analysis says "clear", the outline follows with its save block.
    await expect(panel.getByRole('button', { name: 'AI 大纲执行模式' })).toHaveText('标准');
    await sendOutline(page, '生成故事大纲');
    await expect(panel.locator('.kv-chat-msg-user').first()).toHaveText('生成故事大纲');
    const dialog = page.getByRole('dialog', { name: '请确认要保存的大纲文件' });
    await expect(dialog).toBeVisible({ timeout: 40_000 });
    await expect(panel.locator('.kv-chat-msg-assistant').last()).toContainText('雪夜夺城');
    await dialogShots(page, testInfo, '02-save-dialog');
    await dialog.getByRole('button', { name: '确认保存' }).click();
    await expect(dialog).toHaveCount(0);
    await expect.poll(() => filesUnder(join(kz, 'outlines')).some((f) => f.endsWith('长夜故事大纲.md'))).toBe(true);
    const saved = filesUnder(join(kz, 'outlines')).find((f) => f.endsWith('长夜故事大纲.md'))!;
    expect(readFileSync(join(kz, 'outlines', saved), 'utf8')).toContain('雪夜夺城');
    await expect(page.locator('#ui-test-directory').getByRole('treeitem', { name: /长夜 故事大纲/ })).toBeVisible();
    await shotsInSkins(page, testInfo, 'outline-agent', '03-saved');

    // The requirement wizard from the composer's hint.
    await panel.getByRole('button', { name: '需求向导' }).click();
    const wizard = page.getByRole('dialog', { name: '生成小说大纲' });
    await expect(wizard).toBeVisible();
    await dialogShots(page, testInfo, '04-wizard');
    await page.keyboard.press('Escape');
    await expect(wizard).toHaveCount(0);

    // Plan mode: the inventory turn asks through a plan card.
    await panel.getByRole('button', { name: /^新建大纲对话/ }).click();
    await chooseOutlineMode(page, '计划');
    await sendOutline(page, '生成卷纲');
    await expect(panel.getByText('第一卷的主线冲突是什么？')).toBeVisible({ timeout: 30_000 });
    await expect(panel.getByRole('button', { name: '提交补充要素' })).toBeDisabled();
    await panel.getByRole('button', { name: /夺回北门/ }).click();
    await expect(panel.getByRole('button', { name: '提交补充要素' })).toBeEnabled();
    await shotsInSkins(page, testInfo, 'outline-agent', '05-plan-card');

    // A long reply in fast mode, stopped half way: the text so far stays with the stop line.
    await panel.getByRole('button', { name: /^新建大纲对话/ }).click();
    await chooseOutlineMode(page, '快速');
    await sendOutline(page, '慢慢讲讲这个世界');
    await expect(panel.locator('.kv-chat-msg-assistant').last()).toContainText('片段3', { timeout: 30_000 });
    await shotsInSkins(page, testInfo, 'outline-agent', '06-streaming');
    await panel.getByRole('button', { name: '停止生成' }).click();
    await expect(panel.locator('.kv-chat-msg-assistant').last()).toContainText('⚠️ 生成已停止，以上为已生成的内容。');
    await expect(panel.getByRole('button', { name: '发送消息' })).toBeVisible();
    await shotsInSkins(page, testInfo, 'outline-agent', '07-stopped');

    // 一键提取 over the library: the range dialog, then the result under the header.
    const header = page.getByTestId('outline-sources-header');
    await header.getByRole('button', { name: '一键提取' }).click();
    const range = page.getByRole('dialog', { name: '选择提取范围' });
    await expect(range).toBeVisible();
    await dialogShots(page, testInfo, '08-bulk-dialog');
    await range.getByRole('button', { name: '提取全部' }).click();
    await expect(header.locator('.kv-outline-result')).toContainText('一键提取', { timeout: 60_000 });
    await shotsInSkins(page, testInfo, 'outline-agent', '09-bulk-result');

    // A chapter from the directory goes into the outline composer.
    await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
    // A page's actions show (and take room) only while its row is pointed at, as a writer reaches them.
    const more = page.getByRole('button', { name: /第1章.*的更多操作/ });
    await page.locator('#ui-test-directory .kv-tree-page').filter({ has: more }).hover();
    await page.locator('#ui-test-directory').getByRole('button', { name: /第1章.*的更多操作/ }).click();
    await page.getByRole('menuitem', { name: '发送到AI大纲' }).click();
    await expect(panel).toBeVisible();
    await expect(panel.locator('.kv-chat-composer-chips')).toContainText('第1章');
    await shotsInSkins(page, testInfo, 'outline-agent', '10-sent-to-outline');
  } finally {
    await stop();
  }
});
