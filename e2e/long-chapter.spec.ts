// A chapter of 300,000 characters through kavi-serve, in the editor that lays out only the lines in
// view: typing, Enter, the automatic save of the whole text, find, the selection toolbar, undo from
// the context menu and switching away and back; pictures of it and of an ordinary chapter in all
// three skins, which must look alike.
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page, Request } from '@playwright/test';
import { expect, test } from './serve';
import { createNovel } from './shelf';
import { shotsInSkins } from './skins';

const LONG_CHAPTER = 300_000;
const PARA = '雪落在长夜城的屋檐上，林渊推开门，看见了那盏灯。风从北边吹来，带着旧日的消息。';

function chapter(n: number, chars: number): string {
  const lines = [`\u3000\u3000标记${n}号。`];
  for (let c = 0; c < chars; c += PARA.length + 3) lines.push(`\u3000\u3000${PARA}`);
  lines.push('\u3000\u3000全章完。');
  return `---\ntype: chapter\ntitle: "第${n}章"\nchapter_number: ${n}\nchapter_status: draft\n---\n\n# 第${n}章\n\n${lines.join('\n')}\n`;
}

/** Paths of the chapter files the page writes from now on. */
function recordWrites(page: Page): string[] {
  const writes: string[] = [];
  page.on('request', (req: Request) => {
    const m = /\/ipc\/([^/?]+)/.exec(req.url());
    if (!m || req.method() !== 'POST' || !/^write_file/.test(decodeURIComponent(m[1]))) return;
    try {
      const path = String((req.postDataJSON() as { path?: unknown })?.path ?? '');
      if (path.endsWith('.md')) writes.push(path);
    } catch {
      // A binary body: not a chapter's text.
    }
  });
  return writes;
}

/**
 * The saved chapter is all of it: its front matter, its first line and every paragraph of the
 * 300,000 characters (the save puts the chapter in its written form, 一键排版, so the text is
 * compared by its parts).
 */
