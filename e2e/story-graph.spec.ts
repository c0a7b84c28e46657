// A writer's story graph through kavi-serve, the fake provider answering the extraction prompts
// with snapshots that carry relations: two final chapters extracted, the character pages written
// under the knowledge folder with their relation lines and opened from 剧情搜索, a line the writer
// adds by hand kept through a re-extraction, the volume index written, and 剧情搜索 with 图谱 on
// bringing a page that shares no word with the query, in all three skins; and a fifth chapter
// extracted summarising the community of the knowledge graph its six characters form.
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { startFakeProvider, type FakeProvider } from './fakes/fake-provider';
import { snapshotAnswer } from './fakes/fake-snapshot';
import { shotsInSkins } from './skins';
import { expect, startServe, test } from './serve';
import { dataWithModel, openCreationTool, openWithNewNovel } from './writer';

const CONFIG_ID = 'e2e-story-graph';
const NAMES = ['林风', '苏晴', '老周'];
// The relations each chapter's snapshot reports.
const EDGES: Record<string, string[]> = { '1': ['林风->盟友->苏晴'], '2': ['林风->敌对->老周'] };

const chapter = (n: number, title: string, body: string) =>
  `---\ntype: chapter\ntitle: "第${n}章-${title}"\nchapter_number: ${n}\nchapter_status: final\n---\n\n# 第${n}章-${title}\n\n${body}\n`;

let provider: FakeProvider;
test.beforeAll(async () => {
  provider = await startFakeProvider();
});

/** Snapshot answers naming `names`, with the relations `edgesOf` gives for each chapter. */
function answerSnapshots(names: string[], edgesOf: (chapter: number) => string[]) {
  provider.respond = (body) => {
    const answer = snapshotAnswer(body, { names, delayMs: 100 });
    if (!answer || answer.kind !== 'stream') return answer;
    const snapshot = JSON.parse(answer.tokens.join(''));
    snapshot.graphEdges = edgesOf(snapshot.chapterNumber);
    return { ...answer, tokens: [JSON.stringify(snapshot)] };
  };
}
test.afterAll(async () => {
  await provider.close();
});

async function extractAll(page: Page, count: number) {
  await page.getByRole('button', { name: '一键提取', exact: true }).first().click();
  const confirm = page.getByRole('region', { name: '批量大纲提取确认' });
  await confirm.getByRole('button', { name: '确认' }).click();
  await expect(confirm.getByRole('status')).toHaveText(`一键提取完成：共 ${count} 个章节，成功 ${count} 个。`, { timeout: 30_000 });
}

