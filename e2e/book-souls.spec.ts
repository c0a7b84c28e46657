// The souls of reference books in 拆书库, through kavi-serve: a book whose characters became souls
// shows its soul line in the library's side panel (in all three skins); deleting it removes the
// souls nothing binds, keeps the bound one and the other book's, rebuilds the context index, and
// says how many souls went.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from './serve';
import { shotsInSkins } from './skins';
import { openCreationTool, openWithNewNovel } from './writer';

const soul = (id: string, name: string, title: string) => ({
  id,
  builtIn: false,
  name,
  category: '拆书角色',
  sourceNote: `来自拆书作品《${title}》的角色分析。该灵魂只作为小说创作参考，不覆盖当前作品的人物小传、阵营、记忆和剧情因果。`,
  corpus: `来源作品：《${title}》`,
  styleDescription: '',
  behaviorRules: '',
  boundaries: '',
  notes: '',
});

function putBook(project: string, id: string, title: string) {
  const book = join(project, 'book-analysis', id);
  mkdirSync(join(book, 'analysis'), { recursive: true });
  writeFileSync(join(book, 'metadata.json'), JSON.stringify({ title, totalChapters: 30, totalWords: 90000, sourceType: 'file', createdAt: 1, updatedAt: 2 }));
  writeFileSync(join(book, 'analysis', 'manifest.json'), JSON.stringify({ version: 1, bookId: id, modules: { characters: { skill: 'characters', status: 'completed', summary: `《${title}》的角色`, range: { startOrder: 1, endOrder: 30 }, updatedAt: 1 } }, updatedAt: 1 }));
}

test('a book\'s souls are counted in the library, and deleting the book cleans the souls nothing binds', async ({ page, served }, testInfo) => {
  test.setTimeout(120_000);
  const project = await openWithNewNovel(page, served);
  putBook(project, 'book-a1', '仙剑(上)*');
  putBook(project, 'book-b2', '天龙八部');
  mkdirSync(join(project, '.kavi'), { recursive: true });
  const storeFile = join(project, '.kavi', 'character-aura.json');
  writeFileSync(
    storeFile,
    JSON.stringify({
      customAuras: [soul('custom-1-bound', '赵灵儿', '仙剑(上)*'), soul('custom-2-free', '林月如', '仙剑(上)*'), soul('custom-3-other', '段誉', '天龙八部')],
      bindings: [{ characterName: '女主', auraId: 'custom-1-bound' }],
    }),
  );

  await openCreationTool(page, '拆书库');
  const side = page.getByRole('complementary', { name: '作品库' });
  await expect(side.getByText('已分析 2 部作品')).toBeVisible();
  await expect(side.getByText('已添加 2 个灵魂')).toBeVisible();
  await expect(side.getByText('已添加 1 个灵魂')).toBeVisible();
  await shotsInSkins(page, testInfo, 'book-souls', '01-library');

  await side.getByRole('button', { name: '删除作品仙剑(上)*' }).click();
  const question = page.getByTestId('kavi-dialog');
  await expect(question).toContainText('确认删除作品"仙剑(上)*"吗？');
  await question.getByTestId('kavi-dialog-ok').click();
  await expect(page.getByText('已删除作品「仙剑(上)*」，并清理了 1 个孤儿灵魂')).toBeVisible();
  await expect(side.getByText('已分析 1 部作品')).toBeVisible();

  const store = JSON.parse(readFileSync(storeFile, 'utf8')) as { customAuras: Array<{ id: string }>; bindings: unknown[] };
  expect(store.customAuras.map((a) => a.id)).toEqual(['custom-1-bound', 'custom-3-other']);
  expect(store.bindings).toHaveLength(1);
  const index = JSON.parse(readFileSync(join(project, '.kavi', 'book-analysis-context.json'), 'utf8')) as { books: Array<{ title: string; modules: unknown[] }> };
  expect(index.books.map((b) => [b.title, b.modules.length])).toEqual([['天龙八部', 1]]);
  await shotsInSkins(page, testInfo, 'book-souls', '02-after-delete');
});
