// 剧情推演 on a novel of two thousand chapters: extracting the last ten chapters reads those ten and
// no other chapter, the run, its report, the clue board and a draft read no chapter at all, and
// importing the draft finds the next free number (第2001章) from the catalogue without reading the
// chapters. The page's calls to the back end are counted as they leave the browser.
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page, Request } from '@playwright/test';
import { startFakeProvider, type FakeProvider } from './fakes/fake-provider';
import { expect, startServe, test } from './serve';
import { createNovel } from './shelf';
import { shotsInSkins } from './skins';
import { dataWithModel, openCreationTool } from './writer';

const CHAPTERS = 2000;

let provider: FakeProvider;
test.beforeEach(async () => {
  provider = await startFakeProvider();
});
test.afterEach(async () => {
  await provider.close();
});

/** The chapter files the page reads from now on, by path. */
function recordChapterReads(page: Page): { reads: string[]; clear: () => void } {
  const reads: string[] = [];
  page.on('request', (req: Request) => {
    const m = /\/ipc\/([^/?]+)/.exec(req.url());
    if (!m || req.method() !== 'POST') return;
    let args: Record<string, unknown> = {};
    try {
      args = (req.postDataJSON() as Record<string, unknown>) ?? {};
    } catch {
      return;
    }
    const command = decodeURIComponent(m[1]);
    const paths = command === 'read_file' ? [String(args.path)] : command === 'read_files' ? ((args.paths as unknown[]) ?? []).map(String) : [];
    for (const p of paths) if (/\/(KZ|wiki)\/chapters\//.test(p)) reads.push(p);
  });
  return { reads, clear: () => reads.splice(0) };
}

function text(body: unknown): string {
  const messages = (body as { messages?: Array<{ content: unknown }> })?.messages ?? [];
  return messages.map((m) => (typeof m.content === 'string' ? m.content : JSON.stringify(m.content))).join('\n');
}

const FRAMEWORK = JSON.stringify({
  premise: '长夜将尽，林渊要在雪夜进城。',
  shortTitle: '雪夜进城',
  nodes: [
    { phase: '起', title: '北门雪夜', coreConflict: '进城与否', involvedCharacters: ['林渊', '守门人'], goal: '进城', causeFromPrev: '故事开端', expectedOutcome: '' },
    { phase: '合', title: '城头天明', coreConflict: '身份暴露', involvedCharacters: ['林渊', '守门人'], goal: '脱身', causeFromPrev: '已进城', expectedOutcome: '' },
  ],
});
const REPORT = JSON.stringify({
  characterAnalyses: [{ characterId: '林渊', name: '林渊', behaviors: [], stateChanges: [], consistencyScore: 80 }],
  branches: [{ title: '雪夜破门', summary: '林渊趁雪夜破门而入。', keyEvents: ['破门'], probability: '高', pros: '快', cons: '险', recommendation: true }],
  recommendation: '走雪夜破门。',
});

function answer(body: unknown) {
  const t = text(body);
  const stream = (s: string) => ({ kind: 'stream' as const, tokens: [s], delayMs: 5 });
  if (t.includes('资深的故事架构师')) return stream(FRAMEWORK);
  if (t.includes('专业的小说剧情事件设计师')) return stream(JSON.stringify({ setup: ['风雪更紧'], rising: [], climax: [], resolution: [] }));
  if (t.includes('资深的小说推演分析师')) return stream(REPORT);
  if (t.includes('你是一位专业的小说作者')) return stream('雪落了一夜，林渊走到北门下。');
  if (t.includes('【刚才发生的事情】')) return stream(JSON.stringify({ type: 'react', content: '守门人按住了刀。', visibility: 'all' }));
  if (t.includes('你正在扮演小说中的真实角色「林渊」')) return stream(JSON.stringify({ type: 'speak', content: '开门，北门雪大。', target: '守门人', visibility: 'all' }));
  if (t.includes('你正在扮演小说中的真实角色「守门人」')) return stream(JSON.stringify({ type: 'observe', content: '北门雪大，来人不像商贩。', visibility: 'self' }));
  return stream('好的。');
}

function writeNovel(project: string): void {
  const folder = join(project, 'KZ', 'chapters');
  mkdirSync(folder, { recursive: true });
  const line = '　　夜色沉沉，长夜城的灯一盏一盏亮起来，林渊推开门，看见雪落在屋檐上。\n';
  for (let n = 1; n <= CHAPTERS; n++) {
    writeFileSync(join(folder, `第${n}章.md`), `---\ntype: chapter\ntitle: "第${n}章"\nchapter_number: ${n}\nchapter_status: draft\n---\n\n# 第${n}章\n\n${line.repeat(20)}`);
  }
  const ingest = join(project, '.novel', 'chapter-ingest-output');
  mkdirSync(ingest, { recursive: true });
  const character = (name: string, identity: string) => ({ entryId: `character:${name}`, entryType: 'character', title: name, fields: { name, identity, aliases: [] } });
  writeFileSync(join(ingest, '2000.output.json'), JSON.stringify({ wikiUpdatePatch: { entries: [character('林渊', '游侠'), character('守门人', '北门守卫')] } }));
}

const view = (page: Page) => page.getByTestId('story-simulation');

test('the simulation on a novel of two thousand chapters reads only the chapters it extracts', async ({ page }, testInfo) => {
  test.setTimeout(240_000);
  const data = dataWithModel('simulation-large', provider, { configId: 'custom-4b1e2c3d-5f60-4a7b-8c9d-0e1f2a3b4c5d', apiKey: 'sk-e2e-sim-large', model: 'fake-writer', chat: true });
  provider.respond = answer;
  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    page.setDefaultTimeout(30_000);
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.goto(served.url);
    const project = await createNovel(page, '长夜', join(served.home, '写作'));
    writeNovel(project);
    await page.reload();
    await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
    await expect(page.getByTestId('knowledge-tree-chapter').getByRole('treeitem').first()).toBeVisible();
    // The background keyword index reads the new chapters in batches; it is left to finish so
    // that only the simulation's own reads are counted below.
    const shards = join(project, '.kavi', 'keyword-index');
    await expect.poll(() => (existsSync(shards) ? readdirSync(shards).filter((n) => n.endsWith('.json')).length : 0), { timeout: 90_000 }).toBe(64);
    await page.waitForTimeout(1500);

    const { reads, clear } = recordChapterReads(page);
    await openCreationTool(page, '剧情推演室 · 测试版');
    await view(page).getByRole('button', { name: '快速（2轮）' }).click();
    await view(page).getByLabel('提取章节数量').selectOption('10');
    await view(page).getByRole('button', { name: '开始提取并生成框架' }).click();
    await expect(view(page).locator('.kv-sim-header')).toContainText('确认故事框架', { timeout: 60_000 });
    const extracted = [...new Set(reads)].map((p) => p.slice(p.lastIndexOf('/') + 1)).sort((a, b) => a.localeCompare(b, 'zh'));
    expect(extracted).toEqual(Array.from({ length: 10 }, (_, i) => `第${CHAPTERS - 9 + i}章.md`).sort((a, b) => a.localeCompare(b, 'zh')));

    clear();
    await view(page).getByRole('button', { name: '确认框架，开始推演' }).click();
    await expect(view(page).getByTestId('sim-report')).toBeVisible({ timeout: 90_000 });
    await view(page).getByRole('tab', { name: '线索' }).click();
    await expect(view(page).getByTestId('sim-clue').first()).toBeVisible();
    await view(page).getByRole('button', { name: '关系图' }).click();
    await expect(view(page).getByTestId('sim-clue-map').getByTestId('sim-map-card').first()).toBeVisible();
    await view(page).getByRole('tab', { name: '推演报告' }).click();
    await view(page).getByTestId('sim-report-branch').filter({ hasText: '雪夜破门' }).getByRole('button', { name: '生成草稿' }).click();
    await expect(view(page).getByTestId('sim-draft')).toBeVisible({ timeout: 30_000 });
    await view(page).getByRole('button', { name: '导入到章节库' }).click();
    const dialog = page.getByRole('dialog', { name: '导入草稿到章节库' });
    await expect(dialog).toContainText(`从下一个可用章节号（第${CHAPTERS + 1}章）开始`);
    await shotsInSkins(page, testInfo, 'simulation-large', 'import');
    await dialog.getByRole('button', { name: /确认导入/ }).click();
    await expect(dialog.getByTestId('sim-import-done')).toContainText(`章节范围：第${CHAPTERS + 1}章`);
    // The imported chapters are named as the novel's own are (第N章-…), none as chapter-NNN.
    const names = readdirSync(join(project, 'KZ', 'chapters'));
    expect(names.filter((n) => n.startsWith('chapter-'))).toEqual([]);
    expect(names.filter((n) => n.startsWith(`第${CHAPTERS + 1}章`) || n.startsWith(`第${CHAPTERS + 2}章`)).map((n) => n.replace(/[-.].*$/, '')).sort()).toEqual([`第${CHAPTERS + 1}章`, `第${CHAPTERS + 2}章`]);
    // Run, report, clues, draft and import read no chapter of the novel.
    expect(reads, reads.slice(0, 5).join('\n')).toEqual([]);
  } finally {
    await stop();
  }
});
