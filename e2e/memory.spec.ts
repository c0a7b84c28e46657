// A writer's story memory through kavi-serve, the fake provider answering the extraction prompts
// with snapshot JSON: a novel with three final chapters and an outline, 一键提取 from the chapter
// list with its progress in the activity panel, the outline's 提取初始记忆, a snapshot corrected and
// saved from the chapter preview and then restored from its history, a deleted chapter losing its
// memory, and a new chapter saved as final that extracts its own memory, in all three skins.
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page, TestInfo } from '@playwright/test';
import { startFakeProvider, type FakeProvider } from './fakes/fake-provider';
import { snapshotAnswer } from './fakes/fake-snapshot';
import { expect, startServe, test } from './serve';
import { dataWithModel, openWithNewNovel } from './writer';

const ARTIFACTS = 'build/test-artifacts';
const CONFIG_ID = 'e2e-memory';
const SKINS = [
  ['jing', /静水/],
  ['zhi', /纸/],
  ['xing', /星夜/],
] as const;

const chapter = (n: number, title: string, body: string) =>
  `---\ntype: chapter\ntitle: "第${n}章-${title}"\nchapter_number: ${n}\nchapter_status: final\n---\n\n# 第${n}章-${title}\n\n${body}\n`;

const CHAPTERS: Array<[string, string]> = [
  ['第1章-雪夜.md', chapter(1, '雪夜', '\u3000\u3000风雪压城。林风推开城门，苏晴提着药箱跟在身后。')],
  ['第2章-灯火.md', chapter(2, '灯火', '\u3000\u3000老周在城楼上点起灯火，林风看见远处的烽烟。')],
  ['第3章-出城.md', chapter(3, '出城', '\u3000\u3000苏晴决定出城采药，林风执意同行。')],
];
const OUTLINE = '# 总纲\n\n长夜城被永夜笼罩，少年林风与医者苏晴守着最后一座城。\n\n## 核心冲突\n\n守城与弃城之争。\n';

let provider: FakeProvider;

test.beforeAll(async () => {
  provider = await startFakeProvider();
  provider.respond = (body) => snapshotAnswer(body, { names: ['林风', '苏晴', '老周'], delayMs: 250 });
});

test.afterAll(async () => {
  await provider.close();
});

async function shot(page: Page, testInfo: TestInfo, name: string) {
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.mouse.move(0, 0);
  const body = await page.screenshot({ path: join(ARTIFACTS, `memory-${name}.png`) });
  await testInfo.attach(name, { body, contentType: 'image/png' });
}

async function skins(page: Page, testInfo: TestInfo, name: string) {
  for (const [id, skin] of SKINS) {
    await page.getByRole('button', { name: '外观' }).click();
    await page.getByRole('menu', { name: '外观' }).getByRole('menuitemradio', { name: skin }).click();
    await expect(page.locator('html')).toHaveAttribute('data-ui-test-skin', id);
    await shot(page, testInfo, `${name}-${id}`);
  }
}

/** Opens 后台活动, waits for `text` in the activity panel, and closes it again. */
async function seeActivity(page: Page, text: string | RegExp, shotName?: [TestInfo, string]) {
  await page.getByRole('button', { name: '后台活动' }).click();
  const box = page.getByRole('dialog', { name: '后台活动' });
  await expect(box.getByTestId('activity-panel')).toContainText(text, { timeout: 30_000 });
  if (shotName) await shot(page, shotName[0], shotName[1]);
  await box.getByRole('button', { name: '关闭', exact: true }).last().click();
  await expect(box).toHaveCount(0);
}

const snapshotFile = (project: string, name: string) => join(project, '.novel', 'snapshots', name);
const readSnapshot = (project: string, name: string) => JSON.parse(readFileSync(snapshotFile(project, name), 'utf8')) as { characters: string[]; revision?: number };

