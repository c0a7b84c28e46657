// A writer tidies the knowledge pages through kavi-serve, the fake provider answering the duplicate
// scan with one group, the merge with the merged page and the semantic check with two blocks:
// 设置 → 维护工具 scans, the writer keeps 林风 and merges, the queue finishes and the backup is on disk;
// then 记忆中心 → 连贯性检查 runs with 语义检查, fixes one orphan into the index and deletes another.
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { TestInfo } from '@playwright/test';
import { requestTexts, startFakeProvider, type FakeProvider } from './fakes/fake-provider';
import { expect, startServe, test } from './serve';
import { shotsInSkins } from './skins';
import { dataWithModel, openCreationTool, openWithNewNovel } from './writer';

const CONFIG_ID = 'e2e-knowledge-upkeep';

const page_ = (fields: string, body: string) => `---\n${fields}\n---\n\n${body}\n`;

const PAGES: Record<string, string> = {
  'entities/林风.md': page_('type: character\ntitle: 林风\ntags: [主角]', '# 林风\n\n长夜城的剑客，与[[苏晴]]同行。'),
  'entities/lin-feng.md': page_('type: character\ntitle: Lin Feng\ntags: [swordsman]', '# Lin Feng\n\nA swordsman of the night city. See [[苏晴]].'),
  'entities/苏晴.md': page_('type: character\ntitle: 苏晴\nrelated: [lin-feng]', '# 苏晴\n\n医女，常叫[[lin-feng|小林]]帮忙，也认识[[林风]]。'),
  'concepts/灰门.md': page_('type: concept\ntitle: 灰门', '# 灰门\n\n城北的门，通往[[苏晴]]的药铺。'),
  'concepts/北境.md': page_('type: concept\ntitle: 北境', '# 北境\n\n烽烟所在，与[[林风]]有旧。'),
  'index.md': '# Wiki 索引\n\n- [[林风]]\n- [[lin-feng]]\n- [[苏晴]]\n',
};

const MERGED = page_('type: character\ntitle: 林风\ncreated: 2026-12-01', '# 林风\n\n长夜城的剑客（Lin Feng），与[[苏晴]]同行。');

const LINT_ANSWER = [
  '---LINT: contradiction | warning | 身份矛盾---',
  '林风在两页中的身份描述不一致。',
  'PAGES: entities/林风.md, ../../soul.md',
  '---END LINT---',
  '---LINT: suggestion | info | 补充北境---',
  '北境值得一页更完整的设定。',
  'PAGES: concepts/北境.md',
  '---END LINT---',
].join('\n');

let provider: FakeProvider;

test.beforeAll(async () => {
  provider = await startFakeProvider();
  provider.respond = (body) => {
    const { messages } = requestTexts(body);
    if (messages.includes('你将收到一个维基中的实体/概念页面列表')) {
      const groups = messages.includes('slug=lin-feng') && messages.includes('slug=林风') ? [{ slugs: ['lin-feng', '林风'], reason: '中英文名指同一位剑客', confidence: 'high' }] : [];
      return { kind: 'stream', tokens: [JSON.stringify({ groups })], delayMs: 200 };
    }
    if (messages.includes('请将它们合并为一个连贯的维基页面')) return { kind: 'stream', tokens: [MERGED.slice(0, 20), MERGED.slice(20)], delayMs: 300 };
    if (messages.includes('You are a wiki quality analyst') || messages.includes('你是一个小说连贯性检查编辑')) return { kind: 'stream', tokens: [LINT_ANSWER], delayMs: 100 };
    return { kind: 'stream', tokens: ['好的。'] };
  };
});

test.afterAll(async () => {
  await provider.close();
});

