import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { bookChapterFileText } from '../project/book-analysis/library';
import { resetFileServiceForTests } from '../project/fs';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import { registerWorkspaceServices, resetWorkspaceServices } from '../project/workspace-services';
import type { LlmConfig } from '../llm';
import type { AnalysisChunk, AnalysisModule, AnalysisSkill, AnalysisTask } from './analysis-records';
import { setAnalysisModelResolver, useBookAnalysisTaskStore } from './analysis-task-store';
import { useBookAnalysisUiStore } from './book-analysis-ui-store';
import { BookAnalysisView } from './BookAnalysisView';
import type { RecognizedCharacter } from './characters-records';

vi.mock('./analysis-model', () => ({
  askAnalysisModel: async () => JSON.stringify([
    { name: '林夜', importanceScore: 90, chapterIndices: [0, 1] },
    { name: '苏晚', importanceScore: 60, chapterIndices: [1] },
    { name: '路人', importanceScore: 10, chapterIndices: [0] },
  ]),
}));

const P = '/书/长夜';
const B = `${P}/book-analysis/book-t1`;
const MODEL: LlmConfig = { provider: 'openai', apiKey: 'sk-x', model: 'gpt-a' };
let bridge: FakeBridge;

const mod = (skill: AnalysisSkill, status: AnalysisModule['status'] = 'pending'): AnalysisModule => ({ skill, status, range: { startOrder: 1, endOrder: 3 }, chunkIds: [], completedChunkIds: [], failedChunkId: null, resultPath: null, analysisVersion: 1, updatedAt: 0 });
const awaiting = (skills: AnalysisSkill[]): AnalysisTask => ({
  version: 1, id: 't1', batchId: null, projectPath: P, bookPath: B, bookId: 'book-t1', selectedSkills: skills, forceRefresh: false, range: null, status: 'awaiting-range', currentSkill: null,
  modules: { characters: mod('characters'), story: mod('story'), style: mod('style') }, error: null, createdAt: 1, updatedAt: 5, startedAt: null, completedAt: null,
});

function installStore(initial: AnalysisTask[]) {
  const calls: string[] = [];
  const patch = (id: string, more: Partial<AnalysisTask>) => {
    const tasks = useBookAnalysisTaskStore.getState().tasks.map((t) => (t.id === id ? { ...t, ...more, updatedAt: t.updatedAt + 1 } : t));
    useBookAnalysisTaskStore.setState({ tasks });
    return tasks.find((t) => t.id === id)!;
  };
  useBookAnalysisTaskStore.setState({
    projectPath: P,
    tasks: initial,
    chunks: [],
    progresses: {},
    initializeProject: async () => undefined,
    configureTaskRange: async (id: string, range, skills) => (calls.push(`range ${range.startOrder}-${range.endOrder} ${skills?.join(',')}`), patch(id, { range, selectedSkills: skills ?? [], status: skills?.includes('characters') ? 'awaiting-character-selection' : 'queued' })),
    setTaskRecognizedCharacters: async (id: string, list: RecognizedCharacter[]) => (calls.push(`recognized ${list.length}`), patch(id, { recognizedCharacters: list })),
    confirmCharacterSelection: async (id: string, ids: string[], options?: { start?: boolean }) => (calls.push(`chosen ${ids.length}`, ...(options?.start ? [`start ${id}`] : [])), patch(id, { status: 'queued' })),
    startTask: async (id: string) => void calls.push(`start ${id}`),
    retryFailedChunk: async (id: string, skill: AnalysisSkill, chunkId: string) => void calls.push(`retry ${id} ${skill} ${chunkId}`),
    failTask: async (id: string, message: string) => (calls.push(`fail ${message}`), patch(id, { status: 'failed', error: message })),
    continueTask: async (id: string) => void calls.push(`continue ${id}`),
    reopenCharacterRecognition: async (id: string) => (calls.push(`reopen ${id}`), patch(id, { status: 'awaiting-character-selection', error: null })),
  } as Partial<ReturnType<typeof useBookAnalysisTaskStore.getState>>);
  return calls;
}

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  resetWorkspaceServices();
  setAnalysisModelResolver(() => ({ config: MODEL, usable: true }));
  bridge.put(`${B}/metadata.json`, JSON.stringify({ title: '长夜', totalChapters: 3, totalWords: 3000, sourceType: 'file', createdAt: 1, updatedAt: 1 }));
  for (let i = 1; i <= 3; i++) bridge.put(`${B}/chapters/ch-000${i}.md`, bookChapterFileText({ title: `第${i}章`, content: `林夜与苏晚第${i}次相见。`, order: i }));
  useBookAnalysisUiStore.setState({ selectedLibraryBookId: null, sidebarRefreshCounter: 0 });
  useWikiStore.setState({ ...initialWikiState(), project: { id: 'p1', name: '长夜', path: P }, activeView: 'bookAnalysis' });
});
afterEach(() => {
  cleanup();
  setAnalysisModelResolver();
});

