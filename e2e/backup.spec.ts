import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from './serve';

// Regular files below a folder (links are not followed, as the export does not follow them).
function filesBelow(dir: string): number {
  if (!existsSync(dir)) return 0;
  return readdirSync(dir, { withFileTypes: true }).reduce(
    (n, e) => n + (e.isDirectory() ? filesBelow(join(dir, e.name)) : e.isFile() ? 1 : 0),
    0,
  );
}

// A novel backed up, previewed and restored into another folder through the browser bridge, and
// exported works written beside it, as base64 text and as raw bytes.
test('a project is backed up, previewed and restored from the page', async ({ page, served }) => {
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
      await invoke('write_file_atomic', { path: `${project}/wiki/chapters/第1章.md`, contents: chapter });
      const savePath = `${books}/备份.zip`;
      const exported = await invoke('export_backup', {
        params: {
          savePath,
          includeGlobalConfig: true,
          includeUiPreferences: true,
          includeCredentials: false,
          localStorageData: { 'kavi-theme': 'dark', 'kavi-token': 'secret' },
          projects: [{ id: 'p1', path: project, name: '长夜', sections: ['content', 'memory'] }],
        },
      });
      const manifest = await invoke('read_backup_manifest', { zipPath: savePath });
      const restored = await invoke('import_backup', {
        params: {
          zipPath: savePath,
          strategy: 'selective',
          projects: [{ id: 'p1', targetPath: `${books}/恢复/长夜` }],
        },
      });
      const refused = await invoke('export_backup', { params: { savePath } });
      const work = await invoke('write_export_file', { path: `${books}/导出/长夜.txt`, contentsBase64: btoa('abc') });
      // A Word file's bytes sent raw, as the export centre sends them: every byte value, past
      // one read of the server, the path in the arguments header.
      const bytes = new Uint8Array(300_000).map((_, i) => (i * 131 + (i >> 8)) & 255);
      const raw = async (args: unknown) => {
        const res = await fetch('/ipc/write_export_file', {
          method: 'POST',
          headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/octet-stream', 'X-Kavi-Args': encodeURIComponent(JSON.stringify(args)) },
          body: bytes,
        });
        return { status: res.status, body: await res.json() };
      };
      const rawWork = await raw({ path: `${books}/导出/长夜 全本.docx` });
      const rawRefused = await raw({ path: '' });
      return { exported, manifest, restored, refused, work, rawWork, rawRefused };
    },
    { token: served.token, books, chapter },
  );

  expect(r.exported.ok).toBe(true);
  expect(r.exported.body).toEqual({
    success: true,
    warnings: [],
    // the settings, the browser storage, the knowledge folder, raw and the root files
    fileCount:
      2 +
      filesBelow(join(books, '长夜', 'KZ')) +
      filesBelow(join(books, '长夜', 'raw')) +
      ['soul.md', 'schema.md', 'purpose.md'].filter((f) => existsSync(join(books, '长夜', f))).length,
    totalSize: statSync(join(books, '备份.zip')).size,
    error: null,
  });
  expect(r.manifest).toEqual({
    ok: true,
    body: {
      backupVersion: 2,
      contents: { globalConfig: true, uiPreferences: true, credentials: false },
      projects: [{ id: 'p1', path: join(books, '长夜'), name: '长夜', pathAccessible: true, sections: ['content', 'memory'] }],
    },
  });
  expect(r.restored.ok).toBe(true);
  expect(r.restored.body.success).toBe(true);
  expect(r.restored.body.projects).toEqual([
    { id: 'p1', path: join(books, '恢复', '长夜'), name: '长夜', success: true, error: null },
  ]);
  expect(readFileSync(join(books, '恢复', '长夜', 'KZ', 'chapters', '第1章.md'), 'utf8')).toBe(chapter);
  expect(existsSync(join(books, '恢复', '长夜', 'schema.md'))).toBe(true);
  expect(r.refused).toEqual({
    ok: false,
    body: 'invalid args `params` for command `export_backup`: missing field `includeGlobalConfig`',
  });
  expect(r.work).toEqual({ ok: true, body: null });
  expect(readFileSync(join(books, '导出', '长夜.txt'), 'utf8')).toBe('abc');
  expect(r.rawWork).toEqual({ status: 200, body: null });
  const expected = Buffer.from(Uint8Array.from({ length: 300_000 }, (_, i) => (i * 131 + (i >> 8)) & 255));
  expect(readFileSync(join(books, '导出', '长夜 全本.docx')).equals(expected)).toBe(true);
  expect(readdirSync(join(books, '导出')).filter((f) => f.endsWith('.tmp'))).toEqual([]);
  expect(r.rawRefused).toEqual({ status: 400, body: '导出路径缺少父目录' });
});
