// A new writer opens the skill library from the creation tools: edits a built-in de-AI skill and
// saves it with Ctrl+S (the library and its backup land in the novel's folder), creates a writing
// skill and imports another through the file chooser, stars it, finds it under 收藏 and copies it
// into a second novel.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page, TestInfo } from '@playwright/test';
import { expect, startServe, test } from './serve';
import { shotsInSkins } from './skins';

const APP = 'com.tarnwick.writer';


const shots = (page: Page, testInfo: TestInfo, name: string) => shotsInSkins(page, testInfo, 'skills', name);

async function newNovel(page: Page, name: string): Promise<string> {
  await page.locator('.kv-shelf-actions').getByRole('button', { name: '新建小说' }).click();
  const dialog = page.getByTestId('new-novel-dialog');
  await dialog.getByLabel('小说名称').fill(name);
  await expect(dialog.getByTestId('new-novel-location')).not.toHaveValue('正在读取默认小说目录…');
  const location = await dialog.getByTestId('new-novel-location').inputValue();
  await dialog.getByRole('button', { name: '创建并写大纲' }).click();
  await expect(page.locator('.ui-test-project-name')).toHaveText(name);
  return join(location, name);
}

async function openSkillLibrary(page: Page) {
  await page.getByRole('button', { name: '创作工具' }).click();
  await page.getByRole('menuitem', { name: '技能库' }).click();
  await expect(page.getByTestId('unified-skill-library-view')).toBeVisible();
}

async function chooseFile(page: Page, path: string) {
  const chooser = page.getByTestId('kavi-dialog');
  await chooser.getByTestId('kavi-dialog-path').fill(path);
  await chooser.getByTestId('kavi-dialog-ok').click();
  await expect(chooser).toHaveCount(0);
}

test('a writer edits a de-AI skill, makes and imports writing skills, stars one and copies it into another novel', async ({ page }, testInfo) => {
  test.setTimeout(180_000);
  const data = mkdtempSync(join(tmpdir(), 'kavi-e2e-skills-'));
  mkdirSync(join(data, APP), { recursive: true });
  writeFileSync(join(data, APP, 'app-state.json'), '{}');
  const outside = mkdtempSync(join(tmpdir(), 'kavi-e2e-skill-files-'));
  const importPath = join(outside, '冷峻对白.md');
  writeFileSync(importPath, '# 冷峻对白\n\n- 对白不超过十五个字。\n- 不用感叹号。\n');

  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    await page.setViewportSize({ width: 1360, height: 900 });
    await page.goto(served.url);
    const first = await newNovel(page, '长夜');
    await openSkillLibrary(page);
    const view = page.getByTestId('unified-skill-library-view');
    const side = page.getByTestId('unified-skill-library-sidebar');

    // De-AI: the default built-in, edited and saved with Ctrl+S.
    await expect(view.getByTestId('skill-name-input')).toHaveValue('综合去AI味');
    await expect(view.getByText('类型：风格')).toBeVisible();
    const content = view.getByTestId('skill-content-input');
    await content.fill(`${await content.inputValue()}\n\n- 本书额外规则：不写“仿佛”。`);
    await expect(view.getByText('未保存')).toBeVisible();
    await shots(page, testInfo, '01-de-ai-editing');
    await page.keyboard.press('Control+s');
    await expect(view.getByText('已保存', { exact: true })).toBeVisible();
    const library = JSON.parse(readFileSync(join(first, 'de-ai-skills.json'), 'utf8'));
    expect(library.builtInSkillOverrides[0].content).toContain('本书额外规则');
    // The second save backs up the first.
    await view.getByTestId('skill-description-input').fill('本书专用');
    await page.keyboard.press('Control+s');
    await expect(view.getByText('已保存', { exact: true })).toBeVisible();
    // "已保存" of the first save stays on screen, so the second save is awaited on disk.
    await expect
      .poll(() => JSON.parse(readFileSync(join(first, 'de-ai-skills.json'), 'utf8')).builtInSkillOverrides[0].description)
      .toBe('本书专用');
    await expect.poll(() => existsSync(join(first, 'de-ai-skills.backup.json'))).toBe(true);
    expect(JSON.parse(readFileSync(join(first, 'de-ai-skills.backup.json'), 'utf8')).builtInSkillOverrides[0].description).not.toBe('本书专用');

    // Writing skills: one made here, one imported through the chooser.
    await view.getByRole('button', { name: '写作 Skill' }).click();
    await expect(view.getByTestId('writing-skill-library-view')).toBeVisible();
    await view.getByRole('button', { name: '新建 Skill' }).click();
    await expect(view.getByTestId('writing-skill-name-input')).toHaveValue('新建写作 Skill');
    await view.getByTestId('writing-skill-name-input').fill('三幕节奏');
    await view.getByTestId('writing-skill-save-button').click();
    await expect(view.getByText('已保存', { exact: true })).toBeVisible();
    await view.getByTestId('skill-library-header-actions').getByRole('button', { name: '导入' }).click();
    await chooseFile(page, importPath);
    await expect(view.getByText('写作 Skill 已保存')).toBeVisible();
    await expect(view.getByTestId('writing-skill-name-input')).toHaveValue('冷峻对白');
    const skills = JSON.parse(readFileSync(join(first, 'writing-skills.json'), 'utf8')).skills;
    expect(skills.slice(0, 2).map((s: { name: string }) => s.name)).toEqual(['冷峻对白', '三幕节奏']);
    await shots(page, testInfo, '02-writing-skill');

    // Starred from the side panel, found under 收藏.
    await side.getByTestId('unified-skill-search-input').fill('冷峻');
    const entry = side.locator('[data-testid^="unified-skill-entry-writing:skill:"]').filter({ hasText: '冷峻对白' });
    await entry.getByRole('button', { name: '收藏' }).click();
    await expect(entry.getByRole('button', { name: '取消收藏' })).toBeVisible();
    await view.getByRole('button', { name: '收藏' }).click();
    const card = view.locator('.kv-skills-card').filter({ hasText: '冷峻对白' });
    await expect(card.getByRole('button', { name: '已在当前项目' })).toBeDisabled();
    await shots(page, testInfo, '03-favourites');

    // Into a second novel.
    await page.getByRole('button', { name: '返回书架' }).click();
    const second = await newNovel(page, '长昼');
    await openSkillLibrary(page);
    await view.getByRole('button', { name: '收藏' }).click();
    await card.getByRole('button', { name: '复制到当前项目' }).click();
    await expect(page.getByText('已复制到当前项目，可在 [写作/去AI味] Tab 查看')).toBeVisible();
    const copied = JSON.parse(readFileSync(join(second, 'writing-skills.json'), 'utf8')).skills;
    expect(copied.at(-1)).toMatchObject({ name: '冷峻对白', source: 'uploaded' });
    await side.getByTestId('unified-skill-search-input').fill('冷峻对白');
    await expect(side.locator('[data-testid^="unified-skill-entry-writing:skill:"]').filter({ hasText: '冷峻对白' })).toHaveCount(1);
    // The copy is this novel's own skill: its star is empty here.
    await expect(side.locator('[data-testid^="unified-skill-entry-writing:skill:"]').getByRole('button', { name: '收藏' })).toBeVisible();
    await shots(page, testInfo, '04-copied');
  } finally {
    stop();
  }
});
