// The analysis tasks of the open project and the one scheduler that runs them. The store follows
// the project: initialising another project (or the shell's reset on a switch) disposes the old
// scheduler, whose requests are aborted and whose running tasks end paused, and a slow load of
// the old project gives up when a newer initialisation has started.
import { create } from 'zustand';
import {
  buildConfigForModelRef,
  isConfigUsable,
  maxContextSizeOf,
  resolveDefaultModel,
  RequestTraceRecorder,
  readModelSettings,
  type LlmConfig,
  type LlmRequestTrace,
} from '../llm';
import { projectKey, loadChapterList } from '../project/book-analysis/library';
import { withKeyLock } from '../lib/key-lock';
import { projectState } from '../project/project-scope';
import { useWikiStore } from '../project/wiki-store';
import type { AnalysisAdapter, AnalysisProgress } from './analysis-adapter';
import {
  ANALYSIS_SKILLS,
  normBook,
  normalizeSkills,
  plannedChunk,
  removeAnalysisChunks,
  saveAnalysisTask,
  type AnalysisChunk,
  type AnalysisModule,
  type AnalysisRange,
  type AnalysisSkill,
  type AnalysisTask,
} from './analysis-records';
import { setAnalysisTasks } from './analysis-seams';
import { createCharactersAdapter } from './characters-adapter';
import { createStoryAdapter } from './story-adapter';
import { createStyleAdapter } from './style-adapter';
import { loadAnalysisState } from './analysis-state';
import { saveRecognizedCharacters, type RecognizedCharacter } from './characters-records';
import { chunkCharLimitForContext, planAnalysisChunks } from './chunk-plan';
import { createAnalysisScheduler, UNKNOWN_TASK, type AnalysisScheduler } from './scheduler';

/** The skills the engine brings, one adapter each. */
const ADAPTERS: Partial<Record<AnalysisSkill, AnalysisAdapter>> = {
  characters: createCharactersAdapter(),
  story: createStoryAdapter(),
  style: createStyleAdapter(),
};

/** Once per open novel, when the store first follows one: leaving the novel stops its analyses
 * (their tasks are left paused) and empties the store. */
const stopWithNovel = projectState('book-analysis tasks', (scope) => scope.add(clearBookAnalysisTasks));

export const NO_ANALYSIS_PROJECT = '请先初始化拆书分析项目';
export const NOT_INITIALISED = '分析任务尚未初始化';

/** The model a task runs with: its own choice when it still resolves, else the project default. */
export interface AnalysisModelChoice {
  config: LlmConfig;
  usable: boolean;
}

export type AnalysisModelResolver = (modelKey: string | undefined) => AnalysisModelChoice;

const settingsResolver: AnalysisModelResolver = (modelKey) => {
  const s = readModelSettings();
  const base = useWikiStore.getState().llmConfig as unknown as LlmConfig;
  const key = (modelKey ?? '').trim();
  const config = key ? buildConfigForModelRef(key, base, s.providerConfigs) : resolveDefaultModel(base);
  return { config, usable: isConfigUsable(config, s.providerConfigs) };
};

let resolveModel: AnalysisModelResolver = settingsResolver;

/** The model a task with this choice would run with; the view's library actions ask the same. */
export function resolveAnalysisModel(modelKey: string | undefined): AnalysisModelChoice {
  return resolveModel(modelKey);
}

/** Where tasks get their model; the page harness and tests install their own. */
export function setAnalysisModelResolver(resolver?: AnalysisModelResolver): void {
  resolveModel = resolver ?? settingsResolver;
}

export interface CreateTaskInput {
  bookId: string;
  bookPath: string;
  batchId?: string | null;
  selectedSkills: AnalysisSkill[];
  forceNew?: boolean;
  forceRefresh?: boolean;
}

