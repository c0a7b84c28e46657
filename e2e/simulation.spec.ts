// A writer with a novel of three chapters asks the writing chat to 推演剧情, which opens 剧情推演
// prefilled; configures a hybrid run of 10000 characters at two rounds a node, generates, edits and
// saves a framework, watches the run, reads the report, plays the run back round by round, looks at
// the related clues on the clue map, interviews a character and saves the interview, keeps a
// branch, drafts the chapters along one direction, imports them into the novel (seen in the tree
// and the editor) and binds the framework to 10 chapters of the writing chat, whose next turn names
// it (and after unbinding does not). Each step in the three skins.
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { startFakeProvider, type FakeProvider } from './fakes/fake-provider';
import { expect, startServe, test } from './serve';
import { createNovel } from './shelf';
import { shotsInSkins } from './skins';
import { dataWithModel, openChat, openCreationTool } from './writer';

const CONFIG_ID = 'custom-7d0c9a31-2b4e-4f61-8a2d-5e6f7a8b9c0d';

let provider: FakeProvider;
test.beforeEach(async () => {
  provider = await startFakeProvider();
});
test.afterEach(async () => {
  await provider.close();
});

function text(body: unknown): string {
  const messages = (body as { messages?: Array<{ content: unknown }> })?.messages ?? [];
  return messages.map((m) => (typeof m.content === 'string' ? m.content : JSON.stringify(m.content))).join('\n');
}

const FRAMEWORK = JSON.stringify({
  premise: '灯灭之夜，守门人与信使各怀心事。',
  shortTitle: '城门夜开',
  nodes: [
    { phase: '起', title: '夜半叩门', coreConflict: '开门与否', involvedCharacters: ['林砚', '阿九'], goal: '决定是否开门', causeFromPrev: '故事开端', expectedOutcome: '' },
    // The last node holds only 林砚: 阿九 must still be there to interview afterwards.
    { phase: '合', title: '破晓对峙', coreConflict: '信中真相', involvedCharacters: ['林砚'], goal: '揭开信的秘密', causeFromPrev: '城门已开', expectedOutcome: '' },
  ],
});

const REPORT = JSON.stringify({
  characterAnalyses: [
    { characterId: '林砚', name: '林砚', behaviors: [{ node: '夜半叩门', action: '盘问来人', motivation: '守城之责' }], stateChanges: ['由疑转信'], consistencyScore: 88 },
    { characterId: '阿九', name: '阿九', behaviors: [{ node: '夜半叩门', action: '静观其变', motivation: '藏着信' }], stateChanges: [], consistencyScore: 130 },
  ],
  branches: [
    { title: '开门迎信', summary: '林砚开门，信中真相提前揭开。', keyEvents: ['城门夜开'], probability: '高', pros: '节奏快', cons: '悬念少', recommendation: true },
    { title: '闭门不纳', summary: '林砚拒绝开门，阿九另寻他路。', keyEvents: ['阿九绕城'], probability: 'low', pros: '悬念足', cons: '拖沓', recommendation: false },
  ],
  recommendation: { summary: '建议走开门迎信，保留信的最后一页作为伏笔。' },
});

/** While set, the first decision of the second node never ends: the run stays live until cancelled. */
let holdSecondNode = true;

function answer(body: unknown) {
  const t = text(body);
  const stream = (s: string) => ({ kind: 'stream' as const, tokens: [s], delayMs: 20 });
  if (holdSecondNode && t.includes('当前是节点「破晓对峙」')) return { kind: 'stream' as const, tokens: ['…'], endless: true, delayMs: 200 };
  if (t.includes('资深的故事架构师')) return stream(FRAMEWORK);
  if (t.includes('专业的小说剧情事件设计师')) return stream(JSON.stringify({ setup: ['城外起雾'], rising: ['更鼓乱响'], climax: ['信被火燎'], resolution: ['天光破晓'] }));
  if (t.includes('资深的小说推演分析师')) return stream(REPORT);
  if (t.includes('你是一位专业的小说作者')) return stream(t.includes('「夜半叩门」节点') ? '门外的叩门声响了三下。林砚握紧了刀。' : '天光破晓，阿九把信递了过去。');
  if (t.includes('的身份接受采访')) return stream('我只守着城门，别的我不清楚。');
  if (t.includes('【刚才发生的事情】')) return stream(JSON.stringify({ type: 'react', content: '你我各退一步。', visibility: 'all' }));
  if (t.includes('你正在扮演小说中的真实角色「林砚」')) return stream(JSON.stringify({ type: 'speak', content: '门外何人？', target: '阿九', visibility: 'all' }));
  if (t.includes('你正在扮演小说中的真实角色「阿九」')) return stream(JSON.stringify({ type: 'observe', content: '门外何人，我在看城楼上的灯。', visibility: 'self' }));
  return stream('好的。');
}

