import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { useImportProgressStore } from '../project/import-progress-store';
import { useWikiStore } from '../project/wiki-store';

const llm = vi.hoisted(() => ({ gate: null as null | Promise<void>, inFlight: 0, maxInFlight: 0, fail: new Set<string>() }));
vi.mock('../llm', async (orig) => {
  const real = (await orig()) as Record<string, unknown>;
  return {
    ...real,
    isConfigUsable: () => true,
    streamChat: async (_c: unknown, messages: Array<{ content: string }>, cb: { onToken: (t: string) => void; onDone: () => void; onError: (e: Error) => void }) => {
      llm.inFlight++;
      llm.maxInFlight = Math.max(llm.maxInFlight, llm.inFlight);
      if (llm.gate) await llm.gate;
      llm.inFlight--;
      const user = messages[1].content;
      if ([...llm.fail].some((f) => user.includes(f))) return cb.onError(new Error('模型超时'));
      cb.onToken(JSON.stringify({ summary: '摘要', characters: ['林风'] }));
      cb.onDone();
    },
  };
});
const dialogs = vi.hoisted(() => ({ answer: true, asked: [] as string[] }));
vi.mock('../platform/dialog', async (orig) => ({
  ...((await orig()) as object),
  confirm: async (text: string) => {
    dialogs.asked.push(text);
    return dialogs.answer;
  },
}));

import { formatBulkOutlineIngestResult, formatChapterExtractionResult, extractUnextractedChapters, runBulkOutlineIngest, useOutlineTaskStore } from './outline-tasks';
import { deleteNovelSourceMemory, settleSourceMemoryCleanups, sourceChapterNumber } from './source-memory';
import { SnapshotViewer } from './SnapshotViewer';
import { listSnapshots, loadSnapshot, syncSnapshotToMemory } from './snapshot-store';
import { normalizeSnapshot } from './snapshot';
import { novelMixedSearch } from './search-adapter';

const P = '/books/长夜';
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  bridge.mkdirs(`${P}/wiki/chapters`);
  llm.gate = null;
  llm.inFlight = 0;
  llm.maxInFlight = 0;
  llm.fail = new Set();
  dialogs.answer = true;
  dialogs.asked = [];
  useWikiStore.setState({ novelMode: true, project: { id: 'p', name: '长夜', path: P } });
  useImportProgressStore.setState({ tasks: [] });
  useOutlineTaskStore.setState({ tasks: [] });
});

afterEach(() => cleanup());

const chapter = (n: number, status = 'final') => `---\ntype: chapter\nchapter_number: ${n}\nchapter_status: ${status}\n---\n正文${n}`;

