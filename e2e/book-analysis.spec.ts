// The reference-book library as a new writer uses it, through kavi-serve with the fake provider
// playing the model by what each request holds: import a novel with all three analyses, choose the
// range, recognise and choose characters, watch the task, read the characters, a story map in its
// frame and the Writing DNA, pin a passage, generate a skill, add it to the soul library and enable
// the style.
// The view, its dialogs and the map's frame are shown in all three skins.
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page, TestInfo } from '@playwright/test';
import { startFakeProvider, type FakeProvider } from './fakes/fake-provider';
import { expect, startServe, test } from './serve';
import { ARTIFACTS, SKINS, chooseSkin, shotsInSkins } from './skins';
import { dataWithModel, openCreationTool, openWithNewNovel } from './writer';

const NOVEL = [
  '第一章 灯灭',
  '城中的灯一夜全灭。林砚守在城门。林砚低声说：“灯灭则城门不可开，这是规矩。”',
  '',
  '第二章 夜雨',
  '阿九冒雨送来一封信。林砚接过信，没有拆开。阿九说：“信里写的，是你父亲当年没说完的话。”',
  '',
  '第三章 破晓',
  '林砚与阿九在城楼对峙。林砚终于拆开了信：“原来开门的人，一直是我。”阿九转身走进晨雾。',
  '',
].join('\n');

const RECOGNITION = JSON.stringify([
  { name: '林砚', importanceScore: 90, category: '主角', chapterIndices: [0, 1, 2] },
  { name: '阿九', importanceScore: 60, category: '配角', chapterIndices: [1, 2] },
]);

const profile = (name: string, quote: string, chapterId: string) =>
  JSON.stringify({
    name,
    aliases: [],
    category: name === '林砚' ? 'protagonist' : 'supporting',
    description: `${name}是灯下城的人物`,
    personality: name === '林砚' ? '克制、守规矩' : '果决、话少',
    motivation: name === '林砚' ? '守住城门' : '送达真相',
    behaviorPatterns: '先观察再开口',
    speechStyle: '短句，语气低',
    representativeQuotes: [{ chapterId, text: quote }],
  });

const event = (label: string, spinoff?: string) => ({ label, beats: [`${label}的经过`], characters: ['林砚'], ...(spinoff ? { spinoff } : {}) });
const STORY = JSON.stringify({
  mainLineLabel: '守门人之谜',
  mainSummary: '守门人在灯灭之夜接信，终知自己就是开门的人',
  chapters: [
    { id: 'ch-0001', order: 1, title: '灯灭', summary: '灯灭，守门', mainEvents: [event('全城灯灭')], branches: [{ kind: 'foreshadow', label: '灯灭的规矩', triggeredBy: '全城灯灭', events: [] }] },
    { id: 'ch-0002', order: 2, title: '夜雨', summary: '送信', mainEvents: [event('雨夜来信')], branches: [] },
    { id: 'ch-0003', order: 3, title: '破晓', summary: '拆信', mainEvents: [event('城楼拆信', '晨雾中的去向')], branches: [{ kind: 'emotion', label: '<script>旧识</script>', triggeredBy: '城楼拆信', events: [] }] },
  ],
});

const L1 = JSON.stringify({ languageDna: '短句为主，动作先行。', rhythmGuide: '一句一段推进紧张。', sentenceStyle: '口语短句' });
const L2 = JSON.stringify({ structurePatterns: '开场即异变，章尾留悬念。', samples: ['城中的灯一夜全灭。'], evidence: [{ chapterId: 'ch-0001', text: '城中的灯一夜全灭。', tags: ['开场'] }] });
const L3 = JSON.stringify({ cognitiveFrame: '贴身第三人称，限知。' });
const DNA = '# 灯下 Writing DNA\n\n短句、动作先行、章尾留钩。\n\n## 风格硬约束\n1. 每段推进情节。\n2. 对白短促。';
const AUDIT = JSON.stringify({ triple: [], pressure: [] });

