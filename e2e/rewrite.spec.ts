// A writer has passages and whole chapters rewritten by the loopback model: AI polish and de-AI of
// a selection with the preview and its replacement on disk, then whole-chapter de-AI of two
// chapters one at a time, reviewed, edited, confirmed and saved as a draft copy, in all three skins.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Locator, Page, TestInfo } from '@playwright/test';
import { startFakeProvider, type FakeProvider } from './fakes/fake-provider';
import { expect, startServe, test } from './serve';
import { createNovel } from './shelf';

const APP = 'com.tarnwick.writer';
const ARTIFACTS = 'build/test-artifacts';
const SKINS = ['jing', 'zhi', 'xing'];
const CONFIG_ID = 'custom-5a0e2d3a-5c1f-4d2e-9a7b-3c4d5e6f7a8c';

let provider: FakeProvider;
test.beforeEach(async () => {
  provider = await startFakeProvider();
});
test.afterEach(async () => {
  await provider.close();
});

async function shots(page: Page, testInfo: TestInfo, name: string) {
  mkdirSync(ARTIFACTS, { recursive: true });
  for (const [i, skin] of SKINS.entries()) {
    // The dialogs are modal, so the skin is switched the way the appearance settings announce it.
    await page.evaluate((id) => window.dispatchEvent(new CustomEvent('kavi-ui-test-skin-change', { detail: id })), skin);
    await page.waitForTimeout(300);
    const body = await page.screenshot({ path: join(ARTIFACTS, `rewrite-${name}-${i + 1}.png`) });
    await testInfo.attach(`${name}-${skin}`, { body, contentType: 'image/png' });
  }
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('kavi-ui-test-skin-change', { detail: 'jing' })));
}

/** The program's saved state with the loopback model as the default. */
function withFakeModel(data: string) {
  mkdirSync(join(data, APP), { recursive: true });
  writeFileSync(
    join(data, APP, 'app-state.json'),
    JSON.stringify({
      providerConfigs: { [CONFIG_ID]: { enabled: true, label: '本地测试模型', apiKey: 'sk-e2e-rewrite', baseUrl: `${provider.base}/v1`, model: 'fake-writer', savedModels: [{ model: 'fake-writer' }] } },
      defaultLlmModel: `${CONFIG_ID}/fake-writer`,
    }),
  );
}

function requestText(body: unknown): string {
  const messages = (body as { messages?: Array<{ content: unknown }> })?.messages ?? [];
  return messages.map((m) => (typeof m.content === 'string' ? m.content : JSON.stringify(m.content))).join('\n');
}

async function selectText(editor: Locator, text: string) {
  await editor.evaluate((el, wanted) => {
    const area = el as HTMLTextAreaElement;
    const at = area.value.indexOf(wanted);
    area.focus();
    area.setSelectionRange(at, at + wanted.length - 1);
  }, text);
  // The last character is taken with a key press of the writer's own: the editor notices the
  // selection on key release.
  await editor.press('Shift+ArrowRight');
}