describe('bulk outline extraction', () => {
  it('runs two at a time, then writes each; pending mode then finds all extracted', async () => {
    for (const name of ['甲', '乙', '丙']) bridge.put(`${P}/wiki/outlines/${name}.md`, `# ${name}`);
    let release!: () => void;
    llm.gate = new Promise((r) => (release = r));
    const messages: string[] = [];
    const stop = useImportProgressStore.subscribe((s) => {
      const m = s.tasks[0]?.message;
      if (m && messages.at(-1) !== m) messages.push(m);
    });
    const run = runBulkOutlineIngest(P);
    await waitFor(() => expect(llm.inFlight).toBe(2));
    release();
    const r = await run;
    stop();
    expect(llm.maxInFlight).toBe(2);
    expect(messages).toContain('2/2 路并行提取中');
    expect(messages).toContain('一键提取中...');
    expect(messages.at(-1)).toBe('一键提取完成：成功 3/3 个。');
    expect(r).toEqual({ total: 3, succeeded: 3, failed: 0, failures: [] });
    expect((await listSnapshots(P)).filter((n) => n < 0)).toHaveLength(3);
    expect(useOutlineTaskStore.getState().tasks.every((t) => t.status === 'done')).toBe(true);
    expect(formatBulkOutlineIngestResult(await runBulkOutlineIngest(P, { mode: 'pending' }))).toBe('所有大纲都已提取过，没有需要处理的未提取大纲。');
  });

  it('cancelling in the write phase leaves written outlines done and the rest cancelled', async () => {
    for (const name of ['甲', '乙', '丙']) bridge.put(`${P}/wiki/outlines/${name}.md`, `# ${name}`);
    const stop = useImportProgressStore.subscribe((s) => {
      const t = s.tasks[0];
      if (t?.status === 'running' && t.message === '正在写入 甲 的记忆') useImportProgressStore.getState().cancelTask(t.id);
    });
    const r = await runBulkOutlineIngest(P);
    stop();
    expect(r.cancelled).toBe(true);
    const tasks = useOutlineTaskStore.getState().tasks;
    const byName = (n: string) => tasks.find((t) => t.outlinePath?.endsWith(`${n}.md`));
    // Outlines go in Chinese collation order: 丙, 甲, 乙.
    expect(byName('丙')?.status).toBe('done');
    expect(byName('乙')).toMatchObject({ status: 'error', message: '大纲摄取已取消' });
    expect(formatBulkOutlineIngestResult(r)).toBe(`一键提取已取消：共 3 个大纲，成功 ${r.succeeded} 个，失败 0 个。`);
  });

  it('seven failures list five lines and the rest as a count', () => {
    const failures = Array.from({ length: 7 }, (_, i) => ({ name: `卷${i + 1}`, reason: '模型超时' }));
    const text = formatBulkOutlineIngestResult({ total: 9, succeeded: 2, failed: 7, failures });
    expect(text.split('\n')).toEqual([
      '一键提取完成：共 9 个大纲，成功 2 个，失败 7 个。失败明细：',
      '· 卷1: 模型超时',
      '· 卷2: 模型超时',
      '· 卷3: 模型超时',
      '· 卷4: 模型超时',
      '· 卷5: 模型超时',
      '另有 2 个大纲提取失败。',
    ]);
  });
});

describe('one-click chapter extraction', () => {
  it('extracts drafts without a snapshot, skips extracted ones, and names the failures', async () => {
    bridge.put(`${P}/wiki/chapters/第1章.md`, chapter(1, 'draft'));
    bridge.put(`${P}/wiki/chapters/第2章-风起.md`, '---\ntype: chapter\n---\n正文失败');
    bridge.put(`${P}/wiki/chapters/第3章.md`, chapter(3));
    await syncSnapshotToMemory(P, normalizeSnapshot({}, 'chapter-3', 3)!);
    llm.fail.add('正文失败');
    const r = await extractUnextractedChapters(P);
    expect(r).toMatchObject({ total: 2, succeeded: 1, failed: 1 });
    expect(formatChapterExtractionResult(r)).toMatch(/^一键提取完成：共 2 个章节，成功 1 个，失败 1 个。第2章-风起.md：/);
    expect(formatChapterExtractionResult(await extractUnextractedChapters(P))).toContain('一键提取完成：共 1 个章节');
    const finished = useImportProgressStore.getState().tasks.filter((t) => t.kind === 'chapter').map((t) => [t.status, t.completed, t.total, t.message]);
    expect(finished).toEqual(
      expect.arrayContaining([
        ['error', 2, 2, '一键提取完成：成功 1 个，失败 1 个。第2章-风起.md: 模型超时'],
        ['error', 1, 1, '一键提取完成：成功 0 个，失败 1 个。第2章-风起.md: 模型超时'],
      ]),
    );
  });

  it('shows its progress and stops when the activity panel cancels it', async () => {
    for (const n of [1, 2, 3]) bridge.put(`${P}/wiki/chapters/第${n}章.md`, chapter(n));
    let release!: () => void;
    llm.gate = new Promise<void>((r) => (release = r));
    const run = extractUnextractedChapters(P);
    await waitFor(() => expect(llm.inFlight).toBe(1));
    const task = useImportProgressStore.getState().tasks.find((t) => t.kind === 'chapter')!;
    expect([task.status, task.total, task.currentTitle, task.message]).toEqual(['running', 3, '第1章', '一键提取中...']);
    task.abortController!.abort();
    release();
    const r = await run;
    expect(r).toMatchObject({ total: 3, cancelled: true });
    expect(r.succeeded).toBeLessThan(3);
    const done = useImportProgressStore.getState().tasks.find((t) => t.id === task.id)!;
    expect([done.status, done.message]).toEqual(['cancelled', `已取消一键提取，成功 ${r.succeeded}/3 个。`]);
    expect(formatChapterExtractionResult(r)).toBe(`一键提取已取消：共 3 个章节，成功 ${r.succeeded} 个，失败 0 个。`);
  });
});

