// A writer walks the settings sections through kavi-serve against the loopback provider: a review
// model chosen, tested and saved into the novel; embeddings configured, tested and the index rebuilt;
// a direct rerank endpoint tested; a writing setting stored at once; a proxy; a search service; a
// user rule added, exported and cleared; the skins. Each section is pictured in the three skins.
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page, TestInfo } from '@playwright/test';
import { startFakeProvider, type FakeProvider } from './fakes/fake-provider';
import { expect, startServe, test } from './serve';
import { shotsInSkins } from './skins';
import { createNovel } from './shelf';

const APP = 'com.tarnwick.writer';
const KEY = 'sk-e2e-secret-5150';
const PAGES: Record<string, string> = {
  'entities/林风.md': '# 林风\n\n林风是北境守城的少年剑客，背着一柄断剑。\n',
  'entities/苏晴.md': '# 苏晴\n\n苏晴精通医术，常在雪夜里为城中伤者煎药。\n',
  'concepts/灵脉.md': '# 灵脉\n\n大地深处流动的灵力之河，灵脉枯竭之地寸草不生。\n',
};

let fake: FakeProvider;
test.beforeAll(async () => {
  fake = await startFakeProvider();
});
test.afterAll(async () => {
  await fake.close();
});


const shots = (page: Page, testInfo: TestInfo, name: string) => shotsInSkins(page, testInfo, 'sections', name);