function wholeChapter(saved: string): void {
  expect(saved.startsWith('---\ntype: chapter\n')).toBe(true);
  expect(saved).toMatch(/# 第2章\n\n\u3000\u3000标记 ?2 ?号。\n/);
  expect(saved.split(PARA).length).toBe(chapter(2, LONG_CHAPTER).split(PARA).length);
}

const treeRow = (page: Page, n: number) => page.getByTestId('knowledge-tree-chapter').locator(`[data-row-path$="/第${n}章.md"]`);

test('a chapter of 300,000 characters is written, found in, undone and kept across a switch like any other', async ({ page, served }, testInfo) => {
  test.setTimeout(180_000);
  page.setDefaultTimeout(30_000);
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.goto(served.url);
  const project = await createNovel(page, '长河', join(served.home, '写作'));
  const folder = join(project, 'KZ', 'chapters');
  const ordinary = chapter(1, 2500);
  const long = chapter(2, LONG_CHAPTER);
  writeFileSync(join(folder, '第1章.md'), ordinary);
  writeFileSync(join(folder, '第2章.md'), long);
  // A long chapter of bare paragraphs, which the editor indents itself.
  writeFileSync(join(folder, '第3章.md'), chapter(3, 120_000).replace(/^\u3000\u3000/gm, ''));
  const file = join(folder, '第2章.md');
  await page.reload();
  await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();

  // The ordinary chapter in the text area, then the long one, in each skin.
  await treeRow(page, 1).locator('.kv-tree-open').click();
  const editor = page.getByLabel('章节正文');
  await expect(editor).toHaveValue(/标记1号。/);
  await shotsInSkins(page, testInfo, 'long-chapter', 'ordinary');
  await treeRow(page, 2).locator('.kv-tree-open').click();
  await expect(editor).toContainText('标记2号。');
  expect(await editor.evaluate((el) => el.tagName)).not.toBe('TEXTAREA');
  // Only the lines in view are laid out.
  expect(await page.locator('.kv-immersive-long .cm-line').count()).toBeLessThan(400);
  await shotsInSkins(page, testInfo, 'long-chapter', 'long');

  // Typed at the end; Enter starts a paragraph with two ideographic spaces; one save of the whole text.
  const writes = recordWrites(page);
  await editor.click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('雪停了。');
  await page.keyboard.press('Enter');
  await page.keyboard.type('天亮了。');
  await expect.poll(() => readFileSync(file, 'utf8'), { timeout: 15_000 }).toMatch(/全章完。\n\u3000\u3000雪停了。\n\u3000\u3000天亮了。\n?$/);
  wholeChapter(readFileSync(file, 'utf8'));
  await expect(page.getByText('等待自动保存…')).toHaveCount(0);
  await page.waitForTimeout(1000);
  expect(writes.filter((p) => p.endsWith('第2章.md'))).toHaveLength(1);

  // Find from a caret in the middle of the chapter (scrolled there, a click on a line in view): the
  // first match after the caret, at one third of the writing area's visible height, then the next.
  await page.locator('.kv-doc-body').evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
  await page.waitForTimeout(300);
  await page.mouse.click(600, 500);
  await page.keyboard.press('Control+f');
  const box = page.getByLabel('查找正文');
  await box.fill('那盏灯');
  const count = long.split('那盏灯').length - 1;
  const position = page.locator('.kv-find-position');
  await expect(position).toHaveText(new RegExp(`^\\d+/${count}$`));
  const k = Number((await position.textContent())!.split('/')[0]);
  expect(k).toBeGreaterThan(count / 4);
  expect(k).toBeLessThan((3 * count) / 4);
  const third = await page.locator('.kv-find-mark[data-active="true"]').evaluate((mark) => {
    let scroller = mark.parentElement;
    while (scroller && !/auto|scroll/.test(getComputedStyle(scroller).overflowY)) scroller = scroller.parentElement;
    return (mark.getBoundingClientRect().top - scroller!.getBoundingClientRect().top) / scroller!.clientHeight;
  });
  expect(Math.abs(third - 1 / 3)).toBeLessThan(0.05);
  await page.getByRole('button', { name: '下一条' }).click();
  await expect(position).toHaveText(`${k + 1}/${count}`);
  // The marks are drawn on the lines in view only.
  const marks = await page.locator('.kv-find-mark').count();
  expect(marks).toBeGreaterThan(1);
  expect(marks).toBeLessThan(count);
  await expect(page.locator('.kv-find-mark[data-active="true"]')).toHaveCount(1);
  await box.press('Escape');
  await expect(box).toHaveCount(0);
  await expect(editor).toBeFocused();

  // A selection shows the toolbar above it.
  await page.keyboard.press('Shift+ArrowRight');
  await page.keyboard.press('Shift+ArrowRight');
  await page.keyboard.press('Shift+ArrowRight');
  const toolbar = page.getByRole('toolbar', { name: '选中文本操作' });
  await expect(toolbar.getByRole('button', { name: 'AI润色' })).toBeVisible();
  const selectionTop = await page.evaluate(() => window.getSelection()!.getRangeAt(0).getBoundingClientRect().top);
  const bar = (await toolbar.boundingBox())!;
  expect(bar.y + bar.height).toBeLessThanOrEqual(selectionTop);
  expect(selectionTop - (bar.y + bar.height)).toBeLessThan(20);

  // 撤销 from the context menu takes back the last typing (the new paragraph and its words), and
  // the save writes the chapter without it.
  await editor.click({ button: 'right' });
  await page.getByRole('menuitem', { name: '撤销' }).click();
  await expect.poll(() => readFileSync(file, 'utf8'), { timeout: 15_000 }).toMatch(/全章完。\n\u3000\u3000雪停了。\n?$/);
  wholeChapter(readFileSync(file, 'utf8'));

  // Typed, then away to the ordinary chapter at once and back: the text is kept.
  await editor.click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('又一句。');
  await treeRow(page, 1).locator('.kv-tree-open').click();
  await expect(editor).toHaveValue(/标记1号。/);
  await treeRow(page, 2).locator('.kv-tree-open').click();
  // Reopened from its save, in its written form.
  await expect(editor).toContainText(/标记 ?2 ?号。/);
  await editor.click();
  await page.keyboard.press('Control+End');
  await expect(editor).toContainText('又一句。');
  await expect.poll(() => readFileSync(file, 'utf8'), { timeout: 15_000 }).toMatch(/全章完。\n\u3000\u3000雪停了。又一句。\n?$/);
  wholeChapter(readFileSync(file, 'utf8'));

  // Bare paragraphs get the 2em indent on every paragraph, as in the text area.
  await treeRow(page, 3).locator('.kv-tree-open').click();
  await expect(editor).toContainText('标记3号。');
  const indents = await page.locator('.kv-immersive-long .cm-line').evaluateAll((lines) =>
    lines.slice(0, 5).map((l) => parseFloat(getComputedStyle(l).textIndent) / parseFloat(getComputedStyle(l).fontSize)),
  );
  expect(indents).toEqual([2, 2, 2, 2, 2]);
});