test('a writer merges duplicate pages and runs the knowledge check', async ({ page }, testInfo: TestInfo) => {
  test.setTimeout(240_000);
  const data = dataWithModel('upkeep', provider, { configId: CONFIG_ID, apiKey: 'sk-e2e-upkeep' });
  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    const project = await openWithNewNovel(page, served);
    const kz = join(project, 'KZ');
    for (const [rel, text] of Object.entries(PAGES)) {
      mkdirSync(join(kz, rel, '..'), { recursive: true });
      writeFileSync(join(kz, rel), text);
    }
    await page.reload();
    await expect(page.locator('.ui-test-project-name')).toHaveText('长夜');

    // 设置 → 维护工具: the duplicate block comes after the foreshadowing cleanup.
    await openCreationTool(page, '设置');
    await page.locator('[data-ui-settings-category-button="maintenance"]').click();
    const panel = page.locator('[data-ui="dedup-panel"]');
    await expect(panel.getByRole('heading', { name: '检测重复实体 / 概念' })).toBeVisible();
    await panel.getByText('写小说的话，这个功能有什么用？').click();
    await expect(panel.getByText('以后的扫描就不会再把它们归为一组', { exact: false })).toBeVisible();
    await panel.getByRole('button', { name: '开始扫描重复项' }).click();
    await expect(panel.getByText('发现 1 组重复候选，请在下方确认是否合并。')).toBeVisible({ timeout: 30_000 });
    await expect(panel.getByLabel('分析过程日志')).toContainText('已读取 5 个实体 / 概念页面');
    const card = panel.locator('[data-ui="dedup-group"]');
    await expect(card).toContainText('高置信度');
    await expect(card).toContainText('中英文名指同一位剑客');
    await card.getByRole('radio', { name: '林风' }).check();
    await panel.scrollIntoViewIfNeeded();
    await card.scrollIntoViewIfNeeded();
    await shotsInSkins(page, testInfo, 'knowledge-upkeep', '01-candidates');

    await card.getByRole('button', { name: '合并到 林风' }).click();
    await expect(panel.getByLabel('合并过程日志')).toContainText('合并完成', { timeout: 30_000 });
    await expect(card).toHaveCount(0);
    await expect(panel.getByText('未发现重复分组，当前资料库很干净。')).toBeVisible();
    await shotsInSkins(page, testInfo, 'knowledge-upkeep', '02-merged');

    expect(existsSync(join(kz, 'entities', 'lin-feng.md'))).toBe(false);
    const merged = readFileSync(join(kz, 'entities', '林风.md'), 'utf8');
    expect(merged).toContain('长夜城的剑客（Lin Feng）');
    expect(merged).toMatch(/tags: \["swordsman", "主角"\]|tags: \["主角", "swordsman"\]/);
    expect(readFileSync(join(kz, 'entities', '苏晴.md'), 'utf8')).toContain('常叫[[林风|小林]]帮忙');
    expect(readFileSync(join(kz, 'index.md'), 'utf8')).not.toContain('[[lin-feng]]');
    const pageHistory = join(project, '.kavi', 'page-history');
    const [backup] = readdirSync(pageHistory).filter((n) => n.startsWith('dedup-'));
    expect(backup).not.toMatch(/[:.]/);
    expect(readdirSync(join(pageHistory, backup)).sort()).toEqual(['wiki_entities_lin-feng.md', 'wiki_entities_林风.md', 'wiki_entities_苏晴.md', 'wiki_index.md']);
    expect(readFileSync(join(pageHistory, backup, 'wiki_entities_lin-feng.md'), 'utf8')).toBe(PAGES['entities/lin-feng.md']);

    // 记忆中心 → 连贯性检查 with the semantic check.
    await openCreationTool(page, '记忆中心');
    await page.getByRole('button', { name: '连贯性检查' }).click();
    const lint = page.locator('[data-ui="lint-view"]');
    await expect(lint.getByRole('heading', { name: '连贯性检查' })).toBeVisible();
    await expect(lint.getByText('检查人设、时间线、伏笔等连贯性')).toBeVisible();
    await lint.getByLabel('语义检查 (LLM)').check();
    await lint.getByRole('button', { name: '开始检查' }).click();
    await expect(lint.getByText(/^\d+ 个问题$/)).toBeVisible({ timeout: 30_000 });
    const warnings = lint.getByRole('region', { name: '警告' });
    await expect(warnings.getByRole('heading')).toHaveText('警告 (1)');
    await expect(warnings).toContainText('身份矛盾');
    await expect(warnings).toContainText('[contradiction] 林风在两页中的身份描述不一致。');
    const hints = lint.getByRole('region', { name: '提示' });
    const orphan = (name: string) => hints.locator('[data-ui="lint-result"]', { hasText: name }).filter({ hasText: '孤立页面' });
    await expect(orphan('concepts/灰门.md')).toBeVisible();
    await expect(orphan('concepts/北境.md')).toBeVisible();
    const history = lint.getByRole('region', { name: '历史检查记录' });
    await expect(history.locator(':scope > ul > li')).toHaveCount(1);
    await expect(history).toContainText('1 个警告，5 个提示');
    await shotsInSkins(page, testInfo, 'knowledge-upkeep', '03-lint');

    // A page the model named outside the knowledge folder opens nothing.
    await expect(warnings.getByText('../../soul.md', { exact: true })).toBeVisible();
    await expect(warnings.getByRole('button', { name: '../../soul.md' })).toHaveCount(0);
    await warnings.getByRole('button', { name: 'entities/林风.md' }).click();
    await expect(page.getByText('长夜城的剑客（Lin Feng）', { exact: false }).first()).toBeVisible();
    await openCreationTool(page, '记忆中心');
    await page.getByRole('button', { name: '连贯性检查' }).click();
    await expect(warnings).toContainText('身份矛盾');

    await orphan('concepts/灰门.md').getByRole('button', { name: '修复' }).click();
    await expect(orphan('concepts/灰门.md')).toHaveCount(0);
    expect(readFileSync(join(kz, 'index.md'), 'utf8')).toContain('- [[灰门]]');

    await orphan('concepts/北境.md').getByRole('button', { name: '删除' }).click();
    await expect(page.getByTestId('kavi-dialog-message')).toHaveText('删除孤立页面「concepts/北境.md」？');
    await page.getByTestId('kavi-dialog-ok').click();
    await expect(orphan('concepts/北境.md')).toHaveCount(0);
    expect(existsSync(join(kz, 'concepts', '北境.md'))).toBe(false);
    // The semantic suggestion goes to the review queue and leaves the list.
    const suggestion = hints.locator('[data-ui="lint-result"]', { hasText: '补充北境' });
    await suggestion.getByRole('button', { name: '修复' }).click();
    await expect(suggestion).toHaveCount(0);
    await shotsInSkins(page, testInfo, 'knowledge-upkeep', '04-fixed');

    // Back to the memory center, and a second run no longer finds the fixed orphan.
    await lint.getByRole('button', { name: '返回记忆中心' }).click();
    await expect(page.locator('[data-ui="memory-center"]')).toBeVisible();
    await page.getByRole('button', { name: '连贯性检查' }).click();
    await lint.getByLabel('语义检查 (LLM)').uncheck();
    await lint.getByRole('button', { name: '开始检查' }).click();
    await expect(lint.getByRole('button', { name: '开始检查' })).toBeEnabled();
    await expect(lint.locator('[data-ui="lint-result"]', { hasText: 'concepts/灰门.md' }).filter({ hasText: '孤立页面' })).toHaveCount(0);

    // The earlier check, expanded, is deleted from the history.
    await expect(history.locator(':scope > ul > li')).toHaveCount(2);
    await history.getByRole('button', { name: /连贯性检查/ }).last().click();
    await expect(history).toContainText('concepts/北境.md');
    await history.getByRole('button', { name: '删除' }).last().click();
    await expect(page.getByTestId('kavi-dialog-message')).toHaveText('确认删除这条历史记录吗？删除后可在回收站中恢复。');
    await page.getByTestId('kavi-dialog-ok').click();
    await expect(history.locator(':scope > ul > li')).toHaveCount(1);
  } finally {
    await stop();
    rmSync(data, { recursive: true, force: true });
  }
});
