import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { writeFile } from '../project/fs';
import { installFakeFiles } from '../project/test-support/fake-files';
import { useWikiStore } from '../project/wiki-store';
import { registerAgentTools, AGENT_TOOL_ORDER } from './register-tools';
import { canonicalName, EntryIndex } from './resolve-entry';
import { jsonToMarkdown } from './write-tools';
import { ToolRegistry, type ToolArgs } from './tool-registry';
import type { AgentToolOptions } from './tool-options';

const P = '/books/雨夜';
const W = `${P}/wiki`;
let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeFiles();
});

function tools(extra: Partial<AgentToolOptions> = {}) {
  const registry = new ToolRegistry();
  registerAgentTools(registry, { wikiPath: W, projectPath: P, ...extra });
  return registry;
}

async function call(name: string, args: ToolArgs, extra: Partial<AgentToolOptions> = {}): Promise<string> {
  const tool = tools(extra).get(name)!;
  return tool.execute(args, undefined, { callId: 'c1', toolName: name });
}

// Once with the novel not open (its folders are listed) and once open, its pages taken from the
// catalogue and only its folders listed: every answer is the same.
describe.each([
  ['listed', false],
  ['from the catalogue', true],
])('resolving a name or path inside a folder (%s)', (_how, open) => {
  afterEach(() => useWikiStore.setState({ project: null }));
  beforeEach(() => {
    useWikiStore.setState({ project: open ? { id: 'p', name: '雨夜', path: P } : null });
    bridge.put(`${W}/chapters/第3章-夜雨.md`, '夜雨正文');
    bridge.put(`${W}/chapters/第13章.md`, '十三章');
    bridge.put(`${P}/secret.md`, '项目外的文件');
    bridge.put('/etc/notes.md', '系统文件');
  });

  it.each([
    ['a relative path with ..', { path: '../../secret.md' }, '错误：无法读取章节「../../secret.md」，文件路径必须位于章节目录内'],
    ['an absolute path below the folder with ..', { path: `${W}/chapters/../../secret.md` }, '文件路径必须位于章节目录内'],
    ['an absolute path outside', { path: '/etc/notes.md' }, '错误：无法读取章节「/etc/notes.md」，文件路径必须位于章节目录内'],
    ['a name with ..', { name: '../../secret' }, '错误：无法读取章节「../../secret」，文件路径必须位于章节目录内'],
    ['a name with a slash', { name: 'a/b' }, '文件路径必须位于章节目录内'],
    ['a name with a backslash', { name: '..\\secret' }, '文件路径必须位于章节目录内'],
    ['a name with a drive', { name: 'C:secret' }, '文件路径必须位于章节目录内'],
    ['nothing given', {}, '错误：缺少章节名称或文件路径'],
  ])('refuses %s without reading', async (_case, args, expected) => {
    const before = bridge.count('read_file');
    const out = await call('read_chapter', args);
    expect(out).toContain(expected);
    expect(out).not.toContain('项目外的文件');
    if (expected.includes('目录内')) expect(bridge.count('read_file')).toBe(before);
  });

  it('prefers the name that contains the lookup (80) over a digit-run match (60) and names the file read', async () => {
    const args: ToolArgs = { name: '第3章' };
    expect(await call('read_chapter', args)).toBe('夜雨正文');
    expect(args.path).toBe(`${W}/chapters/第3章-夜雨.md`);
  });

  it('a relative path inside the folder reads and fills the name', async () => {
    const args: ToolArgs = { path: './第13章.md' };
    expect(await call('read_chapter', args)).toBe('十三章');
    expect(args).toMatchObject({ path: `${W}/chapters/第13章.md`, name: '第13章' });
  });

  it('a tie lists the candidates', async () => {
    bridge.put(`${W}/chapters/雨夜A.md`, 'a');
    bridge.put(`${W}/chapters/雨夜B.md`, 'b');
    const out = await call('read_chapter', { name: '雨夜' });
    expect(out.split('\n')[0]).toBe('错误：无法读取章节「雨夜」。可用候选：');
    expect(out).toMatch(/^1\. /m);
  });

  it('a folder name answers a hint with at most 8 entries', async () => {
    for (let i = 1; i <= 10; i++) bridge.put(`${W}/chapters/卷一/第${i}节.md`, 'x');
    const out = await call('read_chapter', { name: '卷一' });
    const lines = out.split('\n');
    expect(lines[0]).toBe('「卷一」是目录，不是单个章节。可读取以下条目：');
    expect(lines.slice(1)).toHaveLength(8);
    bridge.mkdirs(`${W}/chapters/空卷`);
    expect(await call('read_chapter', { name: '空卷' })).toBe('「空卷」是目录，但目录下没有找到可读取的 .md 条目。');
  });

  it('one run lists a folder once for its loose names, and looks again after a write or at an unknown name', async () => {
    const readChapter = tools().get('read_chapter')!;
    const ctx = { callId: 'c1', toolName: 'read_chapter' };
    const lookup = (name: string) => readChapter.execute({ name }, undefined, ctx);
    expect(await lookup('第3章')).toBe('夜雨正文');
    expect(await lookup('第13章')).toBe('十三章'); // read straight: the kept listing names the file
    expect(await lookup('第3章')).toBe('夜雨正文');
    expect(bridge.count('list_directory')).toBe(1);
    // No read that the kept listing shows would fail.
    expect(bridge.commands('read_file').map((c) => c.args.path)).toEqual([
      `${W}/chapters/第3章.md`,
      `${W}/chapters/第3章-夜雨.md`,
      `${W}/chapters/第13章.md`,
      `${W}/chapters/第3章-夜雨.md`,
    ]);

    // A write through the file service may have added a file: the next lookup lists again.
    await writeFile(`${W}/chapters/第3章.md`, '新写的第3章');
    expect(await lookup('第3章')).toBe('新写的第3章');
    expect(bridge.count('list_directory')).toBe(2);
    // A file another program added: not in the kept listing, so the folder is listed again.
    bridge.put(`${W}/chapters/第20章-归航.md`, '归航');
    expect(await lookup('第20章')).toBe('归航');
    expect(bridge.count('list_directory')).toBe(3);
    // And one it removed: the kept match fails to read, a fresh listing answers.
    bridge.files.delete(`${W}/chapters/第20章-归航.md`);
    expect(await lookup('第20章')).toBe('错误：无法读取章节「第20章」。可用候选：\n1. 第13章\n2. 第3章-夜雨\n3. 第3章');
    expect(bridge.count('list_directory')).toBe(4);
  });

  it('a run lists its chapters folder as it starts, and its first lookup still reads an exact name added since', async () => {
    expect(tools({ enabledToolNames: ['read_memory'] }).get('read_chapter')).toBeUndefined();
    expect(bridge.count('list_directory')).toBe(0);
    const readChapter = tools().get('read_chapter')!;
    await new Promise((r) => setTimeout(r, 0));
    expect(bridge.commands('list_directory').map((c) => c.args.path)).toEqual([`${W}/chapters`]);
    // Added by another program after the listing: the listing alone would pick 第3章-夜雨.
    bridge.put(`${W}/chapters/第3章.md`, '新加的第3章');
    expect(await readChapter.execute({ name: '第3章' }, undefined, { callId: 'c1', toolName: 'read_chapter' })).toBe('新加的第3章');
    expect(await readChapter.execute({ name: '第13章' }, undefined, { callId: 'c2', toolName: 'read_chapter' })).toBe('十三章');
    expect(bridge.count('list_directory')).toBe(1);
  });

  it('registries of one run that share its scans list the chapters folder once, and each reads through its own reader', async () => {
    const entryIndex = new EntryIndex();
    const plain = tools({ entryIndex }).get('read_chapter')!;
    const throughCache = tools({ entryIndex, readTextFile: async (path) => `缓存：${path.split('/').pop()}` }).get('read_chapter')!;
    await new Promise((r) => setTimeout(r, 0));
    expect(bridge.count('list_directory')).toBe(1);
    expect(await plain.execute({ name: '第3章' }, undefined, { callId: 'c1', toolName: 'read_chapter' })).toBe('夜雨正文');
    expect(await throughCache.execute({ name: '第3章' }, undefined, { callId: 'c2', toolName: 'read_chapter' })).toContain('缓存：第3章-夜雨.md');
    expect(bridge.count('list_directory')).toBe(1);
  });

  it('a registry of read tools alone holds the read and list tools of the full one, same definitions, reading through its own reader', async () => {
    const defs = (r: ToolRegistry) => r.list().map((t) => JSON.stringify({ name: t.name, description: t.description, parameters: t.parameters, category: t.category }));
    const full = tools({ aiWorkflowMode: 'standard', runDeepChapterGeneration: (async () => ({})) as unknown as AgentToolOptions['runDeepChapterGeneration'] });
    const reads = tools({ readToolsOnly: true, readTextFile: async () => '只读' });
    expect(full.list().some((t) => t.category === 'write')).toBe(true);
    expect(reads.list().some((t) => t.category === 'write' || t.name === 'apply_skill' || t.name === 'web_search')).toBe(false);
    expect(defs(reads)).toEqual(defs(full).filter((d) => reads.has(JSON.parse(d).name)));
    expect(reads.list().map((t) => t.name)).toEqual(expect.arrayContaining(['read_chapter', 'read_outline', 'read_memory', 'read_deduction', 'search_chapters']));
    expect(await reads.get('read_chapter')!.execute({ name: '第3章' }, undefined, { callId: 'c', toolName: 'read_chapter' })).toContain('只读');
  });

  it('an empty folder says the file does not exist', async () => {
    expect(await call('read_memory', { name: '不存在' })).toBe('错误：无法读取记忆条目「不存在」，请确认文件存在');
  });

  it('an open novel\'s pages are never listed, only its folders', async () => {
    bridge.put(`${W}/chapters/卷一/深/第9章.md`, '九');
    bridge.put(`${W}/chapters/卷一/深/更深/第99章.md`, '太深，不在三层之内');
    expect(await call('read_chapter', { name: '第9章' })).toBe('九');
    expect(await call('read_chapter', { name: '第99章' })).not.toBe('太深，不在三层之内');
    const listings = bridge.commands('list_directory');
    expect(listings.length).toBeGreaterThan(0);
    expect(listings.every((c) => c.args.markdown === false)).toBe(open);
  });
});

