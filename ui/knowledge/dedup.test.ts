import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { LlmConfig } from '../llm';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetKeywordIndexesForTests } from '../memory/keyword-index';
import { installFakeFiles } from '../project/test-support/fake-files';
import {
  addNotDuplicate,
  backupNames,
  cleanIndex,
  detectDuplicateGroups,
  executeDuplicateMerge,
  loadDedupSummaries,
  loadNotDuplicates,
  mergeDuplicateGroup,
  readDedupScanCache,
  removeGroupFromScanCache,
  scanDuplicates,
  summarizePage,
  writeDedupScanCache,
  type DedupModelCall,
  type GroupPage,
  type PageSummary,
} from './dedup';

const P = '/书/长夜';
const W = `${P}/wiki`;
const MODEL = { provider: 'fake', model: 'm' } as unknown as LlmConfig;
let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeFiles();
  resetKeywordIndexesForTests();
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

const page = (fields: string, body: string) => `---\n${fields}\n---\n\n${body}`;
const summary = (slug: string): PageSummary => ({ slug, path: `wiki/entities/${slug}.md`, type: 'character', title: slug, tags: [] });
const answering = (text: string) => vi.fn<DedupModelCall>(async () => text);

describe('page summaries', () => {
  it.each([
    ['front-matter fields', page('type: character\ntitle: "林风"\ndescription: 主角\ntags: [剑客, ""]', '# 林风\n'), { type: 'character', title: '林风', description: '主角', tags: ['剑客'] }],
    ['first plain body line as description', page('title: 苏晴', '# 苏晴\n| a | b |\n\n医女，随林风出城。\n'), { type: 'unknown', title: '苏晴', description: '医女，随林风出城。', tags: [] }],
    ['long description cut to 200', page('title: x', 'あ'.repeat(300)), { description: `${'あ'.repeat(199)}…` }],
    ['no title falls back to the slug', page('type: concept', ''), { title: 'lin-feng' }],
  ])('%s', (_name, text, expected) => {
    expect(summarizePage('wiki/entities/lin-feng.md', text)).toMatchObject({ slug: 'lin-feng', ...expected });
  });

  it('leaves out pages without front matter and pages outside entities and concepts', async () => {
    bridge.put(`${W}/entities/a.md`, page('title: A', 'x'));
    bridge.put(`${W}/entities/plain.md`, '# 没有 front matter');
    bridge.put(`${W}/concepts/b.md`, page('title: B', 'y'));
    bridge.put(`${W}/chapters/c.md`, page('title: C', 'z'));
    bridge.calls.length = 0;
    const got = await loadDedupSummaries(P);
    // Entities first, from the catalogue: the chapter is not read, the candidates are read together.
    expect(got.map((s) => s.path)).toEqual(['wiki/entities/a.md', 'wiki/concepts/b.md']);
    expect(bridge.count('list_directory') + bridge.count('read_file')).toBe(0);
    expect(bridge.commands('read_files').flatMap((c) => c.args.paths as string[]).filter((p) => p.includes('/chapters/'))).toEqual([]);
  });
});