describe('deleting a source', () => {
  const entity = (sources: string[]) => `---\ntype: entity\nsources: [${sources.map((s) => `"${s}"`).join(', ')}]\n---\n# x\n`;

  it.each([
    ['第12章-风起.md', '---\ntype: chapter\nchapter_status: final\n---\n', 12],
    ['chapter-007.md', '---\nchapter_number: 9\n---\n', 9],
    ['序章.md', '---\nchapter_status: final\n---\n', null],
  ])('number of %s', (name, content, n) => {
    expect(sourceChapterNumber({ kind: 'chapter', pagePath: `${P}/wiki/chapters/${name}`, content })).toBe(n);
  });

  it('a deleted final chapter loses its snapshot and entity sources; a draft or a renamed page keeps memory', async () => {
    for (const n of [12, 13]) await syncSnapshotToMemory(P, normalizeSnapshot({ summary: `s${n}` }, `chapter-${n}`, n)!);
    bridge.put(`${P}/wiki/entities/独.md`, entity(['012.snapshot.json']));
    bridge.put(`${P}/wiki/entities/共.md`, entity(['012.snapshot.json', '013.snapshot.json']));
    const content = '---\ntype: chapter\nchapter_status: final\n---\n# 风起';
    await deleteNovelSourceMemory(P, { kind: 'chapter', pagePath: `${P}/wiki/chapters/第13章.md`, content: chapter(13, 'draft') });
    // Chapter 13 still has a page under another name.
    bridge.put(`${P}/wiki/chapters/第13章-新名.md`, chapter(13));
    await deleteNovelSourceMemory(P, { kind: 'chapter', pagePath: `${P}/wiki/chapters/第13章-旧名.md`, content: chapter(13) });
    await deleteNovelSourceMemory(P, { kind: 'chapter', pagePath: `${P}/wiki/chapters/第12章-风起.md`, content });
    await settleSourceMemoryCleanups();
    expect(await listSnapshots(P)).toEqual([13]);
    expect(bridge.exists(`${P}/wiki/entities/独.md`)).toBe(false);
    expect(bridge.text(`${P}/wiki/entities/共.md`)).toContain('sources: ["013.snapshot.json"]');
  });

  it('a hand-written block list of sources is pruned like an inline one', async () => {
    for (const n of [12, 13]) await syncSnapshotToMemory(P, normalizeSnapshot({ summary: `s${n}` }, `chapter-${n}`, n)!);
    bridge.put(`${P}/wiki/entities/共.md`, '---\ntype: entity\nsources:\n  - "012.snapshot.json"\n  - 013.snapshot.json\ntags: [人物]\n---\n# 共\n我自己写的话\n');
    bridge.put(`${P}/wiki/entities/独.md`, '---\ntype: entity\nsources:\n  - 012.snapshot.json\n---\n# 独\n');
    await deleteNovelSourceMemory(P, { kind: 'chapter', pagePath: `${P}/wiki/chapters/第12章.md`, content: '---\ntype: chapter\nchapter_status: final\n---\n' });
    await settleSourceMemoryCleanups();
    expect(bridge.text(`${P}/wiki/entities/共.md`)).toBe('---\ntype: entity\nsources: ["013.snapshot.json"]\ntags: [人物]\n---\n# 共\n我自己写的话\n');
    expect(bridge.exists(`${P}/wiki/entities/独.md`)).toBe(false);
  });

  it('an outline is removed at once, and only its own snapshot', async () => {
    for (const name of ['甲', '乙']) bridge.put(`${P}/wiki/outlines/${name}.md`, `# ${name}`);
    await runBulkOutlineIngest(P);
    await deleteNovelSourceMemory(P, { kind: 'outline', pagePath: `${P}/wiki/outlines/甲.md` });
    const left = (await listSnapshots(P)).filter((n) => n < 0);
    expect(left).toHaveLength(1);
    expect((await loadSnapshot(P, left[0]))?.chapterId).toBe('outline-乙');
  });
});

