import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { upsertPlotFramework } from '../project/book-analysis/plot-frameworks';
import { resetFileServiceForTests } from '../project/fs';
import { holdBackgroundTurns } from '../project/test-support/background-turns';
import { listProjectTrash } from '../project/trash';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import { resetWorkspaceServices } from '../project/workspace-services';
import { CognitionPanel } from './CognitionPanel';
import { saveCognitionState } from './derived';
import { filterCardsByRange, isMemoryCenterFile, loadMemoryCenterData, parseMemorySections, splitFrontMatter, type SnapshotCard } from './memory-center-data';
import { useMemoryCenterStore } from './memory-center-store';
import { MemoryCenterView } from './MemoryCenterView';
import { MemorySectionList } from './MemorySectionList';
import { normalizeSnapshot } from './snapshot';
import { listSnapshots, syncSnapshotToMemory } from './snapshot-store';

const P = '/books/长夜';
let bridge: FakeBridge;

const TIMELINE = '---\ntitle: 时间线记忆\nmemory_type: timeline\n---\n# 时间线记忆\n\n## 已发生事件\n- 第1章：林风入城\n';

async function seedChapters(count: number) {
  for (let n = 1; n <= count; n++) {
    bridge.put(`${P}/wiki/chapters/第${n}章.md`, `---\ntype: chapter\nchapter_number: ${n}\n---\n正文`);
    await syncSnapshotToMemory(P, { ...normalizeSnapshot({ summary: `第${n}章摘要` }, `chapter-${n}`, n)!, chapterTitle: `章${n}`, timelineEvents: [`事件${n}`] }, { deferDerivedRebuild: true });
  }
}

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  resetWorkspaceServices();
  bridge.mkdirs(`${P}/wiki/chapters`);
  useMemoryCenterStore.setState({ data: null, projectPath: null, error: null, loading: false });
  useWikiStore.setState({ ...initialWikiState(), project: { id: 'p1', name: '长夜', path: P }, novelMode: true, activeView: 'lint' });
});
afterEach(cleanup);

const choose = (entry: string) => act(() => useWikiStore.setState({ selectedMemoryCenterEntry: entry }));

