// What the writer does in the book analysis view, as one hook: choosing a range, recognising
// characters and choosing them, re-extracting a skill, generating character skills, adding one to
// the soul library, and the task card's controls. The view keeps the tab and the selected
// character; the open dialog lives here because every action ends by opening or closing one.
import { useRef, useState } from 'react';
import { loadChapterList } from '../project/book-analysis/library';
import { refreshProjectState } from '../project/file-tree-refresh';
import type { AnalysisSkill, AnalysisTask } from './analysis-records';
import { needsCharacterRecognition, resolveAnalysisModel, useBookAnalysisTaskStore } from './analysis-task-store';
import { recognizeRangeCharacters, skillCandidateRows, skillOf, type Notify, type SkillCandidateRow } from './book-actions';
import type { BookDetail } from './book-detail';
import { generateSkillsForCharacters, skillCandidatesFor } from './book-skills';
import { addSkillsToSoulLibrary } from './book-souls';
import type { LibraryBook } from './library-books';
import type { RangeChapter, RangeChoice } from './RangeDialog';
import type { TaskActions } from './TaskCard';

export type OpenDialog =
  | { kind: 'range'; taskId: string; locked?: AnalysisSkill[]; chapters: RangeChapter[]; initial: { skills: AnalysisSkill[]; range?: { startOrder: number; endOrder: number } | null; modelKey?: string; styleDepth?: 'full' | 'fast' } }
  | { kind: 'select'; taskId: string }
  | { kind: 'skills'; candidates: SkillCandidateRow[]; fromRecognition: boolean }
  | { kind: 'import' };

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

/** The model a library action of the view asks: the task's own, else the project default. */
function resolveRecognitionModel(task: AnalysisTask | null | undefined) {
  const choice = resolveAnalysisModel(task?.modelKey);
  return choice.usable ? choice.config : null;
}

async function rangeChapters(bookPath: string): Promise<RangeChapter[]> {
  const list = await loadChapterList(bookPath);
  return list.map((c) => ({ chapterId: c.chapterId, order: c.order, title: c.title, wordCount: c.wordCount }));
}

export interface BookViewContext {
  projectPath: string | null;
  book: LibraryBook | null;
  detail: BookDetail | null;
  /** The book's most recently updated task: its model and depth are the next task's defaults. */
  latestTask: AnalysisTask | null;
  characterId: string | null;
  notify: Notify;
  reloadLibrary: () => void;
}

