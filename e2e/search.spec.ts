// A writer searches a small novel through kavi-serve: the knowledge pages are indexed by the
// embedding client against the fake provider's embeddings and the real vector commands, then the
// search view finds pages by keyword and by vector, opens a result, reruns a query from the history
// and jumps from an image to the page that holds it, in each of the three skins.
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page, TestInfo } from '@playwright/test';
import { setTransport } from '../ui/platform';
import { createLoopbackTransport } from '../ui/platform/loopback';
import { embedAllPages, getEmbeddingCount, searchByEmbedding } from '../ui/memory/embedding';
import { startFakeProvider, type FakeProvider } from './fakes/fake-provider';
import { expect, startServe, test } from './serve';
import { ARTIFACTS, chooseSkin } from './skins';
import { createNovel } from './shelf';

const APP = 'com.tarnwick.writer';

const PAGES: Record<string, string> = {
  'entities/林风.md': '---\ntitle: 林风\ntype: character\n---\n# 林风\n\n林风是北境守城的少年剑客，背着一柄断剑。\n\n![林风的断剑](img/断剑.svg)\n',
  'entities/苏晴.md': '---\ntitle: 苏晴\n---\n# 苏晴\n\n苏晴精通医术，常在雪夜里为城中伤者煎药。\n',
  'concepts/灵脉.md': '---\ntitle: 灵脉\n---\n# 灵脉\n\n大地深处流动的灵力之河，灵脉枯竭之地寸草不生。\n',
  'concepts/断剑山.md': '# 断剑山\n\n北境的山，传说埋着上古剑修的断剑，林风曾在此拜师。\n',
  'chapters/第1章-雪夜.md': '---\ntitle: 第1章 雪夜\n---\n# 第1章 雪夜\n\n风雪压城。林风推开城门，苏晴提着药箱跟在身后。\n',
};

const SWORD = '<svg xmlns="http://www.w3.org/2000/svg" width="120" height="60"><rect width="120" height="60" fill="#8a9"/><line x1="10" y1="50" x2="100" y2="10" stroke="#333" stroke-width="6"/></svg>';

let fake: FakeProvider;

test.beforeAll(async () => {
  fake = await startFakeProvider();
});

test.afterAll(async () => {
  await fake.close();
});

async function shot(page: Page, testInfo: TestInfo, name: string) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const body = await page.screenshot({ path: join(ARTIFACTS, `search-${name}.png`) });
  await testInfo.attach(name, { body, contentType: 'image/png' });
}


async function openSearch(page: Page) {
  await page.getByRole('button', { name: '创作工具' }).click();
  await page.getByRole('menuitem', { name: '剧情搜索' }).click();
  await expect(page.getByRole('heading', { name: '找到故事的线索。' })).toBeVisible();
}

