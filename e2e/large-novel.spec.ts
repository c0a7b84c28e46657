// A novel of web-novel length through kavi-serve: two thousand chapters open to a usable chapter
// tree without the page reading the chapters one by one, an automatic save writes the chapter and
// reads no other file, and the first message of a session on a novel of ten thousand knowledge
// pages reads only the pages its context uses, lists neither the project nor its knowledge folder
// and writes its context cache's manifest once. The page's calls to the back end are counted as
// they leave the browser.
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page, Request } from '@playwright/test';
import { startFakeProvider } from './fakes/fake-provider';
import { expect, startServe, test } from './serve';
import { createNovel } from './shelf';
import { shotsInSkins } from './skins';
import { dataWithModel, openChat } from './writer';

const CHAPTERS = 2000;

interface BridgeCall {
  command: string;
  args: Record<string, unknown>;
  /** When the call left the page (Date.now()). */
  at: number;
}

/** Every command the page sends from now on, with its arguments. */
function recordCalls(page: Page): { calls: BridgeCall[]; clear: () => void } {
  const calls: BridgeCall[] = [];
  page.on('request', (req: Request) => {
    const m = /\/ipc\/([^/?]+)/.exec(req.url());
    if (!m || req.method() !== 'POST') return;
    let args: Record<string, unknown> = {};
    try {
      args = (req.postDataJSON() as Record<string, unknown>) ?? {};
    } catch {
      // A binary body: its arguments do not matter here.
    }
    calls.push({ command: decodeURIComponent(m[1]), args, at: Date.now() });
  });
  return { calls, clear: () => calls.splice(0) };
}

const readsOf = (calls: BridgeCall[]) =>
  calls.flatMap((c) => (c.command === 'read_file' ? [String(c.args.path)] : c.command === 'read_files' ? (c.args.paths as string[]).map(String) : []));

/** Listings that would carry the novel's pages: of the project or a folder of it, pages included. */
const pageListings = (calls: BridgeCall[], project: string) =>
  calls
    .filter((c) => c.command === 'list_directory' && c.args.markdown !== false)
    .map((c) => String(c.args.path).replace(/\/+$/, ''))
    .filter((p) => p === project || p === `${project}/KZ` || p === `${project}/wiki` || /\/(KZ|wiki)\/chapters$/.test(p));

function writeChapters(project: string): void {
  const folder = join(project, 'KZ', 'chapters');
  mkdirSync(folder, { recursive: true });
  const line = '　　夜色沉沉，长夜城的灯一盏一盏亮起来，林渊推开门，看见雪落在屋檐上。\n';
  for (let n = 1; n <= CHAPTERS; n++) {
    const head = `---\ntype: chapter\ntitle: "第${n}章"\nchapter_number: ${n}\nchapter_status: draft\n---\n\n# 第${n}章\n\n`;
    writeFileSync(join(folder, `第${n}章.md`), head + line.repeat(20));
  }
}