export function useBookViewActions(ctx: BookViewContext) {
  const [dialog, setDialog] = useState<OpenDialog | null>(null);
  const [adding, setAdding] = useState(false);
  // Handlers called later (a notice's action, a dialog's answer) read the latest state.
  const latest = useRef(ctx);
  latest.current = ctx;
  const { notify } = ctx;

  const openRange = async (task: AnalysisTask, locked?: AnalysisSkill[]) => {
    setDialog({ kind: 'range', taskId: task.id, locked, chapters: await rangeChapters(task.bookPath), initial: { skills: task.selectedSkills, range: task.range, modelKey: task.modelKey, styleDepth: task.styleDepth } });
  };

  const reExtract = async (skill: AnalysisSkill) => {
    const { book, projectPath, detail, latestTask } = latest.current;
    if (!book || !projectPath) return;
    try {
      const task = await useBookAnalysisTaskStore.getState().createAwaitingRangeTask({ bookId: book.id, bookPath: book.path, selectedSkills: [skill], forceNew: true, forceRefresh: true });
      if (!task) return;
      const lastRange = detail?.analysisManifest?.modules?.[skill]?.range ?? null;
      setDialog({ kind: 'range', taskId: task.id, locked: [skill], chapters: await rangeChapters(book.path), initial: { skills: [skill], range: lastRange, modelKey: latestTask?.modelKey, styleDepth: latestTask?.styleDepth } });
    } catch (err) {
      notify('error', `分析失败：${errorText(err)}`);
    }
  };

  const runRecognition = async (taskId: string, chapters: RangeChapter[]) => {
    const store = useBookAnalysisTaskStore.getState();
    const task = store.tasks.find((t) => t.id === taskId);
    if (!task?.range) return;
    const key = `${taskId}:characters:recognition`;
    notify('info', '正在识别角色，完成后请勾选要深度分析的角色…');
    try {
      const found = await recognizeRangeCharacters({
        bookPath: task.bookPath,
        chapters,
        range: task.range,
        llmConfig: resolveRecognitionModel(task),
        forceRefresh: task.forceRefresh,
        onProgress: (p) => store.setRuntimeProgress(key, p),
        onRequestTrace: (trace) => {
          try {
            store.recordTaskRequestTrace(taskId, { ...trace, stage: 'recognition' });
          } catch (err) {
            console.warn('角色识别用量保存失败', err);
          }
        },
      });
      await store.setTaskRecognizedCharacters(taskId, found);
      setDialog({ kind: 'select', taskId });
      notify('success', `识别完成：共 ${found.length} 个角色，请选择后开始深度分析`);
    } catch (err) {
      await store.failTask(taskId, errorText(err)).catch(() => undefined);
      notify('error', `角色识别失败：${errorText(err)}`);
    } finally {
      store.setRuntimeProgress(key, null);
    }
  };

  const submitRange = async (taskId: string, choice: RangeChoice, chapters: RangeChapter[]) => {
    const store = useBookAnalysisTaskStore.getState();
    try {
      await store.configureTaskRange(taskId, choice.range, choice.skills, { modelKey: choice.modelKey || undefined, styleDepth: choice.styleDepth, chapters });
      setDialog(null);
      if (choice.skills.includes('characters')) await runRecognition(taskId, chapters);
      else await store.startTask(taskId);
    } catch (err) {
      notify('error', `分析失败：${errorText(err)}`);
    }
  };

  const confirmCharacters = async (taskId: string, ids: string[]) => {
    try {
      await useBookAnalysisTaskStore.getState().confirmCharacterSelection(taskId, ids, { start: true });
      setDialog(null);
    } catch (err) {
      notify('error', `启动深度分析失败：${errorText(err)}`);
    }
  };

  const openSkillDialog = async () => {
    const d = latest.current.detail;
    if (!d) return;
    const { rows, fromRecognition } = skillCandidateRows(d);
    setDialog({ kind: 'skills', candidates: rows, fromRecognition });
  };

  const generateSkills = async (ids: string[]) => {
    const { detail: d, projectPath, latestTask: task, reloadLibrary } = latest.current;
    if (!d || !projectPath) return;
    try {
      const picked = await skillCandidatesFor({ path: d.path, recognizedCharacters: d.recognizedCharacters, characters: d.characters }, ids);
      if (!picked.length) {
        notify('info', '没有匹配到可生成的角色。');
        setDialog(null);
        return;
      }
      const config = resolveRecognitionModel(task);
      if (!config) throw new Error('未配置可用的模型，请先在设置中配置 LLM');
      const made = await generateSkillsForCharacters(picked, d.metadata, d.path, config, undefined, undefined, (trace) => {
        if (!task) return;
        try {
          useBookAnalysisTaskStore.getState().recordTaskRequestTrace(task.id, { ...trace, stage: 'skill-generation' });
        } catch (err) {
          console.warn('拆书附属请求用量保存失败', err);
        }
      });
      setDialog(null);
      reloadLibrary();
      notify('success', `已生成 ${made.length} 个角色 Skill，可在角色面板中查看并加入自定义灵魂库。`);
    } catch (err) {
      notify('error', `角色 Skill 生成失败：${errorText(err)}`);
    }
  };

  const addToSouls = async () => {
    const { detail: d, projectPath, characterId, reloadLibrary } = latest.current;
    if (!d || !projectPath) return;
    const character = d.characters.find((c) => c.id === characterId) ?? [...d.characters].sort((a, b) => b.importance - a.importance)[0];
    const skill = character ? skillOf(d.skills, character) : undefined;
    if (!character || !skill) return notify('error', '未找到当前角色的 Skill，请重新提取角色。');
    if (d.addedAuraCharacterIds.includes(character.id)) return notify('info', `「${character.name}」已加入自定义灵魂库，无需重复加入。`);
    setAdding(true);
    try {
      const added = await addSkillsToSoulLibrary(projectPath, d.metadata, d.characters, d.skills, [skill.id]);
      if (!added.length) notify('info', `「${character.name}」已加入自定义灵魂库，无需重复加入。`);
      else {
        await refreshProjectState(projectPath);
        notify('success', `已将「${character.name}」加入自定义灵魂库。`);
      }
      reloadLibrary();
    } catch (err) {
      notify('error', `添加失败：${errorText(err)}`);
    } finally {
      setAdding(false);
    }
  };

  const taskActions: TaskActions = {
    pause: (id) => useBookAnalysisTaskStore.getState().pauseTask(id),
    resume: (id) => useBookAnalysisTaskStore.getState().continueTask(id),
    retry: async (task) => {
      const store = useBookAnalysisTaskStore.getState();
      if (needsCharacterRecognition(task)) {
        await store.reopenCharacterRecognition(task.id);
        await runRecognition(task.id, await rangeChapters(task.bookPath));
        return;
      }
      // Every failed chunk of the step runs again: retrying only the first would publish the
      // step from that one chunk while the others were never tried a second time.
      await store.continueTask(task.id);
    },
    cancel: (id) => useBookAnalysisTaskStore.getState().cancelTask(id),
    retryChunk: (id, skill, chunkId) => useBookAnalysisTaskStore.getState().retryFailedChunk(id, skill, chunkId),
    notifyError: (message) => notify('error', message),
  };

  return { dialog, setDialog, adding, openRange, reExtract, submitRange, confirmCharacters, openSkillDialog, generateSkills, addToSouls, taskActions };
}