describe('detecting duplicate groups', () => {
  const summaries = [summary('A'), summary('lin-feng'), summary('林风'), summary('b')];
  it.each([
    ['keeps a valid group and reads its fields', '{"groups":[{"slugs":["lin-feng","林风"],"reason":"同一人","confidence":"high"}]}', [{ slugs: ['lin-feng', '林风'], reason: '同一人', confidence: 'high' }]],
    ['drops invented slugs and the group they leave too small', '{"groups":[{"slugs":["lin-feng","ghost"]},{"slugs":["b","林风","nobody"],"confidence":"medium"}]}', [{ slugs: ['b', '林风'], reason: '', confidence: 'medium' }]],
    ['drops "A"/"a" when only "A" is listed', '{"groups":[{"slugs":["A","a"],"confidence":"high"}]}', []],
    ['suppresses a rejected group in another order and case', '```json\n{"groups":[{"slugs":["林风","LIN-FENG"]},{"slugs":["林风","lin-feng"],"reason":1,"confidence":"sure"}]}\n```', []],
    ['reads an object after prose and reads odd fields tolerantly', '好的：{"groups":[{"slugs":["A","b"],"reason":7,"confidence":"sure"}]} 完毕', [{ slugs: ['A', 'b'], reason: '', confidence: 'low' }]],
    ['garbage gives no groups', 'I cannot help with that {{{', []],
    ['groups that are not a list give none', '{"groups":"none"}', []],
  ])('%s', async (_name, answer, expected) => {
    const rejected = [['lin-feng', '林风']];
    const groups = await detectDuplicateGroups(summaries, answering(answer), { notDuplicates: _name.startsWith('suppresses') ? rejected : [] });
    expect(groups).toEqual(expected);
  });

  it('makes no call for fewer than two pages', async () => {
    const call = answering('{}');
    expect(await detectDuplicateGroups([summary('a')], call)).toEqual([]);
    expect(call).not.toHaveBeenCalled();
  });

  it('tells the model each page on one line', async () => {
    const call = answering('{"groups":[]}');
    await detectDuplicateGroups([{ ...summary('a'), tags: ['x', 'y'], description: '说明' }, summary('b')], call);
    const [system, user] = call.mock.calls[0];
    expect(system).toContain('"high" = 明显是同一实体，只是命名不同。');
    expect(user.split('\n')).toEqual(['## Wiki pages to scan (2 entries)', '', '- type=character, slug=a, title="a" [x, y] — 说明', '- type=character, slug=b, title="b"', '', 'Return duplicate groups as JSON only.']);
  });

  it('a scan reads the rejected list and logs its way through', async () => {
    bridge.put(`${W}/entities/a.md`, page('title: A', 'x'));
    bridge.put(`${W}/entities/b.md`, page('title: B', 'y'));
    await addNotDuplicate(P, ['b', 'a']);
    await addNotDuplicate(P, ['A', 'B']);
    expect(await loadNotDuplicates(P)).toEqual([['a', 'b']]);
    const logs: string[] = [];
    const res = await scanDuplicates(P, MODEL, { onLog: (m) => logs.push(m), call: answering('{"groups":[{"slugs":["a","b"]}]}') });
    expect(res).toEqual({ groups: [], scannedPageCount: 2 });
    expect(logs).toEqual(['开始扫描，模型：fake/m', '正在读取实体 / 概念页面…', '已读取 2 个实体 / 概念页面', '已加载 1 组「非重复」白名单', '正在调用模型分析重复候选…', '模型分析完成，得到 0 组重复候选']);
  });
});

