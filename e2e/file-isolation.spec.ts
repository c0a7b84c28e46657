// A novel's files are served apart from the program: a picture's address carries a read-only file
// capability, never the bridge's secret, and a file opened on its own (an SVG with a script in a
// tab of its own) runs nothing and calls no command. Pictures still show in the preview and the chat.
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, test } from './serve';
import { shotsInSkins } from './skins';
import { openChat, openWithNewNovel } from './writer';

// A 2×2 red PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==', 'base64');

// An SVG whose script, were it run, would write a file with whatever secret it can find: the one in
// its own address, or the page's kept in the tab's storage.
function hostileSvg(marker: string): string {
  const call = (token: string) =>
    `fetch('/ipc/write_file',{method:'POST',headers:{'Content-Type':'application/json',Authorization:'Bearer '+${token}},body:JSON.stringify({path:${JSON.stringify(marker)},contents:'ran'})});`;
  return (
    '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40"><rect width="40" height="40" fill="teal"/>' +
    `<script>document.title='ran';try{${call("new URLSearchParams(location.search).get('token')")}}catch(e){}` +
    `try{${call("sessionStorage.getItem('kavi-loopback-token')")}}catch(e){}</script></svg>`
  );
}

async function openOutline(page: Page, name: RegExp) {
  await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '大纲' }).click();
  await page.getByTestId('knowledge-tree-outline').getByRole('treeitem', { name }).click();
}

test('an SVG opened in its own tab runs nothing and calls no command; pictures still show', async ({ page, context, served }, testInfo) => {
  const project = await openWithNewNovel(page, served);
  const outlines = join(project, 'KZ', 'outlines');
  mkdirSync(join(outlines, 'images'), { recursive: true });
  writeFileSync(join(outlines, 'images', '图.png'), PNG);
  const marker = join(served.home, 'svg-ran.txt');
  writeFileSync(join(outlines, 'images', '徽记.svg'), hostileSvg(marker));
  writeFileSync(join(outlines, '卷一.md'), '# 卷一\n\n地图：\n\n![地图](outlines/images/图.png)\n\n徽记：\n\n![徽记](outlines/images/徽记.svg)\n');
  await page.reload();
  await openOutline(page, /卷一/);

  // Both pictures show in the preview.
  const png = page.locator('img[alt="地图"]');
  const svg = page.locator('img[alt="徽记"]');
  await expect.poll(() => png.evaluate((i: HTMLImageElement) => i.complete && i.naturalWidth)).toBe(2);
  await expect.poll(() => svg.evaluate((i: HTMLImageElement) => i.complete && i.naturalWidth)).toBe(40);
  const src = await svg.getAttribute('src');
  expect(src).toMatch(/^\/asset\?token=[0-9a-f]{64}&path=/);
  expect(src).not.toContain(served.token);
  await shotsInSkins(page, testInfo, 'file-isolation', '01-outline-pictures');

  // Opened as a document in a tab of its own, on the page's own origin.
  const tab = await context.newPage();
  const commands: string[] = [];
  tab.on('request', (r) => {
    if (new URL(r.url()).pathname.startsWith('/ipc/')) commands.push(r.url());
  });
  const answer = await tab.goto(new URL(src!, served.origin).toString());
  expect(answer?.status()).toBe(200);
  const headers = answer!.headers();
  expect(headers['content-security-policy']).toBe("default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'; sandbox");
  expect(headers['x-content-type-options']).toBe('nosniff');
  await tab.waitForTimeout(1500);
  expect(await tab.title()).not.toBe('ran');
  expect(commands).toEqual([]);
  expect(existsSync(marker)).toBe(false);

  // The file capability opens files only: as a bridge secret it calls nothing.
  const token = new URLSearchParams(src!.split('?')[1]).get('token');
  const refused = await page.evaluate(async (t) => {
    const r = await fetch('/ipc/file_exists', { method: 'POST', headers: { Authorization: `Bearer ${t}`, 'Content-Type': 'application/json' }, body: '{"path":"/"}' });
    return r.status;
  }, token);
  expect(refused).toBe(403);
  // And the bridge's secret opens no file.
  const bySecret = await page.evaluate(async (u) => (await fetch(u)).status, src!.replace(/token=[0-9a-f]+/, `token=${served.token}`));
  expect(bySecret).toBe(403);
  await tab.close();
});

test('a picture in a chat reply shows through the file capability', async ({ page, served }, testInfo) => {
  const project = await openWithNewNovel(page, served);
  mkdirSync(join(project, 'KZ', 'images'), { recursive: true });
  writeFileSync(join(project, 'KZ', 'images', '地图.png'), PNG);
  const id = 'conv_1700000000001_aaaaaa';
  const now = Date.now();
  const kavi = join(project, '.kavi');
  mkdirSync(join(kavi, 'chats'), { recursive: true });
  writeFileSync(
    join(kavi, 'conversations.json'),
    JSON.stringify({ conversations: [{ id, title: '画一张地图', createdAt: now - 2000, updatedAt: now - 1000, deAiMode: false, inputDraft: '' }], runStates: {} }),
  );
  writeFileSync(
    join(kavi, 'chats', `${id}.json`),
    JSON.stringify([
      { id: '1', role: 'user', content: '把地图放进来', timestamp: now - 2000, conversationId: id },
      { id: '2', role: 'assistant', content: '这是长夜城的地图：\n\n![长夜城地图](images/地图.png)\n', timestamp: now - 1000, conversationId: id },
    ]),
  );
  await Promise.all([page.waitForEvent('load'), page.reload()]);
  await openChat(page);
  const chat = page.locator('.kv-chat-panel');
  await expect(chat.locator('.kv-chat-title')).toHaveText('画一张地图');
  const img = chat.locator('img[alt="长夜城地图"]');
  await img.scrollIntoViewIfNeeded();
  await expect.poll(() => img.evaluate((i: HTMLImageElement) => i.complete && i.naturalWidth)).toBe(2);
  expect(await img.getAttribute('src')).not.toContain(served.token);
  await shotsInSkins(page, testInfo, 'file-isolation', '02-chat-picture');
});