let fake: FakeProvider;
test.beforeAll(async () => {
  fake = await startFakeProvider();
  const say = (text: string) => ({ kind: 'stream' as const, tokens: [text], delayMs: 5 });
  fake.when(
    { messages: '你是一个中文小说角色分析助手', answer: say(RECOGNITION) },
    { messages: '请深度分析小说角色"林砚"', answer: say(profile('林砚', '灯灭则城门不可开，这是规矩。', 'ch-0001')) },
    { messages: '请深度分析小说角色"阿九"', answer: say(profile('阿九', '信里写的，是你父亲当年没说完的话。', 'ch-0002')) },
    { messages: '你是严谨的小说故事结构拆解助手', answer: say(STORY) },
    { messages: '你是专业的小说文风分析助手', answer: say(L1) },
    { messages: '你是专业的小说结构分析助手', answer: say(L2) },
    { messages: '你是专业的小说叙事分析助手', answer: say(L3) },
    { messages: '你是文风蒸馏专家', answer: say(DNA) },
    { messages: '请为小说角色生成一个完整的 Skill 技能文档', answer: say('# 林砚 Skill\n\n守门人，说话短。') },
    { messages: '你是拆书质量审计员', answer: say(AUDIT) },
  );
});
test.afterAll(async () => {
  await fake.close();
});

async function chooseFile(page: Page, path: string) {
  const chooser = page.getByTestId('kavi-dialog');
  await chooser.getByTestId('kavi-dialog-path').fill(path);
  await chooser.getByTestId('kavi-dialog-ok').click();
  await expect(chooser).toHaveCount(0);
}

/** A modal dialog in each skin: the skin is chosen with it closed, then it is opened again. */
async function dialogInSkins(page: Page, testInfo: TestInfo, name: string, close: () => Promise<void>, open: () => Promise<void>) {
  mkdirSync(ARTIFACTS, { recursive: true });
  for (const [i, skin] of SKINS.entries()) {
    await close();
    await chooseSkin(page, skin);
    await open();
    await page.waitForTimeout(300);
    await testInfo.attach(`${name}-${skin}`, { body: await page.screenshot({ path: join(ARTIFACTS, `book-analysis-${name}-${i + 1}.png`) }), contentType: 'image/png' });
  }
}

