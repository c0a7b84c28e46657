import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { useWikiStore } from '../project/wiki-store';
import { loadForeshadowingTracker, saveForeshadowingTracker, type ForeshadowingItem } from './foreshadowing';
import { applyForeshadowingIssue, bulkCleanForeshadowing, deleteSnapshotFiles, listOutlineSnapshotFiles, rebuildForeshadowingFromSnapshots } from './foreshadowing-cleanup';
import { addToKeepList, foreshadowingCleanupIssueKey, loadKeepList, loadScanCache, removeScanCacheIssue, saveScanCache, type ForeshadowingIssue } from './foreshadowing-cleanup-files';
import { loadForeshadowingDecisions } from './foreshadowing-decisions';
import { mergeScanIssues, ruleIssues, scanForeshadowingIssues, SCAN_SYSTEM_PROMPT } from './foreshadowing-scan';
import { normalizeSnapshot } from './snapshot';
import { syncSnapshotToMemory } from './snapshot-store';

const P = '/books/长夜';
let bridge: FakeBridge;

function item(id: string, fields: Partial<ForeshadowingItem> = {}): ForeshadowingItem {
  return { id, name: `线索${id}`, description: `关于${id}的描述`, status: 'planted', plantedChapter: 1, advancedChapters: [], relatedCharacters: [], relatedEvents: [], notes: '', ...fields };
}

async function seed(items: ForeshadowingItem[], chapters: number[] = []): Promise<void> {
  await saveForeshadowingTracker(P, { items, lastUpdated: '2025-01-01T00:00:00.000Z' });
  for (const n of chapters) bridge.put(`${P}/.novel/snapshots/${String(n).padStart(3, '0')}.snapshot.json`, JSON.stringify({ chapterNumber: n, chapterId: `chapter-${n}` }));
}

const model = { provider: 'openai', model: 'fake' } as never;
const answering = (...answers: string[]) => {
  const prompts: string[] = [];
  const call = async (system: string, user: string) => {
    expect(system).toBe(SCAN_SYSTEM_PROMPT);
    prompts.push(user);
    return answers[prompts.length - 1] ?? '{"issues": []}';
  };
  return { call, prompts };
};

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  bridge.mkdirs(`${P}/wiki/chapters`);
});

describe('rule pre-screen', () => {
  it.each([
    ['a status report with a blank description', item('F001', { name: '世界敌意值持续上升', description: '' }), 1, 'noise'],
    ['an empty item', item('F001', { name: '', description: '' }), 1, 'noise'],
    ['a long announcement', item('F001', { name: '灰门', description: '这一段剧情为后续的大决战埋下伏笔，主角团将面临前所未有的巨大考验与艰难抉择，一切才刚刚开始' }), 1, 'noise'],
    ['a short thread with a template word in its description', item('F001', { name: '灰门', description: '预示危机' }), 1, null],
    ['planted 20 chapters before the current 40, never advanced', item('F001', { plantedChapter: 20 }), 40, 'stale'],
    ['planted in chapter 21', item('F001', { plantedChapter: 21 }), 40, null],
    ['planted long ago but advanced since', item('F001', { plantedChapter: 2, status: 'advanced', advancedChapters: [5] }), 40, null],
    ['resolved', item('F001', { name: '世界敌意值持续上升', description: '', status: 'resolved' }), 1, null],
  ])('%s', (_label, it1, current, kind) => {
    const found = ruleIssues([it1], current, new Set());
    expect(found.map((i) => i.kind)).toEqual(kind ? [kind] : []);
  });

  it('an item the writer kept is not reported by the rules', () => {
    expect(ruleIssues([item('F001', { name: '世界敌意值持续上升', description: '' })], 1, new Set(['f001']))).toEqual([]);
  });
});