test('a writer polishes and de-AIs passages, then reviews whole-chapter rewrites', async ({ page }, testInfo) => {
  test.setTimeout(150_000);
  const data = mkdtempSync(join(tmpdir(), 'kavi-e2e-rewrite-'));
  withFakeModel(data);
  provider.respond = (body) => {
    const text = requestText(body);
    if (text.includes('请润色下面选中的小说正文片段')) return { kind: 'stream', tokens: ['雪片', '压弯了屋檐。'], delayMs: 20 };
    if (text.includes('灯还亮着')) return { kind: 'stream', tokens: ['先核对是否有风格文档，再按规则逐句处理正文。\n', '灯一直亮到天明。'], delayMs: 1500 };
    if (text.includes('正文如下：\n\n雪压着檐')) return { kind: 'stream', tokens: ['```\n雪压着檐。\n\n', '林渊推门，夜里很冷。\n```'], delayMs: 3000 };
    if (text.includes('林渊推开门') && text.includes('正文如下：\n\n雪片')) return { kind: 'stream', tokens: ['雪压着檐。\n\n', '林渊推门出去。'], delayMs: 400 };
    return { kind: 'stream', tokens: ['林渊', '推门出去。'], delayMs: 20 };
  };

  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.goto(served.url);
    const project = await createNovel(page, '长夜', join(served.home, '写作'));

    // The batch runs one chapter at a time.
    await page.getByRole('button', { name: '创作工具' }).click();
    await page.getByRole('menuitem', { name: '设置' }).click();
    await page.getByRole('button', { name: /^写作设置/ }).click();
    const limit = page.getByRole('spinbutton', { name: '批量去 AI 味并发章节数' });
    await limit.fill('1');
    await limit.blur();
    await expect.poll(() => (existsSync(join(project, '.kavi', 'novel-config.json')) ? JSON.parse(readFileSync(join(project, '.kavi', 'novel-config.json'), 'utf8')).deAiBatchConcurrency : 0)).toBe(1);

    await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
    const chapterEditor = page.getByRole('article', { name: '章节编辑器' });
    for (const [n, body] of ['雪落在屋檐上。\n林渊推开门。', '灯还亮着。'].entries()) {
      await page.getByRole('button', { name: '新建', exact: true }).click();
      await page.getByRole('menuitem', { name: '新建章节' }).click();
      // The writer types once the new chapter stands open: until then the editor shown is the
      // previous chapter's, and what is typed belongs to it.
      await expect(chapterEditor.getByRole('button', { name: `第${n + 1}章`, exact: true })).toBeVisible();
      const editor = page.getByLabel('章节正文');
      await expect(editor).toHaveValue('');
      await editor.click();
      await page.keyboard.type(body.split('\n')[0]);
      if (body.includes('\n')) {
        await page.keyboard.press('Enter');
        await page.keyboard.type(body.split('\n')[1]);
      }
      // The footer shows the auto-save waiting, then saving, then nothing once it is on disk.
      const saveState = chapterEditor.locator('.kv-doc-foot [data-phase]');
      await expect(saveState).toHaveText(/等待自动保存…|正在保存…/);
      await expect(saveState).toHaveCount(0, { timeout: 15_000 });
    }
    const first = join(project, 'KZ', 'chapters', '第1章.md');
    const second = join(project, 'KZ', 'chapters', '第2章.md');
    await expect.poll(() => readFileSync(second, 'utf8')).toContain('灯还亮着。');

    await page.getByRole('treeitem', { name: /第1章/ }).click();
    const editor = page.getByLabel('章节正文');
    await expect(editor).toHaveValue(/林渊推开门/);

    // AI polish of a passage: a preview, then the replacement saved to disk.
    await selectText(editor, '雪落在屋檐上。');
    await page.getByRole('toolbar', { name: '选中文本操作' }).getByRole('button', { name: 'AI润色' }).click();
    const preview = page.getByRole('dialog', { name: 'AI润色预览' });
    await expect(preview).toBeVisible();
    await expect(preview.getByText('雪片压弯了屋檐。')).toBeVisible();
    await shots(page, testInfo, '01-polish-preview');
    await preview.getByRole('button', { name: '替换选中文本' }).click();
    await expect.poll(() => readFileSync(first, 'utf8'), { timeout: 8000 }).toContain('\u3000\u3000雪片压弯了屋檐。');

    // De-AI of a passage: a skill is picked, the comparison shows what changes.
    await selectText(editor, '雪片压弯了屋檐。\n\u3000\u3000林渊推开门。');
    await page.getByRole('toolbar', { name: '选中文本操作' }).getByRole('button', { name: '去AI味' }).click();
    const picker = page.getByRole('dialog', { name: '选择选中文本去AI味技能' });
    await picker.getByRole('option', { name: /对话口语化/ }).click();
    const deAi = page.getByRole('dialog', { name: '去AI味预览' });
    await expect(deAi.getByText('本次使用 Skill：对话口语化，模型：fake-writer。确认后会替换当前选中的正文片段。')).toBeVisible();
    await expect(deAi.locator('.kv-compare-count')).toHaveText('+3 / -2 行');
    await shots(page, testInfo, '02-de-ai-compare');
    await deAi.getByRole('button', { name: '替换选中文本' }).click();
    await expect.poll(() => readFileSync(first, 'utf8'), { timeout: 8000 }).toContain('林渊推门出去。');
    expect(readFileSync(first, 'utf8')).toContain('# 第1章');

    // Whole-chapter de-AI of two chapters with the limit 1.
    await page.getByRole('article', { name: '章节编辑器' }).getByRole('button', { name: '去AI味', exact: true }).click();
    await page.getByRole('dialog', { name: '选择去AI味技能' }).getByRole('option', { name: /对话口语化/ }).click();
    await page.getByRole('treeitem', { name: /第2章/ }).click();
    await expect(editor).toHaveValue(/灯还亮着/);
    await page.getByRole('article', { name: '章节编辑器' }).getByRole('button', { name: '去AI味', exact: true }).click();
    await page.getByRole('dialog', { name: '选择去AI味技能' }).getByRole('option', { name: /对话口语化/ }).click();
    await page.getByRole('button', { name: '后台活动' }).click();
    const activity = page.getByTestId('activity-panel');
    await expect(activity.getByText('去AI味：第1章')).toBeVisible();
    await expect(activity.getByText('去AI味：第2章')).toBeVisible();
    await expect(activity.getByText('2 个任务运行中')).toBeVisible();
    await shots(page, testInfo, '03-activity');
    await page.keyboard.press('Escape');

    const review = page.getByRole('dialog', { name: '批量去 AI 味审核' });
    await expect(review).toBeVisible({ timeout: 15000 });
    await expect(review.getByText(/第1章 · 待确认/).first()).toBeVisible();
    await expect(review.getByRole('list', { name: '审核章节' }).getByRole('button', { name: '第2章 待确认' })).toBeVisible({ timeout: 15000 });
    await shots(page, testInfo, '04-review');
    await review.getByLabel('最新源码').fill('雪压着檐。\n\n林渊推门，走进夜里。');
    await review.getByRole('button', { name: '确认当前章' }).click();
    await expect.poll(() => readFileSync(first, 'utf8')).toContain('林渊推门，走进夜里。');
    expect(readFileSync(first, 'utf8')).toMatch(/^---\n[\s\S]*chapter_number: 1\n[\s\S]*---\n+# 第1章/);
    await expect(review.getByText('去AI味审查 · 第2章 · 待确认')).toBeVisible();
    await review.getByRole('button', { name: '另存草稿' }).click();
    await expect.poll(() => existsSync(join(project, 'KZ', 'chapters', '第2章-去AI味稿.md'))).toBe(true);
    expect(readFileSync(join(project, 'KZ', 'chapters', '第2章-去AI味稿.md'), 'utf8')).toBe('灯一直亮到天明。');
    await shots(page, testInfo, '05-after-draft');
  } finally {
    await stop();
  }
});

