// The project workspace through kavi-serve with real files: a fresh project's knowledge folders and
// trees, chapters made from the sidebar, and a folder with a hidden file and a picture that goes
// through the trash and back byte for byte.
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, existsSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join } from 'node:path';
import type { Page } from '@playwright/test';
import { buildWorkspacePage } from '../ui/sidebar/dev/build';
import { expect, test, type Served } from './serve';

let pageDir = '';

test.beforeAll(async () => {
  pageDir = await buildWorkspacePage();
});
// The page is built into a temporary folder of its own for this file's run, and each test's
// projects live in one of their own: they go with the run.
const made: string[] = [];
const tempFolder = () => {
  const dir = mkdtempSync(join(tmpdir(), 'kavi-ws-'));
  made.push(dir);
  return dir;
};
test.afterEach(() => {
  for (const dir of made.splice(0)) rmSync(dir, { recursive: true, force: true });
});
test.afterAll(() => rmSync(pageDir, { recursive: true, force: true }));

const TYPES: Record<string, string> = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

async function openWorkspacePage(page: Page, served: Served) {
  await page.route(`${served.origin}/__workspace-dev/**`, async (route) => {
    const rel = new URL(route.request().url()).pathname.replace('/__workspace-dev/', '');
    const file = join(pageDir, rel || 'workspace-dev.html');
    await route.fulfill({ body: readFileSync(file), contentType: TYPES[extname(file)] ?? 'application/octet-stream' });
  });
  await page.goto(`${served.origin}/__workspace-dev/workspace-dev.html#token=${served.token}`);
  await page.waitForFunction(() => '__workspace' in window);
}

function tree(folder: string): Record<string, string> {
  const out: Record<string, string> = {};
  const walk = (dir: string, rel: string) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const r = rel ? `${rel}/${e.name}` : e.name;
      if (e.isDirectory()) {
        out[`${r}/`] = 'dir';
        walk(join(dir, e.name), r);
      } else out[r] = readFileSync(join(dir, e.name)).toString('base64');
    }
  };
  walk(folder, '');
  return out;
}

test('a fresh project shows its seeded knowledge folders and empty trees; chapters and volumes come from the sidebar', async ({ page, served }) => {
  const parent = tempFolder();
  await openWorkspacePage(page, served);
  const project = await page.evaluate((p) => (window as any).__workspace.createProject('长夜', p), parent);
  expect(project.path).toBe(`${parent}/长夜`);

  await expect(page.getByRole('list', { name: '知识库文件夹' }).getByRole('listitem')).toHaveText([
    'chapters',
    'comparisons',
    'concepts',
    'entities',
    'outlines',
    'queries',
    'sources',
    'synthesis',
  ]);
  const chapters = page.getByTestId('knowledge-tree-chapter');
  await expect(chapters).toContainText('暂无章节，点击 + 创建');

  await page.getByRole('button', { name: '新建', exact: true }).click();
  await page.getByRole('menuitem', { name: '新建章节' }).click();
  await expect(chapters.getByRole('treeitem')).toHaveText(/1/);
  const first = join(parent, '长夜', 'KZ', 'chapters', '第1章.md');
  expect(readFileSync(first, 'utf8')).toBe('---\ntype: chapter\ntitle: "第1章"\nchapter_number: 1\nchapter_status: draft\n---\n\n# 第1章\n');
  await expect(page.getByTestId('selected-file')).toHaveText(`${parent}/长夜/wiki/chapters/第1章.md`);

  await page.getByRole('button', { name: '新建', exact: true }).click();
  await page.getByRole('menuitem', { name: '新建卷' }).click();
  await page.getByPlaceholder('请输入卷名称').fill('卷一');
  await page.getByRole('button', { name: '创建' }).click();
  await expect(chapters.getByRole('treeitem', { name: /卷一/ })).toBeVisible();
  expect(existsSync(join(parent, '长夜', 'KZ', 'chapters', '卷一'))).toBe(true);

  // The outline tab follows the view; its tree is empty too.
  await page.getByRole('navigation', { name: '视图' }).getByRole('button', { name: 'sources' }).click();
  await expect(page.getByTestId('knowledge-tree-outline')).toContainText('暂无大纲，点击 + 创建');
});

test('a folder with a hidden file and a picture goes to the trash and comes back byte for byte', async ({ page, served }) => {
  const parent = tempFolder();
  await openWorkspacePage(page, served);
  const project = await page.evaluate((p) => (window as any).__workspace.createProject('旧稿', p), parent);
  const folder = join(parent, '旧稿', 'KZ', 'chapters', '卷一');
  mkdirSync(join(folder, '插图'), { recursive: true });
  writeFileSync(join(folder, '第1章.md'), '---\ntitle: "第1章"\nchapter_number: 1\n---\n\n# 第1章\n正文。\n');
  writeFileSync(join(folder, '.notes'), '只给自己看的笔记\n');
  writeFileSync(join(folder, '插图', '封面.png'), Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0xff, 0xfe, 0x80, 0x7f]));
  const before = tree(folder);

  const entry = await page.evaluate(
    ([p, f]) => (window as any).__workspace.moveToProjectTrash(p, f, 'page'),
    [project.path, `${project.path}/wiki/chapters/卷一`],
  );
  expect(existsSync(folder)).toBe(false);
  const copy = join(parent, '旧稿', '.trash', 'files', entry.id);
  expect(tree(copy)).toEqual(before);
  expect(entry.id).toMatch(/^\d{8}-\d{6}-[0-9a-z]{6}$/);

  await page.getByRole('navigation', { name: '视图' }).getByRole('button', { name: 'trash' }).click();
  const panel = page.getByTestId('trash-panel');
  await expect(panel.locator('[data-trash-id]')).toHaveCount(1);
  await expect(panel).toContainText('剩余30天 · 页面');
  await panel.getByRole('button', { name: '恢复：卷一' }).click();
  // A restored page is shown where it now lives.
  await expect(page.getByTestId('selected-file')).toHaveText(`${project.path}/wiki/chapters/卷一`);
  await expect(page.getByRole('navigation', { name: '视图' }).getByRole('button', { name: 'wiki' })).toHaveAttribute('aria-current', 'page');
  await page.getByRole('navigation', { name: '视图' }).getByRole('button', { name: 'trash' }).click();
  await expect(panel).toContainText('回收站为空');
  expect(tree(folder)).toEqual(before);
  expect(existsSync(copy)).toBe(false);
  expect(JSON.parse(readFileSync(join(parent, '旧稿', '.trash', 'items.json'), 'utf8'))).toEqual([]);
});
