import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import {
  deleteFile,
  ensureProjectId,
  getAppStateStore,
  listDirectory,
  loadProjectRegistry,
  openProject,
  READ_FILES_BATCH,
  readFiles,
  removeProjectFromRegistry,
  renameProject,
  resetFileServiceForTests,
  subscribeProjectFileMutations,
  writeFile,
  writeFileIfAbsent,
  type ProjectFileMutation,
} from './fs';
import { FakeBridge } from '../platform/test-support/fake-bridge';

const shell = vi.hoisted(() => ({ desktop: false }));
vi.mock('../lib/platform', () => ({ isDesktopShell: () => shell.desktop }));

let bridge: FakeBridge;

function asDesktop(on: boolean) {
  shell.desktop = on;
}

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
});

afterEach(() => {
  asDesktop(false);
  vi.useRealTimers();
});

describe('shared listings', () => {
  beforeEach(() => {
    bridge.put('/p/wiki/chapters/第1章.md', 'x');
    bridge.put('/p/wiki/outlines/a.md', 'y');
  });

  it('two identical calls in flight send one command and get equal, independent trees', async () => {
    const [a, b] = await Promise.all([listDirectory('/p'), listDirectory('/p', { includeHidden: false })]);
    expect(bridge.count('list_directory')).toBe(1);
    expect(a).toEqual(b);
    a[0].children![0].name = 'changed';
    expect(b[0].children![0].name).toBe('chapters');
  });

  it.each([
    ['another depth', () => listDirectory('/p', { maxDepth: 1 })],
    ['other separators', () => listDirectory('\\p')],
    ['hidden entries', () => listDirectory('/p', true)],
  ])('%s sends its own command', async (_name, other) => {
    await Promise.all([listDirectory('/p'), other().catch(() => [])]);
    expect(bridge.count('list_directory')).toBe(2);
  });

  it('a call after the first settled sends a new command, and maxDepth is left out when absent', async () => {
    await listDirectory('/p');
    await listDirectory('/p');
    expect(bridge.count('list_directory')).toBe(2);
    expect(bridge.calls[0].args).toEqual({ path: '/p', includeHidden: false });
  });

  it('a failing shared listing rejects every caller with the message unchanged', async () => {
    const results = await Promise.allSettled([listDirectory('/none'), listDirectory('/none')]);
    expect(results.map((r) => (r.status === 'rejected' ? r.reason : 'ok'))).toEqual([
      "Path does not exist: '/none'",
      "Path does not exist: '/none'",
    ]);
  });
});

describe('batched reads', () => {
  it('answers every path in order across batches, each failure on its own entry', async () => {
    const paths: string[] = [];
    for (let i = 0; i < READ_FILES_BATCH + 2; i += 1) {
      bridge.put(`/书/长夜/wiki/chapters/${i}.md`, `正文${i}`);
      paths.push(`/书/长夜/wiki/chapters/${i}.md`);
    }
    paths.splice(1, 0, '/书/长夜/wiki/chapters/没有.md', '/书/长夜/../别处/秘密.md', '/etc/passwd');
    const got = await readFiles('/书/长夜', paths);
    expect(bridge.commands('read_files').map((c) => (c.args.paths as string[]).length)).toEqual([READ_FILES_BATCH, 5]);
    expect(got.map((r) => r.path)).toEqual(paths);
    expect(got.slice(0, 5)).toEqual([
      { path: paths[0], text: '正文0' },
      { path: paths[1], error: "File does not exist: '/书/长夜/wiki/chapters/没有.md'" },
      { path: paths[2], error: "路径不在项目文件夹内：'/书/长夜/../别处/秘密.md'" },
      { path: paths[3], error: "路径不在项目文件夹内：'/etc/passwd'" },
      { path: paths[4], text: '正文1' },
    ]);
    expect(got.at(-1)).toEqual({ path: paths.at(-1), text: `正文${READ_FILES_BATCH + 1}` });
  });

  it('reads the entries the back end put off one by one, at the confined path it named', async () => {
    bridge.put('/书/长夜/a.md', '甲');
    bridge.put('/书/长夜/真/b.md', '乙');
    bridge.on('read_files', () => [
      { path: 'a.md', text: '甲' },
      { path: 'link.md', error: '本次批量读取已达总量上限，请单独读取', deferred: true, readPath: '/书/长夜/真/b.md' },
      { path: 'c.md', error: '本次批量读取已达总量上限，请单独读取', deferred: true, readPath: '/书/长夜/真/c.md' },
      { path: 'd.md', error: '本次批量读取已达总量上限，请单独读取', deferred: true },
    ]);
    const got = await readFiles('/书/长夜', ['a.md', 'link.md', 'c.md', 'd.md']);
    expect(got).toEqual([
      { path: 'a.md', text: '甲' },
      { path: 'link.md', text: '乙' },
      { path: 'c.md', error: "File does not exist: '/书/长夜/真/c.md'" },
      // No confined path given: never read on its own.
      { path: 'd.md', error: '本次批量读取已达总量上限，请单独读取' },
    ]);
    expect(bridge.commands('read_file').map((c) => c.args.path)).toEqual(['/书/长夜/真/b.md', '/书/长夜/真/c.md']);
  });

  it('no paths, no call', async () => {
    expect(await readFiles('/书/长夜', [])).toEqual([]);
    expect(bridge.commands('read_files')).toEqual([]);
  });
});