function writeNovel(project: string) {
  const chapters = join(project, 'KZ', 'chapters');
  mkdirSync(chapters, { recursive: true });
  for (const [n, title, body] of [
    [1, '灯灭', '城中的灯一夜全灭。林砚守在城门。'],
    [2, '夜雨', '阿九冒雨送来一封信。'],
    [3, '破晓', '林砚与阿九在城楼对峙。'],
  ] as const)
    writeFileSync(join(chapters, `第${n}章-${title}.md`), `---\ntype: chapter\ntitle: "第${n}章 ${title}"\nchapter_number: ${n}\nchapter_status: final\n---\n\n# 第${n}章 ${title}\n\n${body}\n`);
  mkdirSync(join(project, 'KZ', 'outlines'), { recursive: true });
  writeFileSync(join(project, 'KZ', 'outlines', '总纲.md'), '# 总纲\n\n## 世界规则\n\n灯灭则城门不可开。\n');
  const ingest = join(project, '.novel', 'chapter-ingest-output');
  mkdirSync(ingest, { recursive: true });
  const character = (name: string, identity: string) => ({ entryId: `character:${name}`, entryType: 'character', title: name, fields: { name, identity, aliases: [] } });
  writeFileSync(join(ingest, '001.output.json'), JSON.stringify({ wikiUpdatePatch: { sharedWiki: true, entries: [character('林砚', '守城捕快'), character('阿九', '信使')] } }));
}

const view = (page: Page) => page.getByTestId('story-simulation');