describe('memory-center data', () => {
  it('cuts a page into at most 3 sections of 3 items and 4 groups, skipping the front matter', () => {
    const text = `${TIMELINE.split('## ')[0]}### 孤组\n- a\n## 一\n- 1\n- 2\n- 3\n- 4\n### g1\n- x\n### g2\n- x\n### g3\n- x\n### g4\n- x\n### g5\n- x\n### 空组\n## 空节\n## 三\n- z\n## 四\n- w`;
    const sections = parseMemorySections(text);
    expect(sections.map((s) => s.title)).toEqual(['概览', '一', '三']);
    expect(sections[1].items).toEqual(['1', '2', '3']);
    expect(sections[1].groups.map((g) => g.title)).toEqual(['g1', 'g2', 'g3', 'g4']);
  });

  it.each([
    ['both bounds in order', 1, 2, []],
    ['start above end filters from the start', 8, 3, [12, 11, 10, 9, 8]],
    ['only an end', null, 4, [4, 3]],
  ])('range: %s', (_l, start, end, expected) => {
    const cards = [12, 11, 10, 9, 8, 7, 6, 5, 4, 3, -1].map((n) => ({ chapterNumber: n }) as SnapshotCard);
    expect(filterCardsByRange(cards, { start, end }).map((c) => c.chapterNumber)).toEqual(expected);
  });

  it.each([
    [`${P}/wiki/memory/timeline.md`, true],
    [`${P}/.novel/snapshots/003.snapshot.md`, true],
    [`${P}/.novel/snapshots/outline-001.snapshot.md`, true],
    [`${P}/wiki/memory/../chapters/第1章.md`, false],
    [`${P}/.novel/snapshots/notes.md`, false],
    ['/etc/passwd', false],
  ])('a detail may open %s: %s', (path, ok) => {
    expect(isMemoryCenterFile(P, path)).toBe(ok);
  });

  it('orders chapters highest first, then outlines, and counts the pages', async () => {
    await seedChapters(3);
    bridge.put(`${P}/.novel/snapshots/outline-001.snapshot.json`, JSON.stringify({ chapterNumber: -1, chapterId: 'outline-1', summary: '大纲' }));
    const data = await loadMemoryCenterData(P);
    expect(data.snapshots.map((c) => c.chapterNumber)).toEqual([3, 2, 1, -1]);
    expect(data.allChapterNumbers).toEqual([3, 2, 1]);
    expect(data.stats).toMatchObject({ snapshotCount: 4, syncedSnapshotCount: 3 });
    expect(data.files.map((f) => f.key)).toContain('timeline');
  });
  it('counts every snapshot beyond the ten cards, synced or not, and passes over a broken file', async () => {
    await seedChapters(12);
    bridge.put(`${P}/.novel/snapshots/013.snapshot.json`, JSON.stringify({ chapterNumber: 13, chapterId: 'chapter-13' }));
    bridge.put(`${P}/.novel/snapshots/014.snapshot.json`, '{ broken');
    bridge.put(`${P}/.novel/snapshots/002.snapshot.json`, JSON.stringify({ chapterNumber: 2, chapterId: 'chapter-2' }));
    const data = await loadMemoryCenterData(P);
    expect(data.snapshots.map((c) => c.chapterNumber)).toEqual([13, 12, 11, 10, 9, 8, 7, 6, 5, 4]);
    expect(data.allChapterNumbers).toEqual([13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1]);
    expect(data.stats).toMatchObject({ snapshotCount: 13, syncedSnapshotCount: 11 });
  });

  it('reads a long novel’s snapshots, the memory pages and the dismantling library in a few batched calls, none a file at a time', async () => {
    const count = 450;
    for (let n = 1; n <= count; n++) {
      const synced = n % 3 === 0 ? { memorySyncedAt: '2026-01-01T00:00:00Z' } : {};
      bridge.put(`${P}/.novel/snapshots/${String(n).padStart(3, '0')}.snapshot.json`, JSON.stringify({ chapterNumber: n, chapterId: `chapter-${n}`, summary: `第${n}章摘要`, ...synced }));
    }
    bridge.put(`${P}/.novel/snapshots/451.snapshot.json`, '{ broken');
    bridge.put(`${P}/wiki/memory/timeline.md`, TIMELINE);
    bridge.put(`${P}/.kavi/dismantling/library.json`, JSON.stringify({ projects: [{ id: 'd1', title: '三体.txt', chapters: [{}], analyses: [], structureMemory: [], useInChat: false }] }));
    bridge.calls.length = 0;
    const data = await loadMemoryCenterData(P);
    expect(data.dismantlingProjects.map((d) => [d.id, d.chapterCount])).toEqual([['d1', 1]]);
    expect(data.snapshots.map((c) => c.chapterNumber)).toEqual([450, 449, 448, 447, 446, 445, 444, 443, 442, 441]);
    expect(data.snapshots[0].summary).toBe('第450章摘要');
    expect(data.stats).toMatchObject({ snapshotCount: count, syncedSnapshotCount: count / 3, memoryFileCount: 1 });
    expect(data.files.map((f) => [f.key, f.path])).toEqual([['timeline', `${P}/wiki/memory/timeline.md`]]);
    expect(bridge.count('read_file') + bridge.count('file_exists')).toBe(0);
    expect(bridge.count('read_files')).toBeLessThanOrEqual(3);
  });

  it('reads as empty, not as a failure, when the batched reads fail as a whole', async () => {
    bridge.put(`${P}/.novel/snapshots/001.snapshot.json`, JSON.stringify({ chapterNumber: 1, chapterId: 'chapter-1' }));
    bridge.put(`${P}/wiki/memory/timeline.md`, TIMELINE);
    bridge.failWhen('read_files', () => '后台忙');
    const data = await loadMemoryCenterData(P);
    expect(data.stats).toMatchObject({ snapshotCount: 0, memoryFileCount: 0 });
    expect(data.snapshots).toEqual([]);
  });

  it('summarises the dismantling library without writing it, and reads a damaged one as empty', async () => {
    const D = `${P}/.kavi/dismantling/library.json`;
    const text = JSON.stringify({ projects: [{ id: 'd1', title: '三体.txt', chapters: [{}, {}], analyses: [{}], structureMemory: [1, 2, 3, 4, 5, 6, null], useInChat: true }, { id: 'd2', title: '三体' }] });
    bridge.put(D, text);
    expect((await loadMemoryCenterData(P)).dismantlingProjects).toEqual([{ id: 'd1', title: '三体.txt', chapterCount: 2, analysisCount: 1, structureMemoryCount: 6, useInChat: true, structureMemory: [1, 2, 3, 4, 5] }]);
    expect(bridge.text(D)).toBe(text);
    bridge.put(D, '{oops');
    expect((await loadMemoryCenterData(P)).dismantlingProjects).toEqual([]);
  });
});

