// A writer's memory center and foreshadowing cleanup through kavi-serve, the fake provider answering
// the extraction prompts with snapshots that plant three threads (two of them the same thread in
// other words) and the cleanup scan with that duplicate: 记忆中心 from the creation tools with the
// aside's counts, 人物状态 edited and saved, a chapter's snapshot read and opened in the viewer, and
// in 设置 → 维护工具 the scan, the merge through the queue and its log, in all three skins.
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { TestInfo } from '@playwright/test';
import { requestTexts, startFakeProvider, type FakeProvider, type Scenario } from './fakes/fake-provider';
import { snapshotAnswer } from './fakes/fake-snapshot';
import { expect, startServe, test } from './serve';
import { shotsInSkins } from './skins';
import { dataWithModel, openCreationTool, openWithNewNovel } from './writer';

const CONFIG_ID = 'e2e-memory-center';

const chapter = (n: number, title: string, body: string) =>
  `---\ntype: chapter\ntitle: "第${n}章-${title}"\nchapter_number: ${n}\nchapter_status: final\n---\n\n# 第${n}章-${title}\n\n${body}\n`;

const CHAPTERS: Array<[string, string]> = [
  ['第1章-雪夜.md', chapter(1, '雪夜', '\u3000\u3000风雪压城。林风推开城门，苏晴提着药箱跟在身后。')],
  ['第2章-灯火.md', chapter(2, '灯火', '\u3000\u3000老周在城楼上点起灯火，林风看见远处的烽烟。')],
  ['第3章-出城.md', chapter(3, '出城', '\u3000\u3000苏晴决定出城采药，林风执意同行。')],
];

const THREADS: Record<number, string[]> = {
  1: ['新增：“灰门”的秘密'],
  2: ['新增：“灰色之门”背后的传说', '推进：“灰门”开始松动'],
  3: ['新增：“北境烽烟”的来历'],
};

/** The scan's answer: the two names of the gate are one thread. */
function scanAnswer(messages: string): Scenario {
  const id = (name: string) => new RegExp(`id=(F\\d+) name="${name}"`).exec(messages)?.[1];
  const issues = id('灰门') && id('灰色之门') ? [{ kind: 'duplicate', ids: [id('灰门'), id('灰色之门')], canonicalId: id('灰门'), reason: '都指城北那道灰色的门', confidence: 'high' }] : [];
  return { kind: 'stream', tokens: [JSON.stringify({ issues })], delayMs: 300 };
}

let provider: FakeProvider;

test.beforeAll(async () => {
  provider = await startFakeProvider();
  provider.respond = (body) => {
    const { messages } = requestTexts(body);
    if (messages.includes('你是小说伏笔维护助手')) return scanAnswer(messages);
    const answer = snapshotAnswer(body, { names: ['林风', '苏晴', '老周'], delayMs: 100 });
    if (answer?.kind !== 'stream') return answer;
    const snap = JSON.parse(answer.tokens.join('')) as { chapterNumber: number; knowledgeChanges?: string[]; timelineEvents?: string[] };
    const n = snap.chapterNumber;
    return { ...answer, tokens: [JSON.stringify({ ...snap, foreshadowingChanges: THREADS[n] ?? [], knowledgeChanges: n === 1 ? ['林风知道了密道'] : [], timelineEvents: [`第${n}章：长夜城`] })] };
  };
});

test.afterAll(async () => {
  await provider.close();
});

