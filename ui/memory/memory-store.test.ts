import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { listProjectTrash } from '../project/trash';
import { useWikiStore } from '../project/wiki-store';
import { applyCharacterStateChanges, applyKnowledgeChanges, emptyCharacterStates, emptyCognition, listTimelineEntries, loadTimeline, saveTimeline, type TimelineStore } from './derived';
import { applyForeshadowingChangesToStore, findForeshadowingItem, foreshadowingOverview, nextForeshadowingId, parseForeshadowingChange, type ForeshadowingTracker } from './foreshadowing';
import { buildIngestOutput } from './ingest-output';
import { buildStructuredMemoryPages, foreshadowingDocumentText, readForeshadowingDocument, writeForeshadowingDocument } from './memory-pages';
import { normalizeSnapshot, type ChapterSnapshot } from './snapshot';
import {
  collectRebuildSnapshots,
  listSnapshotHistory,
  loadSnapshot,
  restoreSnapshotHistory,
  stampTime,
  syncSnapshotToMemory,
} from './snapshot-store';

const P = '/books/长夜';
let bridge: FakeBridge;

function snap(n: number, fields: Partial<ChapterSnapshot> = {}): ChapterSnapshot {
  return { ...normalizeSnapshot({ summary: `第${n}章摘要` }, `chapter-${n}`, n)!, ...fields };
}

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  bridge.mkdirs(`${P}/wiki/chapters`);
  useWikiStore.setState({ novelMode: true });
});

describe('revisions and history', () => {
  it('chapter-3-r1 then r2 superseding r1, r1 kept under history/003; restore gives r3 with the old content', async () => {
    const version = useWikiStore.getState().dataVersion;
    await syncSnapshotToMemory(P, snap(3, { summary: '初稿' }));
    expect(await loadSnapshot(P, 3)).toMatchObject({ revision: 1, snapshotId: 'chapter-3-r1', sourceType: 'chapter', sourceSequence: 3, isHistorical: false });
    await syncSnapshotToMemory(P, snap(3, { summary: '改稿' }));
    expect(await loadSnapshot(P, 3)).toMatchObject({ revision: 2, snapshotId: 'chapter-3-r2', supersedes: 'chapter-3-r1', summary: '改稿' });
    expect(useWikiStore.getState().dataVersion).toBe(version + 2);
    const history = await listSnapshotHistory(P, 3);
    expect(history).toHaveLength(1);
    expect(history[0].path).toContain('/.novel/snapshots/history/003/');
    expect(JSON.parse(bridge.text(history[0].path)!)).toMatchObject({ snapshotId: 'chapter-3-r1', isHistorical: true, summary: '初稿' });
    const restored = await restoreSnapshotHistory(P, 3, history[0].fileName);
    expect(restored).toMatchObject({ revision: 3, snapshotId: 'chapter-3-r3', supersedes: 'chapter-3-r2', summary: '初稿' });
    expect(await listSnapshotHistory(P, 3)).toHaveLength(2);
  });

  it.each(['../003.snapshot.json', 'a/b.snapshot.json', '.hidden.snapshot.json', 'x.json'])('refuses to restore %s', async (name) => {
    await syncSnapshotToMemory(P, snap(3));
    await expect(restoreSnapshotHistory(P, 3, name)).rejects.toThrow('Invalid snapshot history file.');
  });

  it('reads the stamp back into an ISO time', () => {
    expect(stampTime('2025-01-02T03-04-05.678Z.snapshot.json')).toBe('2025-01-02T03:04:05.678Z');
  });

  it('an invalid snapshot is refused', async () => {
    await expect(syncSnapshotToMemory(P, null as unknown as ChapterSnapshot)).rejects.toThrow('Invalid snapshot data.');
  });
});

describe('snapshots in range', () => {
  it.each([
    ['pages 1–10: 15 kept, 16 dropped, outlines never', 10, [15]],
    ['no pages: every positive', 0, [15, 16]],
  ])('%s', async (_n, pages, expected) => {
    for (let i = 1; i <= pages; i++) bridge.put(`${P}/wiki/chapters/第${i}章.md`, `---\nchapter_number: ${i}\n---\n`);
    for (const n of [15, 16, -4]) bridge.put(`${P}/.novel/snapshots/${n < 0 ? 'outline-004' : `0${n}`}.snapshot.json`, JSON.stringify(snap(n)));
    expect((await collectRebuildSnapshots(P)).map((s) => s.chapterNumber)).toEqual(expected);
  });
});

