import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { bookChapterFileText, loadChapterList } from '../project/book-analysis/library';
import type { LlmConfig } from '../llm';
import { isBookBeingAnalysed } from './analysis-seams';
import { disposeProjectScope } from '../project/project-scope';
import { loadAnalysisState } from './analysis-state';
import { analysisTasksIdle, setAnalysisModelResolver, useBookAnalysisTaskStore } from './analysis-task-store';
import type { RecognizedCharacter } from './characters-records';

let pending: Array<{ signal?: AbortSignal }> = [];
vi.mock('./analysis-model', () => ({
  askAnalysisModel: (_c: unknown, _m: unknown, request: { signal?: AbortSignal }) => {
    pending.push(request);
    return new Promise((_resolve, reject) => request.signal?.addEventListener('abort', () => reject(new Error('aborted'))));
  },
}));

const P = '/书/长夜';
const B = `${P}/book-analysis/book-t1`;
const MODEL: LlmConfig = { provider: 'openai', apiKey: 'sk-x', model: 'gpt-a', maxContextSize: 32_000 };
let bridge: FakeBridge;
let usable = true;
const store = () => useBookAnalysisTaskStore.getState();

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  pending = [];
  usable = true;
  setAnalysisModelResolver(() => ({ config: MODEL, usable }));
  bridge.put(`${B}/metadata.json`, JSON.stringify({ title: '长夜', totalChapters: 3, totalWords: 30, sourceType: 'file', createdAt: 1, updatedAt: 1 }));
  for (let i = 1; i <= 3; i++) bridge.put(`${B}/chapters/ch-000${i}.md`, bookChapterFileText({ title: `第${i}章`, content: `张三第${i}次出场。`, order: i }));
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  disposeProjectScope();
  setAnalysisModelResolver();
});

const ZHANG: RecognizedCharacter = { id: 'c1', name: '张三', aliases: [], appearances: 3, chapterIndices: [0, 1, 2], importanceScore: 90, category: '主角', sourceBook: '长夜' };