describe('comparing loose names', () => {
  // The form names are compared in, written as one pattern: without ".md", lower case, and without
  // white space, separators and marks.
  const reference = (name: string) =>
    name
      .replace(/\.md$/i, '')
      .toLowerCase()
      .replace(/[\s\-_–—,，、.。:：;；"'“”‘’《》<>【】[\]()（）{}]/g, '');

  it('works out every name in that form, in any script', () => {
    const names = ['第3章-夜雨.md', '第 3 章 夜雨.MD', 'Chapter_03 (Draft).md', '《夜雨》【修订】.md', 'x.md.md', '.md', '', 'ΣΟΦΊΑΣ.md', 'İstanbul', 'Ｃｈａｐｔｅｒ　１', '第一章\u3000夜雨…', '𠀀第3章.md', 'a\u00a0b\ufeffc'];
    for (const name of names) expect(canonicalName(name), name).toBe(reference(name));
    const differing: string[] = [];
    for (let c = 0; c < 0x10000; c++) {
      const ch = String.fromCharCode(c);
      for (const name of [ch, `A${ch}b.md`, `第${ch}章`]) if (canonicalName(name) !== reference(name)) differing.push(name);
    }
    expect(differing).toEqual([]);
  });

  it.each([
    ['a number written with a leading zero', ['第5章-夜.md'], '第05章', '第5章-夜'],
    ['a number without 章 in the file name', ['Chapter 3.md'], '第3章', 'Chapter 3'],
    ['the name holding the lookup over a longer number', ['第12章-雨.md', '第2章-风.md'], '第2章', '第2章-风'],
    ['case and an ideographic space', ['chapter-one.md'], 'CHAPTER\u3000ONE', 'chapter-one'],
    ['case in another script', ['σοφία.md'], 'ΣΟΦΊΑ', 'σοφία'],
  ])('finds %s', async (_case, files, lookup, expected) => {
    for (const f of files) bridge.put(`${W}/chapters/${f}`, `正文：${f}`);
    const args: ToolArgs = { name: lookup };
    expect(await call('read_chapter', args)).toBe(`正文：${expected}.md`);
    expect(args.path).toBe(`${W}/chapters/${expected}.md`);
  });

  it('a later run lists the folder again and answers from what it lists now', async () => {
    bridge.put(`${W}/chapters/第3章-夜雨.md`, '夜雨正文');
    bridge.put(`${W}/chapters/第13章.md`, '十三章');
    expect(await call('read_chapter', { name: '第3章' })).toBe('夜雨正文');
    expect(await call('read_chapter', { name: '第3章' })).toBe('夜雨正文');
    expect(bridge.count('list_directory')).toBe(2);
    bridge.files.delete(`${W}/chapters/第3章-夜雨.md`);
    bridge.put(`${W}/chapters/第3章-晴天.md`, '晴天正文');
    expect(await call('read_chapter', { name: '第3章' })).toBe('晴天正文');
    // A name that became a folder is a folder to the next run.
    bridge.files.delete(`${W}/chapters/第13章.md`);
    bridge.put(`${W}/chapters/第13章/上.md`, '上');
    expect(await call('read_chapter', { name: '第13章' })).toBe('「第13章」是目录，不是单个章节。可读取以下条目：\n1. 上');
  });
});

describe('read_memory and read_outline particulars', () => {
  it.each([
    ['人物状态', ['## 人物状态记忆'], ['## 时间线记忆']],
    ['人物认知与时间线', ['## 人物认知记忆', '## 时间线记忆'], ['## 人物状态记忆']],
  ])('%s reads the matching structured files', async (name, present, absent) => {
    bridge.put(`${W}/memory/character-states.md`, '林舟：受伤');
    bridge.put(`${W}/memory/character-cognition.md`, '林舟不知道真相');
    bridge.put(`${W}/memory/timeline.md`, '第一天');
    const out = await call('read_memory', { name });
    expect(out.startsWith(`已读取记忆条目「${name}」对应的结构化记忆：\n\n`)).toBe(true);
    for (const p of present) expect(out).toContain(p);
    for (const a of absent) expect(out).not.toContain(a);
    if (present.length === 2) expect(out).toContain('\n\n---\n\n');
  });

  it('大纲 falls back to the outline snapshots in number order', async () => {
    bridge.mkdirs(`${W}/outlines`);
    bridge.put(`${P}/.novel/snapshots/outline-10.snapshot.md`, '十');
    bridge.put(`${P}/.novel/snapshots/outline-2.snapshot.md`, '二');
    bridge.put(`${P}/.novel/snapshots/outline-3.snapshot.md`, '   ');
    bridge.put(`${P}/.novel/snapshots/chapter-1.snapshot.md`, '章');
    const out = await call('read_outline', { name: '大纲' });
    expect(out).toBe(
      ['未找到 wiki/outlines 下的独立大纲文件，已读取大纲快照：', '', '## outline-2.snapshot.md\n\n二', '## outline-10.snapshot.md\n\n十'].join('\n'),
    );
    expect(await call('read_outline', { name: '人物' })).toMatch(/^错误：无法读取大纲/);
  });

  it('read_deduction keeps names and paths inside the simulations folder', async () => {
    bridge.put(`${P}/.kavi/simulations/推演一.json`, '{"a":1}');
    bridge.put(`${P}/.kavi/other.json`, '{"secret":1}');
    expect(await call('read_deduction', { name: '推演一' })).toBe('{"a":1}');
    expect(await call('read_deduction', { name: '../other' })).toBe('错误：无法读取推演室内容「../other」');
    expect(await call('read_deduction', { path: '../other.json' })).toBe('错误：无法读取推演室内容「../other.json」');
  });
});

describe('conversation history', () => {
  const chats = () => [
    { id: 'a', title: '第一次讨论', messages: [{ role: 'user', content: '你好' }, { role: 'assistant', content: '在' }] },
    { id: 'b', title: '人物设计', messages: [{ role: 'user', content: '主角' }] },
  ];
  it.each([
    [{ conversationTitle: '人物' }, '[用户]: 主角'],
    [{ conversationId: 'a' }, '[用户]: 你好\n\n[AI]: 在'],
    [{ conversationTitle: '   ' }, '错误：未找到会话「」'],
    [{ conversationId: '', conversationTitle: '' }, '错误：未找到会话「」'],
  ])('%j → %s', async (args, expected) => {
    expect(await call('read_chat_history', args, { getChatConversations: chats })).toBe(expected);
  });

  it('builds the transcripts on the first look-up only, never for a run that does not ask', async () => {
    const getChatConversations = vi.fn(chats);
    const getOutlineConversations = vi.fn(() => [{ id: 'o', title: '大纲', messages: [{ role: 'user', content: '卷一' }] }]);
    const registry = tools({ getChatConversations, getOutlineConversations });
    expect(getChatConversations).not.toHaveBeenCalled();
    expect(getOutlineConversations).not.toHaveBeenCalled();
    const run = (name: string, args: ToolArgs) => registry.get(name)!.execute(args, undefined, { callId: 'c', toolName: name });
    expect(await run('read_chat_history', { conversationId: 'a' })).toBe('[用户]: 你好\n\n[AI]: 在');
    expect(await run('read_chat_history', { conversationId: 'b' })).toBe('[用户]: 主角');
    expect(await run('read_outline_history', { conversationId: 'o' })).toBe('[用户]: 卷一');
    expect(getChatConversations).toHaveBeenCalledTimes(1);
    expect(getOutlineConversations).toHaveBeenCalledTimes(1);
  });
});

describe('chapter search and listing', () => {
  it('stops at 10 hits, notes it, and counts unreadable files', async () => {
    for (let i = 1; i <= 12; i++) bridge.put(`${W}/chapters/第${i}章.md`, `前文 ${'字'.repeat(100)}灯塔${'尾'.repeat(100)}`);
    bridge.failWhen('read_file', (a) => (String(a.path).endsWith('/第2章.md') ? 'denied' : null));
    const out = await call('search_chapters', { keyword: '灯塔' });
    const lines = out.split('\n');
    expect(lines[0]).toBe('搜索章节内容中匹配「灯塔」的结果：');
    expect(lines.filter((l) => /^\d+\. /.test(l))).toHaveLength(10);
    expect(lines).toContain('1. 第1章');
    expect(lines).toContain('2. 第3章');
    expect(lines).toContain('命中位置：正文');
    expect(lines.find((l) => l.startsWith('命中片段：'))).toMatch(/^命中片段：\.\.\.字+灯塔尾+\.\.\.$/);
    expect(lines.slice(-2)).toEqual(['仅显示前 10 条匹配结果。', '另有 1 个章节读取失败，未纳入搜索。']);
  });

  it('reports no hit with the files searched, and a name-only hit', async () => {
    bridge.put(`${W}/chapters/灯塔.md`, '');
    bridge.put(`${W}/chapters/第1章.md`, '海');
    expect(await call('search_chapters', { keyword: '山' })).toBe('未找到匹配章节：山\n已搜索 2 个章节文件。');
    expect(await call('search_chapters', { keyword: '灯塔' })).toContain('命中位置：文件名\n命中片段：（章节内容为空）');
    expect(await call('search_chapters', { keyword: ' ' })).toBe('错误：缺少搜索关键词，无法搜索章节。');
  });

  it('list_chapters orders by number and names the latest and next chapter', async () => {
    bridge.put(`${W}/chapters/第10章.md`, '');
    bridge.put(`${W}/chapters/第9章.md`, '');
    bridge.put(`${W}/chapters/番外.md`, '');
    expect(await call('list_chapters', {})).toBe(
      [
        '可用章节列表:',
        '1. 第9章',
        '2. 第10章',
        '3. 番外',
        '',
        '最新已写章节：第 10 章。若任务是续写下一章，可推断目标为第 11 章。',
        '找大纲时以「本次要写的目标章号」为准，不要用最新已写章号直接当卷纲匹配锚点。',
      ].join('\n'),
    );
    bridge.files.clear();
    bridge.put(`${W}/chapters/序章.md`, '');
    expect(await call('list_chapters', {})).toBe('可用章节列表:\n1. 序章');
  });

  it('list_outlines marks standard folders, front matter and the target chapter', async () => {
    bridge.put(`${W}/outlines/章纲/第2章.md`, '---\noutline_type: chapter\n---\n正文');
    bridge.put(`${W}/outlines/总纲.md`, '---\ntype: overview\n---\n');
    const out = await call('list_outlines', { chapterNumber: '2' });
    expect(out).toContain('2. 总纲.md  type=overview');
    expect(out).toContain('1. 章纲/第2章.md  folder=章纲  outline_type=chapter');
    expect(out.endsWith('本次目标章号：第 2 章。请优先在章纲中定位，并结合设定/大纲约束，为该章找到对应大纲。')).toBe(true);
  });
});

describe('write_outline_node', () => {
  const outline = () => tools().get('write_outline_node')!;
  const ctx = { callId: 'c', toolName: 'write_outline_node' };

  it.each([
    ['卷一/章纲', `${W}/outlines/卷一/章纲.md`, '已写入大纲节点「开端」到「卷一/章纲.md」，读回验证通过。'],
    ['总纲.MD', `${W}/outlines/总纲.md`, '已写入大纲节点「开端」到「总纲.md」，读回验证通过。'],
    ['notes.txt', null, '错误：大纲文件名称必须是 Markdown 文件。'],
    ['/abs', null, '错误：大纲文件名称不能使用绝对路径。'],
    ['C:\\x', null, '错误：大纲文件名称不能使用绝对路径。'],
    ['a/../b', null, '错误：大纲文件名称不能包含上级目录。'],
    ['  ', null, '错误：大纲文件名称不能为空。'],
  ])('%s', async (name, written, answer) => {
    const args: ToolArgs = { outlineName: name, nodeTitle: '开端', nodeContent: '林舟出发' };
    expect(await outline().execute(args, undefined, ctx)).toBe(answer);
    if (written) expect(bridge.text(written)).toBe('## 开端\n\n林舟出发\n');
    else expect(Object.keys(bridge.snapshot('/'))).toHaveLength(0);
  });

  it('never overwrites an existing file and says so in the preview', async () => {
    bridge.put(`${W}/outlines/章纲.md`, '## 开端\n旧');
    const args = { outlineName: '章纲', nodeTitle: '开端', nodeContent: '新' };
    expect(await outline().execute({ ...args }, undefined, ctx)).toMatch(/^错误：「章纲\.md」已存在。/);
    expect(bridge.text(`${W}/outlines/章纲.md`)).toBe('## 开端\n旧');
    expect(await outline().generatePreview!({ ...args }, undefined, ctx)).toMatch(/^无法直接写入「章纲\.md」：目标文件已存在，确认后仍不会直接覆盖。/);
    await expect(outline().generatePreview!({ ...args, outlineName: 'x.txt' }, undefined, ctx)).rejects.toThrow('无法写入大纲：大纲文件名称必须是 Markdown 文件。');
  });

  it('renders JSON content as Markdown and keeps a heading as given', async () => {
    await outline().execute({ outlineName: 'j', nodeTitle: '人物', nodeContent: '{"主角":{"姓名":"林舟","年龄":17},"事件":["出发",{"地点":"港口"}],"备注":null}' }, undefined, ctx);
    expect(bridge.text(`${W}/outlines/j.md`)).toBe(
      '## 人物\n\n### 主角\n\n  - 姓名：林舟\n  - 年龄：17\n\n### 事件\n\n    - 出发\n    - 地点：港口\n\n### 备注\n\n（空）\n',
    );
    await outline().execute({ outlineName: 'h', nodeTitle: 'x', nodeContent: '  # 自带标题\n内容  ' }, undefined, ctx);
    expect(bridge.text(`${W}/outlines/h.md`)).toBe('# 自带标题\n内容\n');
    expect(jsonToMarkdown([])).toBe('（空列表）');
    expect(jsonToMarkdown({})).toBe('（空对象）');
  });

  it('appends the quality note of an injected checker to the preview only', async () => {
    const checker = { isChapterOutline: () => true, validateChapterOutline: () => ({ valid: false, errors: ['缺少本章目标'], warnings: ['场景偏少'] }) };
    const tool = tools({ outlineChecker: checker }).get('write_outline_node')!;
    const preview = await tool.generatePreview!({ outlineName: '章纲', nodeTitle: 'a', nodeContent: 'b' }, undefined, ctx);
    expect(preview).toBe('将写入大纲「章纲.md」\n\n预览：\n## a\n\nb\n\n\n章纲质量检查：\n错误：\n- 缺少本章目标\n警告：\n- 场景偏少');
  });
});

describe('write_chapter and write_memory', () => {
  it('draft mode writes a draft with its front matter and never the chapter', async () => {
    const tool = tools({ draftMode: true, sourceConversationId: 'conv1' }).get('write_chapter')!;
    const out = await tool.generatePreview!({ name: '第1章', content: '正文ab' }, undefined, { callId: 'c', toolName: 'write_chapter' });
    const id = /草稿ID: (draft_\d+_[a-z0-9]{6})/.exec(out)![1];
    expect(out).toBe(`已生成章节草稿「第1章」，等待确认保存。\n草稿ID: ${id}\n字数：4字`);
    const draft = bridge.text(`${P}/.kz-drafts/${id}.md`)!;
    expect(draft).toMatch(new RegExp(`^---\\ndraft_id: ${id}\\nchapter_name: 第1章\\nstatus: draft\\ncreated_at: \\d+\\nsource_conversation_id: conv1\\n---\\n\\n正文ab$`));
    expect(bridge.exists(`${W}/chapters/第1章.md`)).toBe(false);
  });

  it.each([
    ['write_chapter', { name: 'a/b', content: 'x' }, '错误：无效的章节名称「a/b」'],
    ['write_memory', { name: '../x', content: 'x' }, '错误：无效的记忆名称「../x」'],
  ])('%s refuses a name with a separator', async (name, args, expected) => {
    expect(await call(name, args)).toBe(expected);
    expect(bridge.count('write_file')).toBe(0);
  });

  it('a write whose read-back differs is a warning', async () => {
    bridge.on('read_file', () => '别的内容');
    expect(await call('write_memory', { name: '人物', content: '林舟' })).toBe('已写入记忆「人物」，警告：写入后读回验证失败，请手动检查文件内容。');
  });
});

describe('choosing the tools', () => {
  it('registers in order, honours the lists and needs a workflow for run_chapter_workflow', () => {
    const all = tools().list().map((t) => t.name);
    expect(all).toEqual(AGENT_TOOL_ORDER.filter((n) => n !== 'run_chapter_workflow'));
    const withWorkflow = tools({ llmConfig: { provider: 'openai', apiKey: 'k', model: 'm' }, aiWorkflowMode: 'strict', runDeepChapterGeneration: async () => ({ finalContent: '' }) });
    expect(withWorkflow.has('run_chapter_workflow')).toBe(true);
    expect(tools({ disabledTools: ['write_chapter'], enabledToolNames: ['write_chapter', 'list_chapters'] }).list().map((t) => t.name)).toEqual(['list_chapters']);
    const virtual = tools({ virtualToolContext: { userMessage: 'x', taskRoute: { intent: 'general_chat', confidence: 1 } } });
    expect(virtual.listByCategory('virtual').map((t) => t.name)).toEqual(['route_task', 'load_context']);
  });

  it('apply_skill looks in the user skills, then the library, and lists the names', async () => {
    const config = { skills: [{ id: 's1', name: '悬疑', content: '埋线' }], skillForAlias: (a: string) => (a === '伏笔' ? { id: 's1', name: '悬疑', content: '埋线' } : null) };
    const user = [{ id: 'u1', name: '冷峻', content: '短句' }];
    const opts = { getSkillConfig: () => config, getUserSkills: () => user };
    expect(tools(opts).get('apply_skill')!.description.endsWith('本轮可用名称：冷峻、悬疑。')).toBe(true);
    expect(await call('apply_skill', { skillName: '伏笔' }, opts)).toBe('Skill「悬疑」的写作模板:\n\n埋线');
    expect(await call('apply_skill', { skillId: 'u1' }, opts)).toBe('Skill「冷峻」的写作模板:\n\n短句');
    expect(await call('apply_skill', { skillName: '悬' }, opts)).toBe('错误：未找到 Skill「悬」');
    expect(await call('apply_skill', { skillName: '悬疑' })).toBe('错误：技能库配置未加载');
  });

  it('apply_skill names what the lists hold at each registration: another library, or a skill added to the same list', () => {
    const user = [{ id: 'u1', name: '冷峻', content: '短句' }];
    const library = { skills: [{ id: 's1', name: '悬疑', content: '埋线' }] };
    const named = (config: typeof library | null) => tools({ getSkillConfig: () => config, getUserSkills: () => user }).get('apply_skill')!.description;
    expect(named(library)).toContain('本轮可用名称：冷峻、悬疑。');
    expect(named(null)).toContain('本轮可用名称：冷峻。');
    user.push({ id: 'u2', name: '暖色', content: '长句' });
    expect(named(null)).toContain('本轮可用名称：冷峻、暖色。');
    expect(named(library)).toContain('本轮可用名称：冷峻、悬疑、暖色。');
  });
});
