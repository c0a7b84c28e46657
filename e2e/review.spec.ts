// A writer opens the review center on a novel with three chapters and their snapshots: an AI review
// of 第3章 with its thinking, result and history entry, a re-run of 节奏张力, a fix from the
// dashboard written to disk and undone, an ignored issue that stays ignored after a restart, and a
// history entry deleted into the project trash; in all three skins.
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeProvider, type FakeProvider } from './fakes/fake-provider';
import { expect, startServe, test } from './serve';
import { createNovel } from './shelf';
import { ARTIFACTS, shotsInSkins } from './skins';
import { dataWithModel, openCreationTool } from './writer';

const CONFIG_ID = 'custom-5a0e2d3a-5c1f-4d2e-9a7b-3c4d5e6f7a8c';

let provider: FakeProvider;
test.beforeEach(async () => {
  provider = await startFakeProvider();
});
test.afterEach(async () => {
  await provider.close();
});

const CHAPTER3 = '林渊推开门，风灌了进来。\n\n他一夜之间从重伤恢复如初，提剑便走。\n\n远处的钟声响了三下。';
const ISSUE = { severity: 'error', type: 'character_consistency', message: '伤势恢复过快', evidence: '他一夜之间从重伤恢复如初', relatedMemory: '第2章：林渊=重伤', suggestion: '补写疗伤过程' };

function text(body: unknown): string {
  const messages = (body as { messages?: Array<{ content: unknown }> })?.messages ?? [];
  return messages.map((m) => (typeof m.content === 'string' ? m.content : JSON.stringify(m.content))).join('\n');
}

