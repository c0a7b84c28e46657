// A new writer picks the Cursor agent as a model provider: the settings card checks the agent and
// starts the local proxy (the fake one, through CURSOR_API_PROXY_BIN), lists the proxy's models the
// agent can run, and a model test streams an answer through the proxy with its access key. When
// kavi-serve ends, nothing of the proxy is left running.
import { mkdirSync, mkdtempSync, readFileSync, symlinkSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import type { Page, TestInfo } from '@playwright/test';
import { expect, startServe, test } from './serve';
import { shotsInSkins } from './skins';

const running = (pid: number) => {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  try {
    return !/\) Z /.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
};

const listening = (port: number) =>
  new Promise<boolean>((done) => {
    const s = connect({ host: '127.0.0.1', port });
    s.once('connect', () => {
      s.destroy();
      done(true);
    });
    s.once('error', () => done(false));
  });

const records = (file: string): Array<Record<string, unknown>> => {
  try {
    return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  } catch {
    return [];
  }
};

const shots = (page: Page, testInfo: TestInfo, name: string) => shotsInSkins(page, testInfo, 'cursor', name);

test('a writer picks the Cursor agent, sees its status, lists the runnable models and gets a streamed answer', async ({ page }, testInfo) => {
  test.setTimeout(180_000);
  const dir = mkdtempSync(join(tmpdir(), 'kavi-e2e-cursor-proxy-'));
  const bin = join(dir, 'bin');
  mkdirSync(bin);
  symlinkSync(resolve('e2e/fakes/fake-cursor-agent.cjs'), join(bin, 'agent'));
  const record = join(dir, 'proxy.log');
  const { served, stop } = await startServe({
    PATH: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}`,
    CURSOR_API_PROXY_BIN: resolve('e2e/fakes/fake-cursor-proxy.cjs'),
    FAKE_PROXY_MODE: 'grandchild',
    FAKE_PROXY_RECORD: record,
    FAKE_PIDFILE: join(dir, 'pids'),
  });
  let stopped = false;
  try {
    await page.setViewportSize({ width: 1360, height: 900 });
    await page.goto(served.url);
    await page.locator('.kv-shelf-actions').getByRole('button', { name: '新建小说' }).click();
    const dialog = page.getByTestId('new-novel-dialog');
    await dialog.getByLabel('小说名称').fill('雾港');
    await dialog.getByRole('button', { name: '创建并写大纲' }).click();
    await expect(page.locator('.ui-test-project-name')).toHaveText('雾港');
    await page.getByRole('button', { name: '创作工具' }).click();
    await page.getByRole('menuitem', { name: '设置' }).click();

    await page.getByRole('button', { name: '＋ 添加提供方' }).click();
    const picker = page.locator('[data-ui="preset-picker"]');
    await picker.getByRole('group', { name: '提供方' }).getByRole('button', { name: /Cursor CLI/ }).click();
    const card = picker.locator('.model-preset-card[data-model-provider="cursor-cli"]');
    const panel = card.locator('[data-cli="cursor"]');
    await expect(panel.getByText(/^Cursor agent 可用 /)).toBeVisible({ timeout: 30_000 });
    await expect(panel.getByText(/^cursor-api-proxy 已就绪（http:\/\/127\.0\.0\.1:\d+）。$/)).toBeVisible({ timeout: 30_000 });
    await expect(panel.getByRole('status')).toHaveAttribute('data-state', 'ok');
    await shots(page, testInfo, '01-status-panel');

    await card.getByRole('button', { name: '拉取模型' }).click();
    const grid = card.locator('.kv-catalogue-grid');
    // The fake agent's catalogue holds gpt-5.5 and composer-2.5; of the proxy's names only
    // composer-2.5 is one the agent runs as it stands.
    await expect(grid.getByRole('button', { name: 'composer-2.5', exact: true })).toBeVisible({ timeout: 60_000 });
    await expect(grid.getByRole('button', { name: 'composer-2.5-fast' })).toHaveCount(0);
    await grid.getByRole('button', { name: 'composer-2.5', exact: true }).click();
    // The model test streams a short answer through the model-call layer and the proxy.
    await card.getByRole('button', { name: '测试模型' }).click();
    await expect(card.getByText(/^测试通过（(\d+)\/\1）/)).toBeVisible({ timeout: 60_000 });
    await shots(page, testInfo, '02-models-tested');

    // Every request to the proxy's /v1 carried the key it was started with.
    const starts = records(record).filter((r) => r.role === 'server');
    const key = (starts.at(-1)?.env as Record<string, string>).CURSOR_BRIDGE_API_KEY;
    expect(key).toMatch(/^[0-9a-f]{64}$/);
    const v1 = records(record).filter((r) => typeof r.path === 'string' && (r.path as string).startsWith('/v1/'));
    expect(v1.map((r) => r.path)).toContain('/v1/chat/completions');
    expect(v1.every((r) => r.authorization === `Bearer ${key}`)).toBe(true);
    expect(served.stderr()).not.toContain(key);

    const port = Number((starts.at(-1)?.env as Record<string, string>).CURSOR_BRIDGE_PORT);
    const pids = records(record).filter((r) => r.role).map((r) => r.pid as number);
    stopped = true;
    await stop();
    await expect.poll(() => pids.filter(running)).toEqual([]);
    await expect.poll(() => listening(port)).toBe(false);
  } finally {
    if (!stopped) await stop();
  }
});
