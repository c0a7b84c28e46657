// A writer's chapter in the editor through kavi-serve: typing and automatic saving, a change made
// behind the editor, the chapter title and its file name, 一键排版, saving as a final chapter, and
// the previews of HTML, office and picture files with their safety limits, in all three skins.
import { existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page, TestInfo } from '@playwright/test';
import { expect, test, type Served } from './serve';
import { createNovel as createNovelOnShelf } from './shelf';
import { ARTIFACTS as SHOTS, chooseSkin, SKINS as SKIN_NAMES, shotsInSkins } from './skins';

const ARTIFACTS = 'build/test-artifacts';
const SKINS = [
  ['jing', /静水/],
  ['zhi', /纸/],
  ['xing', /星夜/],
] as const;

async function shot(page: Page, testInfo: TestInfo, name: string) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const body = await page.screenshot({ path: join(ARTIFACTS, `editor-${name}.png`) });
  await testInfo.attach(name, { body, contentType: 'image/png' });
}

/** A novel 长夜 made from the shelf, with its chapter list open. */
async function createNovel(page: Page, served: Served): Promise<string> {
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.goto(served.url);
  const project = await createNovelOnShelf(page, '长夜', join(served.home, '写作'));
  await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
  return project;
}

async function newChapter(page: Page) {
  await page.getByRole('button', { name: '新建', exact: true }).click();
  await page.getByRole('menuitem', { name: '新建章节' }).click();
}

test('a writer types a chapter, it saves itself, follows the disk, takes a title and is formatted', async ({ page, served }, testInfo) => {
  const project = await createNovel(page, served);
  await newChapter(page);
  const file = join(project, 'KZ', 'chapters', '第1章.md');
  const editor = page.getByLabel('章节正文');
  await expect(editor).toBeVisible();
  await expect(page.getByRole('article', { name: '章节编辑器' })).toBeVisible();

  await editor.click();
  await page.keyboard.type('雪落在长夜城的屋檐上。');
  await page.keyboard.press('Enter');
  await page.keyboard.type('林渊推开门，看见了那盏灯。');
  await expect(page.getByText('等待自动保存…')).toBeVisible();
  await expect(page.getByText('等待自动保存…')).toHaveCount(0, { timeout: 5000 });
  await expect.poll(() => readFileSync(file, 'utf8')).toContain('林渊推开门，看见了那盏灯。');
  expect(readFileSync(file, 'utf8')).toContain('\u3000\u3000雪落在长夜城的屋檐上。\n\u3000\u3000林渊推开门');
  await expect(page.locator('.kv-doc-words')).toHaveText('24 字');
  await shot(page, testInfo, '01-typed');

  // Another program rewrites the chapter: the clean editor takes it, keeping the scroll position.
  const long = Array.from({ length: 80 }, (_, i) => `\u3000\u3000第${i + 1}段，夜色沉沉。`).join('\n');
  const head = '---\ntype: chapter\ntitle: "第1章"\nchapter_number: 1\nchapter_status: draft\n---\n\n# 第1章\n\n';
  writeFileSync(file, `${head}${long}`);
  await expect(editor).toHaveValue(/第80段/, { timeout: 5000 });
  const scroller = page.locator('.kv-doc-body');
  await scroller.evaluate((el) => (el.scrollTop = 600));
  writeFileSync(file, `${head}${long}\n\u3000\u3000尾声。`);
  await expect(editor).toHaveValue(/尾声。$/, { timeout: 5000 });
  expect(await scroller.evaluate((el) => el.scrollTop)).toBe(600);

  // The title 风起 becomes 第1章-风起 and the file takes that name.
  await scroller.evaluate((el) => (el.scrollTop = 0));
  await page.locator('.kv-doc-title').click();
  await page.getByLabel('标题').fill('风起');
  await page.getByLabel('标题').press('Enter');
  const renamed = join(project, 'KZ', 'chapters', '第1章-风起.md');
  await expect.poll(() => existsSync(renamed)).toBe(true);
  await expect.poll(() => existsSync(file)).toBe(false);
  expect(readFileSync(renamed, 'utf8')).toContain('# 第1章-风起');
  await expect(page.locator('.kv-doc-title')).toHaveText('第1章-风起');

  // 一键排版 puts spaces between Han text and Latin letters and indents the new paragraph.
  await editor.press('Control+End');
  await page.keyboard.press('Enter');
  await page.keyboard.type('他打开iPhone看了3眼');
  await page.getByRole('button', { name: '一键排版' }).click();
  await expect.poll(() => readFileSync(renamed, 'utf8')).toContain('\u3000\u3000他打开 iPhone 看了 3 眼');
  await expect(editor).toHaveValue(/他打开 iPhone 看了 3 眼$/);

  // Saving as a final chapter without a model: saved, with the reason extraction did not run.
  await page.getByRole('button', { name: '提取记忆' }).click();
  await expect(page.getByText('章节已保存为正式章节，但未配置 LLM API Key，无法自动生成快照。请在设置中配置 LLM 后重新保存。')).toBeVisible();
  expect(readFileSync(renamed, 'utf8')).toContain('chapter_status: final');
  await expect(page.locator('.kv-doc-status')).toHaveText('正式章节');
  await expect(page.getByRole('button', { name: '重新提取记忆' })).toBeVisible();

  for (const [id, name] of SKINS) {
    await page.getByRole('button', { name: '外观' }).click();
    await page.getByRole('menu', { name: '外观' }).getByRole('menuitemradio', { name }).click();
    await shot(page, testInfo, `02-chapter-${id}`);
  }
});