describe('detection', () => {
  const dup = (ids: string[], canonicalId?: string): ForeshadowingIssue => ({ kind: 'duplicate', ids, canonicalId, reason: '同一线索', confidence: 'high' });
  const one = (kind: 'noise' | 'stale', id: string): ForeshadowingIssue => ({ kind, ids: [id], reason: '', confidence: 'low' });
  const active = new Set(['F001', 'F002', 'F003', 'F004']);

  it.each<[string, ForeshadowingIssue[], ForeshadowingIssue[], string[], Array<[string, string[]]>]>([
    ['F003 in a duplicate and a noise issue stays in the duplicate only', [one('noise', 'F003'), dup(['F001', 'F003'])], [], [], [['duplicate', ['F001', 'F003']]]],
    ['the kept set {F001, F002} is not reported', [dup(['F002', 'F001'])], [], ['f001,f002'], []],
    ['ids the tracker does not hold are dropped, and a duplicate left with one id goes', [dup(['F001', 'F999'])], [], [], []],
    ['a rule finding on an id the model used is dropped', [dup(['F001', 'F002'])], [one('stale', 'F002'), one('noise', 'F004')], [], [['duplicate', ['F001', 'F002']], ['noise', ['F004']]]],
  ])('%s', (_label, model, rules, keep, expected) => {
    const merged = mergeScanIssues(model, rules, active, new Set(keep));
    expect(merged.map((i) => [i.kind, i.ids])).toEqual(expected);
  });

  it('keeps the canonical id when kept, else the first id', () => {
    expect(mergeScanIssues([dup(['F001', 'F002', 'F999'], 'F999')], [], active, new Set())[0].canonicalId).toBe('F001');
    expect(mergeScanIssues([dup(['F001', 'F002'], 'F002')], [], active, new Set())[0].canonicalId).toBe('F002');
  });

  it('an unparsable answer leaves the rule findings only', async () => {
    await seed([item('F001', { name: '世界敌意值持续上升', description: '' }), item('F002')], [3]);
    const { call } = answering('抱歉，我无法完成。');
    const result = await scanForeshadowingIssues(P, model, { call });
    expect(result.issues.map((i) => [i.kind, i.ids])).toEqual([['noise', ['F001']]]);
    expect(result).toMatchObject({ scannedItemCount: 2, currentChapter: 3 });
  });

  it('reads a fenced answer, and puts the 81st active item into batch 2 of 2', async () => {
    const items = Array.from({ length: 81 }, (_, i) => item(`F${String(i + 1).padStart(3, '0')}`, { plantedChapter: 30 }));
    await seed([...items, item('F900', { status: 'resolved' })], [30]);
    const logs: string[] = [];
    const { call, prompts } = answering('```json\n{"issues":[{"kind":"duplicate","ids":["F001","F002"],"canonicalId":"F002","reason":"同一线索","confidence":"high"}]}\n```');
    const result = await scanForeshadowingIssues(P, model, { call, onLog: (m) => logs.push(m) });
    expect(prompts).toHaveLength(2);
    expect(prompts[0]).toContain('## 伏笔批次 1/2（当前约第 30 章，共 80 条）');
    expect(prompts[1]).toContain('## 伏笔批次 2/2（当前约第 30 章，共 1 条）');
    expect(prompts[1]).toContain('- id=F081 name="线索F081" status=planted planted=30 desc="关于F081的描述"');
    expect(prompts[0]).not.toContain('F900');
    expect(result.issues).toEqual([{ kind: 'duplicate', ids: ['F001', 'F002'], canonicalId: 'F002', reason: '同一线索', confidence: 'high' }]);
    expect(logs).toContain('正在调用模型分析伏笔问题（活跃 81 条，约 2 批）…');
    expect(logs.at(-1)).toBe('分析完成：1 组重复，0 条噪声，0 条失效');
  });

  it('an empty tracker answers no issues without calling the model', async () => {
    const { call, prompts } = answering();
    const logs: string[] = [];
    expect((await scanForeshadowingIssues(P, model, { call, onLog: (m) => logs.push(m) })).scannedItemCount).toBe(0);
    expect(prompts).toEqual([]);
    expect(logs).toContain('无伏笔数据，跳过检测');
  });
});