describe('derived stores', () => {
  it('cognition: 不知道 then 知道了 moves the object; 得知 and 察觉到 count as knowing; reader knowledge', () => {
    let st = applyKnowledgeChanges(emptyCognition(), snap(1, { knowledgeChanges: ['林风不知道密道', '读者知道了灰门', '苏晴得知了真相', '老周察觉到异常'] }));
    expect(st.characters[0]).toEqual({ character: '林风', knows: [], doesNotKnow: ['密道'] });
    st = applyKnowledgeChanges(st, snap(4, { knowledgeChanges: ['林风知道了密道'] }));
    expect(st.characters.map((c) => [c.character, c.knows, c.doesNotKnow])).toEqual([
      ['林风', ['密道'], []],
      ['苏晴', ['真相'], []],
      ['老周', ['异常'], []],
    ]);
    expect(st.readerKnows).toEqual(['灰门']);
    expect(st.lastUpdatedChapter).toBe(4);
  });

  it.each([
    ['林风:重伤昏迷', '林风', '重伤昏迷'],
    ['林风：重伤', '林风', '重伤'],
    ['苏晴 : 被困 : 地牢', '苏晴', '被困 : 地牢'],
  ])('state change %s', (change, name, status) => {
    const st = applyCharacterStateChanges(emptyCharacterStates(), snap(2, { characterStateChanges: [change] }));
    expect(st.characters[0]).toMatchObject({ characterName: name, status, lastUpdatedChapter: 2 });
  });

  it('a state change without a colon updates the character it names', () => {
    let st = applyCharacterStateChanges(emptyCharacterStates(), snap(1, { characterStateChanges: ['林风:健康'] }));
    st = applyCharacterStateChanges(st, snap(2, { characterStateChanges: ['林风昏倒在雪地'] }));
    expect(st.characters).toHaveLength(1);
    expect(st.characters[0].status).toBe('林风昏倒在雪地');
  });

  it('a timeline of version 2 reads empty and is saved back as version 1', async () => {
    bridge.put(`${P}/.novel/timeline.json`, JSON.stringify({ version: 2, entries: [{ chapterNumber: 1, event: 'x' }] }));
    const t: TimelineStore = await loadTimeline(P);
    expect(t.entries).toEqual([]);
    await saveTimeline(P, { ...t, entries: [{ chapterNumber: 2, event: '入城' }] });
    expect(JSON.parse(bridge.text(`${P}/.novel/timeline.json`)!)).toMatchObject({ version: 1, serial: 1 });
    expect(await listTimelineEntries(P)).toEqual([{ chapterNumber: 2, event: '入城' }]);
  });
});

describe('foreshadowing tracker', () => {
  it('plant in 3 and advance in 7 give one item; an unknown advance adds nothing; a resolve of an unknown creates it resolved', () => {
    const t: ForeshadowingTracker = { items: [], lastUpdated: '' };
    applyForeshadowingChangesToStore(t, snap(3, { foreshadowingChanges: ['新增：“灰门”的秘密', '推进:某个从未出现的线索'] }));
    applyForeshadowingChangesToStore(t, snap(7, { foreshadowingChanges: ['推进：“灰门”开始松动', '回收：旧钥匙的来历'] }));
    expect(t.items.map((i) => [i.name, i.status, i.plantedChapter, i.advancedChapters, i.resolvedChapter])).toEqual([
      ['灰门', 'advanced', 3, [7], undefined],
      ['旧钥匙的来历', 'resolved', 7, [], 7],
    ]);
    expect(foreshadowingOverview(t)).toMatchObject({ total: 2, active: 1, resolved: 1, avgPerChapter: 1 });
  });

  it.each([
    ['新增伏笔：“灰门”的秘密', { kind: 'plant', name: '灰门', description: '的秘密' }],
    ['回收: 世界敌意值持续上升', { kind: 'resolve', name: '世界敌意值持续上升', description: '世界敌意值持续上升' }],
    ['黑衣人将再次出现', { kind: 'advance', name: '黑衣人', description: '黑衣人将再次出现' }],
    ['推进：', null],
  ])('reads %s', (line, expected) => {
    expect(parseForeshadowingChange(line)).toEqual(expected);
  });

  it('finds by prefix only for names of six or more characters; ids climb past F999', () => {
    const items = [{ id: 'F999', name: '灰门背后的真相', description: '', status: 'planted' as const, plantedChapter: 1, advancedChapters: [], relatedCharacters: [], relatedEvents: [], notes: '' }];
    expect(findForeshadowingItem(items, '灰门背后的真')?.id).toBe('F999');
    expect(findForeshadowingItem(items, '灰门背后')).toBeUndefined();
    expect(nextForeshadowingId({ items, lastUpdated: '' })).toBe('F1000');
  });
});