// A 2×2 red PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==', 'base64');

test('an outline shows its HTML twin without running it, and only the project\'s own pictures', async ({ page, served }, testInfo) => {
  const project = await createNovel(page, served);
  const outlines = join(project, 'KZ', 'outlines');
  mkdirSync(join(outlines, 'images'), { recursive: true });
  writeFileSync(join(outlines, 'images', '图.png'), PNG);
  const outside = join(served.home, 'outside.png');
  writeFileSync(outside, PNG);
  symlinkSync(outside, join(outlines, 'images', '链接.png'));
  writeFileSync(
    join(outlines, '卷一.md'),
    `# 卷一\n\n内图：\n\n![内](outlines/images/图.png)\n\n外图：\n\n![外](${outside})\n\n链接：\n\n![链](outlines/images/链接.png)\n`,
  );
  writeFileSync(join(outlines, '卷一.html'), '<html><head></head><body><h1>卷一地图</h1><script>window.parent.__htmlRan = 1; document.body.dataset.ran = "1";</script></body></html>');
  await page.reload();
  await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '大纲' }).click();
  await page.getByTestId('knowledge-tree-outline').getByRole('treeitem', { name: /卷一/ }).click();

  await expect(page.getByText('卷纲双格式')).toBeVisible();
  const twin = page.locator('iframe[title="卷纲 HTML 预览"]');
  await expect(twin).toHaveAttribute('sandbox', '');
  await expect(page.frameLocator('iframe[title="卷纲 HTML 预览"]').locator('h1')).toHaveText('卷一地图');
  expect(await page.evaluate(() => (window as any).__htmlRan)).toBeUndefined();
  expect(await page.frameLocator('iframe[title="卷纲 HTML 预览"]').locator('body').getAttribute('data-ran')).toBeNull();
  await shot(page, testInfo, '03-outline-html');

  await page.getByRole('tab', { name: 'MD' }).click();
  const inner = page.locator('img[alt="内"]');
  await expect.poll(() => inner.evaluate((i: HTMLImageElement) => i.complete && i.naturalWidth)).toBe(2);
  for (const alt of ['外', '链']) {
    const img = page.locator(`img[alt="${alt}"]`);
    await expect.poll(() => img.evaluate((i: HTMLImageElement) => i.complete)).toBe(true);
    expect(await img.evaluate((i: HTMLImageElement) => i.naturalWidth)).toBe(0);
  }
  for (const [id, name] of SKINS) {
    await page.getByRole('button', { name: '外观' }).click();
    await page.getByRole('menu', { name: '外观' }).getByRole('menuitemradio', { name }).click();
    await shot(page, testInfo, `04-outline-${id}`);
  }

  // The WYSIWYG editor saves the writer's changes, not its own first normalisation.
  const before = readFileSync(join(outlines, '卷一.md'), 'utf8');
  await page.getByRole('button', { name: '编辑', exact: true }).click();
  const prose = page.locator('.kv-crepe .ProseMirror');
  await expect(prose).toBeVisible();
  await page.waitForTimeout(1500);
  expect(readFileSync(join(outlines, '卷一.md'), 'utf8')).toBe(before);
  await prose.locator('h1').click();
  await page.keyboard.press('End');
  await page.keyboard.type('（修订）');
  await expect.poll(() => readFileSync(join(outlines, '卷一.md'), 'utf8'), { timeout: 5000 }).toContain('# 卷一（修订）');
  await shot(page, testInfo, '05-outline-edit');
});

