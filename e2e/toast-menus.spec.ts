// A notice that stays on screen (a failed chapter workflow offering 强制重试) sits below the header's
// menus: the open 外观 menu is what is under the pointer at its middle and where it crosses the
// notice, and the notice shows its whole text, wrapped; in all three skins.
import { join } from 'node:path';
import type { Locator } from '@playwright/test';
import { failingWorkflow, seedChapters } from './fakes/failing-workflow';
import { startFakeProvider, type FakeProvider } from './fakes/fake-provider';
import { expect, startServe, test } from './serve';
import { createNovel } from './shelf';
import { ARTIFACTS, chooseSkin, shotsInSkins, SKINS } from './skins';
import { dataWithModel, openChat } from './writer';

const CONFIG_ID = 'custom-3f6a2c1e-8b4d-4e7a-9c2f-5d1b0a7e6c38';

let provider: FakeProvider;
test.beforeEach(async () => {
  provider = await startFakeProvider();
});
test.afterEach(async () => {
  await provider.close();
});

/** Whether the element itself (or one inside it) is what the page shows at each of the points. */
async function onTopAt(target: Locator, points: Array<{ x: number; y: number }>): Promise<boolean[]> {
  return target.evaluate((el, pts) => pts.map(({ x, y }) => {
    const hit = document.elementFromPoint(x, y);
    return !!hit && el.contains(hit);
  }), points);
}

test('the 外观 menu opens above a lasting notice, and the notice wraps its whole text', async ({ page }, testInfo) => {
  test.setTimeout(180_000);
  const data = dataWithModel('toast-menus', provider, { configId: CONFIG_ID, apiKey: 'sk-e2e-toast', chat: true, functionCalling: true });
  provider.respond = failingWorkflow;
  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    page.setDefaultTimeout(20_000);
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.goto(served.url);
    const project = await createNovel(page, '夜探', join(served.home, '写作'));
    seedChapters(project);
    await Promise.all([page.waitForEvent('load'), page.reload()]);
    await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
    await openChat(page);
    const chat = page.locator('.kv-chat-panel');
    await chat.getByLabel('引用输入框').fill('写第3章');
    await chat.getByRole('button', { name: '发送消息' }).click();

    const notice = page.getByRole('alert').filter({ hasText: 'AI 会话生成失败' });
    await expect(notice).toBeVisible({ timeout: 60_000 });
    await expect(notice.getByRole('button', { name: '强制重试' })).toBeVisible();
    // Whole: no part of the notice that clips its content hides some of it behind a scroll or an edge.
    const cut = await notice.evaluate((card) =>
      [card, ...card.querySelectorAll<HTMLElement>('*')]
        .filter((e) => {
          const style = getComputedStyle(e);
          return (style.overflowY !== 'visible' && e.scrollHeight > e.clientHeight + 1) || (style.overflowX !== 'visible' && e.scrollWidth > e.clientWidth + 1);
        })
        .map((e) => e.className || e.tagName),
    );
    expect(cut).toEqual([]);
    await expect(notice.locator('.kv-toast-message')).toContainText('（未达标的原文保留在上方的执行记录中）');

    for (const [i, skin] of SKINS.entries()) {
      await chooseSkin(page, skin);
      await page.getByRole('button', { name: '外观' }).click();
      const menu = page.getByRole('menu', { name: '外观' });
      await expect(menu).toBeVisible();
      const m = (await menu.boundingBox())!;
      const n = (await notice.boundingBox())!;
      // The two overlap, so the check below is about which one is drawn on top.
      const left = Math.max(m.x, n.x), right = Math.min(m.x + m.width, n.x + n.width);
      const top = Math.max(m.y, n.y), bottom = Math.min(m.y + m.height, n.y + n.height);
      expect(right > left && bottom > top).toBe(true);
      const points = [{ x: m.x + m.width / 2, y: m.y + m.height / 2 }, { x: (left + right) / 2, y: (top + bottom) / 2 }];
      expect(await onTopAt(menu, points)).toEqual([true, true]);
      await page.screenshot({ path: join(ARTIFACTS, `toast-menus-01-menu-over-notice-${i + 1}.png`) });
      // The menu's own entries take the pointer where they cross the notice.
      await menu.getByRole('menuitemradio', { name: new RegExp(skin) }).click();
      await expect(menu).toHaveCount(0);
    }
    await expect(notice).toBeVisible();
    await shotsInSkins(page, testInfo, 'toast-menus', '02-notice');
  } finally {
    await stop();
  }
});