test('a writer plays a framework through, interviews, branches, drafts, imports and binds it', async ({ page }, testInfo) => {
  test.setTimeout(240_000);
  const data = dataWithModel('simulation', provider, { configId: CONFIG_ID, apiKey: 'sk-e2e-sim-view', model: 'fake-writer', chat: true });
  provider.respond = answer;
  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    page.setDefaultTimeout(20_000);
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.goto(served.url);
    const project = await createNovel(page, '长夜', join(served.home, '写作'));
    writeNovel(project);
    await page.reload();
    await page.getByText('长夜').first().click().catch(() => {});

    // The writing chat sends a story-simulation request to the room, prefilled with it.
    await openChat(page);
    const chatPanel = page.locator('.kv-chat-panel');
    await chatPanel.getByLabel('引用输入框').fill('推演剧情，看看林砚今夜会不会开门');
    await chatPanel.getByRole('button', { name: '发送消息' }).click();
    // The room can take the work area before the chat draws its answer; the answer is read when
    // the walk comes back to the chat.
    await expect(view(page).locator('.kv-sim-header')).toContainText('长夜 / 故事推演让角色先走一步。');
    await expect(view(page).getByPlaceholder('输入你对剧情走向的想法或约束...')).toHaveValue('推演剧情，看看林砚今夜会不会开门');
    await shotsInSkins(page, testInfo, 'simulation', 'from-chat');
    await expect(page.getByTestId('sim-side')).toContainText('暂无故事框架');
    await view(page).getByRole('button', { name: /混合模式/ }).click();
    await view(page).getByRole('button', { name: '10000字' }).click();
    await view(page).getByRole('button', { name: '快速（2轮）' }).click();
    await expect(view(page)).toContainText('混合模式模式');
    await shotsInSkins(page, testInfo, 'simulation', 'configure');

    await view(page).getByRole('button', { name: '开始提取并生成框架' }).click();
    await expect(view(page).locator('.kv-sim-header')).toContainText('确认故事框架');
    await expect(view(page)).toContainText('夜半叩门');
    await view(page).getByRole('button', { name: '编辑标题' }).click();
    await view(page).getByLabel('框架标题').fill('城门夜话');
    await view(page).getByRole('button', { name: '确定' }).click();
    await view(page).getByRole('button', { name: '保存框架' }).click();
    await expect(page.getByTestId('sim-side')).toContainText('2 节点 · 10000 字');
    const fwDir = join(project, '.kavi', 'simulations', 'frameworks');
    expect(readFileSync(join(fwDir, readdirSync(fwDir)[0]), 'utf8')).toContain('title: "城门夜话"');
    await shotsInSkins(page, testInfo, 'simulation', 'framework');

    // The run, live: the first node plays out, the second waits on its first decision.
    holdSecondNode = true;
    await view(page).getByRole('button', { name: '确认框架，开始推演' }).click();
    const live = view(page).getByTestId('sim-live');
    await expect(live).toContainText('门外何人？', { timeout: 30_000 });
    await expect(live).toContainText('节点 1：夜半叩门');
    // One node of two done (the extraction came with the framework): 40 % of the run, not 75.
    await expect(live.locator('.kv-sim-live-head')).toContainText('40%');
    await shotsInSkins(page, testInfo, 'simulation', 'live');
    await live.getByRole('tab', { name: '过程观察' }).click();
    await expect(live).toContainText('全量角色');

    // Cancelled: the run so far is kept as an unfinished result, then continued from the saved results.
    await live.getByRole('button', { name: '取消推演' }).click();
    await expect(view(page).locator('.kv-sim-header')).toContainText('确认故事框架');
    const resultsDir = () => join(project, '.kavi', 'simulations', 'results', readdirSync(join(project, '.kavi', 'simulations', 'results'))[0]);
    const saved = () => readdirSync(resultsDir()).filter((f) => f.endsWith('.json')).map((f) => JSON.parse(readFileSync(join(resultsDir(), f), 'utf8')));
    await expect.poll(() => saved().map((r) => [r.status, r.partialReason, r.resume?.nextNodeIndex])).toEqual([['cancelled', '用户取消推演', 0]]);
    holdSecondNode = false;
    // The banner sends the writer to 历史推演 to continue: the side list offers it as the editor's does.
    const sideList = page.getByTestId('sim-side').locator('.kv-sim-result-list');
    await expect(sideList).toContainText('未完成');
    await expect(sideList.getByRole('button', { name: '继续推演' })).toBeVisible();
    await shotsInSkins(page, testInfo, 'simulation', 'cancelled');
    await view(page).getByRole('button', { name: '历史推演' }).click();
    const results = page.getByRole('dialog', { name: '历史推演结果' });
    await expect(results).toContainText('未完成');
    await results.getByRole('button', { name: '继续推演', exact: true }).click();
    await expect(view(page).getByTestId('sim-report')).toBeVisible({ timeout: 60_000 });
    await expect(view(page)).toContainText('建议走开门迎信，保留信的最后一页作为伏笔。');
    await expect(view(page)).toContainText('一致性: 100');
    await expect(view(page)).toContainText('门外何人？');
    await shotsInSkins(page, testInfo, 'simulation', 'report');

    // The live screens of the finished run: clues and the process overview.
    await view(page).getByRole('tab', { name: '线索' }).click();
    await expect(view(page).getByTestId('sim-clue').first()).toBeVisible();
    const liveClues = await view(page).getByTestId('sim-clue').count();

    // The continued run played back: stepping back to the first round of the second node shows
    // only what had happened before it, and 回到实时 brings every clue back.
    const playback = view(page).getByRole('group', { name: '回放' });
    await expect(playback).toContainText('实时（共 2 轮可回放）');
    await playback.getByRole('button', { name: '上一轮' }).click();
    await playback.getByRole('button', { name: '上一轮' }).click();
    await expect(playback.getByTestId('sim-playback-at')).toContainText('节点 2：破晓对峙 · 第 1 轮开始时（1/2）');
    const earlier = await view(page).getByTestId('sim-clue').count();
    expect(earlier).toBeGreaterThan(0);
    expect(earlier).toBeLessThan(liveClues);
    await shotsInSkins(page, testInfo, 'simulation', 'playback');
    await playback.getByLabel('回放速度').selectOption('4');
    await playback.getByRole('button', { name: '▶ 播放' }).click();
    await expect(playback).toContainText('实时（共 2 轮可回放）', { timeout: 5_000 });
    await expect(view(page).getByTestId('sim-clue')).toHaveCount(liveClues);

    // Related clues on the map: 林砚's question and 阿九's thought share their words; the relations
    // and the layout come from the simulation worker.
    await view(page).getByRole('button', { name: '关系图' }).click();
    const map = view(page).getByTestId('sim-clue-map');
    await expect(map.getByTestId('sim-map-card')).toHaveCount(liveClues);
    await expect(map.getByTestId('sim-clue-pair').first()).toContainText('门外何人');
    await expect(map.getByTestId('sim-clue-link').first()).toBeAttached();
    expect(page.workers().some((w) => /simulation/.test(w.url()))).toBe(true);
    await map.getByTestId('sim-map-card').first().click();
    await shotsInSkins(page, testInfo, 'simulation', 'clue-map');
    await view(page).getByRole('button', { name: '列表' }).click();
    await view(page).getByRole('tab', { name: '概览' }).click();
    await expect(view(page)).toContainText('全量角色');
    await shotsInSkins(page, testInfo, 'simulation', 'overview');
    await view(page).getByRole('tab', { name: '推演报告' }).click();

    // A branch of this run, kept in the right column.
    await view(page).getByPlaceholder('输入分支名称...').fill('开门版');
    await view(page).getByRole('button', { name: '创建分支' }).click();
    await expect(view(page).getByTestId('sim-branch')).toContainText('开门版');
    await view(page).getByPlaceholder('输入分支名称...').fill('再看一版');
    await view(page).getByPlaceholder('输入分支名称...').press('Enter');
    await expect(view(page).getByTestId('sim-branch')).toHaveCount(2);
    await view(page).getByLabel('选择分支 开门版').check();
    await view(page).getByLabel('选择分支 再看一版').check();
    await view(page).getByRole('button', { name: '对比选中的分支' }).click();
    const compare = view(page).getByTestId('sim-compare');
    await expect(compare.getByTestId('radar-polygon')).toHaveCount(2);
    await shotsInSkins(page, testInfo, 'simulation', 'compare');
    await compare.getByRole('tab', { name: '关键差异' }).click();
    await expect(compare.getByTestId('sim-divergence')).toContainText('无明显分岔');
    await compare.getByRole('button', { name: '返回分支管理' }).click();

    // An interview with 林砚, saved.
    await view(page).getByRole('button', { name: '与 林砚 对话' }).click();
    const chat = view(page).getByTestId('sim-interview');
    await chat.getByPlaceholder('输入你的问题...').fill('那晚你为何开门？');
    await chat.getByPlaceholder('输入你的问题...').press('Enter');
    await expect(chat).toContainText('我只守着城门，别的我不清楚。');
    await chat.getByRole('button', { name: '保存采访对话' }).click();
    await expect(view(page)).toContainText('采访对话已保存（2条消息）');
    expect(readdirSync(join(project, '.kavi', 'simulations', 'interviews')).filter((f) => f.endsWith('.json'))).toHaveLength(1);
    await shotsInSkins(page, testInfo, 'simulation', 'interview');
    await chat.getByRole('button', { name: '关闭对话' }).click();
    // And 阿九, who was not in the last node.
    await view(page).getByRole('button', { name: '与 阿九 对话' }).click();
    await chat.getByPlaceholder('输入你的问题...').fill('那封信是谁给你的？');
    await chat.getByPlaceholder('输入你的问题...').press('Enter');
    await expect(chat.getByText('我只守着城门，别的我不清楚。')).toHaveCount(1);
    await expect(view(page)).not.toContainText('找不到角色');
    await chat.getByRole('button', { name: '关闭对话' }).click();

    // A draft along 开门迎信, imported into the novel.
    await view(page).getByTestId('sim-report-branch').filter({ hasText: '开门迎信' }).getByRole('button', { name: '生成草稿' }).click();
    await expect(view(page).getByTestId('sim-draft')).toBeVisible({ timeout: 30_000 });
    await expect(view(page)).toContainText('门外的叩门声响了三下。林砚握紧了刀。');
    await shotsInSkins(page, testInfo, 'simulation', 'draft');
    await view(page).getByRole('button', { name: '导入到章节库' }).click();
    const dialog = page.getByRole('dialog', { name: '导入草稿到章节库' });
    await expect(dialog).toContainText('从下一个可用章节号（第4章）开始');
    await dialog.getByRole('button', { name: '确认导入（2章）' }).click();
    await expect(dialog.getByTestId('sim-import-done')).toContainText('章节范围：第4章 ~ 第5章');
    await shotsInSkins(page, testInfo, 'simulation', 'import');
    const imported = readFileSync(join(project, 'KZ', 'chapters', '第4章-夜半叩门.md'), 'utf8');
    expect(imported).toContain('title: "第4章 夜半叩门"');
    expect(imported).toContain('framework_title: "城门夜话"');
    await dialog.getByRole('button', { name: '前往章节查看' }).click();
    await expect(page.getByText('第4章 夜半叩门').first()).toBeVisible();
    await expect(page.getByText('门外的叩门声响了三下。林砚握紧了刀。').first()).toBeVisible();

    // Back in the simulation: bind the framework to 10 chapters of the writing chat.
    await openCreationTool(page, '剧情推演室 · 测试版');
    const side = page.getByTestId('sim-side');
    await side.getByRole('button', { name: '绑定到 AI 会话' }).click();
    const bind = page.getByRole('dialog', { name: '绑定框架到 AI 会话' });
    await bind.getByRole('button', { name: '10 章' }).click();
    await bind.getByRole('button', { name: '确认绑定' }).click();
    await expect(side).toContainText('2 节点 · 10000 字 · 已绑定');
    const binding = JSON.parse(readFileSync(join(project, '.kavi', 'simulations', 'bindings', 'active-binding.json'), 'utf8'));
    expect(binding.chapterAllocation.map((a: { startChapter: number; endChapter: number }) => [a.startChapter, a.endChapter])).toEqual([
      [1, 5],
      [6, 10],
    ]);
    await shotsInSkins(page, testInfo, 'simulation', 'binding');

    // The next chat turn's prompt names the bound framework; after 取消绑定 the next one does not.
    const ask = async (question: string) => {
      const from = provider.received.length;
      const panel = page.locator('.kv-chat-panel');
      const replies = await panel.locator('.kv-chat-msg-assistant').count();
      await panel.getByLabel('引用输入框').fill(question);
      await panel.getByRole('button', { name: '发送消息' }).click();
      await expect(panel.locator('.kv-chat-msg-assistant')).toHaveCount(replies + 1, { timeout: 30_000 });
      await expect(panel.getByRole('button', { name: '发送消息' })).toBeVisible({ timeout: 30_000 });
      return provider.received.slice(from).map((r) => text(r.body));
    };
    const toChapters = async () => {
      await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
      await openChat(page);
    };
    await toChapters();
    await expect(page.locator('.kv-chat-panel')).toContainText('已为你打开剧情推演室并预填配置，请在推演室中继续操作。');
    const bound = await ask('林砚今夜该不该开门？');
    expect(bound.some((t) => t.includes('当前绑定故事框架：城门夜话'))).toBe(true);
    await openCreationTool(page, '剧情推演室 · 测试版');
    await side.getByRole('button', { name: '管理绑定' }).click();
    await page.getByRole('dialog', { name: '绑定框架到 AI 会话' }).getByRole('button', { name: '取消绑定' }).click();
    await expect(side).toContainText('2 节点 · 10000 字');
    await expect(side).not.toContainText('已绑定');
    await toChapters();
    const unbound = await ask('阿九的信里写了什么？');
    expect(unbound.length).toBeGreaterThan(0);
    expect(unbound.some((t) => t.includes('当前绑定故事框架'))).toBe(false);
    expect(existsSync(join(project, '.kavi', 'simulations', 'results'))).toBe(true);
  } finally {
    await stop();
  }
});