test('the outline editor formats a selection, has the editing menu and counts and replaces what it finds', async ({ page, served }, testInfo) => {
  const project = await createNovel(page, served);
  const file = join(project, 'KZ', 'outlines', '卷二.md');
  writeFileSync(file, '# 卷二\n\n风起于青萍之末。\n\n风停在长夜城外。\n');
  await page.reload();
  await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '大纲' }).click();
  await page.getByTestId('knowledge-tree-outline').getByRole('treeitem', { name: /卷二/ }).click();
  await page.getByRole('button', { name: '编辑', exact: true }).click();
  const prose = page.locator('.kv-crepe .ProseMirror');
  await expect(prose).toBeVisible();

  // 青萍: the caret after 风起于, then two characters selected with the keyboard.
  const select = async () => {
    await prose.locator('p').first().click();
    await page.keyboard.press('Home');
    for (let i = 0; i < 3; i += 1) await page.keyboard.press('ArrowRight');
    for (let i = 0; i < 2; i += 1) await page.keyboard.press('Shift+ArrowRight');
  };
  await select();
  const toolbar = page.getByRole('toolbar', { name: '格式' });
  await expect(toolbar).toBeVisible();
  await toolbar.getByRole('button', { name: '加粗' }).click();
  await expect.poll(() => readFileSync(file, 'utf8'), { timeout: 5000 }).toContain('风起于**青萍**之末。');
  // Underline shows in the editor and never reaches the file.
  await toolbar.getByRole('button', { name: '下划线' }).click();
  await expect(prose.locator('u.kv-underline')).toHaveText('青萍');
  // The toolbar needs the focus in the editor, which the appearance menu takes: select again per skin.
  for (const [i, skin] of SKIN_NAMES.entries()) {
    await chooseSkin(page, skin);
    await select();
    await page.waitForTimeout(300);
    const body = await page.screenshot({ path: join(SHOTS, `editor-06-outline-toolbar-${i + 1}.png`) });
    await testInfo.attach(`06-outline-toolbar-${skin}`, { body, contentType: 'image/png' });
  }
  await chooseSkin(page, SKIN_NAMES[0]);
  await select();
  await toolbar.getByRole('button', { name: '标题' }).click();
  await page.getByRole('menu', { name: '标题级别' }).getByRole('menuitem', { name: '二级标题' }).click();
  await expect.poll(() => readFileSync(file, 'utf8'), { timeout: 5000 }).toContain('## 风起于**青萍**之末。');
  expect(readFileSync(file, 'utf8')).not.toContain('<u>');

  // The right-click menu: nothing to copy without a selection; 全选 then 复制 fills the clipboard.
  await prose.locator('p').first().click({ button: 'right' });
  const menu = page.getByRole('menu', { name: '编辑菜单' });
  await expect(menu.getByRole('menuitem', { name: '复制' })).toBeDisabled();
  await menu.getByRole('menuitem', { name: '撤销' }).click();
  await expect.poll(() => readFileSync(file, 'utf8'), { timeout: 5000 }).not.toContain('## 风起于');

  // Ctrl+F counts matches in the document's text; 替换 changes the first, 全部 the rest.
  await prose.locator('p').first().click();
  await page.keyboard.press('Control+f');
  const box = page.getByLabel('查找正文');
  await expect(box).toBeFocused();
  await box.fill('风');
  await expect(page.locator('.kv-find-position')).toHaveText('1/2');
  await expect(page.getByRole('button', { name: '下一条' })).toHaveCount(0);
  await page.keyboard.press('Escape');
  await prose.locator('p').last().click({ button: 'right' });
  await page.getByRole('menu', { name: '编辑菜单' }).getByRole('menuitem', { name: '替换' }).click();
  await page.getByLabel('替换为').fill('雨');
  await page.getByRole('button', { name: '替换', exact: true }).click();
  await expect(page.locator('.kv-find-position')).toHaveText('1/1');
  await expect.poll(() => readFileSync(file, 'utf8'), { timeout: 5000 }).toContain('雨起于**青萍**之末。');
  await page.getByRole('button', { name: '全部', exact: true }).click();
  await expect(page.locator('.kv-find-position')).toHaveText('未找到');
  await expect.poll(() => readFileSync(file, 'utf8'), { timeout: 5000 }).toContain('雨停在长夜城外。');
  await shotsInSkins(page, testInfo, 'editor', '07-outline-find');
});

