// A writer asks the writing chat for 第3章 in strict mode through kavi-serve and the loopback model,
// which answers each workflow stage by its role line: the stage timeline reads the context, plans,
// drafts and checks; the memory check finds that 林远 suddenly knows where the secret letter is,
// the model's repair still says so, and the writer accepts the revision and saves the chapter.
// Pictures in all three skins.
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { requestTexts, startFakeProvider, type FakeProvider, type Scenario } from './fakes/fake-provider';
import { expect, startServe, test } from './serve';
import { createNovel } from './shelf';
import { shotsInSkins } from './skins';
import { dataWithModel } from './writer';

const CONFIG_ID = 'custom-3b7e9d21-6c4a-4f0e-9a1d-5e8f7c6b4a30';
const DEVIATION = '林远知道了密信的下落';

/** A chapter of about 2,600 characters whose sentences never repeat, with the deviation in its third line. */
function chapterText(title: string, marker = ''): string {
  const lines = [`# 第3章 ${title}`, '', '更鼓三响，府衙后墙的影子压得很低，林远贴着墙根往里摸。', `他翻过墙头时，${DEVIATION}，这念头让他手心发烫。${marker}`];
  for (let i = 1; lines.join('').length < 2700; i++) {
    lines.push(`第${i}道回廊的灯笼晃了${i + 2}下，巡夜人的脚步在第${i * 3}块青砖上停住，林远屏住呼吸数到${i + 10}，才敢挪动半步。`);
  }
  lines.push('就在他摸到暗格的一刻，身后的门吱呀一声开了。');
  return lines.join('\n');
}
const DRAFT = chapterText('夜探府衙');
const REVISED = chapterText('夜探府衙', '可他还不能确定。');

const ROLE_ANSWERS: Array<[string, string]> = [
  ['你是小说写作任务规划助手。', `写作任务书：\n1. 本章必须完成：林远潜入府衙，找到藏密信的暗格。\n2. 禁止违背：林远此时并不知道密信的下落，只能推测。\n3. 结尾钩子：暗格打开的瞬间，身后有人推门。\n${'场景推进要紧凑，冲突逐步升级，对话有攻防。'.repeat(3)}`],
  ['你是专业小说正文写作助手。', DRAFT],
  ['你是小说剧情自检助手', JSON.stringify({ items: ['剧情承接', '主线推进', '人物动机', '冲突强度', '伏笔处理', '节奏', '风格一致性'].map((name) => ({ name, passed: true, detail: '通过', severity: 'info' })) })],
  ['你是小说校对编辑', REVISED],
  ['专业的小说审稿编辑', '审查完成。\n[]'],
];

let provider: FakeProvider;
test.beforeEach(async () => {
  provider = await startFakeProvider();
});
test.afterEach(async () => {
  await provider.close();
});

function answer(body: unknown): Scenario {
  const { messages, tools, toolResults } = requestTexts(body);
  for (const [line, text] of ROLE_ANSWERS) if (messages.includes(line)) return { kind: 'stream', tokens: text.match(/[\s\S]{1,80}/g) ?? [text], delayMs: 5 };
  if (tools.includes('run_chapter_workflow') && toolResults.length === 0) {
    return { kind: 'toolCalls', calls: [{ name: 'run_chapter_workflow', args: { intent: 'write_chapter', userRequest: '写第3章', chapterNumber: 3, workflowMode: 'strict' } }] };
  }
  return { kind: 'stream', tokens: ['好的。'], delayMs: 5 };
}

function seed(project: string) {
  const kz = join(project, 'KZ');
  mkdirSync(join(kz, 'chapters'), { recursive: true });
  writeFileSync(join(kz, 'chapters', '第1章.md'), '---\ntype: chapter\ntitle: "第1章 密信"\nchapter_number: 1\nchapter_status: draft\n---\n\n# 第1章 密信\n\n苏晴把一封密信塞进林远怀里，转身没入夜色。\n');
  writeFileSync(join(kz, 'chapters', '第2章.md'), '---\ntype: chapter\ntitle: "第2章 客栈"\nchapter_number: 2\nchapter_status: draft\n---\n\n# 第2章 客栈\n\n密信被人调包，林远在客栈里发觉怀中只剩一张白纸。\n');
  mkdirSync(join(kz, 'outlines', '章纲'), { recursive: true });
  writeFileSync(join(kz, 'outlines', '章纲', '第3章.md'), '# 第3章 章纲\n\n林远夜探府衙，寻找被调包的密信。\n');
  const novel = join(project, '.novel');
  mkdirSync(join(novel, 'snapshots'), { recursive: true });
  const snapshot = (n: number, summary: string, endingHook: string) => ({
    chapterId: `chapter-${n}`,
    chapterNumber: n,
    summary,
    characters: ['林远', '苏晴'],
    locations: [],
    organizations: [],
    items: ['密信'],
    events: [],
    characterStateChanges: [],
    relationshipChanges: [],
    knowledgeChanges: [],
    foreshadowingChanges: [],
    newCanonFacts: [],
    timelineEvents: [],
    conflicts: [],
    endingHook,
    graphNodes: [],
    graphEdges: [],
  });
  writeFileSync(join(novel, 'snapshots', '001.snapshot.json'), JSON.stringify(snapshot(1, '苏晴把密信交给林远。', '林远收好密信，决定连夜出城。')));
  writeFileSync(join(novel, 'snapshots', '002.snapshot.json'), JSON.stringify(snapshot(2, '密信在客栈被调包。', '林远发现密信被调包，怀疑府衙的人动了手脚。')));
  writeFileSync(join(novel, 'cognition-state.json'), JSON.stringify({ characters: [{ character: '林远', knows: ['密信被调包'], doesNotKnow: ['密信的下落'] }], readerKnows: [], lastUpdatedChapter: 2 }));
}

