// A novel of web-novel length through kavi-serve: two thousand chapters open to a usable chapter
// tree without the page reading the chapters one by one, and an automatic save writes the chapter
// and reads no other file. The page's calls to the back end are counted as they leave the browser.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page, Request } from '@playwright/test';
import { expect, test } from './serve';
import { createNovel } from './shelf';
import { shotsInSkins } from './skins';

const CHAPTERS = 2000;

interface BridgeCall {
  command: string;
  args: Record<string, unknown>;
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
    calls.push({ command: decodeURIComponent(m[1]), args });
  });
  return { calls, clear: () => calls.splice(0) };
}

const readsOf = (calls: BridgeCall[]) =>
  calls.flatMap((c) => (c.command === 'read_file' ? [String(c.args.path)] : c.command === 'read_files' ? (c.args.paths as string[]).map(String) : []));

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