async function chooseRange() {
  fireEvent.click(await screen.findByRole('button', { name: '选择章节' }));
  const dialog = await screen.findByRole('dialog');
  const [start, end] = within(dialog).getAllByRole('spinbutton');
  fireEvent.change(start, { target: { value: '1' } });
  fireEvent.change(end, { target: { value: '3' } });
  fireEvent.click(within(dialog).getByRole('button', { name: '开始分析' }));
}

describe('starting an analysis from the view', () => {
  it('with only the story skill the task starts right after the range', async () => {
    const calls = installStore([awaiting(['story'])]);
    render(<BookAnalysisView />);
    fireEvent.click(await screen.findByRole('tab', { name: '故事 Skill' }));
    await chooseRange();
    await waitFor(() => expect(calls).toEqual(['range 1-3 story', 'start t1']));
    // The dialog is let go before the task starts; the render that removes it may come after.
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });

  it('with characters the range runs recognition, then the selection starts the task with the leads chosen', async () => {
    const calls = installStore([awaiting(['characters', 'story'])]);
    render(<BookAnalysisView />);
    await chooseRange();
    const dialog = await screen.findByRole('dialog', { name: '识别出 3 个角色，请选择' });
    expect(within(dialog).getByText('已选 2 个角色')).toBeTruthy();
    expect(calls).toEqual(['range 1-3 characters,story', 'recognized 3']);
    fireEvent.click(within(dialog).getByRole('button', { name: '开始深度分析' }));
    await waitFor(() => expect(calls.slice(2)).toEqual(['chosen 2', 'start t1']));
    expect(JSON.parse(bridge.text(`${B}/recognized-characters.json`)!)).toHaveLength(3);
  });

  it('a task whose aggregate reports 85 % shows 90 % on its card', async () => {
    installStore([{ ...awaiting(['story']), status: 'running', currentSkill: 'story', range: { startOrder: 1, endOrder: 3 } }]);
    useBookAnalysisTaskStore.setState({ progresses: { 't1:story:aggregate': { stageLabel: '正在汇总主线与分支…', percentage: 85 } } });
    render(<BookAnalysisView />);
    fireEvent.click(await screen.findByRole('tab', { name: '故事 Skill' }));
    const bar = await screen.findByRole('progressbar', { name: '总体进度' });
    expect(bar.getAttribute('aria-valuenow')).toBe('90');
    expect(screen.getByText('90%')).toBeTruthy();
  });

  it.each([
    ['a failed step runs every failed chunk again', ['story'] as AnalysisSkill[], {}, ['continue t1']],
    ['a failed character recognition recognises again, then asks for the characters', ['characters'] as AnalysisSkill[], { targetCharacters: undefined }, ['reopen t1', 'recognized 3']],
  ])('重试当前步骤: %s', async (_name, skills, more, want) => {
    const calls = installStore([{ ...awaiting(skills), status: 'failed', currentSkill: null, range: { startOrder: 1, endOrder: 3 }, error: 'HTTP 500', ...more }]);
    const failed = (id: string): AnalysisChunk => ({ version: 1, id, taskId: 't1', skill: skills[0], chapterIds: ['ch-0001'], startOrder: 1, endOrder: 1, wordCount: 10, status: 'failed', attempts: 1, resultPath: null, error: 'HTTP 500', startedAt: 1, completedAt: null, updatedAt: 2 });
    useBookAnalysisTaskStore.setState({ chunks: [failed('chunk-0001-0001'), failed('chunk-0002-0002')] });
    render(<BookAnalysisView />);
    if (skills[0] === 'story') fireEvent.click(await screen.findByRole('tab', { name: '故事 Skill' }));
    fireEvent.click(await screen.findByRole('button', { name: '重试当前步骤' }));
    await waitFor(() => expect(calls).toEqual(want));
    if (skills[0] === 'characters') expect(await screen.findByRole('dialog', { name: '识别出 3 个角色，请选择' })).toBeTruthy();
  });

  it('a failed chunk offers 重试此区块, which retries that chunk of the same task', async () => {
    const calls = installStore([{ ...awaiting(['story']), status: 'failed', currentSkill: 'story', range: { startOrder: 1, endOrder: 3 }, error: '故事导图缺少第 3 章，请重试该区块' }]);
    const failed: AnalysisChunk = { version: 1, id: 'chunk-0001-0003', taskId: 't1', skill: 'story', chapterIds: ['ch-0001', 'ch-0002', 'ch-0003'], startOrder: 1, endOrder: 3, wordCount: 30, status: 'failed', attempts: 2, resultPath: null, error: '故事导图缺少第 3 章，请重试该区块', startedAt: 1, completedAt: null, updatedAt: 2 };
    useBookAnalysisTaskStore.setState({ chunks: [failed] });
    render(<BookAnalysisView />);
    fireEvent.click(await screen.findByRole('tab', { name: '故事 Skill' }));
    const list = await screen.findByRole('region', { name: '区块进度' });
    expect(within(list).getByText('失败 · 尝试 2')).toBeTruthy();
    expect(screen.getByText('当前区块：第 1/1 个（第 1～3 章）')).toBeTruthy();
    fireEvent.click(within(list).getByRole('button', { name: '重试此区块' }));
    await waitFor(() => expect(calls).toEqual(['retry t1 story chunk-0001-0003']));
  });

  it('the cards of a paused task and of a finished one say one thing each', async () => {
    const chunkOf = (i: number, status: AnalysisChunk['status']): AnalysisChunk => ({ version: 1, id: `chunk-${i}`, taskId: 't1', skill: 'story', chapterIds: [], startOrder: i, endOrder: i, wordCount: 10, status, attempts: 1, resultPath: null, error: null, startedAt: 1, completedAt: null, updatedAt: 2 });
    const base = awaiting(['story']);
    // The module is left running and its completed list empty: both are written only at publish.
    const paused: AnalysisTask = { ...base, status: 'paused', currentSkill: 'story', range: { startOrder: 1, endOrder: 9 }, modules: { ...base.modules, story: { ...mod('story', 'running'), range: { startOrder: 1, endOrder: 9 }, chunkIds: Array.from({ length: 9 }, (_, i) => `chunk-${i + 1}`) } } };
    installStore([paused]);
    useBookAnalysisTaskStore.setState({ chunks: Array.from({ length: 9 }, (_, i) => chunkOf(i + 1, i < 4 ? 'completed' : 'pending')) });
    render(<BookAnalysisView />);
    fireEvent.click(await screen.findByRole('tab', { name: '故事 Skill' }));
    const card = await screen.findByRole('region', { name: '分析任务' });
    expect(within(card).getByText('已暂停')).toBeTruthy();
    expect(within(card).getByRole('button', { name: '故事 · 待分析' })).toBeTruthy();
    expect(within(card).getByRole('button', { name: '从断点继续（已完成 4/9 区块）' })).toBeTruthy();
    const section = screen.getByRole('region', { name: '故事状态' });
    expect(within(section).getByText('待分析')).toBeTruthy();
    expect(within(section).getByText(/完成区块 4\/9/)).toBeTruthy();

    // Finished with one chunk skipped: the chunk keeps its retry, but is not "current".
    const done: AnalysisTask = { ...paused, status: 'completed', currentSkill: null, modules: { ...paused.modules, story: { ...paused.modules.story, status: 'completed', resultPath: `${B}/story-map.html`, completedChunkIds: ['chunk-1'], summary: '已用 1/2 个成功区块完成汇总；1 个区块失败已跳过' } } };
    useBookAnalysisTaskStore.setState({ tasks: [done], chunks: [chunkOf(1, 'completed'), chunkOf(2, 'failed')] });
    await waitFor(() => expect(screen.queryByRole('button', { name: '从断点继续（已完成 4/9 区块）' })).toBeNull());
    expect(screen.getByRole('button', { name: '重试此区块' })).toBeTruthy();
    expect(screen.queryByText(/当前区块：/)).toBeNull();
  });

  it('a story map published while its task runs on is listed at once', async () => {
    const base = awaiting(['story', 'style']);
    const running: AnalysisTask = { ...base, status: 'running', currentSkill: 'story', range: { startOrder: 1, endOrder: 3 }, modules: { ...base.modules, story: mod('story', 'running') } };
    installStore([running]);
    render(<BookAnalysisView />);
    fireEvent.click(await screen.findByRole('tab', { name: '故事 Skill' }));
    expect(await screen.findByText('尚未提取故事导图。请先分析「故事」技能生成导图。')).toBeTruthy();
    bridge.put(`${B}/story-map.html`, '<html><body>导图</body></html>');
    const published: AnalysisTask = { ...running, currentSkill: 'style', updatedAt: 9, modules: { ...running.modules, story: { ...mod('story', 'completed'), resultPath: `${B}/story-map.html`, updatedAt: 9 }, style: mod('style', 'running') } };
    useBookAnalysisTaskStore.setState({ tasks: [published] });
    await waitFor(() => expect(screen.queryByText('尚未提取故事导图。请先分析「故事」技能生成导图。')).toBeNull());
    expect(await screen.findByText('故事导图')).toBeTruthy();
  });

  it('a completed task outside a batch is announced once with 查看结果, a batch task not at all', async () => {
    const notices: Array<[string, string, string | undefined]> = [];
    registerWorkspaceServices({ notify: (kind, message, options) => void notices.push([kind, message, options?.action?.label]) });
    const done = { ...awaiting(['story', 'style']), status: 'completed' as const, range: { startOrder: 1, endOrder: 3 } };
    installStore([done, { ...done, id: 't2', batchId: 'b1' }]);
    render(<BookAnalysisView />);
    await screen.findByRole('tab', { name: '故事 Skill' });
    useBookAnalysisTaskStore.setState({ tasks: [...useBookAnalysisTaskStore.getState().tasks] });
    await waitFor(() => expect(notices).toEqual([['success', '拆书任务已完成，结果已更新。', '查看结果']]));
    useBookAnalysisTaskStore.setState({ tasks: useBookAnalysisTaskStore.getState().tasks.map((t) => ({ ...t })) });
    await new Promise((r) => setTimeout(r, 50));
    expect(notices).toHaveLength(1);
  });
});