describe('applying a finding', () => {
  const merge: ForeshadowingIssue = { kind: 'duplicate', ids: ['F001', 'F002'], canonicalId: 'F001', reason: '同一线索', confidence: 'high' };

  it('a merge keeps the earlier planting, the union of chapters, promotes the status and takes a much shorter name', async () => {
    await seed([
      item('F001', { name: '灰门背后隐藏的古老秘密之源', description: '短', plantedChapter: 5, advancedChapters: [9, 7], relatedCharacters: ['林风'] }),
      item('F002', { name: '灰门', description: '更完整的一段描述文字', plantedChapter: 3, status: 'advanced', advancedChapters: [7, 4], relatedCharacters: ['苏晴'] }),
    ]);
    await applyForeshadowingIssue(P, merge);
    const { items } = await loadForeshadowingTracker(P);
    expect(items).toHaveLength(1);
    expect(items[0]).toMatchObject({ id: 'F001', name: '灰门', description: '更完整的一段描述文字', plantedChapter: 3, advancedChapters: [4, 7, 9], status: 'advanced', relatedCharacters: ['林风', '苏晴'] });
  });

  it.each([
    ['six characters shorter keeps its own name', '一二三四五六七八', '一二', '一二三四五六七八'],
    ['seven characters shorter takes the other', '一二三四五六七八九', '一二', '一二'],
  ])('short-name rule: %s', async (_l, own, other, expected) => {
    await seed([item('F001', { name: own }), item('F002', { name: other })]);
    await applyForeshadowingIssue(P, merge);
    expect((await loadForeshadowingTracker(P)).items[0].name).toBe(expected);
  });

  it('a resolved duplicate resolves the merged item', async () => {
    await seed([item('F001'), item('F002', { status: 'resolved', resolvedChapter: 12 })]);
    await applyForeshadowingIssue(P, merge);
    expect((await loadForeshadowingTracker(P)).items[0]).toMatchObject({ status: 'resolved', resolvedChapter: 12 });
  });

  it('a delete with some ids gone goes on with the rest', async () => {
    await seed([item('F001'), item('F003')]);
    const logs: string[] = [];
    await applyForeshadowingIssue(P, { ...merge, ids: ['F001', 'F002'] }, { action: 'delete', onLog: (m) => logs.push(m) });
    expect((await loadForeshadowingTracker(P)).items.map((i) => i.id)).toEqual(['F003']);
    expect(logs).toContain('部分条目已不存在，将删除剩余 1 条：F001');
    expect(logs.at(-1)).toBe('处理完成');
  });

  it.each([
    ['a merge with some gone', ['F001'], '伏笔已不存在：F002 — 可能已被先前任务处理或重建覆盖'],
    ['anything with all gone', [], '伏笔已不存在：F001, F002 — 可能已被先前任务处理或重建覆盖'],
  ])('%s fails and changes nothing', async (_l, present, message) => {
    await seed(present.map((id) => item(id)));
    await expect(applyForeshadowingIssue(P, merge)).rejects.toThrow(message);
    expect(Object.keys(bridge.snapshot(`${P}/.kavi`))).toEqual([]);
  });

  it('backs up the tracker and the documents before writing anything', async () => {
    await seed([item('F001'), item('F002')]);
    bridge.put(`${P}/wiki/tracking/伏笔.md`, '# 伏笔追踪');
    bridge.calls.length = 0;
    await applyForeshadowingIssue(P, merge);
    const writes = bridge.calls.filter((c) => ['write_file', 'write_file_atomic', 'copy_file'].includes(c.command)).map((c) => String(c.args?.path ?? c.args?.destination));
    const backup = writes.findIndex((p) => p.endsWith('/foreshadowing-tracker.json') && p.includes('/.kavi/page-history/foreshadowing-'));
    const tracker = writes.findIndex((p) => p === `${P}/.novel/foreshadowing-tracker.json`);
    expect(backup).toBeGreaterThanOrEqual(0);
    expect(writes.some((p) => p.includes('/.kavi/page-history/foreshadowing-') && p.endsWith('/wiki_tracking_伏笔.md'))).toBe(true);
    expect(tracker).toBeGreaterThan(backup);
    expect(JSON.parse(bridge.text(writes[backup])!).items).toHaveLength(2);
  });

  it('abandon appends the reason and the chapter to the notes', async () => {
    await seed([item('F001', { notes: '旧注' })]);
    await applyForeshadowingIssue(P, { kind: 'stale', ids: ['F001'], reason: '', confidence: 'low' }, { currentChapter: 40 });
    expect((await loadForeshadowingTracker(P)).items[0]).toMatchObject({ status: 'abandoned', notes: '旧注；维护工具标记为已放弃 （操作时约第40章）' });
  });

  it('the one-click cleanup deletes once what is asked twice and abandons the rest', async () => {
    await seed([item('F001'), item('F002'), item('F003', { status: 'abandoned' })]);
    const logs: string[] = [];
    const result = await bulkCleanForeshadowing(P, { deleteIds: ['F001', 'F001'], abandonIds: ['F001', 'F002', 'F003'], currentChapter: 8, onLog: (m) => logs.push(m) });
    expect(result).toEqual({ deleted: 1, abandoned: 1 });
    expect((await loadForeshadowingTracker(P)).items.map((i) => [i.id, i.status, i.notes])).toEqual([['F002', 'abandoned', '一键清理噪声/失效 （操作时约第8章）'], ['F003', 'abandoned', '']]);
    expect(logs).toContain('已处理：删除 1 条，放弃 1 条');
    expect(Object.keys(bridge.snapshot(`${P}/.kavi/page-history`)).some((p) => p.includes('foreshadowing-bulk-'))).toBe(true);
  });
});