describe('the analysis task store', () => {
  it('needs a project before it makes tasks', async () => {
    await expect(store().initializeProject('  ')).rejects.toThrow('项目路径不能为空');
    await expect(store().createAwaitingRangeTask({ bookId: 'book-t1', bookPath: B, selectedSkills: ['characters'] })).rejects.toThrow('请先初始化拆书分析项目');
  });

  it('takes a task from range to chosen characters, with the messages of each wrong step', async () => {
    await store().initializeProject(P);
    expect(await store().createAwaitingRangeTask({ bookId: 'book-t1', bookPath: B, selectedSkills: [] })).toBeNull();
    const task = (await store().createAwaitingRangeTask({ bookId: 'book-t1', bookPath: B, batchId: 'b 1', selectedSkills: ['style', 'characters'] }))!;
    expect(task.id).toBe('analysis-b-1-book-t1');
    const again = (await store().createAwaitingRangeTask({ bookId: 'book-t1', bookPath: B, batchId: 'b 1', selectedSkills: ['characters'], forceNew: true }))!;
    expect(again.id).toMatch(/^analysis-b-1-book-t1-[0-9a-z]+-[0-9a-z]+$/);
    await store().cancelTask(again.id);
    expect(task.selectedSkills).toEqual(['characters', 'style']);
    expect(await store().createAwaitingRangeTask({ bookId: 'book-t1', bookPath: B, batchId: 'b 1', selectedSkills: ['characters'] })).toBe(store().tasks.find((t) => t.id === task.id));
    await expect(store().startTask(task.id)).rejects.toThrow('请先选择章节范围');
    await expect(store().configureTaskRange(task.id, { startOrder: 1, endOrder: 3 }, [])).rejects.toThrow('请至少选择一个提取项目');
    await expect(store().configureTaskRange(task.id, { startOrder: 2, endOrder: 5 })).rejects.toThrow('未找到第 4 章，无法开始分析');

    const configured = await store().configureTaskRange(task.id, { startOrder: 1, endOrder: 3 }, ['characters']);
    expect(configured).toMatchObject({ status: 'awaiting-character-selection', range: { startOrder: 1, endOrder: 3 } });
    expect(configured.modules.characters).toMatchObject({ status: 'pending', chunkIds: ['chunk-0001-0003'], analysisVersion: 2 });
    expect(configured.modules.style.status).toBe('skipped');
    expect(JSON.parse(bridge.text(`${B}/analysis/tasks/${task.id}.json`)!).chunkPlan.chunks).toEqual([{ id: 'chunk-0001-0003', chapterIds: ['ch-0001', 'ch-0002', 'ch-0003'], startOrder: 1, endOrder: 3, wordCount: expect.any(Number) }]);
    expect(store().chunks.filter((c) => c.taskId === task.id)).toMatchObject([{ id: 'chunk-0001-0003', skill: 'characters', status: 'pending', chapterIds: ['ch-0001', 'ch-0002', 'ch-0003'] }]);
    await expect(store().startTask(task.id)).rejects.toThrow('请先选择要深度分析的角色');
    await expect(store().confirmCharacterSelection(task.id, ['c1'])).rejects.toThrow('尚未完成角色识别');
    await store().setTaskRecognizedCharacters(task.id, [ZHANG]);
    expect(JSON.parse(bridge.text(`${B}/recognized-characters.json`)!)).toEqual([ZHANG]);
    await expect(store().confirmCharacterSelection(task.id, ['nobody'])).rejects.toThrow('请至少选择一个角色');
    const chosen = await store().confirmCharacterSelection(task.id, ['c1']);
    expect(chosen).toMatchObject({ status: 'queued', targetCharacters: [ZHANG] });
    await expect(store().setTaskRecognizedCharacters(task.id, [ZHANG])).rejects.toThrow('当前任务不在待选择角色状态');
    usable = false;
    await expect(store().startTask(task.id)).rejects.toThrow('未配置可用模型，请先在设置中配置默认模型');
  });

  it('a task whose recognition failed waits for its characters again, and only such a task', async () => {
    await store().initializeProject(P);
    const task = (await store().createAwaitingRangeTask({ bookId: 'book-t1', bookPath: B, selectedSkills: ['characters'] }))!;
    await store().configureTaskRange(task.id, { startOrder: 1, endOrder: 3 });
    await expect(store().reopenCharacterRecognition(task.id)).rejects.toThrow('当前任务不需要重新识别角色');
    await store().failTask(task.id, 'HTTP 500: Internal Server Error');
    const reopened = await store().reopenCharacterRecognition(task.id);
    expect(reopened).toMatchObject({ status: 'awaiting-character-selection', error: null });
    expect(JSON.parse(bridge.text(`${B}/analysis/tasks/${task.id}.json`)!)).toMatchObject({ status: 'awaiting-character-selection', error: null });
    await store().setTaskRecognizedCharacters(task.id, [ZHANG]);
    await store().confirmCharacterSelection(task.id, ['c1']);
    await store().failTask(task.id, '区块失败');
    // Its characters were chosen: the failure was the analysis, which a retry continues.
    await expect(store().reopenCharacterRecognition(task.id)).rejects.toThrow('当前任务不需要重新识别角色');
  });

  it('configuring a range is one durable write, the task record with its plan, and no chunk record', async () => {
    for (let i = 4; i <= 12; i++) bridge.put(`${B}/chapters/ch-${String(i).padStart(4, '0')}.md`, bookChapterFileText({ title: `第${i}章`, content: `张三第${i}次出场。`, order: i }));
    await store().initializeProject(P);
    const task = (await store().createAwaitingRangeTask({ bookId: 'book-t1', bookPath: B, selectedSkills: ['characters', 'story'], forceNew: true }))!;
    // The range dialog has listed the chapters (and the book kept their heads) before a range is
    // chosen, and hands that list on: the folder is not listed again.
    const listed = await loadChapterList(B);
    const before = bridge.calls.length;
    const configured = await store().configureTaskRange(task.id, { startOrder: 1, endOrder: 12 }, undefined, { chapters: listed });
    const writes = bridge.calls.slice(before).filter((c) => ['write_files_atomic', 'write_file_atomic', 'write_file', 'write_file_if_absent'].includes(c.command));
    expect(writes).toHaveLength(1);
    expect(bridge.calls.slice(before).filter((c) => !writes.includes(c)).map((c) => c.command)).toEqual([]);
    expect(writes[0].args.paths ?? [writes[0].args.path]).toEqual([`${B}/analysis/tasks/${task.id}.json`]);
    expect([...bridge.files.keys()].filter((f) => f.includes('/analysis/chunks/'))).toEqual([]);
    // Two chunks for each of the two skills, all pending, in memory as the plan says.
    expect(configured.modules.story.chunkIds).toEqual(['chunk-0001-0010', 'chunk-0011-0012']);
    expect(store().chunks.filter((c) => c.taskId === task.id).map((c) => `${c.skill}/${c.id}/${c.status}`)).toEqual([
      'characters/chunk-0001-0010/pending',
      'characters/chunk-0011-0012/pending',
      'story/chunk-0001-0010/pending',
      'story/chunk-0011-0012/pending',
    ]);
  });

  it('a crash between configuring and the first chunk leaves a task whose every chunk runs on the next start', async () => {
    for (let i = 4; i <= 12; i++) bridge.put(`${B}/chapters/ch-${String(i).padStart(4, '0')}.md`, bookChapterFileText({ title: `第${i}章`, content: `张三第${i}次出场。`, order: i }));
    await store().initializeProject(P);
    const task = (await store().createAwaitingRangeTask({ bookId: 'book-t1', bookPath: B, selectedSkills: ['characters'] }))!;
    await store().configureTaskRange(task.id, { startOrder: 1, endOrder: 12 });
    await store().setTaskRecognizedCharacters(task.id, [ZHANG]);
    await store().confirmCharacterSelection(task.id, ['c1']);
    // The program ends here: the next one reads only what is on disk.
    disposeProjectScope();
    const { tasks, chunks } = await loadAnalysisState(P);
    expect(tasks.find((t) => t.id === task.id)).toMatchObject({ status: 'queued' });
    expect(chunks.map((c) => [c.id, c.status, c.chapterIds.length])).toEqual([
      ['chunk-0001-0010', 'pending', 10],
      ['chunk-0011-0012', 'pending', 2],
    ]);
    await store().initializeProject(P);
    await store().startTask(task.id);
    for (let i = 0; i < 400 && pending.length < 2; i++) await new Promise((r) => setTimeout(r, 0));
    expect(pending).toHaveLength(2);
    expect(store().chunks.filter((c) => c.taskId === task.id).map((c) => c.status)).toEqual(['running', 'running']);
    disposeProjectScope();
    await analysisTasksIdle();
  });

  it('a configure whose task write fails is refused, leaves the store and disk as they were, and can be made again', async () => {
    await store().initializeProject(P);
    const task = (await store().createAwaitingRangeTask({ bookId: 'book-t1', bookPath: B, selectedSkills: ['characters'] }))!;
    bridge.failWhen('write_file_atomic', (args) => (String((args as { path: string }).path).includes('/tasks/') ? '磁盘已满' : null));
    await expect(store().configureTaskRange(task.id, { startOrder: 1, endOrder: 3 })).rejects.toThrow('磁盘已满');
    expect(store().tasks.find((t) => t.id === task.id)).toMatchObject({ status: 'awaiting-range', range: null });
    bridge.clearFailures();
    const { tasks, chunks } = await loadAnalysisState(P);
    expect(tasks.find((t) => t.id === task.id)).toMatchObject({ status: 'awaiting-range' });
    expect(chunks).toEqual([]);
    const again = await store().configureTaskRange(task.id, { startOrder: 1, endOrder: 3 });
    expect(again.modules.characters.chunkIds).toEqual(['chunk-0001-0003']);
    expect((await loadAnalysisState(P)).chunks).toMatchObject([{ id: 'chunk-0001-0003', status: 'pending' }]);
  });

  it('a task made under a new name writes its first range without asking after a chunk folder; a later range, or a name used before, removes the old folder', async () => {
    await store().initializeProject(P);
    const folderChecks = () => bridge.commands('file_exists').filter((c) => String(c.args.path).includes('/analysis/chunks/')).length;
    // A task under the book's plain name may have left records behind in an earlier run.
    bridge.put(`${B}/analysis/chunks/analysis-manual-book-t1/characters/chunk-0009-0009.json`, '{}');
    const plain = (await store().createAwaitingRangeTask({ bookId: 'book-t1', bookPath: B, selectedSkills: ['characters'] }))!;
    expect(plain.id).toBe('analysis-manual-book-t1');
    await store().configureTaskRange(plain.id, { startOrder: 1, endOrder: 3 });
    expect(folderChecks()).toBe(1);
    expect(bridge.exists(`${B}/analysis/chunks/${plain.id}/characters/chunk-0009-0009.json`)).toBe(false);

    const fresh = (await store().createAwaitingRangeTask({ bookId: 'book-t1', bookPath: B, selectedSkills: ['characters'], forceNew: true }))!;
    await store().configureTaskRange(fresh.id, { startOrder: 1, endOrder: 3 });
    expect(folderChecks()).toBe(1);
    // The second range removes the first one's records: the old chunk and its result are gone.
    bridge.put(`${B}/analysis/chunks/${fresh.id}/characters/chunk-0001-0003.json`, '{}');
    bridge.put(`${B}/analysis/chunks/${fresh.id}/characters/chunk-0001-0003.result.json`, '{}');
    await store().configureTaskRange(fresh.id, { startOrder: 2, endOrder: 3 });
    expect(folderChecks()).toBe(2);
    expect(bridge.exists(`${B}/analysis/chunks/${fresh.id}/characters/chunk-0001-0003.json`)).toBe(false);
    expect(bridge.exists(`${B}/analysis/chunks/${fresh.id}/characters/chunk-0001-0003.result.json`)).toBe(false);
  });

  it('records of an earlier range that could not be removed are not read as the new range’s', async () => {
    await store().initializeProject(P);
    const task = (await store().createAwaitingRangeTask({ bookId: 'book-t1', bookPath: B, selectedSkills: ['characters'] }))!;
    const first = await store().configureTaskRange(task.id, { startOrder: 1, endOrder: 3 });
    const record = `${B}/analysis/chunks/${task.id}/characters/chunk-0001-0003.json`;
    const old = { ...store().chunks.find((c) => c.taskId === task.id)!, status: 'completed', resultPath: record.replace('.json', '.result.json') };
    bridge.put(record, JSON.stringify(old));
    bridge.put(old.resultPath, '{"result":{},"evidence":[]}');
    bridge.failWhen('delete_file', () => '文件被占用');
    const second = await store().configureTaskRange(task.id, { startOrder: 1, endOrder: 3 });
    expect(second.chunkPlan!.id).not.toBe(first.chunkPlan!.id);
    expect(bridge.exists(record)).toBe(true);
    bridge.clearFailures();
    expect((await loadAnalysisState(P)).chunks).toMatchObject([{ id: 'chunk-0001-0003', status: 'pending', resultPath: null, planId: second.chunkPlan!.id }]);
  });

  it('re-configuring keeps the result of a module not selected this time', async () => {
    await store().initializeProject(P);
    const task = (await store().createAwaitingRangeTask({ bookId: 'book-t1', bookPath: B, selectedSkills: ['characters', 'style'] }))!;
    useBookAnalysisTaskStore.setState({ tasks: store().tasks.map((t) => ({ ...t, modules: { ...t.modules, style: { ...t.modules.style, resultPath: `${B}/style.md` } } })) });
    const next = await store().configureTaskRange(task.id, { startOrder: 1, endOrder: 2 }, ['characters'], { modelKey: 'openai/gpt-a' });
    expect(next.modules.style).toMatchObject({ status: 'skipped', resultPath: `${B}/style.md` });
    expect(next.modelKey).toBe('openai/gpt-a');
    await expect(store().startTask(next.id)).rejects.toThrow('请先选择要深度分析的角色');
  });

  it('a project switch stops a running analysis: its request is aborted and the task is left paused', async () => {
    await store().initializeProject(P);
    const task = (await store().createAwaitingRangeTask({ bookId: 'book-t1', bookPath: B, selectedSkills: ['characters'] }))!;
    await store().configureTaskRange(task.id, { startOrder: 1, endOrder: 3 });
    await store().setTaskRecognizedCharacters(task.id, [ZHANG]);
    await store().confirmCharacterSelection(task.id, ['c1']);
    await store().startTask(task.id);
    for (let i = 0; i < 200 && !pending.length; i++) await new Promise((r) => setTimeout(r, 0));
    expect(pending).toHaveLength(1);
    expect(store().tasks[0].status).toBe('running');
    expect(isBookBeingAnalysed(P, 'book-t1')).toBe(true);

    disposeProjectScope();
    expect(store().tasks).toEqual([]);
    expect(pending[0].signal?.aborted).toBe(true);
    for (let i = 0; i < 200 && JSON.parse(bridge.text(`${B}/analysis/tasks/${task.id}.json`)!).status !== 'paused'; i++) await new Promise((r) => setTimeout(r, 0));
    expect(JSON.parse(bridge.text(`${B}/analysis/tasks/${task.id}.json`)!)).toMatchObject({ status: 'paused' });
    expect(JSON.parse(bridge.text(`${B}/analysis/chunks/${task.id}/characters/chunk-0001-0003.json`)!)).toMatchObject({ status: 'pending' });

    // Opening the novel again finds it paused, ready to continue.
    await store().initializeProject(P);
    expect(store().tasks[0]).toMatchObject({ id: task.id, status: 'paused' });
    await analysisTasksIdle();
  });

  it('a selection confirmed to start at once is written by the run’s first record, saying running; a start refused keeps it queued', async () => {
    await store().initializeProject(P);
    const task = (await store().createAwaitingRangeTask({ bookId: 'book-t1', bookPath: B, selectedSkills: ['characters'] }))!;
    await store().configureTaskRange(task.id, { startOrder: 1, endOrder: 3 });
    await store().setTaskRecognizedCharacters(task.id, [ZHANG]);
    const file = `${B}/analysis/tasks/${task.id}.json`;
    const before = bridge.calls.length;
    const recordsWritten = () =>
      bridge.calls.slice(before).flatMap((c) => {
        const paths = (c.args.paths as string[] | undefined) ?? [String(c.args.path)];
        const contents = (c.args.contents as string[] | string | undefined) ?? [];
        return paths.flatMap((p, i) => (p === file ? [JSON.parse(Array.isArray(contents) ? contents[i] : contents) as { status: string; targetCharacters?: unknown[] }] : []));
      });
    await store().confirmCharacterSelection(task.id, ['c1'], { start: true });
    for (let i = 0; i < 200 && !pending.length; i++) await new Promise((r) => setTimeout(r, 0));
    expect(pending).toHaveLength(1);
    for (let i = 0; i < 200 && !recordsWritten().length; i++) await new Promise((r) => setTimeout(r, 5));
    expect(recordsWritten().map((r) => [r.status, r.targetCharacters?.length])).toEqual([['running', 1]]);
    disposeProjectScope();
    await analysisTasksIdle();

    await store().initializeProject(P);
    const other = (await store().createAwaitingRangeTask({ bookId: 'book-t1', bookPath: B, selectedSkills: ['characters'], forceNew: true }))!;
    await store().configureTaskRange(other.id, { startOrder: 1, endOrder: 3 });
    await store().setTaskRecognizedCharacters(other.id, [ZHANG]);
    usable = false;
    await expect(store().confirmCharacterSelection(other.id, ['c1'], { start: true })).rejects.toThrow('未配置可用模型');
    expect(JSON.parse(bridge.text(`${B}/analysis/tasks/${other.id}.json`)!)).toMatchObject({ status: 'queued', targetCharacters: [{ id: 'c1' }] });
  });

  it('cancelling a task still waiting for its range needs no scheduler run', async () => {
    await store().initializeProject(P);
    const task = (await store().createAwaitingRangeTask({ bookId: 'book-t1', bookPath: B, selectedSkills: ['characters'] }))!;
    await store().cancelTask(task.id);
    expect(store().tasks[0]).toMatchObject({ status: 'cancelled', error: null });
    await expect(store().pauseTask('nope')).rejects.toThrow('未找到分析任务');
  });
});