describe('change notices', () => {
  it('reach listeners in subscription order before the write resolves; a throwing listener does not stop the others', async () => {
    const seen: string[] = [];
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    subscribeProjectFileMutations((m) => seen.push(`a:${m.type}:${m.path}`));
    subscribeProjectFileMutations(() => {
      throw new Error('boom');
    });
    const c = (m: ProjectFileMutation) => seen.push(`c:${m.type}`);
    subscribeProjectFileMutations(c);
    subscribeProjectFileMutations(c);
    const done = writeFile('/p/x.md', '1').then(() => seen.push('resolved'));
    await done;
    await deleteFile('/p/x.md');
    expect(seen).toEqual(['a:write:/p/x.md', 'c:write', 'resolved', 'a:delete:/p/x.md', 'c:delete']);
    expect(error).toHaveBeenCalledWith('文件变更订阅处理失败：', expect.any(Error));
  });

  it('nothing for a write-if-absent that found a file, for a failed command, or after unsubscribing', async () => {
    const seen: ProjectFileMutation[] = [];
    const stop = subscribeProjectFileMutations((m) => seen.push(m));
    bridge.put('/p/a.md', 'old');
    expect(await writeFileIfAbsent('/p/a.md', 'new')).toBe(false);
    await expect(deleteFile('/p/none.md')).rejects.toMatch(/Failed to delete/);
    expect(seen).toEqual([]);
    expect(await writeFileIfAbsent('/p/b.md', 'new')).toBe(true);
    stop();
    await writeFile('/p/c.md', '');
    expect(seen).toEqual([{ type: 'write', path: '/p/b.md' }]);
  });
});

describe('settings store client', () => {
  it('ten sets within 50 ms make one whole-document save 100 ms after the last', async () => {
    vi.useFakeTimers();
    const store = await getAppStateStore();
    for (let i = 0; i < 10; i++) {
      if (i > 0) await vi.advanceTimersByTimeAsync(5);
      await store.set(`k${i}`, i);
    }
    await vi.advanceTimersByTimeAsync(99);
    expect(bridge.saves).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    await vi.waitFor(() => expect(bridge.saves).toHaveLength(1));
    expect(Object.keys(bridge.saves[0])).toHaveLength(10);
    expect(bridge.saves[0].k9).toBe(9);
  });

  it('save cancels the timer and writes at once; a save after a rejected save still writes', async () => {
    vi.useFakeTimers();
    const store = await getAppStateStore();
    await store.set('theme', 'dark');
    let refuse = true;
    bridge.failWhen('write_app_state_atomic', () => (refuse ? '拒绝用空配置覆盖现有应用配置' : null));
    const first = store.save();
    await expect(first).rejects.toBe('拒绝用空配置覆盖现有应用配置');
    refuse = false;
    await store.save();
    await vi.advanceTimersByTimeAsync(500);
    expect(bridge.saves).toEqual([{ theme: 'dark' }]);
  });

  it('saves never overlap and the client is made once per page', async () => {
    const [a, b] = await Promise.all([getAppStateStore(), getAppStateStore()]);
    expect(a).toBe(b);
    expect(bridge.count('plugin:store|load')).toBe(1);
    bridge.holdCommands.add('write_app_state_atomic');
    await a.set('x', 1);
    const s1 = a.save();
    const s2 = a.save();
    await vi.waitFor(() => expect(bridge.count('write_app_state_atomic')).toBe(1));
    bridge.release();
    await vi.waitFor(() => expect(bridge.count('write_app_state_atomic')).toBe(2));
    bridge.release();
    await Promise.all([s1, s2]);
  });
});