test('a writer analyses an imported novel and takes its characters, story map and Writing DNA into the project', async ({ page }, testInfo) => {
  test.setTimeout(240_000);
  const data = dataWithModel('book-analysis', fake, { configId: 'e2e-analysis', apiKey: 'sk-e2e-analysis' });
  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    const folder = join(served.home, '下载');
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, '灯下.txt'), NOVEL);
    const project = await openWithNewNovel(page, served);

    await openCreationTool(page, '拆书库');
    await page.getByRole('button', { name: '导入作品' }).click();
    const importDialog = page.getByRole('dialog', { name: /导入小说/ });
    await importDialog.getByRole('button', { name: '选择文件' }).click();
    await chooseFile(page, join(folder, '灯下.txt'));
    for (const skill of ['角色 Skill', '故事 Skill', '文风 Skill']) await importDialog.getByLabel(skill).check();
    await importDialog.getByRole('button', { name: '开始导入' }).click();
    await expect(importDialog).toHaveCount(0);

    // The imported book waits for its range.
    await page.getByRole('button', { name: '选择章节' }).click({ timeout: 60_000 });
    const range = page.getByRole('dialog', { name: '设置分析范围' });
    await expect(range.getByText('当前作品共 3 章；单次最多分析 100 章，请选择第 1～3 章。')).toBeVisible();
    await range.getByLabel('起始章节').fill('0');
    await expect(range.getByRole('alert')).toHaveText('起始章节必须大于 0');
    await expect(range.getByRole('button', { name: '开始分析' })).toBeDisabled();
    const fillRange = async () => {
      await range.getByLabel('起始章节').fill('1');
      await range.getByLabel('结束章节').fill('3');
      for (const skill of ['角色 Skill', '故事 Skill', '文风 Skill']) await expect(range.getByLabel(skill)).toBeChecked();
      await expect(range.getByText(/^预计 \d+ 个章节区块$/)).toBeVisible();
    };
    await dialogInSkins(
      page,
      testInfo,
      '01-range',
      async () => {
        await range.getByRole('button', { name: '取消' }).click();
        await expect(range).toHaveCount(0);
      },
      async () => {
        await page.getByRole('button', { name: '选择章节' }).click();
        await fillRange();
      },
    );
    await range.getByRole('button', { name: '开始分析' }).click();

    const selection = page.getByRole('dialog', { name: '识别出 2 个角色，请选择' });
    await expect(selection.getByText('已选 2 个角色')).toBeVisible({ timeout: 60_000 });
    await dialogInSkins(
      page,
      testInfo,
      '02-selection',
      async () => {
        await selection.getByRole('button', { name: '返回章节' }).click();
        await expect(selection).toHaveCount(0);
      },
      async () => {
        await page.getByRole('button', { name: '选择角色', exact: true }).click();
        await expect(selection.getByText('已选 2 个角色')).toBeVisible();
      },
    );
    await selection.getByRole('button', { name: '开始深度分析' }).click();

    const book = join(project, 'book-analysis');
    const bookFolder = () => join(book, readdirSync(book).find((n) => n.startsWith('book-'))!);
    await expect.poll(() => existsSync(join(bookFolder(), 'style-profile.json')), { timeout: 120_000 }).toBe(true);
    // A task of an import batch finishes without a notice; the panels follow the files.
    await expect.poll(() => JSON.parse(readFileSync(join(bookFolder(), 'analysis', 'manifest.json'), 'utf8')).modules.style?.status, { timeout: 60_000 }).toBe('completed');
    await expect(page.getByText('拆书任务已完成，结果已更新。')).toHaveCount(0);

    // Characters.
    await page.getByRole('tab', { name: '角色 Skill' }).click();
    const characters = page.getByRole('region', { name: '角色 Skill' });
    await expect(characters.getByRole('button', { name: /林砚/ })).toBeVisible();
    await characters.getByRole('button', { name: /林砚/ }).click();
    await expect(characters.getByText('守住城门')).toBeVisible();
    await shotsInSkins(page, testInfo, 'book-analysis', '03-characters');

    // A skill, then the soul library.
    await characters.getByRole('button', { name: '选择角色生成 Skill' }).click();
    const skills = page.getByRole('dialog', { name: '选择角色生成 Skill' });
    await skills.getByRole('button', { name: /^生成选中 Skill/ }).click();
    await expect(skills).toHaveCount(0, { timeout: 60_000 });
    await characters.getByRole('button', { name: /林砚/ }).click();
    await characters.getByRole('button', { name: '加入自定义灵魂库' }).click();
    await expect(characters.getByRole('button', { name: '已加入自定义灵魂库' })).toBeVisible({ timeout: 30_000 });

    // The story map, in its frame, with the model's text escaped.
    await page.getByRole('tab', { name: '故事 Skill' }).click();
    const frame = page.frameLocator('iframe[title$="故事导图"]').first();
    await expect(frame.getByRole('heading', { name: '《灯下》故事导图' })).toBeVisible({ timeout: 30_000 });
    await expect(frame.getByText('<script>旧识</script>')).toBeVisible();
    await shotsInSkins(page, testInfo, 'book-analysis', '04-story-map');

    // The Writing DNA, then enabling it.
    await page.getByRole('tab', { name: '文风 Skill' }).click();
    const style = page.getByRole('region', { name: '作品文风' });
    await expect(style.getByText(/^已蒸馏 3 章样本，整合文档 \d+ 字。$/)).toBeVisible();
    await style.getByRole('button', { name: '启用此文风' }).click();
    await expect(page.getByRole('complementary', { name: '当前 AI 会话约束' }).getByText('灯下 · 文风')).toBeVisible();
    await shotsInSkins(page, testInfo, 'book-analysis', '05-style');

    await page.getByRole('tab', { name: '证据片段' }).click();
    const evidence = page.getByRole('region', { name: '证据片段' });
    await expect(evidence.getByText('城中的灯一夜全灭。').first()).toBeVisible();
    await evidence.getByRole('button', { name: '固定片段' }).first().click();
    await expect(evidence.getByRole('button', { name: '取消固定' })).toHaveCount(1);
    const pinned = JSON.parse(readFileSync(join(bookFolder(), 'analysis', 'evidence.json'), 'utf8')).snippets.filter((e: { userPinned: boolean }) => e.userPinned);
    expect(pinned).toHaveLength(1);
    await shotsInSkins(page, testInfo, 'book-analysis', '06-evidence');

    const library = JSON.parse(readFileSync(join(project, '.kavi', 'plot-frameworks', 'library.json'), 'utf8'));
    expect(library.frameworks).toHaveLength(1);
    expect(readFileSync(join(bookFolder(), 'story-map.html'), 'utf8')).not.toContain('<script>旧识');
  } finally {
    await stop();
  }
});
