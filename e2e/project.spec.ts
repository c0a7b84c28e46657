import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from './serve';

// One novel's life from the page through the browser bridge: create, list, write and read a
// chapter, rename, and move it to the desktop trash.
test('a project is created, written, renamed and trashed from the page', async ({ page, served }) => {
  await page.goto(served.url);
  const books = join(served.home, 'books');
  const chapter = '# 第1章 暗夜\n\n林烬推开城门，风里有雪。\n';

  const r = await page.evaluate(
    async ({ token, books, chapter }) => {
      const invoke = async (name: string, args: unknown) => {
        const res = await fetch(`/ipc/${name}`, {
          method: 'POST',
          headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
          body: JSON.stringify(args),
        });
        return { ok: res.status === 200, body: await res.json() };
      };
      const created = await invoke('create_project', { name: '长夜', path: books });
      const project = created.body.path as string;
      const listed = await invoke('list_directory', { path: project, maxDepth: 1 });
      const page1 = `${project}/wiki/chapters/第1章-暗夜.md`;
      const written = await invoke('write_file_atomic', { path: page1, contents: chapter });
      const read = await invoke('read_file', { path: page1 });
      const chapters = await invoke('list_directory', { path: `${project}/wiki/chapters` });
      const renamed = await invoke('rename_project', { path: project, name: ' 长夜（修订） ' });
      const moved = renamed.body.path as string;
      const readAgain = await invoke('read_file', { path: `${moved}/wiki/chapters/第1章-暗夜.md` });
      const trashed = await invoke('move_project_to_system_trash', { path: moved });
      const gone = await invoke('file_exists', { path: moved });
      const refused = await invoke('rename_project', { path: moved, name: '../逃逸' });
      return { created, listed, written, read, chapters, renamed, readAgain, trashed, gone, refused };
    },
    { token: served.token, books, chapter },
  );

  expect(r.created).toEqual({ ok: true, body: { name: '长夜', path: `${books}/长夜` } });
  expect(r.listed.ok).toBe(true);
  const names = (r.listed.body as { name: string; path: string; is_dir: boolean }[]).map((e) => e.name);
  expect(names).toEqual(['KZ', 'raw', 'purpose.md', 'schema.md']);
  expect(r.listed.body[0]).toEqual({ name: 'KZ', path: `${books}/长夜/wiki`, is_dir: true });
  expect(r.written).toEqual({ ok: true, body: null });
  expect(r.read).toEqual({ ok: true, body: chapter });
  expect(r.chapters.body).toEqual([
    expect.objectContaining({ name: '第1章-暗夜.md', path: `${books}/长夜/wiki/chapters/第1章-暗夜.md`, is_dir: false, size: Buffer.byteLength(chapter) }),
  ]);
  expect(r.renamed).toEqual({ ok: true, body: { name: '长夜（修订）', path: `${books}/长夜（修订）` } });
  expect(r.readAgain).toEqual({ ok: true, body: chapter });
  expect(r.trashed).toEqual({ ok: true, body: null });
  expect(r.gone).toEqual({ ok: true, body: false });
  expect(r.refused).toEqual({ ok: false, body: '小说名称不能为空，也不能包含路径符号。' });

  // The chapter is in the desktop trash, whole.
  const trashed = join(served.home, 'data', 'Trash', 'files', '长夜（修订）', 'KZ', 'chapters', '第1章-暗夜.md');
  expect(existsSync(trashed)).toBe(true);
  expect(readFileSync(trashed, 'utf8')).toBe(chapter);
});
