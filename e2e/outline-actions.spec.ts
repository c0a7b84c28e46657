// An outline's memory actions in its editor through kavi-serve, the loopback model answering the
// extraction prompt: before any extraction 查看记忆 says there is nothing yet, 提取记忆 shows the
// extraction while it runs, and afterwards the outline reads 已提取记忆 with the task's message and
// offers 重新提取记忆; pictures in all three skins.
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeProvider, type FakeProvider } from './fakes/fake-provider';
import { snapshotAnswer } from './fakes/fake-snapshot';
import { expect, startServe, test } from './serve';
import { shotsInSkins } from './skins';
import { dataWithModel, openWithNewNovel } from './writer';

const CONFIG_ID = 'e2e-outline-actions';
const OUTLINE = '# 总纲\n\n长夜城被永夜笼罩，少年林风与医者苏晴守着最后一座城。\n';

let provider: FakeProvider;
test.beforeEach(async () => {
  provider = await startFakeProvider();
  provider.respond = (body) => snapshotAnswer(body, { names: ['林风', '苏晴'], delayMs: 600 });
});
test.afterEach(async () => {
  await provider.close();
});

test('an outline shows its memory status through an extraction', async ({ page }, testInfo) => {
  test.setTimeout(120_000);
  const data = dataWithModel('outline-actions', provider, { configId: CONFIG_ID, apiKey: 'sk-e2e-outline' });
  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    const project = await openWithNewNovel(page, served);
    mkdirSync(join(project, 'KZ', 'outlines'), { recursive: true });
    writeFileSync(join(project, 'KZ', 'outlines', '总纲.md'), OUTLINE);
    await Promise.all([page.waitForEvent('load'), page.reload()]);
    await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '大纲' }).click();
    await page.getByTestId('knowledge-tree-outline').getByRole('treeitem', { name: /总纲/ }).click();
    const frame = page.getByRole('article', { name: '大纲编辑器' });
    const status = frame.locator('.kv-outline-memory-status');

    await expect(status).toHaveText('待提取记忆');
    await frame.getByRole('button', { name: '查看记忆' }).click();
    await expect(frame).toContainText('尚未提取记忆。请先使用“提取记忆”，完成后可在此查看。');

    await frame.getByRole('button', { name: '提取记忆', exact: true }).click();
    await expect(frame.getByRole('button', { name: '正在提取记忆…' })).toBeDisabled();
    await expect(status).toHaveText('正在提取记忆');

    // Done: the status settles without reopening the outline.
    await expect(status).toHaveText('已提取记忆', { timeout: 30_000 });
    await expect(frame.getByRole('button', { name: '重新提取记忆' })).toBeEnabled();
    await expect(frame).toContainText('项目初始记忆提取成功');
    const snapshots = join(project, '.novel', 'snapshots');
    expect(existsSync(snapshots) && readdirSync(snapshots).some((f) => /^outline-\d{3}\.snapshot\.json$/.test(f))).toBe(true);
    await shotsInSkins(page, testInfo, 'outline-actions', '01-extracted');

    // 查看记忆 now opens the outline's snapshot.
    await frame.getByRole('button', { name: '查看记忆' }).click();
    const viewer = page.locator('.kv-snapshot-viewer');
    await expect(viewer).toContainText('林风');
    await viewer.getByRole('button', { name: '关闭' }).first().click();
    await expect(viewer).toHaveCount(0);
  } finally {
    await stop();
  }
});