describe('project identity and registry', () => {
  beforeEach(() => asDesktop(true));

  it('opening a project without identity creates one; opening again keeps it and refreshes lastOpened', async () => {
    bridge.mkdirs('/书/长夜');
    const first = await openProject('/书/长夜');
    expect(first.name).toBe('长夜');
    expect(first.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    const file = JSON.parse(bridge.text('/书/长夜/.kavi/project.json')!);
    expect(file.id).toBe(first.id);
    expect(typeof file.createdAt).toBe('number');
    expect(bridge.calls.some((c) => c.command === 'write_file_atomic')).toBe(true);
    const before = (await loadProjectRegistry())[first.id].lastOpened;
    await new Promise((r) => setTimeout(r, 3));
    const again = await openProject('/书/长夜');
    expect(again.id).toBe(first.id);
    const registry = await loadProjectRegistry();
    expect(Object.keys(registry)).toEqual([first.id]);
    expect(registry[first.id].lastOpened).toBeGreaterThan(before);
  });

  it('an open reads the identity file and the registry side by side', async () => {
    bridge.mkdirs('/书/长夜');
    const first = await openProject('/书/长夜');
    bridge.calls = [];
    bridge.holdCommands.add('read_file');
    const opening = openProject('/书/长夜');
    await vi.waitFor(() => expect(bridge.calls.some((c) => c.command === 'plugin:store|get' && c.args.key === 'projectRegistry')).toBe(true));
    expect(bridge.calls.some((c) => c.command === 'read_file')).toBe(true);
    bridge.holdCommands.clear();
    bridge.release();
    expect((await opening).id).toBe(first.id);
    expect(Object.keys(await loadProjectRegistry())).toEqual([first.id]);
  });

  it.each([
    ['a number', '{"id": 42, "createdAt": 1}'],
    ['an empty text', '{"id": ""}'],
    ['broken JSON', '{"id": '],
  ])('an identity file with %s is replaced by a new identity', async (_n, text) => {
    bridge.put('/p/.kavi/project.json', text);
    const id = await ensureProjectId('/p');
    expect(id).toMatch(/^[0-9a-f-]{36}$/);
    expect(JSON.parse(bridge.text('/p/.kavi/project.json')!).id).toBe(id);
  });

  it('an identity that cannot be written gives a new identifier on every open', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    bridge.failWhen('write_file_atomic', () => 'Failed to write temp file');
    expect(await ensureProjectId('/p')).not.toBe(await ensureProjectId('/p'));
  });

  it('ten opens of a folder whose identity cannot be written leave one registry entry under one id', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    bridge.mkdirs('/书/只读');
    bridge.failWhen('write_file_atomic', () => 'Permission denied (os error 13)');
    const ids = new Set<string>();
    for (let i = 0; i < 10; i++) ids.add((await openProject('/书/只读')).id);
    expect(ids.size).toBe(1);
    const registry = await loadProjectRegistry();
    expect(Object.values(registry).map((e) => e.path)).toEqual(['/书/只读']);
    expect(Object.keys(registry)).toEqual([...ids]);
  });

  it('renaming keeps the identifier; the entry takes the new path and name', async () => {
    bridge.mkdirs('/书/旧名');
    const opened = await openProject('/书/旧名');
    const renamed = await renameProject('/书/旧名', '新名');
    expect(renamed).toEqual({ id: opened.id, name: '新名', path: '/书/新名' });
    expect((await loadProjectRegistry())[opened.id]).toMatchObject({ path: '/书/新名', name: '新名' });
  });

  it('a failing project command rejects before any identity or registry work', async () => {
    await expect(openProject('/nowhere')).rejects.toBe("路径不存在：'/nowhere'");
    expect(bridge.files.size).toBe(0);
    expect(await loadProjectRegistry()).toEqual({});
  });

  it('removal by a Windows-style path removes the entry stored with forward slashes', async () => {
    const store = await getAppStateStore();
    await store.set('projectRegistry', {
      a: { id: 'a', path: 'D:/书/长夜', name: '长夜', lastOpened: 1 },
      b: { id: 'b', path: 'D:/书/别的', name: '别的', lastOpened: 2 },
      c: null,
    });
    await removeProjectFromRegistry('D:\\书\\长夜');
    expect(Object.keys(await loadProjectRegistry()).sort()).toEqual(['b', 'c']);
  });

  it.each([
    ['same-length Chinese names in one folder', ['/home/w/小说/雪国来信', '/home/w/小说/长夜未央']],
    ['Windows paths that differ only in Chinese', ['C:\\书\\长夜', 'C:\\书\\短夜']],
    ['Linux paths that differ only in punctuation', ['/srv/a-b', '/srv/a_b', '/srv/a.b']],
  ])('in the browser page, %s get identifiers of their own', async (_n, paths) => {
    asDesktop(false);
    for (const p of paths) bridge.mkdirs(p);
    const ids = [];
    for (const p of paths) ids.push((await openProject(p)).id);
    expect(new Set(ids).size).toBe(paths.length);
    // Each folder keeps its identifier for the next start.
    for (const [i, p] of paths.entries()) expect(await ensureProjectId(p)).toBe(ids[i]);
    expect(Object.keys(await loadProjectRegistry()).sort()).toEqual([...ids].sort());
  });

  it('a project filed under an old path-derived identifier keeps it, so its records still resolve', async () => {
    asDesktop(false);
    bridge.mkdirs('/书/长夜');
    bridge.mkdirs('/书/短夜');
    const store = await getAppStateStore();
    await store.set('projectRegistry', { 'web-_____': { id: 'web-_____', path: '/书/长夜', name: '长夜', lastOpened: 1 } });
    expect((await openProject('/书/长夜')).id).toBe('web-_____');
    expect(JSON.parse(bridge.text('/书/长夜/.kavi/project.json')!).id).toBe('web-_____');
    // The other folder with the same old identifier is not the one the records were filed under.
    const other = await openProject('/书/短夜');
    expect(other.id).not.toBe('web-_____');
    expect(Object.keys(await loadProjectRegistry()).sort()).toEqual([other.id, 'web-_____'].sort());
  });
});
