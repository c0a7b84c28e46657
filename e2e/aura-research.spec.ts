// A writer generates a character aura from the soul view through kavi-serve: the loopback provider
// writes the six research files and the distilled fields, and a loopback SearXNG answers the web
// research. Once with 开启 AI 搜索 (the search results reach the model, their loopback addresses are
// never fetched) and once without it (the workflow reports 跳过 AI 搜索 and never searches).
import { existsSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import type { Page, TestInfo } from '@playwright/test';
import { requestTexts, startFakeProvider, type FakeProvider } from './fakes/fake-provider';
import { expect, startServe, test } from './serve';
import { createNovel } from './shelf';
import { shotsInSkins } from './skins';
import { dataWithModel } from './writer';

const CONFIG_ID = 'custom-7a1c2e40-93b5-4c1d-8e2f-5a6b7c8d9e0f';
const STAGES = ['01-writings.md', '02-conversations.md', '03-expression-dna.md', '04-external-views.md', '05-decisions.md', '06-timeline.md'];
const LABELS = ['01 公开资料', '02 对话方式', '03 表达特征', '04 外部评价', '05 决策记录', '06 时间线'];

let provider: FakeProvider;
let data = '';
test.beforeEach(async () => {
  provider = await startFakeProvider();
  const searxng = `${provider.base}/`;
  data = dataWithModel('aura', provider, { configId: CONFIG_ID, apiKey: 'sk-e2e-aura' }, { searchApiConfig: { provider: 'searxng', searXngUrl: searxng, searXngCategories: ['general'], providerConfigs: { searxng: { searXngUrl: searxng, searXngCategories: ['general'] } } } });
  // Each research stage answers with its own label, so a file shows which answer it holds; the
  // distillation answers with the ten fields as JSON.
  provider.respond = (body) => {
    const text = requestTexts(body).messages;
    if (text.includes('只输出 JSON 对象')) {
      const fields = {
        sourceNote: '模型汇总：北境守将之子的冷硬气质。',
        styleDescription: '模型汇总：话短，先看退路再看人。',
        behaviorRules: '- 不解释\n- 先看退路',
        boundaries: '- 不替人做决定',
        notes: '模型汇总：资料来自用户文本与搜索摘要。',
        expressionDna: '表达特征：短句，少形容。',
        mentalModel: '心智模型：规矩与代价。',
        decisionHeuristics: '决策启发式：先算代价。',
        valueAntiPatterns: '价值观反模式：空谈情义。',
        honestyBoundaries: '资料不足处均为推断。',
      };
      return { kind: 'stream', tokens: [JSON.stringify(fields)], delayMs: 5 };
    }
    const stage = LABELS.find((l) => text.includes(`【当前阶段】${l}`));
    if (stage) return { kind: 'stream', tokens: ['## 核心结论\n', `模型研究：${stage}。`, '说话极短。'], delayMs: 60 };
    return undefined;
  };
});
test.afterEach(async () => {
  await provider.close();
  rmSync(data, { recursive: true, force: true });
});

/** Every progress line the soul view shows, in order, however briefly it stood there. */
async function watchProgress(page: Page): Promise<void> {
  await page.evaluate(() => {
    const seen: string[] = [];
    (window as unknown as { __auraProgress: string[] }).__auraProgress = seen;
    const note = () => {
      const text = document.querySelector('.kv-soul-progress')?.textContent ?? '';
      if (text && seen[seen.length - 1] !== text) seen.push(text);
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}

const progressSeen = (page: Page) => page.evaluate(() => (window as unknown as { __auraProgress: string[] }).__auraProgress);

async function generate(page: Page, name: string, webSearch: boolean): Promise<void> {
  const soul = page.locator('[data-ui-page="soul"]');
  const side = page.getByRole('complementary', { name: '灵魂' });
  await side.getByRole('button', { name: '角色灵魂' }).click();
  // The empty custom group opens the form at once; a group with auras in it offers its "new" button.
  await side.getByRole('button', { name: '自定义灵魂', exact: true }).click();
  const form = soul.getByRole('heading', { name: '新建角色灵魂' });
  const another = side.getByRole('button', { name: '新建自定义灵魂' });
  await expect(form.or(another).first()).toBeVisible();
  if (!(await form.isVisible())) await another.click();
  await expect(soul.getByRole('heading', { name: '新建角色灵魂' })).toBeVisible();
  await soul.getByLabel('名称').fill(name);
  await soul.getByLabel('人物分类').fill('原创人物');
  await soul.getByLabel('资料文本').fill(`${name}，北境守将之子。说话极短，从不解释；遇事先看退路，再看人。`);
  const search = soul.getByRole('checkbox', { name: '开启 AI 搜索' });
  if (webSearch) await search.check();
  else await search.uncheck();
  await soul.getByRole('button', { name: '从资料生成角色灵魂' }).click();
  await expect(soul.getByText('自定义灵魂已按 6 步工作流生成并保存到当前小说项目')).toBeVisible({ timeout: 90_000 });
  await expect(soul.getByRole('heading', { level: 2, name })).toBeVisible();
}

/** The stored record of `name` with its SKILL.md and six research files, checked against the model's answers. */
function storedAura(project: string, name: string) {
  const store = JSON.parse(readFileSync(join(project, '.kavi', 'character-aura.json'), 'utf8'));
  const record = store.customAuras.find((a: { name: string }) => a.name === name);
  expect(record).toBeTruthy();
  expect(record.styleDescription).toBe('模型汇总：话短，先看退路再看人。');
  const folder = record.skillFolder as string;
  expect(folder.startsWith(join(project, '.kavi', 'character-auras'))).toBe(true);
  const skill = readFileSync(join(folder, 'SKILL.md'), 'utf8');
  expect(skill).toContain(name);
  const research = join(folder, 'references', 'research');
  expect(readdirSync(research).sort()).toEqual(STAGES);
  STAGES.forEach((file, i) => expect(readFileSync(join(research, file), 'utf8')).toContain(`模型研究：${LABELS[i]}。`));
  return { record, skill };
}

test('a writer generates an aura with web research and another without it', async ({ page }, testInfo: TestInfo) => {
  test.setTimeout(240_000);
  // The search service finds two pages for every query the workflow asks.
  const queries = ['公开资料 人物经历', '说话风格 评价', '关键事件 时间线 决策'].map((q) => `沈砚 原创人物 ${q}`);
  provider.pages.push(
    { title: '北境旧事', path: '/pages/north', content: `北境守军的旧档案。${queries.join('；')}` },
    { title: '守将家谱', path: '/pages/family', content: `守将一族三代皆从军。${queries.join('；')}` },
  );
  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    await page.setViewportSize({ width: 1360, height: 900 });
    await page.goto(served.url);
    const project = await createNovel(page, '长夜', join(served.home, '写作'));
    await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '灵魂' }).click();
    await expect(page.locator('[data-ui-page="soul"]')).toHaveAttribute('data-ui-soul', 'project');
    await watchProgress(page);

    // With web research: three searches, the results reach every research prompt, no result page is fetched.
    await generate(page, '沈砚', true);
    let seen = await progressSeen(page);
    expect(seen.some((t) => t.startsWith('AI 搜索（2/10）'))).toBe(true);
    expect(seen.some((t) => t.includes('跳过 AI 搜索'))).toBe(false);
    expect(seen.some((t) => t.startsWith('保存结果（10/10）'))).toBe(true);
    const searches = provider.received.filter((r) => r.url.startsWith('/search?'));
    expect(searches.map((r) => new URL(r.url, provider.base).searchParams.get('q'))).toEqual(queries);
    expect(provider.received.some((r) => r.url.startsWith('/pages/'))).toBe(false);
    const researchPrompts = provider.received.filter((r) => requestTexts(r.body).messages.includes('【当前阶段】'));
    expect(researchPrompts).toHaveLength(6);
    for (const r of researchPrompts) {
      const text = requestTexts(r.body).messages;
      expect(text).toContain('AI 搜索：已开启');
      expect(text).toContain('【AI 搜索结果摘要】');
      expect(text).toContain('北境旧事');
    }
    const first = storedAura(project, '沈砚');
    expect(first.record.webSearchEnabled).toBe(true);
    // The material index lists the search results, and their loopback addresses as not fetched.
    expect(first.skill).toContain('- 北境旧事｜');
    expect(first.skill).toContain(`### 联网抓取失败\n\n- ${provider.base}/pages/north`);
    expect(first.record.corpus).toContain('沈砚，北境守将之子');
    await shotsInSkins(page, testInfo, 'aura-research', '01-with-search');

    // Without web research: 跳过 AI 搜索, and the search service hears nothing more.
    const searchedBefore = provider.received.filter((r) => r.url.startsWith('/search?')).length;
    const asked = provider.received.length;
    await page.evaluate(() => (window as unknown as { __auraProgress: string[] }).__auraProgress.splice(0));
    await generate(page, '顾遥', false);
    seen = await progressSeen(page);
    // "跳过 AI 搜索" is the second report, replaced in the same moment by the first research step,
    // so the page goes from 准备资料 straight to 01 公开资料 and the document says why.
    expect(seen.some((t) => t.startsWith('AI 搜索（2/10）'))).toBe(false);
    expect(seen.some((t) => t.startsWith('01 公开资料（3/10）'))).toBe(true);
    expect(provider.received.filter((r) => r.url.startsWith('/search?')).length).toBe(searchedBefore);
    for (const r of provider.received.slice(asked).filter((x) => requestTexts(x.body).messages.includes('【当前阶段】'))) {
      expect(requestTexts(r.body).messages).toContain('AI 搜索：未开启');
      expect(requestTexts(r.body).messages).not.toContain('【AI 搜索结果摘要】');
    }
    const second = storedAura(project, '顾遥');
    expect(second.record.webSearchEnabled).toBe(false);
    expect(second.skill).toContain('### 联网补充来源\n- 未开启 AI 搜索');
    const store = JSON.parse(readFileSync(join(project, '.kavi', 'character-aura.json'), 'utf8'));
    expect(store.customAuras.map((a: { name: string }) => a.name)).toEqual(['沈砚', '顾遥']);
    expect(existsSync(join(second.record.skillFolder, 'SKILL.md'))).toBe(true);
    await shotsInSkins(page, testInfo, 'aura-research', '02-without-search');
  } finally {
    await stop();
  }
});
