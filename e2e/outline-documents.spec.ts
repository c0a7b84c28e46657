// A new writer's volume outline through kavi-serve and the loopback model: in fast mode "生成卷纲"
// answers with Markdown, the full volume data and a save block; the dialog offers the HTML twin;
// the .md, .html and .json land under 卷纲 and the outline opens in 卷纲双格式 with its folding
// tree. A second answer carries its own page with a script, an onerror handler and a form aimed
// at the bridge: it is kept as written but shown only in the frame that runs nothing. A wizard
// request runs its sub-agents, one of which fails, and the run card stands above the merged reply.
import { existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page, TestInfo } from '@playwright/test';
import { BEATS, fullChapter, fullVolume } from '../ui/outline/outline-doc-fixtures';
import { startFakeProvider, type FakeProvider } from './fakes/fake-provider';
import { expect, startServe, test } from './serve';
import { createNovel } from './shelf';
import { ARTIFACTS, shotsInSkins } from './skins';
import { dataWithModel } from './writer';

const CONFIG_ID = 'custom-7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6';

const body = (volume: string) => [`# ${volume} 青云`, '', '## 卷级定位', '少年入宗门，十个故事打通外门。', '', '## 故事1', '林风拜入青云宗。'].join('\n');
const save = (fileName: string, content: string) =>
  ['```json', JSON.stringify({ outlineSaveRequest: { targetFolder: '卷纲', fileName, fileType: 'volume-outline', writeMode: 'create', referencedSkills: ['DagangSkill/juangangzhedieshu'], sourceIntent: '生成卷纲', content } }), '```'].join('\n');
const data = ['```json', JSON.stringify({ volumeOutlineData: fullVolume() }), '```'].join('\n');
const HOSTILE = [
  '```html',
  '<html><body><h1>模型自写页面</h1>',
  '<script>window.parent.__outlinePwned = "script"</script>',
  '<img src="x" onerror="window.parent.__outlinePwned = \'onerror\'">',
  '<form id="f" action="/api/invoke" method="post"><input name="command" value="write_file"></form>',
  '<script>document.getElementById("f").submit()</script>',
  '</body></html>',
  '```',
].join('\n');

let provider: FakeProvider;
test.beforeEach(async () => {
  provider = await startFakeProvider();
});
test.afterEach(async () => {
  await provider.close();
});

async function send(page: Page, message: string) {
  const panel = page.getByTestId('outline-chat-panel');
  await panel.getByLabel('引用输入框').fill(message);
  await panel.getByRole('button', { name: '发送消息' }).click();
}

/** Pictures while the modal save dialog is up: the skin changes the way the appearance settings announce it. */
async function dialogShots(page: Page, testInfo: TestInfo, name: string) {
  mkdirSync(ARTIFACTS, { recursive: true });
  for (const [i, skin] of ['jing', 'zhi', 'xing'].entries()) {
    await page.evaluate((id) => window.dispatchEvent(new CustomEvent('kavi-ui-test-skin-change', { detail: id })), skin);
    await page.waitForTimeout(300);
    const body = await page.screenshot({ path: join(ARTIFACTS, `outline-documents-${name}-${i + 1}.png`) });
    await testInfo.attach(`${name}-${skin}`, { body, contentType: 'image/png' });
  }
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('kavi-ui-test-skin-change', { detail: 'jing' })));
}

const filesUnder = (dir: string) => (existsSync(dir) ? readdirSync(dir, { recursive: true, encoding: 'utf8' }) : []);

