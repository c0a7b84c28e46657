// A writer looks at the knowledge graph of a small novel through kavi-serve: 小说图谱 from the
// creation tools, hover and drag on the canvas (no page opens), a click that selects the page, the
// node menu's 编辑真实档案页, the document mode with a risk state cycled and the report exported,
// the mind map, another preset and another edge style, each in the three skins.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page, TestInfo } from '@playwright/test';
import { expect, test } from './serve';
import { ARTIFACTS, shotsInSkins } from './skins';
import { createNovel } from './shelf';

const page_ = (fm: string, body: string) => `---\n${fm}\n---\n\n${body}\n`;

export const NOVEL_PAGES: Record<string, string> = {
  'entities/林风.md': page_('title: "林风"\ntype: character', '# 林风\n\n北境守城的少年剑客。\n\n- [[苏晴]] — 合作\n- [[赤焰盟]] — 敌对\n- [[长夜城]] — 位于\n- [[断剑]] — 持有\n\n他在[[第1章-雪夜]]推开城门，又在[[第2章-灯火]]看见烽烟。'),
  'entities/苏晴.md': page_('title: "苏晴"\ntype: character', '# 苏晴\n\n医者。\n\n- [[林风]] — 合作\n- [[长夜城]] — 位于\n- [[灰门之秘]] — 知道\n\n见[[第1章-雪夜]]、[[第3章-出城]]。'),
  'entities/老周.md': page_('title: "老周"\ntype: character', '# 老周\n\n守城老兵。\n\n- [[林风]] — 合作\n- [[灰门之秘]] — 隐瞒\n\n见[[第2章-灯火]]。'),
  'entities/长夜城.md': page_('title: "长夜城"\ntype: location', '# 长夜城\n\n被永夜笼罩的最后一座城。[[林风]]、[[苏晴]]、[[老周]]守在这里。'),
  'entities/赤焰盟.md': page_('title: "赤焰盟"\ntype: organization', '# 赤焰盟\n\n城外的势力。\n\n- [[林风]] — 敌对\n- [[长夜城]] — 影响'),
  'entities/断剑.md': page_('title: "断剑"\ntype: item', '# 断剑\n\n[[林风]]背着的断剑，出自[[断剑山之约]]。'),
  'entities/灰门之秘.md': page_('title: "灰门之秘"\ntype: secret', '# 灰门之秘\n\n[[老周]]隐瞒的秘密，[[苏晴]]察觉端倪。'),
  'entities/断剑山之约.md': page_('title: "断剑山之约"\ntype: foreshadowing', '# 断剑山之约\n\n[[林风]]与师父的约定，在[[第1章-雪夜]]埋下。'),
  'entities/守城之争.md': page_('title: "守城之争"\ntype: conflict', '# 守城之争\n\n[[林风]]与[[赤焰盟]]在[[长夜城]]的对峙。'),
  'entities/烽烟起.md': page_('title: "烽烟起"\ntype: event', '# 烽烟起\n\n- [[长夜城]] — 发生于\n\n[[老周]]点起灯火，[[林风]]看见烽烟，见[[第2章-灯火]]。'),
  'chapters/第1章-雪夜.md': page_('type: chapter\ntitle: "第1章-雪夜"\nchapter_number: 1', '# 第1章-雪夜\n\n风雪压城。[[林风]]推开城门，[[苏晴]]提着药箱跟在身后。'),
  'chapters/第2章-灯火.md': page_('type: chapter\ntitle: "第2章-灯火"\nchapter_number: 2', '# 第2章-灯火\n\n[[老周]]在城楼上点起灯火，[[林风]]看见远处的烽烟。'),
  'chapters/第3章-出城.md': page_('type: chapter\ntitle: "第3章-出城"\nchapter_number: 3', '# 第3章-出城\n\n[[苏晴]]决定出城采药，[[林风]]执意同行。'),
};

async function shot(page: Page, testInfo: TestInfo, name: string) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const body = await page.screenshot({ path: join(ARTIFACTS, `graph-${name}.png`) });
  await testInfo.attach(name, { body, contentType: 'image/png' });
}

/** The viewport position of a node, read from the canvas's sigma instance through its graph. */
async function nodeAt(page: Page, label: string): Promise<{ x: number; y: number }> {
  const pos = await page.getByTestId('graph-canvas').evaluate((el, name) => (el as HTMLElement & { kvNodePosition?: (l: string) => { x: number; y: number } | null }).kvNodePosition?.(name) ?? null, label);
  if (!pos) throw new Error(`node ${label} is not drawn`);
  const box = (await page.getByTestId('graph-canvas').boundingBox())!;
  return { x: box.x + pos.x, y: box.y + pos.y };
}

/** A node's position once the canvas has stopped moving it: two reads a frame apart agree. */
async function settledNodeAt(page: Page, label: string): Promise<{ x: number; y: number }> {
  let last = await nodeAt(page, label);
  await expect
    .poll(async () => {
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const now = await nodeAt(page, label);
      const still = Math.hypot(now.x - last.x, now.y - last.y) < 1;
      last = now;
      return still;
    })
    .toBe(true);
  return last;
}