describe('merging a group', () => {
  const merged = page('type: character\ntitle: 林风\nupdated: 2020-01-01\ntags: [主角]', '# 林风\n\n合并后的正文。\n');
  const group: GroupPage[] = [
    { slug: 'lin-feng', path: 'wiki/concepts/lin-feng.md', content: page('title: Lin Feng\ntags: [剑客]\nsources: [a.md]', '英文页') },
    { slug: '林风', path: 'wiki/entities/林风.md', content: page('title: 林风\ntags: [主角, 剑客]\nrelated: [苏晴]', '中文页') },
  ];
  const others: GroupPage[] = [
    { slug: '苏晴', path: 'wiki/entities/苏晴.md', content:  page('title: 苏晴\nrelated:\n  - "[[林风]]"\n  - lin-feng\n  - 老周', '她认识[[林风|小林]]和[[林风]]，但[[Lin-Feng]]另当别论。\n') },
    { slug: '老周', path: 'wiki/entities/老周.md', content: page('title: 老周', '与此无关。\n') },
  ];

  it('redirects links and related items, merges lists and sets updated', async () => {
    const call = answering(merged);
    const res = await mergeDuplicateGroup({ pages: group, canonicalSlug: 'lin-feng', otherPages: others }, call, { today: '2026-12-18' });
    expect(res.canonicalPath).toBe('wiki/concepts/lin-feng.md');
    expect(res.canonicalContent).toContain('updated: 2026-12-18');
    expect(res.canonicalContent).not.toContain('2020-01-01');
    expect(res.canonicalContent).toMatch(/tags: \["主角", "剑客"\]/);
    expect(res.canonicalContent).toContain('sources: ["a.md"]');
    expect(res.pagesToDelete).toEqual(['wiki/entities/林风.md']);
    expect(res.rewrites).toHaveLength(1);
    const su = res.rewrites[0].newContent;
    expect(su).toContain('她认识[[lin-feng|小林]]和[[lin-feng]]，但[[Lin-Feng]]另当别论。');
    expect(su).toContain('related: ["[[lin-feng]]", "老周"]');
    expect(res.backup.map((b) => b.path)).toEqual(['wiki/concepts/lin-feng.md', 'wiki/entities/林风.md', 'wiki/entities/苏晴.md']);
  });

  it.each([
    ['adds updated as the last field when there is none', page('title: x', '正文'), /^---\ntitle: x\n[^]*related: \["苏晴"\]\nupdated: 2026-12-18\n---\n/],
    ['skips a list-valued updated', page('updated: [a]\ntitle: x', '正文'), /^---\nupdated: \[a\]\ntitle: x\n[^]*\nupdated: 2026-12-18\n---\n/],
  ])('%s', async (_n, answer, expected) => {
    const res = await mergeDuplicateGroup({ pages: group, canonicalSlug: '林风', otherPages: [] }, answering(answer), { today: '2026-12-18' });
    expect(res.canonicalContent).toMatch(expected);
  });

  it.each([
    ['an empty answer', '  '],
    ['no closed front matter', '---\ntitle: x\n正文'],
    ['no body', '---\ntitle: x\n---\n\n'],
    ['prose before the front matter', '好的，以下是合并结果：\n---\ntitle: x\n---\n正文'],
  ])('refuses %s', async (_n, answer) => {
    await expect(mergeDuplicateGroup({ pages: group, canonicalSlug: '林风', otherPages: [] }, answering(answer))).rejects.toThrow('未写入任何文件');
  });

  it('refuses a canonical slug outside the group and a group of one', async () => {
    await expect(mergeDuplicateGroup({ pages: group, canonicalSlug: 'x', otherPages: [] }, answering(merged))).rejects.toThrow('canonicalSlug "x" is not in the group: lin-feng, 林风');
    await expect(mergeDuplicateGroup({ pages: group.slice(0, 1), canonicalSlug: 'lin-feng', otherPages: [] }, answering(merged))).rejects.toThrow('requires at least 2 pages');
  });
});