test('a writer reads and corrects story memory and cleans up the foreshadowing tracker', async ({ page }, testInfo: TestInfo) => {
  test.setTimeout(240_000);
  const data = dataWithModel('memcenter', provider, { configId: CONFIG_ID, apiKey: 'sk-e2e-memory' });
  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    const project = await openWithNewNovel(page, served);

    // Three final chapters, their memory extracted in one go from the chapter list.
    mkdirSync(join(project, 'KZ', 'chapters'), { recursive: true });
    for (const [name, text] of CHAPTERS) writeFileSync(join(project, 'KZ', 'chapters', name), text);
    await page.reload();
    const nav = page.getByRole('navigation', { name: '主模块' });
    await nav.getByRole('button', { name: '章节' }).click();
    await expect(page.getByTestId('knowledge-tree-chapter').getByRole('treeitem')).toHaveCount(3);
    await page.getByRole('button', { name: '一键提取', exact: true }).first().click();
    const confirmSection = page.getByRole('region', { name: '批量大纲提取确认' });
    await confirmSection.getByRole('button', { name: '确认' }).click();
    await expect(confirmSection.getByRole('status')).toHaveText('一键提取完成：共 3 个章节，成功 3 个。', { timeout: 60_000 });

    // 记忆中心 from the creation tools: nothing chosen yet, the aside counts each section.
    await openCreationTool(page, '记忆中心');
    const sections = page.getByRole('list', { name: '记忆分类' });
    await expect(sections.getByRole('button', { name: /最近章节快照/ })).toContainText('3');
    await expect(page.getByText('请先从左侧记忆列表选择一个项目。')).toBeVisible();
    await expect(sections.getByRole('button', { name: /人物状态/ })).toBeEnabled();
    await shotsInSkins(page, testInfo, 'memory-center', '01-empty');

    // 人物状态: read, edited and saved; the front matter stays as it was.
    await sections.getByRole('button', { name: /人物状态/ }).click();
    await expect(page.getByText('正在查看该记忆页的完整内容。')).toBeVisible();
    await expect(page.getByText('下次提取或重建记忆时，本页会按快照重新生成。')).toBeVisible();
    await shotsInSkins(page, testInfo, 'memory-center', '02-character-states');
    const pagePath = join(project, 'KZ', 'memory', 'character-states.md');
    const before = readFileSync(pagePath, 'utf8');
    const frontMatter = /^---\n[\s\S]*?\n---\n/.exec(before)![0];
    await page.getByRole('button', { name: '编辑', exact: true }).click();
    const editor = page.getByLabel('编辑人物状态');
    await editor.fill(`${await editor.inputValue()}\n- 林风：左臂旧伤未愈\n`);
    await page.getByRole('button', { name: '保存', exact: true }).click();
    await expect(page.getByText('记忆已保存')).toBeVisible();
    const after = readFileSync(pagePath, 'utf8');
    expect(after.startsWith(frontMatter)).toBe(true);
    expect(after).toContain('林风：左臂旧伤未愈');
    await expect(page.locator('.kv-mc-body')).toContainText('左臂旧伤未愈');

    // The snapshots: cards, a chapter's snapshot read in place and then opened in the viewer.
    await sections.getByRole('button', { name: /最近章节快照/ }).click();
    await expect(page.getByText('最近3章（共3章）')).toBeVisible();
    const card = page.getByRole('article', { name: /第2章|灯火/ });
    await expect(card).toContainText('伏笔变化');
    await shotsInSkins(page, testInfo, 'memory-center', '03-snapshots');
    await card.getByRole('button', { name: '查看记忆' }).click();
    await expect(page.getByText('正在查看章节快照详情。')).toBeVisible();
    await expect(page.locator('.kv-mc-body')).toContainText('灰色之门');
    await shotsInSkins(page, testInfo, 'memory-center', '04-snapshot-detail');
    await page.getByRole('button', { name: '关闭', exact: true }).click();
    await page.getByRole('article', { name: /第2章|灯火/ }).getByRole('button', { name: '编辑' }).click();
    const viewer = page.getByRole('dialog', { name: '第2章快照' });
    await expect(viewer.getByText('老周', { exact: true })).toBeVisible();
    await testInfo.attach('05-viewer', { body: await page.screenshot({ path: 'build/test-artifacts/memory-center-05-viewer.png' }), contentType: 'image/png' });
    await page.keyboard.press('Escape');
    await expect(viewer).toHaveCount(0);

    // 设置 → 维护工具 → 清理伏笔: the scan finds the duplicate, the merge runs through the queue.
    await openCreationTool(page, '设置');
    await page.locator('[data-ui-settings-category-button="maintenance"]').click();
    const panel = page.locator('[data-ui="foreshadowing-cleanup"]');
    await expect(panel.getByRole('heading', { name: '清理伏笔' })).toBeVisible();
    await expect(panel.getByText('总计 3')).toBeVisible();
    await panel.getByRole('button', { name: '开始扫描伏笔问题' }).click();
    await expect(panel.getByText('发现 1 个问题候选，请确认后处理。')).toBeVisible({ timeout: 30_000 });
    await expect(panel.getByLabel('扫描过程日志')).toContainText('分析完成：1 组重复，0 条噪声，0 条失效');
    const finding = panel.locator('[data-ui="foreshadowing-finding"]');
    await expect(finding).toContainText('都指城北那道灰色的门');
    await shotsInSkins(page, testInfo, 'memory-center', '06-scan');
    await finding.getByRole('button', { name: '合并 → 灰门' }).click();
    await expect(panel.getByLabel('清理过程日志')).toContainText('处理完成', { timeout: 30_000 });
    await expect(finding).toHaveCount(0);
    await expect(panel.getByText('总计 2')).toBeVisible();
    await shotsInSkins(page, testInfo, 'memory-center', '07-merged');
    const tracker = JSON.parse(readFileSync(join(project, '.novel', 'foreshadowing-tracker.json'), 'utf8')) as { items: Array<{ name: string; advancedChapters: number[] }> };
    expect(tracker.items.map((i) => i.name).sort()).toEqual(['北境烽烟', '灰门']);
    const decisions = JSON.parse(readFileSync(join(project, '.kavi', 'foreshadowing-decisions.json'), 'utf8')) as Array<{ kind: string }>;
    expect(decisions.map((d) => d.kind)).toEqual(['merge']);
  } finally {
    await stop();
    rmSync(data, { recursive: true, force: true });
  }
});