test('a writer meets the story graph: character pages, the volume index and 图谱 in 剧情搜索', async ({ page }, testInfo) => {
  test.setTimeout(180_000);
  const data = dataWithModel('story-graph', provider, { configId: CONFIG_ID, apiKey: 'sk-e2e-graph' });
  answerSnapshots(NAMES, (n) => EDGES[String(n)] ?? []);
  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    const project = await openWithNewNovel(page, served);

    // The two final chapters the writer brought along.
    mkdirSync(join(project, 'KZ', 'chapters'), { recursive: true });
    writeFileSync(join(project, 'KZ', 'chapters', '第1章-雪夜.md'), chapter(1, '雪夜', '\u3000\u3000风雪压城。林风推开城门，苏晴提着药箱跟在身后。'));
    writeFileSync(join(project, 'KZ', 'chapters', '第2章-灯火.md'), chapter(2, '灯火', '\u3000\u3000老周在城楼上点起灯火，林风看见远处的烽烟。'));
    await page.reload();
    await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
    await expect(page.getByTestId('knowledge-tree-chapter').getByRole('treeitem')).toHaveCount(2);
    await extractAll(page, 2);

    // The character pages stand under the knowledge folder with their relation lines, and the
    // chapters are listed in the volume index.
    const entities = join(project, 'KZ', 'entities');
    const linFeng = join(entities, '林风.md');
    expect(readFileSync(linFeng, 'utf8')).toContain('- [[苏晴]] — 盟友');
    expect(readFileSync(linFeng, 'utf8')).toContain('- [[老周]]');
    expect(readFileSync(join(entities, '苏晴.md'), 'utf8')).toMatch(/^# 苏晴$/m);
    expect(readFileSync(join(entities, '老周.md'), 'utf8')).not.toContain('苏晴');
    const volume = readFileSync(join(project, 'retrieval', 'volume-1.md'), 'utf8');
    expect(volume).toContain('第1章');
    expect(volume).toContain('第2章');
    expect(existsSync(join(project, 'retrieval', 'index.md'))).toBe(true);

    // 剧情搜索 finds 林风's page; it opens in the editor with its relation lines.
    await openCreationTool(page, '剧情搜索');
    const field = page.getByLabel('搜索书内内容');
    const rows = page.locator('.kv-search-row');
    await field.fill('林风');
    await field.press('Enter');
    await expect(rows.filter({ hasText: 'entities/林风.md' })).toHaveCount(1);
    await rows.filter({ hasText: 'entities/林风.md' }).click();
    const doc = page.getByRole('main');
    await expect(doc.getByRole('heading', { name: '林风', level: 1 })).toBeVisible();
    await expect(doc.getByRole('listitem').filter({ has: page.getByRole('link', { name: '苏晴' }) })).toHaveText('苏晴 — 盟友');
    await expect(doc.getByRole('region', { name: '页面信息' }).getByRole('button', { name: '老周' })).toBeVisible();
    await shotsInSkins(page, testInfo, 'story-graph', '01-character-page');

    // A line the writer adds to the page survives the next extraction of both chapters.
    writeFileSync(linFeng, `${readFileSync(linFeng, 'utf8')}\n林风左手有一道旧疤，从不对人提起。\n`);
    await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
    await page.getByTestId('knowledge-tree-chapter').getByRole('treeitem', { name: /雪夜/ }).click();
    await page.getByRole('button', { name: '重新提取记忆' }).click();
    // The page now names the re-extracted chapter as its latest source.
    await expect.poll(() => readFileSync(linFeng, 'utf8'), { timeout: 30_000 }).toContain('snapshot_id: "chapter-1-');
    const after = readFileSync(linFeng, 'utf8');
    expect(after).toContain('林风左手有一道旧疤，从不对人提起。');
    expect(after.match(/- \[\[苏晴\]\] — 盟友/g)).toHaveLength(1);

    // 图谱 brings 老周, whose page never names 苏晴, into a search for 苏晴.
    await openCreationTool(page, '剧情搜索');
    await field.fill('苏晴');
    await field.press('Enter');
    await expect(rows.filter({ hasText: 'entities/苏晴.md' })).toHaveCount(1);
    await expect(rows.filter({ hasText: 'entities/老周.md' })).toHaveCount(0);
    await page.getByRole('button', { name: '图谱', exact: true }).click();
    await expect(page.getByRole('button', { name: '图谱', exact: true })).toHaveAttribute('aria-pressed', 'true');
    await field.press('Enter');
    await expect(rows.filter({ hasText: 'entities/老周.md' })).toHaveCount(1);
    await rows.filter({ hasText: 'entities/老周.md' }).scrollIntoViewIfNeeded();
    await shotsInSkins(page, testInfo, 'story-graph', '02-search-graph');
  } finally {
    await stop();
    rmSync(data, { recursive: true, force: true });
  }
});

test('the fifth chapter extracted summarises the community its six characters form', async ({ page }) => {
  test.setTimeout(120_000);
  const cast = ['林风', '苏晴', '老周', '阿九', '白衣', '岳山'];
  // Each chapter ties one character to all the others, so the six form one close community.
  answerSnapshots(cast, (n) => cast.filter((_, i) => i !== (n - 1) % cast.length).map((c) => `${cast[(n - 1) % cast.length]}->盟友->${c}`));
  const snapshotAnswers = provider.respond!;
  const summaryPrompts: string[] = [];
  provider.respond = (body) => {
    const text = JSON.stringify(body);
    if (!text.includes('请为这个社区生成叙事摘要')) return snapshotAnswers(body);
    summaryPrompts.push(text);
    return { kind: 'stream', tokens: ['六人围绕长夜城的守与弃结成一体，', '彼此牵制又互相扶持。'], delayMs: 20 };
  };
  const data = dataWithModel('story-graph', provider, { configId: CONFIG_ID, apiKey: 'sk-e2e-graph' });
  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    const project = await openWithNewNovel(page, served);
    mkdirSync(join(project, 'KZ', 'chapters'), { recursive: true });
    for (let n = 1; n <= 5; n++) writeFileSync(join(project, 'KZ', 'chapters', `第${n}章.md`), chapter(n, `夜${n}`, `\u3000\u3000${cast.join('、')}守在长夜城头。`));
    await page.reload();
    await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
    await expect(page.getByTestId('knowledge-tree-chapter').getByRole('treeitem')).toHaveCount(5);
    await extractAll(page, 5);
    const folder = join(project, '.novel', 'community-summaries');
    await expect.poll(() => (existsSync(folder) ? readdirSync(folder).filter((f) => f.endsWith('.json')).length : 0), { timeout: 20_000 }).toBeGreaterThan(0);
    const records = readdirSync(folder).map((f) => JSON.parse(readFileSync(join(folder, f), 'utf8')));
    expect(records).toHaveLength(1);
    expect([...records[0].memberIds].sort()).toEqual([...cast].sort());
    expect(records[0].summary).toBe('六人围绕长夜城的守与弃结成一体，彼此牵制又互相扶持。');
    expect(summaryPrompts).toHaveLength(1);
    expect(summaryPrompts[0]).toContain('社区规模: 6 个节点');
  } finally {
    await stop();
    rmSync(data, { recursive: true, force: true });
  }
});