test('an outline\'s sources open as previews: an office file by name only, the project\'s picture, never one outside', async ({ page, served }, testInfo) => {
  const project = await createNovel(page, served);
  const sources = join(project, 'raw', 'sources');
  mkdirSync(sources, { recursive: true });
  writeFileSync(join(sources, '设定.docx'), Buffer.from('PK\u0003\u0004 not really a document'));
  writeFileSync(join(sources, '地图.png'), PNG);
  const outside = join(served.home, '外面.png');
  writeFileSync(outside, PNG);
  symlinkSync(outside, join(sources, '链接.png'));
  writeFileSync(
    join(project, 'KZ', 'outlines', '资料.md'),
    '---\ntype: outline\ntitle: 资料\nsources: [设定.docx, 地图.png, 链接.png]\n---\n\n# 资料\n\n三份资料。\n',
  );
  await page.reload();
  await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '大纲' }).click();
  const outline = page.getByTestId('knowledge-tree-outline').getByRole('treeitem', { name: /资料/ });
  const chip = (name: string) => page.locator('.kv-fm-ref', { hasText: name });

  await outline.click();
  await chip('设定.docx').click();
  const unsupported = page.locator('.kv-file-unsupported');
  await expect(unsupported.getByText('暂不支持预览该类型文件')).toBeVisible();
  await expect(unsupported.locator('strong')).toHaveText('设定.docx');
  await shotsInSkins(page, testInfo, 'editor', '08-docx');

  await outline.click();
  await chip('地图.png').click();
  const inside = page.locator('.kv-file-media img');
  await expect.poll(() => inside.evaluate((i: HTMLImageElement) => i.complete && i.naturalWidth)).toBe(2);
  await shotsInSkins(page, testInfo, 'editor', '09-picture');

  // A link inside the project to a picture outside it: the preview stays empty.
  await outline.click();
  await chip('链接.png').click();
  const linked = page.locator('.kv-file-media img[alt="链接.png"]');
  await expect.poll(() => linked.evaluate((i: HTMLImageElement) => i.complete)).toBe(true);
  expect(await linked.evaluate((i: HTMLImageElement) => i.naturalWidth)).toBe(0);
});

test('a deleted chapter is read from the trash under its own header', async ({ page, served }, testInfo) => {
  const project = await createNovel(page, served);
  await newChapter(page);
  const editor = page.getByLabel('章节正文');
  await editor.click();
  await page.keyboard.type('雪落在长夜城的屋檐上。');
  await expect.poll(() => readFileSync(join(project, 'KZ', 'chapters', '第1章.md'), 'utf8')).toContain('雪落在长夜城的屋檐上。');

  const tree = page.getByTestId('knowledge-tree-chapter');
  await tree.getByRole('button', { name: /^移入回收站：/ }).click();
  await tree.getByRole('button', { name: /^再次点击确认移入回收站：/ }).click();
  await expect.poll(() => existsSync(join(project, 'KZ', 'chapters', '第1章.md'))).toBe(false);

  await page.getByRole('button', { name: '创作工具' }).click();
  await page.getByRole('menuitem', { name: '回收站' }).click();
  await page.getByTestId('trash-panel').locator('.kv-trash-row', { hasText: '第1章' }).click();
  const preview = page.getByRole('region', { name: '回收站预览' });
  await expect(preview.locator('.kv-trash-preview-head strong')).toHaveText(/第1章/);
  await expect(preview.getByText(/^已删除项目 · /)).toBeVisible();
  await expect(preview.getByText(/^原路径: .*第1章\.md$/)).toBeVisible();
  await expect(preview.getByText('雪落在长夜城的屋檐上。')).toBeVisible();
  // The trash shows, it does not edit.
  await expect(preview.getByLabel('章节正文')).toHaveCount(0);
  await shotsInSkins(page, testInfo, 'editor', '10-trash');
  await preview.getByRole('button', { name: '关闭预览' }).click();
  await expect(preview).toHaveCount(0);
});
