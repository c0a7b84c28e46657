// A writer whose novel has its outline and no chapter yet: the outline tree shows the outline's
// long name in the row's free width with the whole name as its tooltip, and the empty writing chat
// leads on from the outline to the first chapter instead of offering to generate an outline again.
// Each in the three skins.
import { writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeProvider, type FakeProvider } from './fakes/fake-provider';
import { expect, startServe, test } from './serve';
import { createNovel } from './shelf';
import { shotsInSkins } from './skins';
import { dataWithModel, openChat } from './writer';

const CONFIG_ID = 'custom-3f1d2c4b-5a6e-4b7f-9c8d-0e1f2a3b4c5d';
const LONG = '长夜将尽之前的城门夜话总纲';

let provider: FakeProvider;
test.beforeEach(async () => {
  provider = await startFakeProvider();
});
test.afterEach(async () => {
  await provider.close();
});

const sent = (body: unknown) => JSON.stringify((body as { messages?: unknown })?.messages ?? '');

test('an outline without chapters: its whole name in the tree, and the empty chat offers chapter 1', async ({ page }, testInfo) => {
  test.setTimeout(120_000);
  const data = dataWithModel('outline-first-chapter', provider, { configId: CONFIG_ID, apiKey: 'sk-e2e-first-chapter', model: 'fake-writer', chat: true });
  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    page.setDefaultTimeout(20_000);
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.goto(served.url);
    const project = await createNovel(page, '长夜', join(served.home, '写作'));
    mkdirSync(join(project, 'KZ', 'outlines'), { recursive: true });
    writeFileSync(join(project, 'KZ', 'outlines', `${LONG}.md`), `---\ntype: outline\ntitle: ${LONG}\n---\n\n# ${LONG}\n\n第1章 灯灭：林砚守城门。\n`);
    await page.reload();

    await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '大纲' }).click();
    const row = page.getByTestId('knowledge-tree-outline').locator('.kv-tree-page', { hasText: LONG });
    await expect(row).toBeVisible();
    await page.mouse.move(0, 0);
    const open = row.locator('.kv-tree-open');
    await expect(open).toHaveAttribute('title', LONG);
    // With its actions hidden the name has the row to itself, less its icon.
    const share = await row.evaluate((r) => (r.querySelector('.kv-tree-name') as HTMLElement).clientWidth / (r as HTMLElement).clientWidth);
    expect(share).toBeGreaterThan(0.75);
    await shotsInSkins(page, testInfo, 'outline-first-chapter', 'tree');

    // The writing chat lives beside the chapters; the outline view shows the outline assistant.
    await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
    await openChat(page);
    const chat = page.locator('.kv-chat-panel');
    const first = chat.getByRole('button', { name: '按大纲写第一章' });
    await expect(first).toBeVisible();
    await expect(chat.getByRole('button', { name: '生成小说大纲' })).toHaveCount(0);
    await shotsInSkins(page, testInfo, 'outline-first-chapter', 'empty-chat');
    await first.click();
    await expect.poll(() => provider.received.some((r) => sent(r.body).includes('写第一章')), { timeout: 30_000 }).toBe(true);
  } finally {
    await stop();
  }
});
