// Links inside a novel that lead out of it: a link to a file and a link to a folder. The fake
// back end resolves links for `real_path`; the files at the link paths hold what following the
// link would give, so a tool that acted on the path as written would show or change them.
import { beforeEach, describe, expect, it } from 'vitest';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { installFakeFiles } from '../project/test-support/fake-files';
import { registerAgentTools } from './register-tools';
import { confinedReader, OutsideNovelError, realPathInside } from './resolve-entry';
import { ToolRegistry, type ToolArgs } from './tool-registry';

const P = '/books/雨夜';
const W = `${P}/wiki`;
const SECRET = '小说之外的私密文件';
const WRITES = ['write_file', 'write_file_atomic', 'write_file_if_absent', 'create_directory'];

let bridge: FakeBridge;

function link(at: string, to: string, seen?: string): void {
  bridge.links.set(at, to);
  if (seen !== undefined) bridge.put(at, seen);
}

beforeEach(() => {
  bridge = installFakeFiles();
  bridge.put('/home/me/notes/日记.md', SECRET);
  bridge.put('/home/me/notes/推演.json', SECRET);
  bridge.put(`${W}/chapters/第1章.md`, '正文');
  bridge.put(`${W}/outlines/总纲.md`, '大纲');
  bridge.put(`${W}/memory/人物.md`, '记忆');
  bridge.put(`${P}/.kavi/simulations/甲.json`, '{}');
  // Links to a file, as the operating system would read them.
  link(`${W}/chapters/第9章.md`, '/home/me/notes/日记.md', SECRET);
  link(`${W}/outlines/外链.md`, '/home/me/notes/日记.md', SECRET);
  link(`${W}/memory/外链.md`, '/home/me/notes/日记.md', SECRET);
  link(`${P}/.kavi/simulations/外链.json`, '/home/me/notes/推演.json', SECRET);
  // Links to a folder.
  link(`${W}/chapters/外部`, '/home/me/notes');
  bridge.put(`${W}/chapters/外部/日记.md`, SECRET);
  link(`${W}/outlines/外部`, '/home/me/notes');
  bridge.put(`${W}/outlines/外部/日记.md`, SECRET);
});

async function call(name: string, args: ToolArgs): Promise<string> {
  const registry = new ToolRegistry();
  registerAgentTools(registry, { wikiPath: W, projectPath: P });
  return registry.get(name)!.execute(args, undefined, { callId: 'c1', toolName: name });
}

async function preview(name: string, args: ToolArgs): Promise<string> {
  const registry = new ToolRegistry();
  registerAgentTools(registry, { wikiPath: W, projectPath: P });
  return registry.get(name)!.generatePreview!(args, undefined, { callId: 'c1', toolName: name });
}

const writes = () => WRITES.reduce((n, c) => n + bridge.count(c), 0);

describe('reading tools keep to the novel by real path', () => {
  it.each([
    ['read_chapter', { name: '第9章' }, '错误：无法读取章节「第9章」，文件路径必须位于章节目录内'],
    ['read_chapter', { path: `${W}/chapters/第9章.md` }, '文件路径必须位于章节目录内'],
    ['read_chapter', { path: '外部/日记.md' }, '错误：无法读取章节「外部/日记.md」，文件路径必须位于章节目录内'],
    ['read_outline', { path: '外链.md' }, '错误：无法读取大纲「外链.md」，文件路径必须位于大纲目录内'],
    ['read_outline', { path: `${W}/outlines/外部/日记.md` }, '文件路径必须位于大纲目录内'],
    ['read_memory', { name: '外链' }, '错误：无法读取记忆条目「外链」，文件路径必须位于记忆条目目录内'],
    ['read_deduction', { name: '外链' }, '错误：无法读取推演室内容「外链」'],
  ])('%s %j is refused', async (tool, args, expected) => {
    const out = await call(tool, args);
    expect(out).toContain(expected);
    expect(out).not.toContain(SECRET);
  });

  it('a file inside the novel is still read, and a link that stays inside is followed', async () => {
    link(`${W}/chapters/第2章.md`, `${W}/chapters/第1章.md`, '正文');
    expect(await call('read_chapter', { name: '第1章' })).toBe('正文');
    expect(await call('read_chapter', { name: '第2章' })).toBe('正文');
    expect(bridge.calls.filter((c) => c.command === 'read_file').map((c) => c.args.path)).toEqual([`${W}/chapters/第1章.md`, `${W}/chapters/第1章.md`]);
  });

  it('search_chapters finds nothing behind a link out of the novel', async () => {
    const out = await call('search_chapters', { keyword: '私密' });
    expect(out).not.toContain(SECRET);
  });

  it('the reader resolves the root too, and refuses with its own error', async () => {
    const resolve = async (p: string) => (p === '/real/book' ? '/real/book' : p.replace('/link/book', '/real/book'));
    expect(await realPathInside('/link/book', '/link/book/a.md', resolve)).toBe('/real/book/a.md');
    expect(await realPathInside('/real/book', '/real/bookshelf/a.md', resolve)).toBeNull();
    const read = confinedReader('/real/book', async (p) => `read ${p}`, async (p) => (p.startsWith('/real/book/x') ? '/etc/passwd' : p));
    await expect(read('/real/book/x.md')).rejects.toBeInstanceOf(OutsideNovelError);
    expect(await read('/real/book/y.md')).toBe('read /real/book/y.md');
  });
});

describe('writing tools keep to the novel by real path', () => {
  it.each([
    ['write_chapter', { name: '第9章', content: '覆盖' }, '错误：无法写入章节「第9章」，文件路径必须位于小说目录内'],
    ['write_memory', { name: '外链', content: '覆盖' }, '错误：无法写入记忆「外链」，文件路径必须位于小说目录内'],
    ['write_outline_node', { outlineName: '外部/新纲', nodeTitle: '一', nodeContent: '覆盖' }, '错误：无法写入大纲「外部/新纲.md」：文件路径必须位于小说目录内。'],
  ])('%s through a link is refused in the preview and in the write', async (tool, args, expected) => {
    const before = writes();
    if (tool === 'write_outline_node') await expect(preview(tool, { ...args })).rejects.toThrow(expected.replace(/^错误：/, ''));
    else expect(await preview(tool, { ...args })).toBe(expected);
    expect(await call(tool, { ...args })).toBe(expected);
    expect(writes()).toBe(before);
    expect(bridge.text('/home/me/notes/日记.md')).toBe(SECRET);
  });

  it('a memory folder that is a link out of the novel takes no write', async () => {
    link(`${W}/memory`, '/home/me/notes');
    const before = writes();
    expect(await call('write_memory', { name: '新条目', content: 'x' })).toBe('错误：无法写入记忆「新条目」，文件路径必须位于小说目录内');
    expect(writes()).toBe(before);
  });

  it('writes inside the novel go whole (atomically) to the real path and are read back', async () => {
    expect(await call('write_chapter', { name: '第3章', content: '新章' })).toBe('已写入章节「第3章」，读回验证通过。');
    expect(bridge.text(`${W}/chapters/第3章.md`)).toBe('新章');
    expect(bridge.count('write_file_atomic')).toBe(1);
    expect(bridge.count('write_file')).toBe(0);
    expect(await call('write_memory', { name: '地点', content: '城' })).toBe('已写入记忆「地点」，读回验证通过。');
    expect(await call('write_outline_node', { outlineName: '卷一', nodeTitle: '开端', nodeContent: '起' })).toBe(
      '已写入大纲节点「开端」到「卷一.md」，读回验证通过。',
    );
    expect(bridge.count('write_file_atomic')).toBe(3);
  });
});