describe('executing a merge on a project', () => {
  const NOW = new Date('2026-12-18T08:09:10.123Z');
  const answer = page('type: character\ntitle: A', '# A\n\n合并后。\n');

  function fixture() {
    bridge.put(`${W}/entities/a.md`, page('title: A', '甲'));
    bridge.put(`${W}/entities/b.md`, page('title: B', '乙'));
    bridge.put(`${W}/chapters/b.md`, page('type: chapter', '第1章提到[[b]]。'));
    bridge.put(`${W}/sources/x.md`, page('title: X', '见[[b|乙]]。'));
    bridge.put(`${W}/index.md`, '# Wiki 索引\n\n- [[a]]\n- [[b]] — 乙\n- [乙](entities/b.md)\n- [[bb]]\n');
  }

  it('backs up, writes, redirects, deletes and tidies the index', async () => {
    fixture();
    const logs: string[] = [];
    const stages: string[] = [];
    await executeDuplicateMerge(P, { slugs: ['a', 'b'], reason: '', confidence: 'high' }, 'a', MODEL, { call: answering(answer), now: () => NOW, onLog: (m) => logs.push(m), onProgress: (s) => stages.push(s) });
    const folder = `${P}/.kavi/page-history/dedup-2026-12-18T08-09-10-123Z`;
    expect(folder.split('/').pop()).not.toMatch(/[:.]/);
    expect(bridge.text(`${folder}/wiki_entities_a.md`)).toBe(page('title: A', '甲'));
    expect(bridge.text(`${folder}/wiki_entities_b.md`)).toBe(page('title: B', '乙'));
    expect(bridge.text(`${W}/entities/a.md`)).toContain('合并后。');
    expect(bridge.exists(`${W}/entities/b.md`)).toBe(false);
    // The chapter of the same name is neither the merged page nor deleted, only its link follows.
    expect(bridge.text(`${W}/chapters/b.md`)).toBe(page('type: chapter', '第1章提到[[a]]。'));
    expect(bridge.text(`${W}/sources/x.md`)).toContain('见[[a|乙]]。');
    expect(bridge.text(`${W}/index.md`)).toBe('# Wiki 索引\n\n- [[a]]\n- [[bb]]\n');
    expect(stages).toEqual(['loading', 'merging', 'writing']);
    expect(logs.at(-1)).toBe('合并完成');
    expect(logs).toContain('已删除 1 个合并掉的页面');
  });

  it('in a large folder reads the group, the index and the pages that name a merged-away slug, and no other', async () => {
    bridge.put(`${W}/entities/林风.md`, page('title: 林风', '甲'));
    bridge.put(`${W}/entities/林峰.md`, page('title: 林峰', '乙'));
    bridge.put(`${W}/sources/书.md`, page('title: 书', '见[[林峰|乙]]。'));
    // A related item naming 林峰 without brackets, and a page naming only the page that stays.
    bridge.put(`${W}/concepts/旧案.md`, page('title: 旧案\nrelated: [林峰, 路人1]', '旧案卷宗。'));
    bridge.put(`${W}/concepts/师门.md`, page('title: 师门', '[[林风]]的师门。'));
    bridge.put(`${W}/index.md`, '# Wiki 索引\n\n- [[林风]]\n- [[林峰]]\n');
    for (let i = 1; i <= 150; i++) bridge.put(`${W}/entities/路人${i}.md`, page(`title: 路人${i}\nrelated: [路人${(i % 150) + 1}]`, `在城门口见过[[路人${(i % 150) + 1}]]和林家的人。`));
    bridge.calls.length = 0;
    await executeDuplicateMerge(P, { slugs: ['林风', '林峰'], reason: '', confidence: 'high' }, '林风', MODEL, { call: answering(answer), now: () => NOW });
    expect(bridge.text(`${W}/concepts/旧案.md`)).toContain('related: ["林风", "路人1"]');
    expect(bridge.text(`${W}/sources/书.md`)).toContain('见[[林风|乙]]。');
    expect(bridge.text(`${W}/index.md`)).toBe('# Wiki 索引\n\n- [[林风]]\n');
    expect(bridge.exists(`${W}/entities/林峰.md`)).toBe(false);
    // The keyword index read every page once to be built; the merge itself read none of the 路人 pages.
    const reads = bridge.commands('read_files').map((c) => (c.args.paths as string[]).filter((p) => p.endsWith('.md')));
    const merge = reads[reads.length - 1];
    expect(new Set(merge)).toEqual(new Set([`${W}/entities/林风.md`, `${W}/entities/林峰.md`, `${W}/sources/书.md`, `${W}/concepts/旧案.md`, `${W}/index.md`]));
  });

  it('logs a failed delete and goes on', async () => {
    fixture();
    bridge.failWhen('delete_file', (a) => (String(a.path).endsWith('/entities/b.md') ? '权限不足' : null));
    const logs: string[] = [];
    await executeDuplicateMerge(P, { slugs: ['a', 'b'], reason: '', confidence: 'high' }, 'a', MODEL, { call: answering(answer), now: () => NOW, onLog: (m) => logs.push(m) });
    expect(logs).toContain('删除失败（已有备份）：wiki/entities/b.md');
    expect(console.error).toHaveBeenCalledWith(expect.stringContaining('[dedup] failed to delete wiki/entities/b.md'));
    expect(logs.at(-1)).toBe('合并完成');
    expect(bridge.text(`${W}/index.md`)).not.toContain('[[b]]');
  });

  it('refuses an empty answer before writing anything', async () => {
    fixture();
    const before = bridge.snapshot(P);
    await expect(executeDuplicateMerge(P, { slugs: ['a', 'b'], reason: '', confidence: 'high' }, 'a', MODEL, { call: answering('') })).rejects.toThrow('空的合并结果');
    expect(bridge.snapshot(P)).toEqual(before);
  });

  it('writes nothing when cancelled while the model answered', async () => {
    fixture();
    const before = bridge.snapshot(P);
    const controller = new AbortController();
    const call = vi.fn<DedupModelCall>(async () => {
      controller.abort();
      return answer;
    });
    await expect(executeDuplicateMerge(P, { slugs: ['a', 'b'], reason: '', confidence: 'high' }, 'a', MODEL, { call, signal: controller.signal })).rejects.toThrow('合并已取消');
    expect(bridge.snapshot(P)).toEqual(before);
  });

  it('fails when a slug has only a chapter page of that name', async () => {
    fixture();
    bridge.put(`${W}/chapters/c.md`, page('type: chapter', ''));
    await expect(executeDuplicateMerge(P, { slugs: ['a', 'c'], reason: '', confidence: 'high' }, 'a', MODEL, { call: answering(answer) })).rejects.toThrow('Slug "c" not found on disk');
    expect(bridge.exists(`${W}/chapters/c.md`)).toBe(true);
  });

  it('gives colliding backup names a number', () => {
    expect(backupNames(['a/b.md', 'a_b.md', 'a\\b.md', 'c.md'])).toEqual(['a_b.md', 'a_b-2.md', 'a_b-3.md', 'c.md']);
  });

  it('cleans every form of index line naming a removed slug', () => {
    expect(cleanIndex('- [[x|X]]\n- [X](wiki/entities/x.md)\n- x.md\n- xx.md\n- [[xy]]\n', ['x'])).toBe('- xx.md\n- [[xy]]\n');
  });
});