test('a writer reviews a chapter, fixes an issue from the dashboard and keeps the history tidy', async ({ page }, testInfo) => {
  test.setTimeout(180_000);
  const data = dataWithModel('review', provider, { configId: CONFIG_ID, apiKey: 'sk-e2e-review', model: 'fake-editor' });
  provider.respond = (body) => {
    const t = text(body);
    if (t.includes('你是一个专业的小说审稿编辑')) return { kind: 'stream', tokens: ['阶段1：审查任务识别……[已核对]\n', '阶段7：二次复核完成。\n', JSON.stringify([ISSUE])], delayMs: 300 };
    if (t.includes('当前只负责“节奏张力”')) {
      if (t.includes('阶段分析结果：')) return { kind: 'stream', tokens: [JSON.stringify({ score: '76.4', status: 'low', summary: '节奏尚可', issues: [] })], delayMs: 50 };
      return { kind: 'stream', tokens: ['场景结构拆分：三段。'], delayMs: 50 };
    }
    if (t.includes('请根据问题说明和修改建议，直接改写给定正文片段。')) return { kind: 'stream', tokens: ['他养了半月的伤', '，才勉强能提剑'], delayMs: 30 };
    return { kind: 'stream', tokens: ['好的。'], delayMs: 20 };
  };

  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  let restarted: Awaited<ReturnType<typeof startServe>> | null = null;
  try {
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.goto(served.url);
    const project = await createNovel(page, '长夜', join(served.home, '写作'));
    const chapters = join(project, 'KZ', 'chapters');
    mkdirSync(chapters, { recursive: true });
    for (const [n, body] of [[1, '林渊出山。'], [2, '林渊身受重伤。'], [3, CHAPTER3]] as const)
      writeFileSync(join(chapters, `第${n}章.md`), `---\ntype: chapter\ntitle: "第${n}章"\nchapter_number: ${n}\n---\n\n# 第${n}章\n\n${body}\n`);
    const snaps = join(project, '.novel', 'snapshots');
    mkdirSync(snaps, { recursive: true });
    for (const [n, state] of [[1, '健康'], [2, '重伤'], [3, '健康']] as const)
      writeFileSync(join(snaps, `00${n}.snapshot.json`), JSON.stringify({ chapterId: `chapter-${n}`, chapterNumber: n, summary: '', characterStateChanges: [`林渊：${state}`], events: [] }));

    await page.reload();
    await page.getByText('长夜').first().click().catch(() => {});
    await openCreationTool(page, '审查中心');
    const side = page.getByRole('complementary', { name: '审查中心' });
    await side.getByLabel('审查章节').selectOption({ label: '第3章' });
    await expect(page.getByRole('navigation', { name: '位置' })).toContainText('第3章.md');

    // The dashboard already shows the fact check: 重伤 → 健康 is a recovery, so nothing is blocking.
    await expect(page.getByRole('heading', { name: '项目仪表盘' })).toBeVisible();

    // AI review of 第3章 with its live thinking, the result and the history entry.
    await side.getByRole('button', { name: 'AI审稿' }).click();
    await page.getByRole('button', { name: '开始审稿' }).click();
    await expect(page.getByText('阶段式深度审稿')).toBeVisible();
    await expect(page.getByText('伤势恢复过快')).toBeVisible({ timeout: 15_000 });
    await expect(page.getByRole('region', { name: '历史审稿记录' }).getByText('第3章审稿')).toBeVisible();
    await shotsInSkins(page, testInfo, 'review', '01-ai-review');

    // 节奏张力 alone.
    await side.getByRole('button', { name: '节奏张力' }).click();
    await page.getByRole('button', { name: '重新审查此维度' }).click();
    await expect(page.getByText('节奏张力评分：76')).toBeVisible({ timeout: 15_000 });
    await shotsInSkins(page, testInfo, 'review', '02-dimension');

    // The dashboard: the evidence opens the chapter, a fix is written, undone, and the issue ignored.
    await side.getByRole('button', { name: '审查中心' }).click();
    await page.getByRole('button', { name: '「他一夜之间从重伤恢复如初」' }).click();
    await expect(page.getByLabel('章节正文')).toHaveValue(/他一夜之间从重伤恢复如初/);
    await openCreationTool(page, '审查中心');
    const row = page.getByRole('listitem').filter({ hasText: '伤势恢复过快' }).first();
    await row.getByRole('button', { name: 'AI修改' }).click();
    const dialog = page.getByRole('dialog', { name: 'AI修改预览' });
    await expect(dialog.getByRole('textbox').nth(1)).toHaveValue('他养了半月的伤，才勉强能提剑');
    // The dialog is modal, so the skin is switched the way the appearance settings announce it.
    for (const [i, skin] of ['jing', 'zhi', 'xing'].entries()) {
      await page.evaluate((id) => window.dispatchEvent(new CustomEvent('kavi-ui-test-skin-change', { detail: id })), skin);
      await page.waitForTimeout(300);
      await testInfo.attach(`fix-preview-${skin}`, { body: await page.screenshot({ path: join(ARTIFACTS, `review-03-fix-preview-${i + 1}.png`) }), contentType: 'image/png' });
    }
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('kavi-ui-test-skin-change', { detail: 'jing' })));
    await dialog.getByRole('button', { name: '确认并替换' }).click();
    const file3 = join(chapters, '第3章.md');
    await expect.poll(() => readFileSync(file3, 'utf8')).toContain('他养了半月的伤，才勉强能提剑');
    await openCreationTool(page, '审查中心');
    await row.getByRole('button', { name: '恢复原文' }).click();
    await expect.poll(() => readFileSync(file3, 'utf8')).toContain('他一夜之间从重伤恢复如初');
    await row.getByRole('button', { name: '忽略' }).click();
    await expect(page.getByText('伤势恢复过快')).toHaveCount(0);
    await expect.poll(() => existsSync(join(project, '.kavi', 'dashboard-issues.json'))).toBe(true);
    await shotsInSkins(page, testInfo, 'review', '04-dashboard');

    // A history entry is deleted only after its question, into the project trash.
    await side.getByRole('button', { name: 'AI审稿' }).click();
    const history = page.getByRole('region', { name: '历史审稿记录' });
    await history.getByRole('button', { name: '删除' }).first().click();
    const ask = page.getByRole('alertdialog', { name: '删除历史记录' });
    await expect(ask).toContainText('确认删除这条历史记录吗？删除后可在回收站中恢复。');
    await ask.getByRole('button', { name: '确定' }).click();
    await expect.poll(() => (existsSync(join(project, '.trash', 'items.json')) ? readFileSync(join(project, '.trash', 'items.json'), 'utf8') : '')).toContain('"kind": "history"');
    await expect(history.getByText('第3章审稿')).toHaveCount(1);
  } finally {
    await stop();
  }

  // After a restart a new review of 第3章 finds the same issue, and it stays ignored.
  restarted = await startServe({ XDG_DATA_HOME: data }, served.home);
  try {
    await page.goto(restarted.served.url);
    await page.getByText('长夜').first().click();
    await openCreationTool(page, '审查中心');
    const side = page.getByRole('complementary', { name: '审查中心' });
    await side.getByLabel('审查章节').selectOption({ label: '第3章' });
    await expect(page.getByRole('navigation', { name: '位置' })).toContainText('第3章.md');
    await side.getByRole('button', { name: 'AI审稿' }).click();
    await page.getByRole('button', { name: '开始审稿' }).click();
    await expect(page.getByRole('region', { name: '历史审稿记录' }).getByText('第3章审稿')).toHaveCount(2, { timeout: 15_000 });
    await expect(page.getByRole('button', { name: '开始审稿' })).toBeEnabled();
    await expect(page.getByRole('region', { name: '审稿结果' })).toHaveCount(0);
  } finally {
    await restarted.stop();
    rmSync(data, { recursive: true, force: true });
  }
});