async function openChat(page: Page) {
  const toggle = page.getByRole('button', { name: 'AI 对话' });
  await expect(async () => {
    if ((await toggle.getAttribute('aria-pressed')) !== 'true') await toggle.click();
    await expect(page.locator('.kv-ai-tabs')).toBeVisible({ timeout: 1000 });
  }).toPass({ timeout: 8000 });
}

test('a strict chapter runs through the workflow stages, and its memory check is reviewed, accepted and saved', async ({ page }, testInfo) => {
  test.setTimeout(180_000);
  const data = dataWithModel('chapter-workflow', provider, { configId: CONFIG_ID, apiKey: 'sk-e2e-workflow', chat: true, functionCalling: true });
  provider.respond = answer;

  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    await page.setViewportSize({ width: 1500, height: 940 });
    await page.goto(served.url);
    const project = await createNovel(page, '密信', join(served.home, '写作'));
    seed(project);
    await Promise.all([page.waitForEvent('load'), page.reload()]);
    await openChat(page);
    const tabs = page.locator('.kv-ai-tabs');
    const chat = page.locator('.kv-chat-panel');
    await expect(tabs.getByRole('tab', { name: '写作对话' })).toHaveAttribute('aria-selected', 'true');

    await chat.getByRole('button', { name: /^(快速|标准|严格)$/ }).click();
    await page.getByRole('menu', { name: 'AI 会话执行模式' }).getByRole('menuitemradio', { name: /^严格/ }).click();
    await chat.getByLabel('引用输入框').fill('写第3章');
    await chat.getByRole('button', { name: '发送消息' }).click();

    // The memory check of the finished reply takes the pane: one cognition deviation, the repair compared.
    const review = tabs.locator('.kv-draft-review');
    await expect(review).toBeVisible({ timeout: 60_000 });
    await expect(review.getByRole('status')).toContainText('仍有 1 项偏差未消解', { timeout: 30_000 });
    await expect(tabs.getByRole('tab', { name: '写作对话' })).toBeDisabled();
    await expect(review.getByText('偏差报告（1 项）')).toBeVisible();
    const row = review.locator('.kv-draft-review-row');
    await expect(row).toHaveCount(1);
    await expect(row).toContainText('角色认知');
    await expect(row).toContainText('林远不知道密信的下落');
    await row.click();
    await expect(review.getByText('记忆中心记录：林远 不知道「密信的下落」')).toBeVisible();
    await expect(review.getByText('修订前后对比')).toBeVisible();
    await expect(review.locator('.kv-compare')).toContainText('可他还不能确定。');
    await shotsInSkins(page, testInfo, 'chapter-workflow', '01-review');

    await review.getByRole('button', { name: '接受修订' }).click();
    await expect(review.getByText('已处理本次审稿结果。')).toBeVisible();
    await tabs.getByRole('tab', { name: '写作对话' }).click();

    // The reply: the workflow's stages with their texts, and the accepted revision as its text.
    const reply = chat.locator('.kv-chat-msg-assistant').last();
    await expect(reply).toContainText('可他还不能确定。');
    // The chapter itself, not the tool's summary of the run, is the reply.
    await expect(reply).not.toContainText('章节工作流完成');
    await expect(reply.getByRole('heading', { name: '第3章 夜探府衙' })).toBeVisible();
    const stages = reply.getByRole('region', { name: '生成过程' });
    for (const title of ['读取上下文', '分析剧情走向', '生成章节草稿', '校验与修正', '最终输出']) await expect(stages.getByText(title, { exact: true })).toBeVisible();
    await stages.getByText('读取上下文', { exact: true }).click();
    await expect(stages).toContainText('已读取：作品完整大纲');
    await stages.getByText('分析剧情走向', { exact: true }).click();
    await expect(stages).toContainText('林远潜入府衙，找到藏密信的暗格。');
    await stages.getByText('最终输出', { exact: true }).click();
    await expect(stages).toContainText('最终正文已生成，约');
    await shotsInSkins(page, testInfo, 'chapter-workflow', '02-stages');

    await chat.getByRole('button', { name: '保存到章节库' }).click();
    await expect(chat.getByText('已保存为第3章 夜探府衙')).toBeVisible();
    const saved = join(project, 'KZ', 'chapters', '第3章-夜探府衙.md');
    await expect.poll(() => (existsSync(saved) ? readFileSync(saved, 'utf8') : '')).toContain('chapter_number: 3');
    const file = readFileSync(saved, 'utf8');
    expect(file.split('\n').slice(0, 5)).toEqual(['---', 'type: chapter', 'chapter_number: 3', 'chapter_status: draft', 'title: "第3章 夜探府衙"']);
    expect(file).toContain('可他还不能确定。');
    expect(file).toContain('就在他摸到暗格的一刻，身后的门吱呀一声开了。');
    await shotsInSkins(page, testInfo, 'chapter-workflow', '03-saved');
  } finally {
    await stop();
    rmSync(data, { recursive: true, force: true });
  }
});