describe('the scan cache', () => {
  it('reads back what it wrote, dropping broken entries, and removes a group by key', async () => {
    await writeDedupScanCache(P, {
      version: 1,
      projectId: 'p1',
      scannedAt: 5,
      scannedPageCount: 3,
      modelId: 'x/y',
      groups: [
        { group: { slugs: ['a', 'b'], reason: 'r', confidence: 'high' }, canonicalSlug: 'b', skipped: false },
        { group: { slugs: ['c'], reason: '', confidence: 'low' }, canonicalSlug: 'c', skipped: false },
        { group: { slugs: ['d', 'e'], reason: '', confidence: 'low' }, canonicalSlug: 'zz', skipped: true },
      ],
    });
    const cache = await readDedupScanCache(P);
    expect(cache?.groups.map((g) => g.group.slugs)).toEqual([['a', 'b']]);
    expect(cache?.modelId).toBe('x/y');
    expect(await removeGroupFromScanCache(P, ['x'])).toBe(false);
    expect(await removeGroupFromScanCache(P, ['B', 'A'])).toBe(true);
    expect((await readDedupScanCache(P))?.groups).toEqual([]);
  });

  it.each([
    ['wrong version', { version: 2, projectId: 'p', scannedAt: 1, groups: [] }],
    ['no project id', { version: 1, projectId: '', scannedAt: 1, groups: [] }],
    ['scannedAt not a number', { version: 1, projectId: 'p', scannedAt: 'x', groups: [] }],
  ])('reads %s as none', async (_n, value) => {
    bridge.put(`${P}/.kavi/dedup-scan-cache.json`, JSON.stringify(value));
    expect(await readDedupScanCache(P)).toBeNull();
  });
});
