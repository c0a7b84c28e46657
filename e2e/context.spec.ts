// The writing context end to end through kavi-serve: a turn "请写第4章" prepared by the Context Hub
// over a novel on disk reaches the fake model with the section briefing, the chapter's outline and
// chapter 3's text; a second turn takes its sources from the cache. The writer's classification page
// in the settings creates and shows the project's routes.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { rolldown } from 'rolldown';
import { requestTexts, startFakeProvider, type FakeProvider } from './fakes/fake-provider';
import { expect, test } from './serve';
import { ARTIFACTS, shotsInSkins } from './skins';
import { createNovel } from './shelf';

const HARNESS = '/__e2e/context.js';
let harnessCode: Promise<string> | null = null;

function harness(): Promise<string> {
  harnessCode ??= (async () => {
    const bundle = await rolldown({ input: 'e2e/fakes/context-harness.ts', platform: 'browser', logLevel: 'silent', transform: { define: { 'process.env.NODE_ENV': '"production"' } } });
    const { output } = await bundle.generate({ format: 'esm', codeSplitting: false });
    return output[0].code;
  })();
  return harnessCode;
}

interface Outcome {
  stableCore: string;
  dynamicContext: string;
  reply: string;
  error: string | null;
  stats: { cacheHits: number; reloaded: number; stablePrefixStatus: string };
}

function runTurn(page: Page, config: Record<string, unknown>, project: string, request: string): Promise<Outcome> {
  return page.evaluate(
    async ([src, c, p, r]) => {
      const mod = await import(src as string);
      return mod.runTurn(c, p, r);
    },
    [HARNESS, config, project, request] as const,
  );
}

function writeNovel(project: string): void {
  const kz = join(project, 'KZ');
  const put = (rel: string, text: string) => {
    mkdirSync(join(kz, rel, '..'), { recursive: true });
    writeFileSync(join(kz, rel), text);
  };
  writeFileSync(join(project, 'soul.md'), '# 作品灵魂\n冷峻克制，每章留一盏未灭的灯。\n');
  put('outlines/卷纲/第一卷.md', '## 第一卷：风起\n\n| 章节 | 事件 |\n| --- | --- |\n| 3-5 | 夜袭山门 |\n');
  put('outlines/章纲/第4章.md', '# 第4章：断剑\n当前状态：已确认\n出场角色：林风、苏晴\n- 林风在断剑山找回师父的断剑\n');
  put('tracking/角色状态.md', '# 角色状态\n\n## 林风\n- **当前位置**：断剑山\n- **状态**：轻伤\n');
  put('chapters/第3章-夜雨.md', '---\ntype: chapter\nchapter_number: 3\nchapter_status: final\n---\n\n# 第3章 夜雨\n\n林风在灯塔下等到天明，苏晴送来最后一包药。\n');
}

let fake: FakeProvider;
test.beforeEach(async () => {
  fake = await startFakeProvider();
});
test.afterEach(async () => {
  await fake.close();
});

test('a turn "请写第4章" reaches the model with the briefing, the outline and chapter 3', async ({ page, served }, testInfo) => {
  await page.setViewportSize({ width: 1280, height: 860 });
  const code = await harness();
  await page.route(`**${HARNESS}`, (route) => route.fulfill({ status: 200, contentType: 'text/javascript; charset=utf-8', body: code }));
  await page.goto(served.url);
  const project = await createNovel(page, '长夜', join(served.home, '写作'));
  writeNovel(project);
  fake.when({ messages: '本节速记', answer: { kind: 'stream', tokens: ['第4章', '正文。'], delayMs: 5 } });
  const custom = { provider: 'custom', apiKey: 'sk-e2e-context-0001', model: 'fake-model', customEndpoint: fake.url('/v1') };

  const first = await runTurn(page, custom, project, '请写第4章');
  expect(first.error).toBeNull();
  expect(first.reply).toBe('第4章正文。');
  const sent = requestTexts(fake.received.filter((r) => r.url.endsWith('/chat/completions'))[0].body).messages;
  expect(sent).toContain('## 本节速记');
  expect(sent).toContain('- **林风** 轻伤 （断剑山）');
  expect(sent).toContain('林风在断剑山找回师父的断剑');
  expect(sent).toContain('所属卷纲：第一卷：风起');
  expect(sent).toContain('林风在灯塔下等到天明，苏晴送来最后一包药。');
  expect(sent).toContain('冷峻克制');
  expect(first.stats.stablePrefixStatus).toBe('updated');
  await expect(page.locator('#context-output')).toContainText('本节简报');
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, 'context-turn.png'), fullPage: true });
  await testInfo.attach('context-turn', { path: join(ARTIFACTS, 'context-turn.png'), contentType: 'image/png' });

  const second = await runTurn(page, custom, project, '请写第4章');
  expect(second.stats.reloaded).toBe(0);
  expect(second.stats.cacheHits).toBeGreaterThan(3);
  expect(second.stats.stablePrefixStatus).toBe('unchanged');
  expect(second.dynamicContext).toBe(first.dynamicContext);
});

test('the classification page creates the routes file and shows it', async ({ page, served }, testInfo) => {
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.goto(served.url);
  const project = await createNovel(page, '长夜', join(served.home, '写作'));
  await page.getByRole('button', { name: '创作工具' }).click();
  await page.getByRole('menuitem', { name: '设置' }).click();
  await page.locator('[data-ui-settings-category-button="classification"]').click();
  const section = page.locator('[data-ui="classification-settings"]');
  await expect(section.getByRole('status').first()).toHaveText('尚未创建分类规则文件');
  await section.getByRole('button', { name: '创建分类规则' }).click();
  await expect(section.locator('[data-ui="classification-status"]')).toHaveText('分类规则有效');
  const file = readFileSync(join(project, 'classification', 'classification.md'), 'utf8');
  expect(file).toContain('### 章节生成 (`write_chapter`)');
  await expect(section.getByLabel('资料分类规则')).toHaveValue(file);
  await shotsInSkins(page, testInfo, 'context', 'classification');
});