describe('memory pages', () => {
  const fixture = [
    snap(1, { knowledgeChanges: ['林风不知道密道'], characterStateChanges: ['林风:健康', '守卫:倒下'], timelineEvents: ['入城'], newCanonFacts: ['灰门只在月圆开启'] }),
    snap(4, { knowledgeChanges: ['林风似乎知道密道', '苏晴知道灰门'], foreshadowingChanges: ['新增：“灰门”的秘密'], conflicts: ['林风与守城军'] }),
    snap(6, { characterStateChanges: ['林风：重伤'], foreshadowingChanges: ['回收：“灰门”的秘密揭开'], timelineEvents: ['长'.repeat(81), '出城'] }),
  ];

  it('golden pages of a three-snapshot fixture', () => {
    const pages = buildStructuredMemoryPages(fixture);
    expect([...pages.keys()]).toEqual(['chapter-snapshots.md', 'character-cognition.md', 'character-states.md', 'foreshadowing-tracker.md', 'timeline.md', 'canon-facts.md', 'conflicts.md']);
    expect(pages.get('character-cognition.md')).toBe(
      [
        '---',
        'type: structured-memory',
        'memory_type: character-cognition',
        'title: "角色认知记忆"',
        '---',
        '',
        '# 角色认知记忆',
        '',
        '## 当前正式认知',
        '',
        '### 林风',
        '- 未知：密道（来源：第1章）',
        '',
        '### 苏晴',
        '- 已知：灰门（来源：第4章）',
        '',
        '## 候选区',
        '',
        '- 第4章：林风似乎知道密道',
        '',
      ].join('\n'),
    );
    expect(pages.get('character-states.md')).toContain('### 林风\n- 当前状态：重伤\n- 最近更新：第6章\n');
    expect(pages.get('character-states.md')).not.toContain('守卫');
    expect(pages.get('timeline.md')).toContain('## 已发生事件\n\n- 入城（来源：第1章）\n- 出城（来源：第6章）\n');
    expect(pages.get('timeline.md')).not.toContain('长'.repeat(81));
    expect(pages.get('chapter-snapshots.md')).toContain(`- ${'长'.repeat(81)}`);
    expect(pages.get('foreshadowing-tracker.md')).toContain('## 已完成\n\n### 灰门\n- 状态：已完成\n- 说明：的秘密揭开\n- 初次出现：第4章\n- 完成章节：第6章\n- 来源回查：第4章、第6章\n');
    expect(pages.get('conflicts.md')).toContain('- 林风与守城军（来源：第4章）');
    const none = buildStructuredMemoryPages([snap(2)]).get('character-cognition.md')!;
    expect(none).toContain('暂无正式认知记录。');
    expect(none).toContain('暂无候选内容。');
    expect(none.endsWith('\n') && !none.endsWith('\n\n')).toBe(true);
  });

  it.each([
    ['a colon that opens the change goes to the character it names', '：林风倒下', '### 林风\n- 当前状态：：林风倒下\n'],
    ['a subject before the colon', '苏晴：昏迷', '### 苏晴\n- 当前状态：昏迷\n'],
    ['no colon names a character of the chapter', '林风醒来', '### 林风\n- 当前状态：林风醒来\n'],
  ])('state change: %s', (_name, change, expected) => {
    const page = buildStructuredMemoryPages([snap(3, { characters: ['林风', '苏晴'], characterStateChanges: [change] })]).get('character-states.md')!;
    expect(page).toContain(expected);
  });

  it('伏笔.md reads back to the same active, resolved and abandoned ids', async () => {
    const tracker: ForeshadowingTracker = { items: [], lastUpdated: '' };
    applyForeshadowingChangesToStore(tracker, snap(2, { foreshadowingChanges: ['新增：“灰门”的秘密', '新增：黑衣人将再次出现', '新增：旧钥匙的来历'] }));
    applyForeshadowingChangesToStore(tracker, snap(5, { foreshadowingChanges: ['回收：“灰门”被打开'] }));
    tracker.items[1].relatedCharacters = ['林风', '苏晴'];
    tracker.items[2].status = 'abandoned';
    tracker.items[2].notes = '方向已变';
    await writeForeshadowingDocument(P, tracker.items, []);
    const text = bridge.text(`${P}/wiki/tracking/伏笔.md`)!;
    expect(text).toBe(foreshadowingDocumentText(tracker.items, []));
    const back = await readForeshadowingDocument(P, { items: [], lastUpdated: '' }, []);
    const ids = (status: string) => back.store.items.filter((i) => i.status === status).map((i) => i.id);
    expect(ids('planted')).toEqual([tracker.items[1].id]);
    expect(ids('resolved')).toEqual([tracker.items[0].id]);
    expect(ids('abandoned')).toEqual([tracker.items[2].id]);
    expect(back.store.items.some((i) => i.name === 'ID' || i.id === 'ID')).toBe(false);
    expect(back.store.items.find((i) => i.id === tracker.items[1].id)?.relatedCharacters).toEqual(['林风', '苏晴']);
  });
});

