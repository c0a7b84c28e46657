// A new writer opens the soul view from the navigation: writes two versions of the project soul,
// enables the second and saves it into soul.md, previews a built-in aura, creates a custom aura from
// pasted material with the loopback provider answering, and binds it to a character of an outline.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page, TestInfo } from '@playwright/test';
import { startFakeProvider, type FakeProvider } from './fakes/fake-provider';
import { expect, startServe, test } from './serve';
import { shotsInSkins } from './skins';
import { dataWithModel } from './writer';

const CONFIG_ID = 'custom-0b0e2d3a-5c1f-4d2e-9a7b-3c4d5e6f7a8b';

let provider: FakeProvider;
test.beforeEach(async () => {
  provider = await startFakeProvider();
});
test.afterEach(async () => {
  await provider.close();
});


const shots = (page: Page, testInfo: TestInfo, name: string) => shotsInSkins(page, testInfo, 'soul', name);

/** The text of the last user message a request carried. */
function userText(body: unknown): string {
  const messages = (body as { messages?: Array<{ role: string; content: unknown }> })?.messages ?? [];
  return messages.map((m) => (typeof m.content === 'string' ? m.content : JSON.stringify(m.content))).join('\n');
}

test('a writer keeps two soul versions, previews a built-in aura, creates a custom aura and binds it', async ({ page }, testInfo) => {
  test.setTimeout(240_000);
  const data = dataWithModel('soul', provider, { configId: CONFIG_ID, apiKey: 'sk-e2e-soul' });
  // Names come out of the outline through the model; every research step gets a short answer, slowly
  // enough that the progress can be seen.
  provider.respond = (body) =>
    userText(body).includes('提取所有真实的小说人物姓名')
      ? { kind: 'stream', tokens: ['林焰'], delayMs: 5 }
      : { kind: 'stream', tokens: ['## 核心结论\n', '冷静克制，', '说话短。'], delayMs: 250 };

  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    await page.setViewportSize({ width: 1360, height: 900 });
    await page.goto(served.url);
    await page.locator('.kv-shelf-actions').getByRole('button', { name: '新建小说' }).click();
    const dialog = page.getByTestId('new-novel-dialog');
    await dialog.getByLabel('小说名称').fill('长夜');
    await expect(dialog.getByTestId('new-novel-location')).not.toHaveValue('正在读取默认小说目录…');
    const location = await dialog.getByTestId('new-novel-location').inputValue();
    await dialog.getByRole('button', { name: '创建并写大纲' }).click();
    await expect(page.locator('.ui-test-project-name')).toHaveText('长夜');
    const project = join(location, '长夜');
    expect(existsSync(project)).toBe(true);
    // On disk the knowledge folder the page calls "wiki" is "KZ".
    mkdirSync(join(project, 'KZ', 'outlines'), { recursive: true });
    writeFileSync(join(project, 'KZ', 'outlines', '人物设定.md'), '# 人物设定\n\n## 林焰\n\n北境少年，沉默寡言。\n');

    // The soul view from the navigation opens on the project soul.
    await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '灵魂' }).click();
    const soul = page.locator('[data-ui-page="soul"]');
    await expect(soul).toHaveAttribute('data-ui-soul', 'project');
    const side = page.getByRole('complementary', { name: '灵魂' });
    await expect(side.getByText('风格是一种选择。')).toBeVisible();
    await expect(soul.getByLabel('风格名称')).toHaveValue('默认项目灵魂');
    await soul.getByLabel('写作风格内容').fill('- 核心气质：温暖、明亮\n- 叙事原则：多写日常');
    await soul.getByRole('button', { name: '新增写作风格' }).click();
    await expect(soul.getByLabel('风格名称')).toHaveValue('写作风格 2');
    await soul.getByLabel('风格名称').fill('冷峻写实');
    await soul.getByLabel('写作风格内容').fill('- 核心气质：克制、冷静、现实压力强\n- 语言边界：少用感叹和空泛比喻');
    await soul.getByRole('checkbox', { name: '启用写作风格：冷峻写实' }).check();
    await expect(soul.getByRole('button', { name: '已启用', exact: true })).toBeVisible();
    await soul.getByRole('button', { name: '保存项目灵魂' }).click();
    await expect(soul.getByText('项目灵魂已保存')).toBeVisible();
    expect(readFileSync(join(project, 'soul.md'), 'utf8')).toBe('- 核心气质：克制、冷静、现实压力强\n- 语言边界：少用感叹和空泛比喻');
    const list = JSON.parse(readFileSync(join(project, '.kavi', 'project-soul-styles.json'), 'utf8'));
    expect(list.styles.map((s: { name: string; enabled: boolean }) => [s.name, s.enabled])).toEqual([
      ['默认项目灵魂', false],
      ['冷峻写实', true],
    ]);
    await shots(page, testInfo, '01-project-soul');

    // A built-in aura previews with its fields and documents.
    await side.getByRole('button', { name: '角色灵魂' }).click();
    await expect(soul).toHaveAttribute('data-ui-soul', 'role');
    const firstBuiltIn = side.locator('.kv-soul-side-aura').first();
    const builtInName = (await firstBuiltIn.locator('span').first().textContent())!;
    await expect(soul.getByRole('heading', { level: 2, name: builtInName })).toBeVisible();
    await expect(soul.getByText('灵魂文档预览')).toBeVisible();
    await expect(soul.locator('.kv-soul-doc').first()).toBeVisible();
    await shots(page, testInfo, '02-built-in-aura');

    // A custom aura from pasted material: the form opens at once, the ten steps show their progress.
    await side.getByRole('button', { name: '自定义灵魂' }).click();
    await expect(soul.getByRole('heading', { name: '新建角色灵魂' })).toBeVisible();
    await soul.getByLabel('名称').fill('沈砚');
    await soul.getByLabel('人物分类').fill('原创人物');
    await soul.getByLabel('资料文本').fill('沈砚，北境守将之子。说话极短，从不解释；遇事先看退路，再看人。\n他相信规矩，但更相信代价。');
    await soul.getByRole('button', { name: '从资料生成角色灵魂' }).click();
    await expect(soul.getByRole('button', { name: /正在生成角色灵魂（\d+\/10）/ })).toBeVisible({ timeout: 30_000 });
    await expect(soul.locator('.kv-soul-progress')).toContainText(/（\d+\/10）/);
    await shots(page, testInfo, '03-generating');
    await expect(soul.getByText('自定义灵魂已按 6 步工作流生成并保存到当前小说项目')).toBeVisible({ timeout: 120_000 });
    await expect(soul.getByRole('heading', { level: 2, name: '沈砚' })).toBeVisible();
    expect(provider.received.some((r) => userText(r.body).includes('沈砚'))).toBe(true);

    // Bound to the outline's character, the sidebar lists it.
    const pick = soul.getByRole('combobox', { name: '绑定小说人物' });
    await expect(pick.locator('option', { hasText: '林焰' })).toHaveCount(1, { timeout: 30_000 });
    await pick.selectOption('林焰');
    await soul.getByRole('button', { name: '绑定', exact: true }).click();
    await expect(soul.getByText('已将「沈砚」绑定到人物「林焰」')).toBeVisible();
    await expect(soul.getByText('已绑定林焰')).toBeVisible();
    await expect(side.getByRole('button', { name: '已绑定人物' })).toBeVisible();
    await expect(side.getByRole('button', { name: '林焰' })).toBeVisible();
    await side.getByText('绑定管理').click();
    await expect(side.getByRole('combobox', { name: '林焰绑定的角色灵魂' })).toHaveValue(/^custom-/);
    const store = JSON.parse(readFileSync(join(project, '.kavi', 'character-aura.json'), 'utf8'));
    expect(store.bindings).toEqual([{ characterName: '林焰', auraId: store.customAuras[0].id }]);
    await shots(page, testInfo, '04-bound');
  } finally {
    stop();
  }
});