describe('MemoryCenterView', () => {
  it('12 snapshots: 10 cards, 12 chapter buttons, chapter 1 on demand, and the ranges', async () => {
    await seedChapters(12);
    render(<MemoryCenterView />);
    choose('snapshots');
    await screen.findByText('最近10章（共12章）');
    expect(screen.getAllByRole('article')).toHaveLength(10);
    const column = screen.getByRole('complementary', { name: '章节列表' });
    expect(within(column).getAllByRole('button', { name: /^第\d+章$/ })).toHaveLength(12);
    fireEvent.click(within(column).getByRole('button', { name: '第1章' }));
    expect(await screen.findByRole('article', { name: '章1' })).toBeTruthy();
    fireEvent.click(within(column).getByRole('button', { name: '第1章' }));
    fireEvent.change(screen.getByLabelText('起始章'), { target: { value: '1' } });
    fireEvent.change(screen.getByLabelText('结束章'), { target: { value: '2' } });
    expect(await screen.findByText('该区间内暂无章节快照')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('起始章'), { target: { value: '8' } });
    fireEvent.change(screen.getByLabelText('结束章'), { target: { value: '3' } });
    await screen.findByText('区间 8–3 章，共5条');
    expect(screen.getAllByRole('article').map((a) => a.getAttribute('data-chapter'))).toEqual(['12', '11', '10', '9', '8']);
  });

  it('a long novel: every chapter in the column, highest first, each one choosable', async () => {
    for (let n = 1; n <= 250; n++) bridge.put(`${P}/.novel/snapshots/${String(n).padStart(3, '0')}.snapshot.json`, JSON.stringify({ chapterNumber: n, chapterId: `chapter-${n}`, summary: `第${n}章摘要` }));
    render(<MemoryCenterView />);
    choose('snapshots');
    await screen.findByText('最近10章（共250章）');
    const column = screen.getByRole('complementary', { name: '章节列表' });
    const names = within(column).getAllByRole('button', { name: /^第\d+章$/ }).map((b) => b.textContent);
    expect(names).toEqual(Array.from({ length: 250 }, (_, i) => `第${250 - i}章`));
    fireEvent.click(within(column).getByRole('button', { name: '第101章' }));
    expect(await screen.findByText('第101章摘要')).toBeTruthy();
    expect(within(column).getByRole('button', { name: '第101章' }).getAttribute('aria-pressed')).toBe('true');
  });

  it('查看记忆 then 删除 deletes the snapshot and rebuilds memory', async () => {
    await seedChapters(3);
    render(<MemoryCenterView />);
    choose('snapshots');
    const card = await screen.findByRole('article', { name: '章2' });
    fireEvent.click(within(card).getByRole('button', { name: '查看记忆' }));
    await screen.findByText('正在查看章节快照详情。');
    expect(screen.queryByRole('button', { name: '编辑' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '删除' }));
    fireEvent.click(await screen.findByRole('button', { name: '确认删除' }));
    await screen.findByText('记忆已删除');
    expect(await listSnapshots(P)).toEqual([1, 3]);
    expect(bridge.text(`${P}/wiki/memory/timeline.md`)).not.toContain('事件2');
  });

  it('saving an edited timeline.md keeps its front matter and says the page is regenerated', async () => {
    bridge.put(`${P}/wiki/memory/timeline.md`, TIMELINE);
    const version = useWikiStore.getState().dataVersion;
    render(<MemoryCenterView />);
    choose('timeline');
    await screen.findByText('正在查看该记忆页的完整内容。');
    expect(screen.getByText('下次提取或重建记忆时，本页会按快照重新生成。')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '编辑' }));
    fireEvent.change(screen.getByLabelText('编辑时间线'), { target: { value: '# 时间线记忆\n\n## 已发生事件\n- 第1章：林风夜入城\n' } });
    fireEvent.click(screen.getByRole('button', { name: '保存' }));
    await screen.findByText('记忆已保存');
    expect(bridge.text(`${P}/wiki/memory/timeline.md`)).toBe(`${splitFrontMatter(TIMELINE).frontMatter}# 时间线记忆\n\n## 已发生事件\n- 第1章：林风夜入城\n`);
    expect(useWikiStore.getState().dataVersion).toBe(version + 1);
  });

  it('deleting a memory page moves it to the project trash', async () => {
    bridge.put(`${P}/wiki/memory/timeline.md`, TIMELINE);
    render(<MemoryCenterView />);
    choose('timeline');
    await screen.findByText('正在查看该记忆页的完整内容。');
    fireEvent.click(screen.getByRole('button', { name: '删除' }));
    fireEvent.click(await screen.findByRole('button', { name: '确认删除' }));
    await waitFor(() => expect(useWikiStore.getState().selectedMemoryCenterEntry).toBeNull());
    expect(bridge.text(`${P}/wiki/memory/timeline.md`)).toBeUndefined();
    expect((await listProjectTrash(P)).map((e) => e.kind)).toEqual(['memory']);
  });

  it('the plot-framework entry lists saved frameworks with their counts and the five changed last', async () => {
    const beats = { hook: '钩', buildup: '垫', payoff: '爽', endingHook: '尾' };
    const pacings = [undefined, 'standard', 'tight', 'loose', 'loose', 'standard'];
    const frameworks = pacings.map((pacing, i) => ({ id: `fw-${i + 1}`, title: `框架${i + 1}`, beats, line: i === 1 ? 'sub' : 'main', pacing, createdAt: i, updatedAt: [60, 50, 10, 40, 30, 20][i] }));
    bridge.put(`${P}/.kavi/plot-frameworks/library.json`, JSON.stringify({ version: 1, frameworks }));
    render(<MemoryCenterView />);
    choose('plot-framework');
    const card = await screen.findByRole('heading', { name: '剧情框架统计' }).then((h) => h.closest('section') as HTMLElement);
    const count = (label: string) => within(card).getByText(label).nextElementSibling?.textContent;
    expect([count('框架总数'), count('主线'), count('支线'), count('未评定节奏')]).toEqual(['6', '5', '1', '1']);
    expect(['紧凑 1', '标准 2', '舒缓 2'].map((chip) => within(card).queryByText(chip) !== null)).toEqual([true, true, true]);
    const rows = within(card).getAllByRole('listitem').map((li) => li.textContent);
    expect(rows).toEqual(['框架1主线 · 未评定', '框架2支线 · 标准', '框架4主线 · 舒缓', '框架5主线 · 舒缓', '框架6主线 · 标准']);
    expect(useWikiStore.getState().selectedMemoryCenterEntry).toBe('plot-framework');
  });

  it('a framework saved by an analysis shows on the card', async () => {
    await upsertPlotFramework(P, { id: 'fw-saved', title: '退婚流', beats: { hook: '钩', buildup: '垫', payoff: '爽', endingHook: '尾' }, line: 'sub', rangeChapterIds: ['ch-1', 'ch-2'] });
    render(<MemoryCenterView />);
    choose('plot-framework');
    expect(await screen.findByText('退婚流')).toBeTruthy();
    expect(screen.getByText('支线 · 紧凑')).toBeTruthy();
  });

  it('the dismantling entry does not stay chosen', async () => {
    render(<MemoryCenterView />);
    choose('dismantling-library');
    await waitFor(() => expect(useWikiStore.getState().selectedMemoryCenterEntry).toBeNull());
  });
});