describe('ingest output record', () => {
  it('entries in order, resolved foreshadowing, secret cognition, blank sections dropped', () => {
    const s = snap(7, {
      characters: ['林风', '苏晴'],
      locations: ['灰门'],
      events: ['入城'],
      foreshadowingChanges: ['新增：黑衣人', '推进：钥匙', '回收伏笔：灰门之谜'],
      knowledgeChanges: ['林风知道灰门的位置'],
      characterStateChanges: ['林风:重伤'],
    });
    const r = buildIngestOutput(s, { now: '2025-01-01T00:00:00.000Z' });
    expect(r.wikiUpdatePatch.entries.map((e) => e.entryId)).toEqual([
      'chapter:7',
      'character:林风',
      'character:苏晴',
      'location:灰门',
      'event:入城',
      'foreshadowing:黑衣人',
      'foreshadowing:钥匙',
      'foreshadowing:灰门之谜',
      'secret:林风知道灰门的位置',
    ]);
    const byId = new Map(r.wikiUpdatePatch.entries.map((e) => [e.entryId, e]));
    expect(byId.get('foreshadowing:灰门之谜')?.fields.status).toBe('resolved');
    expect(byId.get('foreshadowing:钥匙')?.fields.status).toBe('advanced');
    expect(byId.get('secret:林风知道灰门的位置')?.fields.cognition).toEqual({ subject: '林风', content: '灰门的位置' });
    expect(byId.get('character:林风')?.fields).toMatchObject({ currentState: '重伤', cognition: { knows: ['灰门的位置'], doesNotKnow: [] } });
    expect(r.snapshotWikiFields).toMatchObject({ title: '第7章', createdAt: '2025-01-01T00:00:00.000Z' });
    expect(r.searchIndexText.sections.map((x) => x.name)).toEqual(['摘要', '人物', '地点', '事件', '人物状态', '角色认知', '伏笔']);
    expect(r.vectorIndexText.chunks.map((c) => c.kind)).toEqual(['summary', 'character', 'event', 'foreshadowing', 'foreshadowing', 'foreshadowing']);
  });
});

describe('stale entity pages', () => {
  it('a page of the superseded snapshot goes to the project trash, a page of another chapter stays', async () => {
    await syncSnapshotToMemory(P, snap(3));
    bridge.put(`${P}/wiki/entities/林风.md`, '---\ntype: entity\nsnapshot_id: "chapter-3-r1"\nsources: ["003.snapshot.json"]\n---\n# 林风\n\n我亲手写的人物小传。\n');
    bridge.put(`${P}/wiki/entities/苏晴.md`, '---\ntype: entity\nsnapshot_id: "chapter-4-r1"\nsources: ["004.snapshot.json", "003.snapshot.json"]\n---\n# 苏晴\n');
    await syncSnapshotToMemory(P, snap(3));
    expect(bridge.exists(`${P}/wiki/entities/林风.md`)).toBe(false);
    expect(bridge.exists(`${P}/wiki/entities/苏晴.md`)).toBe(true);
    const trash = await listProjectTrash(P);
    expect(trash.map((e) => e.name)).toEqual(['林风.md']);
    expect(bridge.text(trash[0].trashPath)).toContain('我亲手写的人物小传。');
  });
});