test('a volume outline is saved with its folding tree and data, and a model page runs nothing', async ({ page }, testInfo) => {
  test.setTimeout(240_000);
  const home = dataWithModel('outline-documents', provider, { configId: CONFIG_ID, apiKey: 'sk-e2e-volume', chat: true, functionCalling: true });
  provider.when(
    { messages: '生成第二卷卷纲', answer: { kind: 'stream', tokens: [`${body('第二卷')}\n\n`, `${HOSTILE}\n\n`, `${data}\n\n`, save('卷纲-第02卷.md', body('第二卷'))], delayMs: 10 } },
    { messages: '生成第一卷卷纲', answer: { kind: 'stream', tokens: [`${body('第一卷')}\n\n`, `${data}\n\n`, save('卷纲-第01卷.md', body('第一卷'))], delayMs: 10 } },
  );
  provider.respond = () => ({ kind: 'stream', tokens: ['好的。'], delayMs: 10 });

  const { served, stop } = await startServe({ XDG_DATA_HOME: home });
  try {
    page.setDefaultTimeout(20_000);
    await page.setViewportSize({ width: 1500, height: 940 });
    await page.goto(served.url);
    const project = await createNovel(page, '青云', join(served.home, '写作'));
    const folder = join(project, 'KZ', 'outlines', '卷纲');

    await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '大纲' }).click();
    const panel = page.getByTestId('outline-chat-panel');
    await expect(panel).toBeVisible();
    await panel.getByRole('button', { name: 'AI 大纲执行模式' }).click();
    await page.getByRole('menu', { name: 'AI 大纲执行模式' }).getByRole('menuitemradio', { name: /^快速/ }).click();

    await send(page, '生成第一卷卷纲');
    const dialog = page.getByRole('dialog', { name: '请确认要保存的大纲文件' });
    await expect(dialog).toBeVisible({ timeout: 40_000 });
    const html = dialog.getByRole('checkbox', { name: /HTML 形式/ });
    await expect(html).toBeEnabled();
    await expect(html).toBeChecked();
    await dialogShots(page, testInfo, '01-save-dialog');
    await dialog.getByRole('button', { name: '确认保存' }).click();
    await expect(dialog).toHaveCount(0);
    await expect.poll(() => filesUnder(folder).sort()).toEqual(['卷纲-第01卷.html', '卷纲-第01卷.json', '卷纲-第01卷.md']);
    expect(JSON.parse(readFileSync(join(folder, '卷纲-第01卷.json'), 'utf8')).stories).toHaveLength(10);
    expect(readFileSync(join(folder, '卷纲-第01卷.html'), 'utf8')).toContain('卷纲折叠树 · 10 故事 × 10 环节');

    await page.locator('#ui-test-directory').getByRole('treeitem', { name: /第一卷 青云/ }).first().click();
    await expect(page.getByText('卷纲双格式')).toBeVisible();
    const frame = page.frameLocator('iframe[title="卷纲 HTML 预览"]');
    await expect(frame.locator('details.root > summary')).toContainText('第一卷 青云');
    await expect(frame.locator('#story-1')).toHaveAttribute('open', '');
    await shotsInSkins(page, testInfo, 'outline-documents', '02-folding-tree');

    await panel.getByRole('button', { name: /^新建大纲对话/ }).click();
    await send(page, '生成第二卷卷纲');
    await expect(dialog).toBeVisible({ timeout: 40_000 });
    await dialog.getByRole('button', { name: '确认保存' }).click();
    await expect.poll(() => filesUnder(folder).filter((f) => f.includes('第02卷')).sort()).toEqual(['卷纲-第02卷.html', '卷纲-第02卷.json', '卷纲-第02卷.md']);
    expect(readFileSync(join(folder, '卷纲-第02卷.html'), 'utf8')).toContain('模型自写页面');
    await page.locator('#ui-test-directory').getByRole('treeitem', { name: /第二卷 青云/ }).first().click();
    await expect(page.frameLocator('iframe[title="卷纲 HTML 预览"]').locator('h1')).toHaveText('模型自写页面');
    await page.waitForTimeout(500);
    expect(await page.evaluate(() => (window as unknown as { __outlinePwned?: string }).__outlinePwned)).toBeUndefined();
    expect(readFileSync(join(folder, '卷纲-第02卷.md'), 'utf8')).toContain('林风拜入青云宗');
    await shotsInSkins(page, testInfo, 'outline-documents', '03-model-page');
  } finally {
    await stop();
  }
});

const batch = (numbers: number[]) =>
  [
    `## 第 ${numbers[0]}–${numbers[numbers.length - 1]} 章章纲`,
    ...numbers.map((n) => `### 第${n}章\n本章目标：林风入门第 ${n} 步`),
    '```json',
    JSON.stringify({ chapterOutlineBatch: { title: '故事1 章纲', story: { index: 1, name: '入门', range: '1-9', beats: BEATS.slice(0, 9) }, words: 22500, chapters: numbers.map(fullChapter) } }),
    '```',
  ].join('\n');