test('a writer sets up models, retrieval, writing, network, search, memory and looks', async ({ page }, testInfo) => {
  test.setTimeout(240_000);
  const data = mkdtempSync(join(tmpdir(), 'kavi-e2e-sections-'));
  mkdirSync(join(data, APP), { recursive: true });
  const custom = {
    enabled: true,
    label: '本地测试模型',
    apiKey: KEY,
    baseUrl: fake.url('/v1'),
    apiMode: 'chat_completions',
    model: 'fake-writer',
    savedModels: [
      { id: 'm1', name: 'fake-writer', model: 'fake-writer', createdAt: 1 },
      { id: 'm2', name: 'fake-editor', model: 'fake-editor', createdAt: 2 },
    ],
  };
  const doc = join(data, APP, 'app-state.json');
  writeFileSync(doc, JSON.stringify({ providerConfigs: { 'custom-00000000-0000-4000-8000-000000000001': custom } }));
  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    await page.setViewportSize({ width: 1360, height: 900 });
    await page.goto(served.url);
    const folder = join(served.home, '写作');
    const project = await createNovel(page, '长夜', folder);
    for (const [rel, text] of Object.entries(PAGES)) {
      mkdirSync(join(project, 'KZ', rel, '..'), { recursive: true });
      writeFileSync(join(project, 'KZ', rel), text);
    }

    await page.getByRole('button', { name: '创作工具' }).click();
    await page.getByRole('menuitem', { name: '设置' }).click();

    // 默认模型: the review model chosen, tested and saved into the novel.
    await page.getByRole('tab', { name: '默认模型' }).click();
    const defaults = page.locator('[data-ui="default-models"]');
    await defaults.getByRole('combobox', { name: '审稿模型' }).selectOption({ label: '本地测试模型 · fake-editor' });
    const review = defaults.locator('[data-ui-role="reviewModel"]');
    await review.getByRole('button', { name: '测试模型' }).click();
    await expect(review.getByText('测试通过：fake-editor。本次选择尚未保存。')).toBeVisible();
    await defaults.getByRole('button', { name: '保存设置' }).click();
    await expect(defaults.getByText('模型选择已保存，将用于下一次请求。')).toBeVisible();
    const novelFile = join(project, '.kavi', 'novel-config.json');
    expect(JSON.parse(readFileSync(novelFile, 'utf8')).reviewModel).toBe('custom-00000000-0000-4000-8000-000000000001/fake-editor');
    await shots(page, testInfo, '01-default-models');

    // 向量模型: configured, tested, saved, and the novel's index rebuilt.
    await page.getByRole('tab', { name: '向量模型' }).click();
    const emb = page.locator('[data-ui="embedding-settings"]');
    await emb.getByRole('switch', { name: '启用向量检索' }).check();
    await emb.getByLabel('接口地址').fill(fake.url('/v1/embeddings'));
    await emb.getByLabel('向量 API 密钥').fill(KEY);
    await emb.getByLabel('向量模型 ID').fill('fake-embed');
    await emb.getByRole('button', { name: '测试向量模型' }).click();
    await expect(emb.getByText(/^向量测试通过：fake-embed，返回 \d+ 维。当前配置尚未保存。$/)).toBeVisible();
    await emb.getByRole('button', { name: '保存配置' }).click();
    await expect(emb.getByText('配置已保存，将用于下一次检索。')).toBeVisible();
    await expect(emb.getByText('模型配置已改变，请重建索引后再使用新向量。')).toBeVisible();
    await emb.getByRole('button', { name: '重建索引' }).click();
    await expect(page.getByTestId('kavi-dialog-message')).toContainText('将为“长夜”重建向量索引');
    await page.getByTestId('kavi-dialog-ok').click();
    await expect(emb.getByText('索引重建完成：处理了 3 个知识页面。')).toBeVisible({ timeout: 30_000 });
    await expect(emb.locator('[data-ui="embedding-index-counts"]')).toHaveText(/^长夜 · [1-9]\d* 个文本块 · 旧版索引 0 条$/);
    const stored = JSON.parse(readFileSync(doc, 'utf8'));
    expect(stored.embeddingConfig).toMatchObject({ enabled: true, model: 'fake-embed' });
    await shots(page, testInfo, '02-embedding');

    // 重排模型: a direct rerank endpoint passes its test; the novel's copy carries no key.
    await page.getByRole('tab', { name: '重排模型' }).click();
    const rr = page.locator('[data-ui="rerank-settings"]');
    await rr.getByRole('switch', { name: '启用检索重排' }).check();
    await rr.getByRole('switch', { name: '复用主模型' }).uncheck();
    await rr.getByLabel('重排接口地址').fill(fake.url('/v1/rerank'));
    await rr.getByLabel('重排 API 密钥').fill(KEY);
    await rr.getByLabel('重排模型 ID').fill('fake-rerank');
    await rr.getByRole('button', { name: '测试重排模型' }).click();
    await expect(rr.getByText('重排测试通过：fake-rerank。当前配置尚未保存。')).toBeVisible();
    await rr.getByRole('button', { name: '保存配置' }).click();
    await expect(rr.getByText('配置已保存，将用于下一次检索。')).toBeVisible();
    const rerankFile = readFileSync(join(project, '.kavi', 'rerank-config.json'), 'utf8');
    expect(JSON.parse(rerankFile)).toMatchObject({ enabled: true, useMainLlm: false, model: 'fake-rerank' });
    expect(rerankFile).not.toContain(KEY);
    await shots(page, testInfo, '03-rerank');

    // 写作设置: stored at once in the novel file.
    await page.locator('[data-ui-settings-category-button="novel"]').click();
    await page.getByRole('spinbutton', { name: '单章目标字数' }).fill('45');
    await expect.poll(() => JSON.parse(readFileSync(novelFile, 'utf8')).chapterTargetChars).toBe(1000);
    await shots(page, testInfo, '04-novel');

    // 网络: an invalid address shows its error and is still saved.
    await page.locator('[data-ui-settings-category-button="network"]').click();
    await page.getByRole('checkbox', { name: '启用代理' }).check();
    await page.getByLabel('代理地址').fill('127.0.0.1:7890');
    await expect(page.locator('[data-ui="proxy-error"]')).toContainText('Not a valid URL');
    await page.locator('[data-ui="settings-footer"]').getByRole('button', { name: '保存' }).click();
    await expect.poll(() => JSON.parse(readFileSync(doc, 'utf8')).proxyConfig).toEqual({ enabled: true, url: '127.0.0.1:7890', bypassLocal: true });
    await shots(page, testInfo, '05-network');

    // 网页搜索: a key saved with its badge, then the service activated.
    await page.locator('[data-ui-settings-category-button="web-search"]').click();
    const bocha = page.locator('[data-ui-search-service="bocha"]');
    await bocha.getByRole('button', { name: '博查 Bocha' }).click();
    await bocha.getByLabel('博查 Bocha API 密钥').fill('bocha-key');
    await expect(bocha.getByText('已保存')).toBeVisible();
    await bocha.getByRole('switch', { name: '启用' }).click();
    await expect(bocha.getByText('活跃')).toBeVisible();
    await expect.poll(() => JSON.parse(readFileSync(doc, 'utf8')).searchApiConfig?.provider).toBe('bocha');
    await shots(page, testInfo, '06-web-search');

    // 全局用户记忆: a rule added, exported and cleared.
    await page.locator('[data-ui-settings-category-button="user-memory"]').click();
    await page.getByRole('button', { name: '新增规则' }).click();
    await page.getByRole('dialog', { name: '新增用户规则' }).getByLabel('规则内容').fill('回答时先给结论，再说明依据。');
    await page.getByRole('button', { name: '保存规则' }).click();
    await expect(page.locator('[data-ui="user-memory-rules"]')).toContainText('回答时先给结论，再说明依据。');
    await shots(page, testInfo, '07-user-memory');
    const download = page.waitForEvent('download');
    await page.getByRole('button', { name: '导出记忆' }).click();
    const file = await download;
    expect(file.suggestedFilename()).toMatch(/^KaviWrite-用户记忆-\d{4}-\d{2}-\d{2}\.json$/);
    expect(readFileSync((await file.path())!, 'utf8')).toContain('回答时先给结论，再说明依据。');
    await page.getByRole('button', { name: '清空全部' }).click();
    await page.getByTestId('kavi-dialog-ok').click();
    await expect(page.getByText('暂无符合条件的用户记忆。')).toBeVisible();

    // 界面: the skin applies at once.
    await page.locator('[data-ui-settings-category-button="interface"]').click();
    await page.getByRole('button', { name: '星夜皮肤' }).click();
    await expect(page.locator('html')).toHaveAttribute('data-ui-test-skin', 'xing');
    await expect(page.getByRole('button', { name: '星夜皮肤' })).toHaveAttribute('aria-pressed', 'true');
    await shots(page, testInfo, '08-interface');
    await expect(page.getByRole('button', { name: '静水皮肤' })).toHaveAttribute('aria-pressed', 'true');
  } finally {
    await stop();
  }
});