describe('the sidebar list and the cognition panel', () => {
  it('counts each section, disables those without data, and chooses one', async () => {
    await seedChapters(2);
    await bridge.invoke('delete_file', { path: `${P}/wiki/memory/conflicts.md` });
    render(<MemorySectionList />);
    const list = await screen.findByRole('list', { name: '记忆分类' });
    const row = (label: string) => within(list).getByRole('button', { name: new RegExp(label) }) as HTMLButtonElement;
    await waitFor(() => expect(row('最近章节快照').textContent).toContain('2'));
    expect(row('时间线').disabled).toBe(false);
    expect(row('冲突与矛盾').disabled).toBe(true);
    fireEvent.click(row('时间线'));
    expect(useWikiStore.getState().selectedMemoryCenterEntry).toBe('timeline');
  });

  it('a second open shows what it holds at once and reads the pages again only in a background turn', async () => {
    await seedChapters(2);
    const first = render(<MemorySectionList />);
    const list = await screen.findByRole('list', { name: '记忆分类' });
    await waitFor(() => expect(within(list).getByRole('button', { name: /最近章节快照/ }).textContent).toContain('2'));
    first.unmount();
    await seedChapters(3);
    const turns = holdBackgroundTurns();
    try {
      bridge.calls.length = 0;
      render(<MemorySectionList />);
      await new Promise((r) => setTimeout(r, 20));
      // The held data, no loading line, and no read yet.
      const again = screen.getByRole('list', { name: '记忆分类' });
      expect(within(again).getByRole('button', { name: /最近章节快照/ }).textContent).toContain('2');
      expect(screen.queryByText('正在加载记忆中心...')).toBeNull();
      expect(bridge.calls).toEqual([]);
      await turns.drain();
      await waitFor(() => expect(within(again).getByRole('button', { name: /最近章节快照/ }).textContent).toContain('3'));
    } finally {
      turns.restore();
    }
  });

  it('the first open of a novel loads it at once, another novel’s data not shown', async () => {
    await seedChapters(1);
    useMemoryCenterStore.setState({ projectPath: '/books/别的书', data: { stats: { snapshotCount: 9, syncedSnapshotCount: 0, characterCount: 0, activeForeshadowingCount: 0, memoryFileCount: 0 }, snapshots: [], allChapterNumbers: [], files: [], dismantlingProjects: [] } });
    const turns = holdBackgroundTurns();
    try {
      render(<MemorySectionList />);
      const list = await screen.findByRole('list', { name: '记忆分类' });
      await waitFor(() => expect(within(list).getByRole('button', { name: /最近章节快照/ }).textContent).toContain('1'));
      expect(useMemoryCenterStore.getState().projectPath).toBe(P);
    } finally {
      turns.restore();
    }
  });

  it('shows who knows what and follows the data version', async () => {
    const view = render(<CognitionPanel projectPath={P} onClose={() => undefined} />);
    await screen.findByText('暂无认知数据');
    await saveCognitionState(P, { characters: [{ character: '林风', knows: ['密道'], doesNotKnow: [] }], readerKnows: ['真相'], lastUpdatedChapter: 4 });
    act(() => useWikiStore.getState().bumpDataVersion());
    await screen.findByText('最后更新：第4章');
    const card = view.getByRole('region', { name: '林风' });
    expect(within(card).getByText('密道')).toBeTruthy();
    expect(within(card).queryByText('不知道')).toBeNull();
    expect(view.getByRole('region', { name: '读者知道' })).toBeTruthy();
  });
});