test('a writer searches 长夜 by keyword and vector, reruns from the history and jumps from an image', async ({ page }, testInfo) => {
  test.setTimeout(120_000);
  const data = mkdtempSync(join(tmpdir(), 'kavi-e2e-search-'));
  mkdirSync(join(data, APP), { recursive: true });
  const embeddingConfig = { enabled: true, endpoint: fake.url('/v1/embeddings'), apiKey: 'sk-fake-embedding', model: 'fake-embed' };
  writeFileSync(join(data, APP, 'app-state.json'), JSON.stringify({ embeddingConfig }));
  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.goto(served.url);

    // The novel is made the way a new writer makes it.
    const folder = join(served.home, '写作');
    const project = await createNovel(page, '长夜', folder);

    // Setup: the pages are written, and the embedding client indexes them through the back end.
    for (const [rel, text] of Object.entries(PAGES)) {
      const file = join(project, 'KZ', rel);
      mkdirSync(join(file, '..'), { recursive: true });
      writeFileSync(file, text);
    }
    mkdirSync(join(project, 'KZ', 'entities', 'img'), { recursive: true });
    writeFileSync(join(project, 'KZ', 'entities', 'img', '断剑.svg'), SWORD);
    setTransport(createLoopbackTransport(served.token, served.origin));
    expect(await embedAllPages(project, embeddingConfig)).toBe(Object.keys(PAGES).length);
    expect(await getEmbeddingCount(project)).toBeGreaterThanOrEqual(Object.keys(PAGES).length);
    const near = await searchByEmbedding(project, '灵力之河', embeddingConfig, 3);
    expect(near[0].id).toBe('灵脉');
    const embedded = fake.received.filter((r) => r.url.endsWith('/v1/embeddings'));
    expect(embedded.length).toBeGreaterThan(0);
    expect(embedded[0].headers.authorization).toBe('Bearer sk-fake-embedding');

    // 剧情搜索 from the creation tools: the history is empty, the view waits for a query.
    await openSearch(page);
    await expect(page.getByText('暂无历史搜索')).toBeVisible();
    await expect(page.getByText('按回车键搜索')).toBeVisible();
    await shot(page, testInfo, '01-empty');

    // 关键词 alone: the knowledge search.
    const field = page.getByLabel('搜索书内内容');
    await field.fill('林风');
    await field.press('Enter');
    await expect(page.getByText(/^\d+ 页/)).toBeVisible();
    const rows = page.locator('.kv-search-row');
    await expect(rows.first()).toContainText('entities/林风.md');
    await expect(rows.first().locator('mark').first()).toHaveText('林风');
    await expect(page.getByRole('button', { name: /预览图片：林风的断剑/ })).toBeVisible();
    await shot(page, testInfo, '02-keyword');

    // 向量 on: the mixed search also brings pages that share no keyword with the query.
    await page.getByRole('button', { name: '向量', exact: true }).click();
    await expect(page.getByRole('button', { name: '向量', exact: true })).toHaveAttribute('aria-pressed', 'true');
    await field.fill('灵力之河');
    await field.press('Enter');
    await expect(rows.first()).toContainText('concepts/灵脉.md');
    await shot(page, testInfo, '03-vector');

    // A result opens in the editor.
    await rows.first().click();
    const nav = page.getByRole('navigation', { name: '主模块' });
    await expect(nav.getByRole('button', { name: '章节' })).toHaveAttribute('aria-current', 'page');

    // Back in the search view (its chips start over at 关键词) the history holds both queries,
    // newest first; one reruns.
    await openSearch(page);
    await expect(page.getByRole('button', { name: '向量', exact: true })).toHaveAttribute('aria-pressed', 'false');
    const history = page.getByRole('list', { name: '历史搜索' });
    await expect(history.getByRole('button')).toHaveText(['灵力之河', '林风']);
    await history.getByRole('button', { name: '林风' }).click();
    await expect(field).toHaveValue('林风');
    await expect(history.getByRole('button')).toHaveText(['林风', '灵力之河']);

    // The image of 林风's page is listed; its preview jumps to the page.
    await expect(page.getByText(/^3 页 · 1 张图片匹配/)).toBeVisible();
    const card = page.getByRole('button', { name: /预览图片：林风的断剑/ });
    await expect(card.locator('img')).toHaveAttribute('src', /^data:image\/svg\+xml/);
    for (const [id, name] of [
      ['jing', '静水'],
      ['zhi', '纸间'],
      ['xing', '星夜'],
    ]) {
      await chooseSkin(page, name);
      await expect(page.locator('html')).toHaveAttribute('data-ui-test-skin', id);
      await shot(page, testInfo, `04-results-${id}`);
    }
    await card.click();
    const preview = page.getByRole('dialog');
    await expect(preview).toContainText('来源：林风');
    await expect(preview.locator('img')).toBeVisible();
    await shot(page, testInfo, '05-preview');
    await preview.getByRole('button', { name: '跳转到源文档' }).click();
    await expect(preview).toHaveCount(0);
    await expect(nav.getByRole('button', { name: '章节' })).toHaveAttribute('aria-current', 'page');
  } finally {
    setTransport(null);
    stop();
  }
});

test('the embedding client meets the fake service: Gemini shapes, rate limits, oversize and a missing data array', async () => {
  test.setTimeout(30_000);
  const { fetchEmbedding, fetchEmbeddings, getLastEmbeddingError } = await import('../ui/memory/embedding');
  const { callRerankEndpoint } = await import('../ui/memory/rerank-api');
  const openai = { enabled: true, endpoint: fake.url('/v1/embeddings'), model: 'fake-embed' };
  const gemini = { enabled: true, endpoint: `${fake.url('/v1beta/models/fake-embed:embedContent')}?key=AIza-in-url`, model: 'fake-embed' };
  fake.embedding.failRuns = [];
  fake.embedding.tooLargeAbove = undefined;

  // Gemini: the batch answer comes back reversed and is placed by its indexes.
  const pair = await fetchEmbeddings(['林风推开城门', '苏晴煎药'], gemini);
  const single = await fetchEmbedding('林风推开城门', gemini);
  expect(pair[0]).toEqual(single);
  expect(pair[1]).not.toEqual(single);
  const geminiCalls = fake.received.filter((r) => r.url.includes('fake-embed:'));
  expect(geminiCalls.map((r) => r.url)).toEqual(['/v1beta/models/fake-embed:batchEmbedContents', '/v1beta/models/fake-embed:embedContent']);
  expect(geminiCalls[0].headers['x-goog-api-key']).toBe('AIza-in-url');

  // A 429 and a 503 are waited out.
  fake.embedding.failRuns = [429, 503];
  expect(await fetchEmbedding('雪夜', openai)).toHaveLength(64);

  // Above 300 characters the service answers "maximum context": the text is halved until it fits.
  fake.embedding.tooLargeAbove = 300;
  fake.embedding.tooLargeAsText = true;
  const before = fake.received.length;
  expect(await fetchEmbedding('风'.repeat(1000), openai)).toHaveLength(64);
  expect(fake.received.slice(before).map((r) => String((r.body as { input: string }).input).length)).toEqual([1000, 500, 250]);
  fake.embedding.tooLargeAbove = undefined;

  fake.embedding.missingData = true;
  expect(await fetchEmbeddings(['a', 'b'], openai)).toEqual([null, null]);
  expect(getLastEmbeddingError()).toMatch(/^Embedding response missing data\[\]\.embedding/);

  const order = await callRerankEndpoint({ provider: 'custom', customEndpoint: fake.url('/v1/rerank'), model: 'fake-rerank' }, '灵力之河', ['城门', '灵力之河奔流', '药箱']);
  expect(order[0].index).toBe(1);
});