interface TaskStoreState {
  projectPath: string | null;
  tasks: AnalysisTask[];
  chunks: AnalysisChunk[];
  progresses: Record<string, AnalysisProgress>;
  initializeProject(projectPath: string): Promise<void>;
  createAwaitingRangeTask(input: CreateTaskInput): Promise<AnalysisTask | null>;
  /** `chapters`: the book's chapter list the range was chosen from, when the caller has just read it. */
  configureTaskRange(taskId: string, range: AnalysisRange, selectedSkills?: AnalysisSkill[], options?: { modelKey?: string; styleDepth?: 'full' | 'fast'; chapters?: ReadonlyArray<RangeChapterInput> }): Promise<AnalysisTask>;
  setTaskRecognizedCharacters(taskId: string, characters: RecognizedCharacter[]): Promise<AnalysisTask>;
  /** `start`: the analysis starts at once, as `startTask` would start it. */
  confirmCharacterSelection(taskId: string, characterIds: string[], options?: { start?: boolean }): Promise<AnalysisTask>;
  failTask(taskId: string, message: string): Promise<AnalysisTask>;
  /** A task whose character recognition failed goes back to waiting for its characters, to recognise them again. */
  reopenCharacterRecognition(taskId: string): Promise<AnalysisTask>;
  startTask(taskId: string): Promise<void>;
  pauseTask(taskId: string): Promise<void>;
  continueTask(taskId: string): Promise<void>;
  retryFailedChunk(taskId: string, skill: AnalysisSkill, chunkId: string): Promise<void>;
  cancelTask(taskId: string): Promise<void>;
  setRuntimeProgress(key: string, progress: AnalysisProgress | null): void;
  recordTaskRequestTrace(taskId: string, trace: LlmRequestTrace): void;
}

/** A chapter as the range's plan needs it. */
export interface RangeChapterInput {
  chapterId: string;
  order: number;
  wordCount: number;
}

let scheduler: AnalysisScheduler | null = null;
let unsubscribe: (() => void) | null = null;
let generation = 0;
let counter = 0;
/** Tasks made under a new name in this run of the program and not configured yet: none of them
 * has a chunk folder on disk. */
const neverConfigured = new Set<string>();

const RECOGNITION = ':characters:recognition';

function publishToSeams(projectPath: string | null, tasks: AnalysisTask[]): void {
  if (projectPath) setAnalysisTasks(projectPath, tasks.map((t) => ({ bookId: t.bookId, status: t.status })));
}

/** Saves of one task run one after another, each of the task as it was when asked for. */
function chainSave(task: AnalysisTask): Promise<void> {
  const copy = structuredClone(task);
  return withKeyLock(`analysis-task:${task.id}`, () => saveAnalysisTask(copy));
}

function taskIdFor(batchId: string | null, bookId: string, fresh: boolean): string {
  const base = `analysis-${batchId ?? 'manual'}-${bookId}`.replace(/[^A-Za-z0-9_-]/g, '-');
  return fresh ? `${base}-${Date.now().toString(36)}-${(counter++).toString(36)}` : base;
}

function newModule(skill: AnalysisSkill, selected: boolean, now: number): AnalysisModule {
  return { skill, status: selected ? 'pending' : 'skipped', range: { startOrder: 1, endOrder: 1 }, chunkIds: [], completedChunkIds: [], failedChunkId: null, resultPath: null, analysisVersion: 1, updatedAt: now };
}