describe('decisions survive a rebuild', () => {
  const snap = (n: number, foreshadowingChanges: string[]) => ({ ...normalizeSnapshot({ summary: `第${n}章` }, `chapter-${n}`, n)!, foreshadowingChanges });

  it('merge F001+F002, delete a noise item, re-ingest a chapter: still merged and deleted', async () => {
    for (let n = 1; n <= 3; n++) bridge.put(`${P}/wiki/chapters/第${n}章.md`, `---\ntype: chapter\nchapter_number: ${n}\n---\n正文`);
    await syncSnapshotToMemory(P, snap(1, ['新增：“灰门”的秘密']));
    await syncSnapshotToMemory(P, snap(2, ['新增：“灰色之门”的传说', '新增：世界敌意值持续上升']));
    const before = (await loadForeshadowingTracker(P)).items;
    const id = (name: string) => before.find((i) => i.name === name)!.id;
    await applyForeshadowingIssue(P, { kind: 'duplicate', ids: [id('灰门'), id('灰色之门')], canonicalId: id('灰门'), reason: '', confidence: 'high' });
    await applyForeshadowingIssue(P, { kind: 'noise', ids: [id('世界敌意值持续上升')], reason: '', confidence: 'medium' });
    expect(await loadForeshadowingDecisions(P)).toHaveLength(2);

    await syncSnapshotToMemory(P, snap(2, ['新增：“灰色之门”的传说', '新增：世界敌意值持续上升', '推进：“灰门”开始松动']));
    await rebuildForeshadowingFromSnapshots(P);
    const after = (await loadForeshadowingTracker(P)).items;
    expect(after.map((i) => i.name)).toEqual(['灰门']);
    expect(after[0]).toMatchObject({ plantedChapter: 1, advancedChapters: [2] });
  });
});

describe('invalid snapshots', () => {
  it('lists snapshots numbered 0 or below, history included, and deletes them with their Markdown twins', async () => {
    bridge.put(`${P}/.novel/snapshots/000.snapshot.json`, JSON.stringify({ chapterNumber: 0, foreshadowingChanges: ['a', 'b'] }));
    bridge.put(`${P}/.novel/snapshots/000.snapshot.md`, '#');
    bridge.put(`${P}/.novel/snapshots/history/x/1.snapshot.json`, JSON.stringify({ chapterNumber: -1 }));
    bridge.put(`${P}/.novel/snapshots/004.snapshot.json`, JSON.stringify({ chapterNumber: 4 }));
    for (let n = 1; n <= 50; n++) bridge.put(`${P}/wiki/chapters/第${n}章.md`, '正文');
    bridge.calls.length = 0;
    const found = await listOutlineSnapshotFiles(P);
    expect(found.map((f) => [f.fileName, f.chapterNumber, f.foreshadowingChangeCount])).toEqual([['1.snapshot.json', -1, 0], ['000.snapshot.json', 0, 2]]);
    // The snapshot folder is listed, not the novel, and its files are read together.
    expect(bridge.commands('list_directory').map((c) => c.args.path)).toEqual([`${P}/.novel/snapshots`]);
    expect(bridge.count('read_file')).toBe(0);
    expect(bridge.commands('read_files').flatMap((c) => c.args.paths as string[]).every((p) => p.includes('/.novel/snapshots/'))).toBe(true);
    expect(await listOutlineSnapshotFiles('/书/没有快照')).toEqual([]);
    const logs: string[] = [];
    expect(await deleteSnapshotFiles(P, [...found.map((f) => f.path), '/etc/passwd'], { onLog: (m) => logs.push(m) })).toBe(2);
    expect(bridge.text(`${P}/.novel/snapshots/000.snapshot.md`)).toBeUndefined();
    expect(bridge.text(`${P}/.novel/snapshots/004.snapshot.json`)).toBeDefined();
    expect(logs).toContain('已删除 000.snapshot.json');
    expect(logs.some((l) => l.startsWith('删除失败 /etc/passwd'))).toBe(true);
  });
});

describe('scan cache and keep list', () => {
  it('drops entries by kind and id set, rejects a cache without a project, and keeps each set once', async () => {
    const issue: ForeshadowingIssue = { kind: 'duplicate', ids: ['F002', 'F001'], canonicalId: 'F002', reason: 'r', confidence: 'high' };
    await saveScanCache(P, { version: 1, projectId: 'p1', scannedAt: 1, scannedItemCount: 2, currentChapter: 3, issues: [{ issue, canonicalId: 'F002', skipped: false }, { issue: { ...issue, kind: 'noise', ids: ['F001'] }, canonicalId: 'F001', skipped: false }] });
    await removeScanCacheIssue(P, { kind: 'duplicate', ids: ['f001', 'F002'] });
    expect((await loadScanCache(P))!.issues.map((e) => foreshadowingCleanupIssueKey(e.issue))).toEqual(['noise:f001']);
    bridge.put(`${P}/.kavi/foreshadowing-scan-cache.json`, JSON.stringify({ version: 1, projectId: ' ', scannedAt: 1, issues: [] }));
    expect(await loadScanCache(P)).toBeNull();
    await addToKeepList(P, ['F002', 'F001']);
    await addToKeepList(P, ['f001', 'f002']);
    await addToKeepList(P, []);
    expect(await loadKeepList(P)).toEqual([['F001', 'F002']]);
  });
});

useWikiStore.setState({ novelMode: true });