test('a novel of two thousand chapters opens without reading its chapters, and a save writes one file and reads no other', async ({ page, served }, testInfo) => {
  test.setTimeout(120_000);
  page.setDefaultTimeout(30_000);
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.goto(served.url);
  const project = await createNovel(page, '长夜', join(served.home, '写作'));
  writeChapters(project);

  // The first open: no chapter is read one by one. The keyword index of the new pages is then
  // built in the background, in batches, and kept in the novel.
  const first = recordCalls(page);
  await page.reload();
  await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
  await expect(page.getByTestId('knowledge-tree-chapter').getByRole('treeitem').first()).toBeVisible();
  const shards = join(project, '.kavi', 'keyword-index');
  await expect.poll(() => (existsSync(shards) ? readdirSync(shards).filter((n) => n.endsWith('.json')).length : 0), { timeout: 60_000 }).toBe(64);
  const singleReads = first.calls.filter((c) => c.command === 'read_file' && /\/(KZ|wiki)\/chapters\//.test(String(c.args.path)));
  expect(singleReads.length).toBeLessThanOrEqual(1);

  // Opening the novel again (the page starts over, the last novel opens by itself).
  const { calls, clear } = recordCalls(page);
  await page.reload();
  await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
  const tree = page.getByTestId('knowledge-tree-chapter');
  await expect(tree.getByRole('treeitem').first()).toBeVisible();
  await expect(tree.getByRole('tree')).toHaveAttribute('style', new RegExp(`height: ${CHAPTERS * 31}px`));
  // Only the rows in view are drawn.
  expect(await tree.getByRole('treeitem').count()).toBeLessThan(80);
  await page.waitForTimeout(1500);
  const chapterReads = readsOf(calls).filter((p) => /\/(KZ|wiki)\/chapters\//.test(p));
  // At most the chapter the writer had open comes back; no chapter is read to list or count them.
  expect(chapterReads.length, chapterReads.slice(0, 5).join('\n')).toBeLessThanOrEqual(1);
  expect(calls.filter((c) => c.command === 'catalogue_snapshot').length).toBeGreaterThanOrEqual(1);
  // The file tree lists the novel's folders and pictures; its pages come from the catalogue.
  expect(pageListings(calls, project)).toEqual([]);
  // The window title carries the whole novel's count from the catalogue.
  await expect.poll(() => page.title()).toMatch(/总字数：\d+字/);

  // Chapter 2000, reached by keyboard from the first row.
  await tree.getByRole('treeitem').first().locator('.kv-tree-open').focus();
  await page.keyboard.press('End');
  const last = tree.locator(`[data-row-path$="/第${CHAPTERS}章.md"]`);
  await expect(last).toBeVisible();
  await last.locator('.kv-tree-open').click();
  const editor = page.getByLabel('章节正文');
  await expect(editor).toHaveValue(/林渊推开门/);
  await shotsInSkins(page, testInfo, 'large-novel', 'tree');

  // Five characters typed; the automatic save runs.
  const file = join(project, 'KZ', 'chapters', `第${CHAPTERS}章.md`);
  await page.waitForTimeout(500);
  clear();
  await editor.press('Control+End');
  await page.keyboard.type('雪停了。');
  await expect.poll(() => readFileSync(file, 'utf8'), { timeout: 10_000 }).toContain('雪停了。');
  await expect(page.getByText('等待自动保存…')).toHaveCount(0);
  await page.waitForTimeout(1500);
  const writes = calls.filter((c) => /^write_file/.test(c.command) && /\.md$/.test(String(c.args.path)));
  expect(writes.map((c) => String(c.args.path))).toEqual([expect.stringMatching(new RegExp(`chapters/第${CHAPTERS}章\\.md$`))]);
  // The save may read its own chapter to see that nobody changed it meanwhile; nothing else.
  const others = readsOf(calls).filter((p) => !p.endsWith(`chapters/第${CHAPTERS}章.md`));
  expect(others).toEqual([]);
  expect(calls.filter((c) => c.command === 'catalogue_snapshot')).toEqual([]);
});

/** Ten thousand linked character pages in the knowledge folder's four page folders. */
function writePages(project: string, pages: number): void {
  const folders = ['entities', 'concepts', 'synthesis', 'sources'];
  for (const f of folders) mkdirSync(join(project, 'KZ', f), { recursive: true });
  for (let i = 1; i <= pages; i++) {
    const a = ((i * 7) % pages) + 1;
    const text = `---\ntype: entity\ntitle: 人物${i}\ntags: [人物]\n---\n\n# 人物${i}\n\n人物${i}与[[人物${a}]]相识，曾在北门见过他。\n`;
    writeFileSync(join(project, 'KZ', folders[i % folders.length], `人物${i}.md`), text);
  }
}

test('the first message of a session on a novel of ten thousand pages reads only the pages its context uses', async ({ page }) => {
  test.setTimeout(240_000);
  page.setDefaultTimeout(60_000);
  const provider = await startFakeProvider();
  const arrivals: number[] = [];
  provider.respond = () => {
    arrivals.push(Date.now());
    return { kind: 'stream', tokens: ['好的。'], delayMs: 5 };
  };
  const data = dataWithModel('large-novel-chat', provider, { configId: 'e2e-large', apiKey: 'sk-e2e-large', chat: true });
  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.goto(served.url);
    const project = await createNovel(page, '长河', join(served.home, '写作'));
    writeChapters(project);
    writePages(project, 10_000);
    await page.reload();
    await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
    await expect(page.getByTestId('knowledge-tree-chapter').getByRole('treeitem').first()).toBeVisible();
    // The keyword index is built in the background once the novel is open, and kept in the novel.
    const shards = join(project, '.kavi', 'keyword-index');
    await expect.poll(() => (existsSync(shards) ? readdirSync(shards).filter((n) => n.endsWith('.json')).length : 0), { timeout: 120_000 }).toBe(64);

    // A new session: the page starts over and the novel opens again.
    await page.reload();
    await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
    await expect(page.getByTestId('knowledge-tree-chapter').getByRole('treeitem').first()).toBeVisible();
    await openChat(page);
    const { calls } = recordCalls(page);
    await page.locator('.kv-chat-panel').getByLabel('引用输入框').fill('你好');
    await page.locator('.kv-chat-panel').getByRole('button', { name: '发送消息' }).click();
    await expect.poll(() => arrivals.length, { timeout: 60_000 }).toBeGreaterThan(0);
    const pageReads = readsOf(calls).filter((p) => /\/(KZ|wiki)\/.*\.md$/.test(p));
    // The index comes from its shards; of the 12,000 pages only those the context shows are read.
    expect(readsOf(calls).filter((p) => p.includes('/.kavi/keyword-index/')).length).toBe(64);
    expect(pageReads.length, pageReads.slice(0, 10).join('\n')).toBeLessThan(300);
    await expect(page.locator('.kv-chat-panel').getByText('好的。')).toBeVisible();
    // Neither the agent's name look-ups nor the tree's refresh after the turn list a page.
    await page.waitForTimeout(1500);
    expect(pageListings(calls, project)).toEqual([]);
    expect(calls.filter((c) => c.command === 'list_directory' && c.args.markdown === false).length).toBeGreaterThan(0);
    // Until the model is asked, the turn knows the novel's files from the catalogue: neither the
    // project nor its knowledge folder is listed, and the context cache's manifest is written once.
    const beforeRequest = calls.filter((c) => c.at <= arrivals[0]);
    const listed = beforeRequest.filter((c) => c.command === 'list_directory').map((c) => String(c.args.path).replace(/\/+$/, ''));
    expect(listed.filter((p) => p === project || p === `${project}/KZ` || p === `${project}/wiki`)).toEqual([]);
    const manifestWrites = calls.filter((c) => /^write_file/.test(c.command) && String(c.args.path).endsWith('/.kavi/context-cache/v2/manifest.json'));
    expect(manifestWrites).toHaveLength(1);
  } finally {
    await stop();
    await provider.close();
  }
});