test('a writer extracts, corrects, restores and removes story memory', async ({ page }, testInfo) => {
  test.setTimeout(240_000);
  const data = dataWithModel('memory', provider, { configId: CONFIG_ID, apiKey: 'sk-e2e-memory' });
  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    const project = await openWithNewNovel(page, served);

    // The three final chapters and the outline the writer brought along.
    mkdirSync(join(project, 'KZ', 'chapters'), { recursive: true });
    mkdirSync(join(project, 'KZ', 'outlines'), { recursive: true });
    for (const [name, text] of CHAPTERS) writeFileSync(join(project, 'KZ', 'chapters', name), text);
    writeFileSync(join(project, 'KZ', 'outlines', '总纲.md'), OUTLINE);
    await page.reload();
    const nav = page.getByRole('navigation', { name: '主模块' });
    await nav.getByRole('button', { name: '章节' }).click();
    const chapters = page.getByTestId('knowledge-tree-chapter');
    await expect(chapters.getByRole('treeitem')).toHaveCount(3);

    // 一键提取 opens the confirm section above the chapter list.
    await page.getByRole('button', { name: '一键提取', exact: true }).first().click();
    const confirmSection = page.getByRole('region', { name: '批量大纲提取确认' });
    await expect(confirmSection.getByRole('dialog', { name: '是否确认批量提取？' })).toBeVisible();
    await skins(page, testInfo, '01-confirm');
    await confirmSection.getByRole('button', { name: '确认' }).click();

    // The run shows in the activity panel while the fake answers, then settles.
    await page.getByRole('button', { name: '后台活动' }).click();
    const activity = page.getByRole('dialog', { name: '后台活动' });
    await expect(activity.getByRole('progressbar')).toBeVisible();
    await shot(page, testInfo, '02-progress');
    await expect(activity.getByTestId('activity-panel')).toContainText('一键提取完成：成功 3/3 个。', { timeout: 30_000 });
    await activity.getByRole('button', { name: '关闭', exact: true }).last().click();
    await expect(confirmSection.getByRole('status')).toHaveText('一键提取完成：共 3 个章节，成功 3 个。');
    for (const n of ['001', '002', '003']) expect(existsSync(snapshotFile(project, `${n}.snapshot.json`))).toBe(true);
    expect(readSnapshot(project, '002.snapshot.json').characters).toEqual(['林风', '老周']);
    await skins(page, testInfo, '03-extracted');

    // The outline's 提取初始记忆 in the outline list.
    await nav.getByRole('button', { name: '大纲' }).click();
    const outlines = page.getByTestId('knowledge-tree-outline');
    // A row's actions take their room only while the pointer is on the row, as a writer reaches them.
    const extract = page.getByRole('button', { name: '提取初始记忆' });
    await outlines.locator('.kv-tree-page').filter({ has: extract }).hover();
    await outlines.getByRole('button', { name: '提取初始记忆' }).click();
    await seeActivity(page, '总纲 提取完成');
    const again = page.getByRole('button', { name: '重新提取初始记忆（将覆盖上次提取的内容）' });
    await outlines.locator('.kv-tree-page').filter({ has: again }).hover();
    await expect(outlines.getByRole('button', { name: '重新提取初始记忆（将覆盖上次提取的内容）' })).toBeVisible();
    const outlineSnapshots = readdirSync(join(project, '.novel', 'snapshots')).filter((f) => /^outline-\d{3}\.snapshot\.json$/.test(f));
    expect(outlineSnapshots).toHaveLength(1);
    expect(readSnapshot(project, outlineSnapshots[0]).characters).toEqual(['林风', '苏晴']);
    await skins(page, testInfo, '04-outline-extracted');

    // 查看记忆 from chapter 2's preview: 出场人物 gains a name and is saved into memory.
    await nav.getByRole('button', { name: '章节' }).click();
    await chapters.locator('.kv-tree-open', { hasText: '灯火' }).click();
    await expect(page.getByRole('article', { name: '章节编辑器' })).toBeVisible();
    const viewer = page.getByRole('dialog', { name: '第2章快照' });
    // The viewer is modal: each skin is chosen with it closed, then it is opened again.
    for (const [id, skin] of SKINS) {
      await page.getByRole('button', { name: '外观' }).click();
      await page.getByRole('menu', { name: '外观' }).getByRole('menuitemradio', { name: skin }).click();
      await page.getByRole('button', { name: '查看记忆' }).click();
      await expect(viewer.getByText('老周', { exact: true })).toBeVisible();
      await expect(viewer.getByText(/^上次同步记忆：/)).toBeVisible();
      await shot(page, testInfo, `05-viewer-${id}`);
      await viewer.getByRole('button', { name: '编辑' }).click();
      await shot(page, testInfo, `06-viewer-editing-${id}`);
      await viewer.getByRole('button', { name: '取消' }).click();
      await viewer.getByRole('button', { name: '历史版本' }).click();
      await expect(viewer.getByText('暂无历史版本。保存快照时会自动备份旧版本。')).toBeVisible();
      await page.keyboard.press('Escape');
      await expect(viewer).toHaveCount(0);
    }
    await page.getByRole('button', { name: '查看记忆' }).click();
    await viewer.getByRole('button', { name: '编辑' }).click();
    const cast = viewer.getByLabel('出场人物');
    await expect(cast).toHaveValue('林风\n老周');
    await cast.fill('林风\n老周\n守门人阿九');
    await viewer.getByRole('button', { name: '保存', exact: true }).click();
    await expect(viewer.getByText(/^已同步到小说记忆，后续上下文将读取更新后的记忆内容。已更新 \d+ 个实体页。$/)).toBeVisible();
    expect(readSnapshot(project, '002.snapshot.json').characters).toEqual(['林风', '老周', '守门人阿九']);
    await expect(viewer.getByText('守门人阿九', { exact: true })).toBeVisible();

    // The version before the correction comes back from 历史版本.
    await viewer.getByRole('button', { name: '历史版本' }).click();
    await expect(viewer.getByRole('heading', { name: '历史版本' })).toBeVisible();
    await shot(page, testInfo, '07-history');
    await viewer.getByRole('button', { name: '恢复' }).first().click();
    await expect(page.getByText('恢复历史快照会恢复快照内容，并自动重建小说记忆。是否继续？')).toBeVisible();
    await page.getByTestId('kavi-dialog-ok').click();
    await expect(viewer.getByText('已恢复历史快照，并自动重建小说记忆。')).toBeVisible();
    expect(readSnapshot(project, '002.snapshot.json').characters).toEqual(['林风', '老周']);
    await expect(viewer.getByText('守门人阿九', { exact: true })).toHaveCount(0);
    await page.keyboard.press('Escape');
    await expect(viewer).toHaveCount(0);

    // Chapter 2 goes to the trash, and its memory with it; the others keep theirs.
    await chapters.getByRole('button', { name: /^移入回收站：第2章/ }).click();
    await chapters.getByRole('button', { name: /^再次点击确认移入回收站：第2章/ }).click();
    await expect(chapters.getByRole('treeitem')).toHaveCount(2);
    await expect.poll(() => existsSync(snapshotFile(project, '002.snapshot.json')), { timeout: 10_000 }).toBe(false);
    expect(existsSync(snapshotFile(project, '001.snapshot.json'))).toBe(true);
    expect(existsSync(snapshotFile(project, '003.snapshot.json'))).toBe(true);

    // A new chapter written in the editor and saved as final extracts its own memory.
    await page.getByRole('button', { name: '新建', exact: true }).click();
    await page.getByRole('menuitem', { name: '新建章节' }).click();
    // The writer types once the new chapter stands open and empty: until then keys go to whatever
    // the editor showed before, or are lost while the new chapter loads.
    const frame = page.getByRole('article', { name: '章节编辑器' });
    await expect(frame.getByRole('button', { name: /^第\d+章$/ })).toBeVisible();
    const editor = page.getByLabel('章节正文');
    await expect(editor).toHaveValue('');
    await editor.click();
    await page.keyboard.type('苏晴在雪里找到了老周留下的灯。');
    await expect(editor).toHaveValue(/苏晴在雪里找到了老周留下的灯。/);
    // The footer shows the auto-save waiting or saving, then nothing once the text is on disk.
    const saveState = frame.locator('.kv-doc-foot [data-phase]');
    await expect(saveState).toHaveText(/等待自动保存…|正在保存…/);
    await expect(saveState).toHaveCount(0, { timeout: 15_000 });
    await page.getByRole('button', { name: '提取记忆', exact: true }).click();
    await expect(page.locator('.kv-doc-status')).toHaveText('正式章节');
    await seeActivity(page, /第\d+章.* 提取完成/);
    const fresh = readdirSync(join(project, 'KZ', 'chapters')).find((f) => !CHAPTERS.some(([name]) => name === f))!;
    const number = String(Number(/^第(\d+)章/.exec(fresh)![1])).padStart(3, '0');
    await expect.poll(() => existsSync(snapshotFile(project, `${number}.snapshot.json`)), { timeout: 10_000 }).toBe(true);
    expect(readSnapshot(project, `${number}.snapshot.json`).characters).toEqual(['苏晴', '老周']);
    await expect(page.getByRole('button', { name: '重新提取记忆' })).toBeVisible();

    // The chapter frame's 一键提取 finds nothing left to extract.
    await frame.getByRole('button', { name: '一键提取', exact: true }).click();
    await frame.getByRole('region', { name: '批量大纲提取确认' }).getByRole('button', { name: '确认' }).click();
    await expect(frame.getByRole('region', { name: '批量大纲提取确认' }).getByRole('status')).toHaveText('所有章节都已提取过，没有需要处理的未提取章节。');
    await skins(page, testInfo, '08-chapter-frame');
  } finally {
    stop();
  }
});