test('a whole-chapter rewrite of a long chapter is reviewed and edited in its long source box', async ({ page }, testInfo) => {
  test.setTimeout(120_000);
  const data = mkdtempSync(join(tmpdir(), 'kavi-e2e-rewrite-long-'));
  withFakeModel(data);
  // A chapter and its rewrite both past the length at which the source box stops being a text area.
  const lines = (word: string) => Array.from({ length: 6000 }, (_, i) => `${word}第${i + 1}行，雪落在长夜城的屋檐上。`).join('\n\n');
  const chapter = lines('原稿');
  const rewrite = lines('改稿');
  provider.respond = () => ({ kind: 'stream', tokens: [rewrite.slice(0, 60_000), rewrite.slice(60_000)], delayMs: 50 });

  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.goto(served.url);
    const project = await createNovel(page, '长夜', join(served.home, '写作'));
    const file = join(project, 'KZ', 'chapters', '第1章.md');
    writeFileSync(file, `---\ntype: chapter\ntitle: 第1章\nchapter_number: 1\n---\n\n# 第1章\n\n${chapter}\n`);

    await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
    await page.getByRole('treeitem', { name: /第1章/ }).click();
    const chapterEditor = page.getByRole('article', { name: '章节编辑器' });
    await chapterEditor.getByRole('button', { name: '去AI味', exact: true }).click();
    await page.getByRole('dialog', { name: '选择去AI味技能' }).getByRole('option', { name: /对话口语化/ }).click();

    const review = page.getByRole('dialog', { name: '批量去 AI 味审核' });
    await expect(review).toBeVisible({ timeout: 30_000 });
    // The long candidate's source is an editor that lays out the lines in view, not a text area.
    const source = review.getByRole('textbox', { name: '最新源码' });
    await expect(source).toBeVisible({ timeout: 15_000 });
    expect(await source.evaluate((el) => el.tagName)).not.toBe('TEXTAREA');
    await expect(source).toContainText('改稿第1行');
    await shots(page, testInfo, '06-long-review');

    // What the writer types there is what the chapter keeps.
    await source.click();
    await page.keyboard.press('ControlOrMeta+Home');
    await page.keyboard.type('序：');
    await review.getByRole('button', { name: '确认当前章' }).click();
    // The chapter is saved in its normal form, which spaces the numbers out of the Chinese text.
    await expect.poll(() => readFileSync(file, 'utf8'), { timeout: 15_000 }).toMatch(/序：改稿第 ?1 ?行/);
    const saved = readFileSync(file, 'utf8');
    expect(saved).toMatch(/改稿第 ?6000 ?行/);
    expect(saved).not.toContain('原稿');
    expect(saved).toMatch(/^---\n[\s\S]*chapter_number: 1\n[\s\S]*---\n+# 第1章/);
  } finally {
    await stop();
    rmSync(data, { recursive: true, force: true });
  }
});
