// The page-side driver of the analysis engine spec: bundled on the fly and loaded into a page served
// by kavi-serve, it imports a novel through the import store, then runs a characters analysis over
// its chapters through the analysis task store (recognition, the writer's choice, the chunks,
// aggregate and publish) with the real bridge and the real model-call layer.
import type { LlmConfig } from '../../ui/llm';
import { readFiles } from '../../ui/project/fs';
import { loadChapterList, loadLibraryIndex, bookFolder } from '../../ui/project/book-analysis/library';
import { analysisTasksIdle, setAnalysisModelResolver, useBookAnalysisTaskStore } from '../../ui/book-analysis/analysis-task-store';
import { parseChapterFile } from '../../ui/book-analysis/characters-extraction';
import { llmRecognizeCharacters } from '../../ui/book-analysis/characters-recognition';
import { useNovelImportStore } from '../../ui/book-analysis/novel-import-store';

const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function until<T>(probe: () => T | null | undefined, what: string, limitMs = 60_000): Promise<T> {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`等待超时：${what}`);
    await wait(50);
  }
}

/** Imports the novel once and answers its book id. */
export async function importNovel(projectPath: string, sourcePath: string, fileName: string, fileSize: number): Promise<string> {
  const imports = useNovelImportStore.getState();
  await imports.initializeProject(projectPath);
  await imports.createBatch([{ sourcePath, fileName, fileSize }]);
  await until(() => useNovelImportStore.getState().tasks.find((t) => ['completed', 'failed', 'skipped'].includes(t.status)), 'the import');
  const task = useNovelImportStore.getState().tasks[0];
  if (task.status !== 'completed') throw new Error(`导入失败：${task.error ?? task.status}`);
  const entry = (await loadLibraryIndex(projectPath)).entries[0];
  return entry.bookId;
}

export interface AnalysisOutcome {
  taskId: string;
  status: string;
  error: string | null;
  recognized: string[];
  summary: string | null;
  resultReuse: unknown;
  progressLabels: string[];
}

/** One characters task over the whole book, as the view will drive it. */
export async function analyseCharacters(llmConfig: LlmConfig, projectPath: string, bookId: string): Promise<AnalysisOutcome> {
  setAnalysisModelResolver(() => ({ config: llmConfig, usable: true }));
  const store = useBookAnalysisTaskStore;
  await store.getState().initializeProject(projectPath);
  const bookPath = bookFolder(projectPath, bookId);
  const chapters = await loadChapterList(bookPath);
  const task = (await store.getState().createAwaitingRangeTask({ bookId, bookPath, selectedSkills: ['characters'], forceNew: true }))!;
  await store.getState().configureTaskRange(task.id, { startOrder: 1, endOrder: chapters.length });

  const texts = await readFiles(projectPath, chapters.map((c) => `${bookPath}/chapters/${c.chapterId}.md`));
  const contents = texts.map((r, index) => ({ index, content: 'text' in r ? parseChapterFile(r.text)?.content ?? '' : '' }));
  const recognized = await llmRecognizeCharacters({ chapters: contents, llmConfig, sourceBook: '灯下', bookPath, onRequestTrace: (t) => store.getState().recordTaskRequestTrace(task.id, t) });
  await store.getState().setTaskRecognizedCharacters(task.id, recognized);
  await store.getState().confirmCharacterSelection(task.id, recognized.map((c) => c.id));

  const labels = new Set<string>();
  const stop = store.subscribe((s) => {
    for (const p of Object.values(s.progresses)) labels.add(p.stageLabel);
  });
  await store.getState().startTask(task.id);
  await until(() => {
    const t = store.getState().tasks.find((x) => x.id === task.id);
    return t && ['completed', 'failed', 'cancelled'].includes(t.status) ? t : null;
  }, 'the analysis');
  await analysisTasksIdle();
  stop();
  const done = store.getState().tasks.find((x) => x.id === task.id)!;
  const box = document.getElementById('analysis-output') ?? document.body.appendChild(Object.assign(document.createElement('pre'), { id: 'analysis-output' }));
  box.textContent += `${done.status}：${recognized.map((c) => c.name).join('、')}\n`;
  return {
    taskId: done.id,
    status: done.status,
    error: done.error,
    recognized: recognized.map((c) => c.name),
    summary: done.modules.characters.summary ?? null,
    resultReuse: done.resultReuse ?? null,
    progressLabels: [...labels],
  };
}
