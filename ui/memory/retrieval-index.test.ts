import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { catalogueRowFacts } from '../project/test-support/fake-files';
import { invertedIndexOf, RetrievalVolumeIndex, type RetrievalIndexEntry } from './retrieval-index';
import { normalizeSnapshot, type ChapterSnapshot } from './snapshot';
import { syncSnapshotToMemory } from './snapshot-store';
import { updateVolumeIndex } from './story-graph';

const P = '/books/长夜';
let bridge: FakeBridge;

function snap(n: number, fields: Partial<ChapterSnapshot> = {}): ChapterSnapshot {
  return { ...normalizeSnapshot({ summary: `第${n}章摘要` }, `chapter-${n}`, n)!, ...fields };
}

beforeEach(() => {
  bridge = new FakeBridge();
  // Chapters are found by number through the novel's catalogue.
  bridge.catalogueFacts = catalogueRowFacts;
  setTransport(bridge);
  resetFileServiceForTests();
  bridge.mkdirs(`${P}/wiki/chapters`);
});

describe('retrieval volume index', () => {
  it('chapter 51 goes into volume-2.md under 第2卷', async () => {
    await new RetrievalVolumeIndex(P).updateChapterEntry(51, snap(51), { filePath: 'wiki/chapters/第51章.md', sourceHash: 'h51' });
    const text = bridge.text(`${P}/retrieval/volume-2.md`)!;
    expect(text).toMatch(/^# 第2卷\n\n## 第51章 - 第51章\n/);
    expect(text).toContain('- 所属卷：第2卷\n');
    expect(text).toContain('- 索引状态：有效\n');
  });

  it('keeps a manual note, loses text after the manual end, drops an entry without its auto block', async () => {
    const index = new RetrievalVolumeIndex(P);
    await index.updateChapterEntry(1, snap(1), { filePath: 'a.md', sourceHash: 'h1' });
    await index.updateChapterEntry(2, snap(2), { filePath: 'b.md', sourceHash: 'h2' });
    const path = `${P}/retrieval/volume-1.md`;
    let text = bridge.text(path)!.replace('- 人工备注：\n', '- 人工备注：灰门在第九章再现\n').replace('<!-- kavi:manual:end -->\n', '<!-- kavi:manual:end -->\n随手一行\n');
    const second = text.indexOf('## 第2章');
    text = text.slice(0, second) + text.slice(second).replace(/<!-- kavi:auto:start -->[\s\S]*?<!-- kavi:auto:end -->/, '');
    bridge.put(path, text);
    await index.updateChapterEntry(1, snap(1, { summary: '改写' }), { filePath: 'a.md' });
    const after = bridge.text(path)!;
    expect(after).toContain('- 人工备注：灰门在第九章再现\n');
    expect(after).not.toContain('随手一行');
    expect(after).not.toContain('## 第2章');
    expect(after).toContain('- 摘要：改写\n');
  });

  it.each([
    ['without a hash keeps the earlier status', undefined, '可能过期', 'maybe_outdated'],
    ['with a hash becomes valid', 'h2', '有效', 'valid'],
  ])('a re-ingest %s', async (_, hash, label, status) => {
    const index = new RetrievalVolumeIndex(P);
    await index.updateChapterEntry(3, snap(3), { filePath: 'c.md' });
    await index.updateChapterEntry(3, snap(3), { sourceHash: hash });
    expect(bridge.text(`${P}/retrieval/volume-1.md`)).toContain(`- 索引状态：${label}\n`);
    expect((await index.getEntry(3))?.indexStatus).toBe(status);
    expect(await index.validateEntry(3, 'h2')).toEqual(hash ? { valid: true, status: 'valid' } : { valid: false, status: 'maybe_outdated' });
  });

  it('inverted indexes take foreshadowing keys only after their markers, characters before brackets, timeline before dashes', () => {
    const e = (n: number, f: string, c = '', t = ''): RetrievalIndexEntry =>
      ({ chapterNumber: n, foreshadowingChanges: f, characterStates: c, timelineEvents: t } as RetrievalIndexEntry);
    const inv = invertedIndexOf([e(1, '新增:灰门之谜', '林风（受伤）；张(疑)', '子时-夜袭'), e(2, '回收伏笔灰门之谜；新埋伏笔断剑', '林风（痊愈）', '子时—再战')]);
    expect(inv.foreshadowing).toEqual({ 灰门之谜: [2], 断剑: [2] });
    expect(inv.characters).toEqual({ 林风: [1, 2] });
    expect(inv.timeline).toEqual({ 子时: [1, 2] });
  });

  it('the first update builds index.md from the stored snapshots, later ones keep it', async () => {
    bridge.put(`${P}/wiki/chapters/第1章-开端.md`, '---\nchapter_number: 1\n---\n正文一');
    await syncSnapshotToMemory(P, snap(1, { chapterTitle: '开端', foreshadowingChanges: ['新埋伏笔灰门'] }));
    await syncSnapshotToMemory(P, snap(2, { chapterTitle: '风起' }));
    await updateVolumeIndex(P, snap(2, { chapterTitle: '风起' }), { filePath: 'wiki/chapters/第2章-风起.md', sourceHash: 'h2' });
    const index = bridge.text(`${P}/retrieval/index.md`)!;
    expect(index).toContain('## 分卷目录\n- 第1卷：retrieval/volume-1.md（第1-2章）\n');
    expect(index).toContain('## 伏笔倒排索引\n- 灰门：第1章\n');
    expect(index).toContain('## 人物倒排索引\n- 暂无\n');
    const volume = bridge.text(`${P}/retrieval/volume-1.md`)!;
    expect(volume).toContain('- 文件路径：wiki/chapters/第1章-开端.md\n');
    expect(volume).toMatch(/- sourceHash：[0-9a-f]+\n- 索引状态：有效/);
    const all = await new RetrievalVolumeIndex(P).checkOutdatedEntries();
    expect(all).toMatchObject({ total: 2, outdated: 0 });
    await updateVolumeIndex(P, snap(3, { foreshadowingChanges: ['回收伏笔灰门'] }), { filePath: 'c.md', sourceHash: '' });
    expect(bridge.text(`${P}/retrieval/index.md`)).toContain('- 灰门：第1章, 第3章\n');
    expect((await new RetrievalVolumeIndex(P).checkOutdatedEntries()).chapterNumbers.maybeOutdated).toEqual([3]);
  });
});