/** The store's own operations are one object so the scheduler's updates can reach it. */
export const useBookAnalysisTaskStore = create<TaskStoreState>((set, get) => {
  const findTask = (taskId: string) => {
    const t = get().tasks.find((x) => x.id === taskId);
    if (!t) throw new Error(UNKNOWN_TASK);
    return t;
  };

  const putTask = (task: AnalysisTask, chunks?: AnalysisChunk[]) => {
    const tasks = get().tasks.some((t) => t.id === task.id) ? get().tasks.map((t) => (t.id === task.id ? task : t)) : [...get().tasks, task];
    const all = chunks ? [...get().chunks.filter((c) => c.taskId !== task.id), ...chunks] : get().chunks;
    set({ tasks, chunks: all });
    publishToSeams(get().projectPath, tasks);
    scheduler?.registerTask(task, chunks);
  };

  const saveAndPut = async (task: AnalysisTask, chunks?: AnalysisChunk[]) => {
    await chainSave(task);
    putTask(task, chunks);
    return task;
  };

  return {
    projectPath: null,
    tasks: [],
    chunks: [],
    progresses: {},

    async initializeProject(projectPath) {
      if (!projectPath || !projectPath.trim()) throw new Error('项目路径不能为空');
      stopWithNovel();
      const key = projectKey(projectPath);
      if (get().projectPath === key && scheduler) return;
      const mine = ++generation;
      await disposeScheduler();
      set({ projectPath: key, tasks: [], chunks: [], progresses: {} });
      const state = await loadAnalysisState(key);
      if (mine !== generation) return;
      const next = createAnalysisScheduler({ adapters: ADAPTERS, llmConfig: (task) => resolveModel(task.modelKey).config });
      next.initialize(state.tasks, state.chunks);
      scheduler = next;
      set({ tasks: state.tasks, chunks: state.chunks });
      publishToSeams(key, state.tasks);
      unsubscribe = next.subscribe((snap) => {
        if (scheduler !== next) return;
        const kept = Object.fromEntries(Object.entries(get().progresses).filter(([k]) => k.endsWith(RECOGNITION)));
        set({ tasks: snap.tasks, chunks: snap.chunks, progresses: { ...kept, ...snap.progresses } });
        publishToSeams(key, snap.tasks);
      });
    },

    async createAwaitingRangeTask(input) {
      const projectPath = get().projectPath;
      if (!projectPath) throw new Error(NO_ANALYSIS_PROJECT);
      const skills = normalizeSkills(input.selectedSkills);
      if (!skills.length) return null;
      const batchId = input.batchId ?? null;
      if (!input.forceNew && !input.forceRefresh) {
        const existing = get().tasks.find((t) => (t.batchId ?? null) === batchId && t.bookId === input.bookId);
        if (existing) return existing;
      }
      const now = Date.now();
      const modules = Object.fromEntries(ANALYSIS_SKILLS.map((s) => [s, newModule(s, skills.includes(s), now)])) as Record<AnalysisSkill, AnalysisModule>;
      const task: AnalysisTask = {
        version: 1,
        id: taskIdFor(batchId, input.bookId, input.forceNew === true || input.forceRefresh === true),
        batchId,
        projectPath,
        bookPath: normBook(input.bookPath),
        bookId: input.bookId,
        selectedSkills: skills,
        forceRefresh: input.forceRefresh === true,
        range: null,
        status: 'awaiting-range',
        currentSkill: null,
        modules,
        error: null,
        createdAt: now,
        updatedAt: now,
        startedAt: null,
        completedAt: null,
      };
      const saved = await saveAndPut(task, []);
      if (input.forceNew === true || input.forceRefresh === true) neverConfigured.add(task.id);
      return saved;
    },

    async configureTaskRange(taskId, range, selectedSkills, options = {}) {
      const task = findTask(taskId);
      const skills = normalizeSkills(selectedSkills ?? task.selectedSkills);
      if (!skills.length) throw new Error('请至少选择一个提取项目');
      // The list the range was chosen from is the one it is planned over: listing the folder again
      // right after the caller did only costs a round trip.
      const chapters = options.chapters ?? (await loadChapterList(task.bookPath));
      const modelKey = options.modelKey !== undefined ? options.modelKey.trim() : task.modelKey ?? '';
      const model = resolveModel(modelKey || undefined);
      const plans = planAnalysisChunks(
        chapters.map((c) => ({ id: c.chapterId, order: c.order, wordCount: c.wordCount })),
        range,
        { maxChunkChars: chunkCharLimitForContext(maxContextSizeOf(model.config)) },
      );
      const now = Date.now();
      const modules = { ...task.modules };
      for (const s of ANALYSIS_SKILLS) {
        const old = task.modules[s] ?? newModule(s, false, now);
        modules[s] = skills.includes(s)
          ? { ...old, status: 'pending', range: { ...range }, chunkIds: plans.map((p) => p.id), completedChunkIds: [], failedChunkId: null, resultPath: null, analysisVersion: (old.analysisVersion ?? 0) + 1, updatedAt: now }
          : { ...old, status: 'skipped', range: { ...range }, chunkIds: [], completedChunkIds: [], failedChunkId: null, updatedAt: now };
        if (skills.includes(s)) delete modules[s].summary;
      }
      const next: AnalysisTask = {
        ...task,
        selectedSkills: skills,
        range: { ...range },
        status: skills.includes('characters') ? 'awaiting-character-selection' : 'queued',
        currentSkill: null,
        error: null,
        modules,
        styleDepth: options.styleDepth ?? task.styleDepth,
        updatedAt: now,
      };
      if (modelKey) next.modelKey = modelKey;
      else delete next.modelKey;
      if (!next.styleDepth) delete next.styleDepth;
      delete next.recognizedCharacters;
      delete next.targetCharacters;
      // The plan goes in the task record, so the range costs one durable write: a chunk with no
      // record of its own is pending, and its record is written when the chunk first changes. A
      // crash at any point leaves either the old task or the new one with every chunk pending.
      const planId = `${now.toString(36)}-${(counter++).toString(36)}`;
      next.chunkPlan = { id: planId, chunks: plans };
      const chunks: AnalysisChunk[] = skills.flatMap((skill) => plans.map((p) => plannedChunk(taskId, skill, planId, p, now)));
      // Once configured (or tried), a task may have a chunk folder: a later range removes it once
      // the new plan is on disk. Records of an earlier range left by a failed removal (or a crash
      // before it) name another plan and are not read as this range's.
      const folderAbsent = neverConfigured.delete(taskId);
      await chainSave(next);
      if (!folderAbsent) await removeAnalysisChunks(next.bookPath, taskId).catch((err) => console.warn('[book-analysis] 旧的区块记录未能删除，新范围不受影响', err));
      putTask(next, chunks);
      return next;
    },

    async setTaskRecognizedCharacters(taskId, characters) {
      const task = findTask(taskId);
      if (task.status !== 'awaiting-character-selection') throw new Error('当前任务不在待选择角色状态');
      // The book keeps its last recognition too: skill documents offer its characters. The two
      // files are independent, so they are written together; both settle before a failure is told.
      const next = { ...task, recognizedCharacters: characters, updatedAt: Date.now() };
      const written = await Promise.allSettled([saveRecognizedCharacters(task.bookPath, characters), chainSave(next)]);
      const failed = written.find((r): r is PromiseRejectedResult => r.status === 'rejected');
      if (failed) throw failed.reason;
      putTask(next);
      return next;
    },

    async confirmCharacterSelection(taskId, characterIds, options = {}) {
      const task = findTask(taskId);
      if (task.status !== 'awaiting-character-selection') throw new Error('当前任务不在待选择角色状态');
      const recognised = task.recognizedCharacters ?? [];
      if (!recognised.length) throw new Error('尚未完成角色识别');
      const chosen = recognised.filter((c) => characterIds.includes(c.id));
      if (!chosen.length) throw new Error('请至少选择一个角色');
      const next: AnalysisTask = { ...task, targetCharacters: chosen, status: 'queued', updatedAt: Date.now() };
      if (!options.start || !scheduler || startRefusal(next)) {
        await saveAndPut(next);
        if (options.start) await get().startTask(taskId);
        return next;
      }
      // Started at once, the choice reaches the disk with the run's first record (which says
      // running, so a crash after it finds the task paused, to continue): a record saying queued
      // just before it would cost the start a durable write. A crash before that first record
      // leaves the task waiting for its characters, the recognition kept, to be chosen again.
      putTask(next);
      scheduler.enqueue(next, get().chunks.filter((c) => c.taskId === taskId));
      return next;
    },

    async failTask(taskId, message) {
      const task = findTask(taskId);
      return saveAndPut({ ...task, status: 'failed', error: message, updatedAt: Date.now() });
    },

    async reopenCharacterRecognition(taskId) {
      const task = findTask(taskId);
      if (!needsCharacterRecognition(task)) throw new Error('当前任务不需要重新识别角色');
      const next: AnalysisTask = { ...task, status: 'awaiting-character-selection', error: null, updatedAt: Date.now() };
      delete next.recognizedCharacters;
      return saveAndPut(next);
    },

    async startTask(taskId) {
      const task = get().tasks.find((t) => t.id === taskId);
      if (!scheduler || !task) throw new Error(NOT_INITIALISED);
      const refusal = startRefusal(task);
      if (refusal) throw new Error(refusal);
      scheduler.enqueue(task, get().chunks.filter((c) => c.taskId === taskId));
    },

    async pauseTask(taskId) {
      if (!scheduler) throw new Error(NOT_INITIALISED);
      findTask(taskId);
      scheduler.pauseTask(taskId);
    },

    async continueTask(taskId) {
      if (!scheduler) throw new Error(NOT_INITIALISED);
      findTask(taskId);
      scheduler.continueTask(taskId);
    },

    async retryFailedChunk(taskId, skill, chunkId) {
      if (!scheduler) throw new Error(NOT_INITIALISED);
      findTask(taskId);
      scheduler.retryFailedChunk(taskId, skill, chunkId);
    },

    async cancelTask(taskId) {
      const task = findTask(taskId);
      if (task.status === 'awaiting-range' || task.status === 'awaiting-character-selection') {
        await saveAndPut({ ...task, status: 'cancelled', error: null, updatedAt: Date.now() });
        return;
      }
      if (!scheduler) throw new Error(NOT_INITIALISED);
      scheduler.cancelTask(taskId);
    },

    setRuntimeProgress(key, progress) {
      const next = { ...get().progresses };
      if (progress) next[key] = { ...progress, percentage: Math.min(100, Math.max(0, Math.round(progress.percentage))) };
      else delete next[key];
      set({ progresses: next });
    },

    recordTaskRequestTrace(taskId, trace) {
      const task = get().tasks.find((t) => t.id === taskId);
      if (!task) return;
      if (scheduler) {
        scheduler.recordRequestTrace(task, { ...trace, surface: 'book-analysis' });
        return;
      }
      const recorder = new RequestTraceRecorder({ requests: task.requestTraces, requestIds: task.requestTraceIds, usageTotals: task.requestUsageTotals });
      recorder.record({ ...trace, surface: 'book-analysis' });
      const s = recorder.snapshot();
      const next = { ...task, requestTraces: s.requests, requestTraceIds: s.requestIds, requestUsageTotals: s.usageTotals, omittedRequestTraceCount: s.omittedRequestCount, updatedAt: Date.now() };
      set({ tasks: get().tasks.map((t) => (t.id === taskId ? next : t)) });
      void chainSave(next).catch((err) => console.warn('拆书请求用量保存失败，内存中的统计仍保留', err));
    },
  };
});