describe('snapshot viewer', () => {
  it('a character typed into 出场人物 is saved into memory with a new revision', async () => {
    await syncSnapshotToMemory(P, normalizeSnapshot({ summary: '入城', characters: ['林风'] }, 'chapter-2', 2)!);
    render(<SnapshotViewer projectPath={P} chapterNumber={2} onClose={() => undefined} />);
    fireEvent.click(await screen.findByRole('button', { name: '编辑' }));
    const area = screen.getByLabelText('出场人物') as HTMLTextAreaElement;
    fireEvent.change(area, { target: { value: `${area.value}\n苏晴\n` } });
    fireEvent.click(screen.getByRole('button', { name: '保存' }));
    await screen.findByText(/已同步到小说记忆/);
    expect(await loadSnapshot(P, 2)).toMatchObject({ characters: ['林风', '苏晴'], revision: 2 });
  });

  it('saving unchanged still raises the revision; a declined restore changes nothing', async () => {
    await syncSnapshotToMemory(P, normalizeSnapshot({ summary: '旧', characters: ['林风'] }, 'chapter-2', 2)!);
    await syncSnapshotToMemory(P, normalizeSnapshot({ summary: '新' }, 'chapter-2', 2)!);
    render(<SnapshotViewer projectPath={P} chapterNumber={2} onClose={() => undefined} />);
    fireEvent.click(await screen.findByRole('button', { name: '编辑' }));
    fireEvent.click(screen.getByRole('button', { name: '保存' }));
    await screen.findByText(/已同步到小说记忆/);
    expect((await loadSnapshot(P, 2))?.revision).toBe(3);
    dialogs.answer = false;
    fireEvent.click(screen.getByRole('button', { name: '历史版本' }));
    fireEvent.click(screen.getAllByRole('button', { name: '恢复' })[0]);
    await waitFor(() => expect(dialogs.asked).toEqual(['恢复历史快照会恢复快照内容，并自动重建小说记忆。是否继续？']));
    expect(await loadSnapshot(P, 2)).toMatchObject({ revision: 3, summary: '新' });
  });

  it('an outline snapshot shows its title; no snapshot shows the hint', async () => {
    await syncSnapshotToMemory(P, normalizeSnapshot({ chapterTitle: '世界观总纲', summary: '<b>不是标签</b>' }, 'outline-世界观总纲', -5)!);
    const { unmount } = render(<SnapshotViewer projectPath={P} chapterNumber={-5} onClose={() => undefined} />);
    expect(await screen.findByText('世界观总纲快照')).toBeTruthy();
    expect(screen.getByText('<b>不是标签</b>')).toBeTruthy();
    unmount();
    render(<SnapshotViewer projectPath={P} chapterNumber={9} onClose={() => undefined} />);
    expect(await screen.findByText('暂无可查看的快照，请先保存为正式章节并完成章节摄取。')).toBeTruthy();
  });
});

describe('recent chapters in mixed search', () => {
  it('takes the newest snapshots with their summaries', async () => {
    for (const n of [1, 2, 3]) await syncSnapshotToMemory(P, normalizeSnapshot({ summary: `第${n}章的事` }, `chapter-${n}`, n)!);
    const hits = await novelMixedSearch({ projectPath: P, query: '灰门', topK: 2, includeKeyword: false, includeRecentChapters: true });
    expect(hits.map((h) => [h.type, h.title, h.snippet])).toEqual([
      ['recent_chapter', '第3章', '第3章的事'],
      ['recent_chapter', '第2章', '第2章的事'],
    ]);
  });
});