test('a chapter outline written in three batches ends in one save of the whole story', async ({ page }, testInfo) => {
  test.setTimeout(240_000);
  const home = dataWithModel('outline-chapter-batches', provider, { configId: CONFIG_ID, apiKey: 'sk-e2e-chapters', chat: true, functionCalling: true });
  // later batches carry the earlier prompts in their history, so the latest batch is matched first
  provider.when(
    { messages: '继续生成章纲的第 7–9 章', answer: { kind: 'stream', tokens: [batch([7, 8, 9])], delayMs: 5 } },
    { messages: '继续生成章纲的第 4–6 章', answer: { kind: 'stream', tokens: [batch([4, 5, 6])], delayMs: 5 } },
    { messages: '拆第一个故事的章纲', answer: { kind: 'stream', tokens: [batch([1, 2, 3])], delayMs: 5 } },
  );
  provider.respond = () => ({ kind: 'stream', tokens: ['好的。'], delayMs: 10 });

  const { served, stop } = await startServe({ XDG_DATA_HOME: home });
  try {
    page.setDefaultTimeout(20_000);
    await page.setViewportSize({ width: 1500, height: 940 });
    await page.goto(served.url);
    const project = await createNovel(page, '青云', join(served.home, '写作'));
    await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '大纲' }).click();
    const panel = page.getByTestId('outline-chat-panel');
    await panel.getByRole('button', { name: 'AI 大纲执行模式' }).click();
    await page.getByRole('menu', { name: 'AI 大纲执行模式' }).getByRole('menuitemradio', { name: /^快速/ }).click();

    await send(page, '拆第一个故事的章纲');
    const dialog = page.getByRole('dialog', { name: '请确认要保存的章纲文件' });
    await expect(dialog).toBeVisible({ timeout: 60_000 });
    await expect(dialog.getByRole('textbox', { name: '文件名' })).toHaveValue('章纲-第01–09章');
    await expect(panel.getByText('（系统提示：继续生成下一批章纲）')).toHaveCount(2);
    await dialogShots(page, testInfo, '04-chapter-dialog');
    await dialog.getByRole('button', { name: '确认保存' }).click();
    const folder = join(project, 'KZ', 'outlines', '章纲');
    await expect.poll(() => filesUnder(folder).sort()).toEqual(['章纲-第01–09章.html', '章纲-第01–09章.md']);
    const md = readFileSync(join(folder, '章纲-第01–09章.md'), 'utf8');
    for (const n of [1, 5, 9]) expect(md).toContain(`本章目标：林风入门第 ${n} 步`);
    expect(readFileSync(join(folder, '章纲-第01–09章.html'), 'utf8')).toContain('章纲卡片流 · 17 节标准 × 卷纲骨架对齐');
    expect(existsSync(join(project, '.kavi', '章纲草稿.json'))).toBe(false);
  } finally {
    await stop();
  }
});

test('a wizard request runs its sub-agents and shows the run card with one failure above the merged reply', async ({ page }, testInfo) => {
  test.setTimeout(240_000);
  const home = dataWithModel('outline-multi-agent', provider, { configId: CONFIG_ID, apiKey: 'sk-e2e-agents', chat: true, functionCalling: true });
  const tasks = [
    { id: 'world', name: '世界观 Agent', dimension: '世界观', taskPrompt: '整理青云宗的门规与外门格局' },
    { id: 'cast', name: '人物 Agent', dimension: '人物', taskPrompt: '设计林风与同门的人物关系' },
    { id: 'plot', name: '主线 Agent', dimension: '主线', taskPrompt: '排出十个故事的主线推进' },
  ];
  // the merge asks with the sub-agents' results in hand, so it is matched before them
  provider.when(
    { messages: '## 合并 Agent 运行规则', answer: { kind: 'stream', tokens: ['## 青云合并稿\n\n', '林风拜入青云宗，外门十个故事层层推进。'], delayMs: 10 } },
    { messages: '当前身份：人物 Agent', answer: { kind: 'error', status: 400, format: 'openai', message: '人物 Agent 请求被拒绝' } },
    { messages: '当前身份：世界观 Agent', answer: { kind: 'stream', tokens: ['## 世界观\n青云宗外门九峰。'], delayMs: 10 } },
    { messages: '当前身份：主线 Agent', answer: { kind: 'stream', tokens: ['## 主线\n十个故事打通外门。'], delayMs: 10 } },
    { messages: '你只负责规划大纲子 Agent 任务图', answer: { kind: 'stream', tokens: [JSON.stringify({ tasks })], delayMs: 10 } },
  );
  provider.respond = () => ({ kind: 'stream', tokens: ['好的。'], delayMs: 10 });

  const { served, stop } = await startServe({ XDG_DATA_HOME: home });
  try {
    page.setDefaultTimeout(20_000);
    await page.setViewportSize({ width: 1500, height: 940 });
    await page.goto(served.url);
    await createNovel(page, '青云', join(served.home, '写作'));
    await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '大纲' }).click();
    const panel = page.getByTestId('outline-chat-panel');
    await expect(panel.getByRole('button', { name: 'AI 大纲执行模式' })).toHaveText('标准');
    await panel.getByRole('button', { name: '需求向导' }).click();
    const wizard = page.getByRole('dialog', { name: '生成小说大纲' });
    await wizard.getByLabel('故事灵感 / 处理要求').fill('少年林风拜入青云宗，从外门一路打上内门。');
    await wizard.getByRole('button', { name: '提交需求' }).click();

    const reply = panel.locator('.kv-chat-msg-assistant').last();
    await expect(reply).toContainText('林风拜入青云宗，外门十个故事层层推进。', { timeout: 90_000 });
    await expect(panel.getByRole('button', { name: '发送消息' })).toBeVisible({ timeout: 30_000 });
    const card = reply.getByTestId('multi-agent-card');
    await expect(card).toContainText('完成：2/3');
    await expect(card).toContainText('失败：1');
    await expect(card).toContainText('人物 Agent · 失败');
    await expect(card).toContainText('合并 Agent · 完成');
    await expect(card).not.toContainText('sk-e2e-agents');
    // tall enough that the whole card and the reply under it are in the picture
    await page.setViewportSize({ width: 1500, height: 1500 });
    await shotsInSkins(page, testInfo, 'outline-documents', '05-multi-agent-card');
  } finally {
    await stop();
  }
});