/** Why the task cannot start now, or null. */
function startRefusal(task: AnalysisTask): string | null {
  if (!task.range || task.status === 'awaiting-range') return '请先选择章节范围';
  if (task.status === 'awaiting-character-selection') return '请先选择要深度分析的角色';
  const model = resolveModel(task.modelKey);
  if (!model.usable) return task.modelKey ? `所选模型「${task.modelKey}」不可用，请重新选择模型或在设置中补全其配置` : '未配置可用模型，请先在设置中配置默认模型';
  return null;
}

async function disposeScheduler(): Promise<void> {
  unsubscribe?.();
  unsubscribe = null;
  const old = scheduler;
  scheduler = null;
  if (old) await old.dispose();
}

/** On a project switch: the old project's analyses stop (their tasks end paused) and the store
 * forgets them; a load still under way for it gives up. */
export function clearBookAnalysisTasks(): void {
  generation++;
  void disposeScheduler();
  useBookAnalysisTaskStore.setState({ projectPath: null, tasks: [], chunks: [], progresses: {} });
}

/** For the harness and tests: settles once every started run and save is done. */
export async function analysisTasksIdle(): Promise<void> {
  await scheduler?.whenIdle();
}

/**
 * A failed task that never got its characters: its failure was the recognition before the
 * analysis, so retrying it means recognising again, not running chunks that have no one to analyse.
 */
export function needsCharacterRecognition(task: Pick<AnalysisTask, 'status' | 'selectedSkills' | 'targetCharacters'>): boolean {
  return task.status === 'failed' && task.selectedSkills.includes('characters') && !task.targetCharacters?.length;
}