test('a writer explores 小说图谱: canvas, profile page, document, report, mind map, presets', async ({ page, served }, testInfo) => {
  test.setTimeout(180_000);
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.goto(served.url);
  const project = await createNovel(page, '长夜', join(served.home, '写作'));
  for (const [rel, text] of Object.entries(NOVEL_PAGES)) {
    const file = join(project, 'KZ', rel);
    mkdirSync(join(file, '..'), { recursive: true });
    writeFileSync(file, text);
  }

  await page.getByRole('button', { name: '创作工具' }).click();
  await page.getByRole('menuitem', { name: '小说图谱' }).click();
  const view = page.locator('.kv-graph');
  await expect(view).toHaveAttribute('data-state', 'graph', { timeout: 20_000 });
  await expect(page.getByRole('heading', { name: '看见故事里的连接。' })).toBeVisible();
  // The graph opens without the directory; its settings panel lives there.
  await page.getByRole('button', { name: '展开目录' }).click();
  await expect(page.getByTestId('graph-settings')).toContainText('页面');
  // The layout settles in its worker; the counters show the visible and total pages.
  await expect(page.getByTestId('graph-canvas')).toHaveAttribute('data-layout', 'done', { timeout: 20_000 });
  await shotsInSkins(page, testInfo, 'graph', '01-canvas');

  // Hover dims the others; a drag moves the node and opens nothing.
  const lin = await nodeAt(page, '林风');
  await page.mouse.move(lin.x, lin.y);
  await page.waitForTimeout(200);
  await shot(page, testInfo, '02-hover');
  await page.mouse.down();
  await page.mouse.move(lin.x + 80, lin.y + 40, { steps: 6 });
  await page.mouse.up();
  await page.waitForTimeout(200);
  const moved = await nodeAt(page, '林风');
  expect(Math.hypot(moved.x - lin.x, moved.y - lin.y)).toBeGreaterThan(30);
  await expect(view).toHaveAttribute('data-selected-file', '');

  // A click selects the page; the graph stays. It comes right after another drag, within the
  // double-click time: the click that ended the drag must not make it a double click (a zoom).
  const su = await nodeAt(page, '苏晴');
  await page.mouse.move(moved.x, moved.y);
  await page.mouse.down();
  await page.mouse.move(moved.x - 40, moved.y + 30, { steps: 4 });
  await page.mouse.up();
  await page.mouse.click(su.x, su.y);
  await expect(view).toHaveAttribute('data-selected-file', /苏晴\.md$/);

  // The node menu opens the real profile page.
  await page.getByRole('button', { name: '创作工具' }).click();
  await page.getByRole('menuitem', { name: '小说图谱' }).click();
  await expect(view).toHaveAttribute('data-state', 'graph');
  // The canvas draws the graph again as it comes back; the node is clicked where it then stays.
  await expect(page.getByTestId('graph-canvas')).toHaveAttribute('data-layout', 'done');
  const zhou = await settledNodeAt(page, '老周');
  await page.mouse.click(zhou.x, zhou.y, { button: 'right' });
  const menu = page.getByRole('menu');
  await expect(menu).toContainText('老周');
  await expect(menu).toContainText('条关联');
  await shot(page, testInfo, '03-menu');
  await menu.getByRole('menuitem', { name: '编辑真实档案页' }).click();
  await expect(page.locator('.kv-graph')).toHaveCount(0);
  await expect(page.getByText('老周', { exact: false }).first()).toBeVisible();

  // 文档 mode: a state cycled, the report exported.
  await page.getByRole('button', { name: '创作工具' }).click();
  await page.getByRole('menuitem', { name: '小说图谱' }).click();
  await page.getByTestId('graph-settings').getByLabel('显示模式').selectOption('document');
  const doc = page.getByTestId('graph-document');
  await expect(doc).toContainText('小说图谱文档');
  await expect(doc).toContainText('当前分类风险统计');
  const oath = doc.locator('[data-node-id="断剑山之约"]');
  await oath.getByRole('button', { name: '未回收', exact: true }).click();
  await expect(oath.getByRole('button', { name: '推进中', exact: true })).toBeVisible();
  await doc.getByRole('button', { name: '导出报告' }).click();
  const report = join(project, 'KZ', 'risk-report.md');
  await expect.poll(() => existsSync(report)).toBe(true);
  const text = readFileSync(report, 'utf8');
  expect(text).toContain('## 断剑山之约\n\n- 类型：伏笔\n\n- 状态：推进中\n\n- 变更：未回收 → 推进中\n');
  expect(text).toContain('## 灰门之秘\n\n- 类型：秘密\n\n- 状态：未揭露\n\n- 档案：');
  await oath.getByRole('button', { name: '断剑山之约' }).click();
  await expect(oath).toContainText('关系摘要');
  await shotsInSkins(page, testInfo, 'graph', '04-document');

  // 脑图
  await page.getByTestId('graph-settings').getByLabel('显示模式').selectOption('mindmap');
  await expect(page.getByTestId('graph-mindmap')).toContainText('小说图谱');
  await expect(page.getByTestId('graph-mindmap')).toContainText('人物');
  await shotsInSkins(page, testInfo, 'graph', '05-mindmap');

  // Another preset and another edge style, with the filter panel.
  await page.getByTestId('graph-settings').getByLabel('显示模式').selectOption('graph');
  await page.getByTestId('graph-settings').getByLabel('图谱模式').selectOption('character');
  await page.getByTestId('graph-settings').getByRole('button', { name: '线条设置' }).click();
  await page.getByTestId('graph-settings').getByLabel('线型').selectOption('arrow');
  await page.getByTestId('graph-settings').getByRole('button', { name: '过滤器' }).click();
  await page.getByTestId('graph-settings').getByLabel('颜色模式').selectOption('community');
  await expect(page.getByLabel('关系图过滤器')).toContainText('当前模式：人物');
  await expect(view).toHaveAttribute('data-state', 'graph');
  await page.waitForTimeout(600);
  await shotsInSkins(page, testInfo, 'graph', '06-character-arrows');
});
