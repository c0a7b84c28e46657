// One run of the knowledge check as the lint view starts it, and what the writer does with a
// finding: fix it (directly or through the review queue), delete an orphan, open a page. The run
// lives in the workspace store so it survives leaving the view; in novel mode it is kept in the
// generation history and becomes the chapter's revision feedback.
import { buildContextPack, contextPackToPrompt, feedbackFromLintIssues, recordChapterRevisionFeedback } from '../context';
import { isConfigUsable, resolveDefaultModel, resolveRoleModel, type LlmConfig, type ProviderConfig } from '../llm';
import type { NovelModelSettings } from '../llm/settings-source';
import { parseChapterNumber } from '../project/chapter-frontmatter';
import { useActivityStore } from '../project/activity-store';
import { refreshProjectFileTree } from '../project/file-tree-refresh';
import { readLineField } from '../project/wiki-page';
import { useWikiStore } from '../project/wiki-store';
import { useReviewStore, type NewReviewItem } from '../project/review-store';
import { workspaceServices, type GenerationHistoryRecord, type NewGenerationHistoryRecord } from '../project/workspace-services';
import { cascadeDeleteWikiPagesWithRefs } from './delete';
import { addOrphanToIndex, callLintModel, chapterLintPrompt, knowledgePagePath, lintReviewItem, lintSummaries, parseLintBlocks, readNamedPage, structuralLint, wikiLintPrompt, type LintResult } from './lint';

export interface LintRun {
  runId: string;
  projectPath: string;
  filePath?: string;
  running: boolean;
  hasRun: boolean;
  results: LintResult[];
  error: string | null;
}

/** What a run reaches outside this floor; tests replace it. */
export interface LintDeps {
  callModel: (model: LlmConfig, prompt: string) => Promise<string>;
  chapterPackPrompt: (projectPath: string, chapterNumber: number | null, model: LlmConfig) => Promise<string>;
  recordFeedback: (projectPath: string, chapterNumber: number, results: LintResult[]) => Promise<void>;
  saveHistory: ((projectPath: string, entry: NewGenerationHistoryRecord) => Promise<unknown>) | null;
}

const realDeps = (): LintDeps => ({
  callModel: (model, prompt) => callLintModel(model, prompt),
  chapterPackPrompt: async (projectPath, chapterNumber, model) => {
    const pack = await buildContextPack(projectPath, `检查第${chapterNumber ?? '?'}章`, chapterNumber ?? undefined);
    return contextPackToPrompt(pack, 0, { maxContextSize: model.maxContextSize });
  },
  recordFeedback: (projectPath, chapterNumber, results) => recordChapterRevisionFeedback(projectPath, chapterNumber, 'lint', feedbackFromLintIssues(results)),
  saveHistory: workspaceServices().saveGenerationHistory ?? null,
});

/** The model of the check: the review model in novel mode, else the default; null when unusable. */
export function lintModel(): LlmConfig | null {
  const s = useWikiStore.getState();
  const base = s.llmConfig as unknown as LlmConfig;
  const config = s.novelMode ? resolveRoleModel(base, s.novelConfig as NovelModelSettings, 'lint') : resolveDefaultModel(base);
  return isConfigUsable(config, s.providerConfigs as unknown as Record<string, ProviderConfig>) ? config : null;
}

/** The chapter number in the front matter of the text open in the editor, or null. */
export function openChapterNumber(text: string): number | null {
  if (!text.startsWith('---')) return null;
  return parseChapterNumber(readLineField(text.replace(/\r\n/g, '\n'), 'chapter_number', true));
}

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

async function semanticCheck(projectPath: string, model: LlmConfig, chapter: { number: number | null; text: string } | null, deps: LintDeps): Promise<LintResult[]> {
  const activity = useActivityStore.getState();
  const id = activity.addItem({ type: 'lint', title: '语义连贯性检查', status: 'running', detail: '正在读取资料页...' });
  let summaries: string[];
  try {
    summaries = await lintSummaries(projectPath);
  } catch {
    activity.updateItem(id, { status: 'error', detail: '读取资料目录失败。' });
    return [];
  }
  if (!summaries.length) {
    activity.updateItem(id, { status: 'done', detail: '没有可检查的资料页。' });
    return [];
  }
  activity.updateItem(id, { detail: '正在进行语义分析...' });
  try {
    const prompt = chapter && chapter.text.trim() ? chapterLintPrompt(await deps.chapterPackPrompt(projectPath, chapter.number, model), chapter.text) : wikiLintPrompt(summaries);
    const results = parseLintBlocks(await deps.callModel(model, prompt));
    activity.updateItem(id, { status: 'done', detail: `发现 ${results.length} 个语义问题。` });
    return results;
  } catch (err) {
    activity.updateItem(id, { status: 'error', detail: `LLM error: ${errorText(err)}` });
    return [];
  }
}

export const historyTitle = (chapter: number | null) => (chapter !== null ? `第${chapter}章连贯性检查` : '连贯性检查');

/** Runs the check for the open project; ignored while a run is going. */
export async function runLint(options: { semantic: boolean; deps?: Partial<LintDeps>; model?: LlmConfig | null; onHistorySaved?: () => void }): Promise<void> {
  const store = () => useWikiStore.getState();
  const project = store().project;
  const current = store().lintRun as LintRun | null;
  if (!project || current?.running) return;
  const deps = { ...realDeps(), ...options.deps };
  const novel = store().novelMode;
  const filePath = store().selectedFile ?? undefined;
  const text = filePath ? store().fileContent : '';
  const chapterNumber = openChapterNumber(text);
  const runId = `${Date.now()}-${Math.random()}`;
  const run: LintRun = { runId, projectPath: project.path, running: true, hasRun: false, results: [], error: null, ...(filePath ? { filePath } : {}) };
  store().setLintRun(run as unknown as LintRun & Record<string, unknown>);
  try {
    const results = await structuralLint(project.path);
    const model = options.semantic ? (options.model !== undefined ? options.model : lintModel()) : null;
    if (model) results.push(...(await semanticCheck(project.path, model, novel ? { number: chapterNumber, text } : null, deps)));
    store().finishLintRun(runId, { hasRun: true, results });
    if (novel) {
      if (deps.saveHistory) {
        await deps.saveHistory(project.path, { kind: 'lint', title: historyTitle(chapterNumber), ...(chapterNumber !== null ? { chapterNumber } : {}), ...(filePath ? { sourcePath: filePath } : {}), results });
        options.onHistorySaved?.();
      }
      if (chapterNumber !== null) await deps.recordFeedback(project.path, chapterNumber, results);
    }
  } catch (err) {
    console.error('检查失败:', err);
    store().finishLintRun(runId, { error: '检查失败，请稍后重试' });
  } finally {
    store().finishLintRun(runId, { running: false });
  }
}

function dropResult(runId: string, result: LintResult): void {
  const run = useWikiStore.getState().lintRun as LintRun | null;
  if (!run || run.runId !== runId) return;
  useWikiStore.getState().finishLintRun(runId, { results: run.results.filter((r) => r !== result) });
}

async function afterChange(projectPath: string): Promise<void> {
  await refreshProjectFileTree(projectPath, { bumpDataVersion: true });
}

/** "修复": an orphan goes into the index, anything else to the review queue. */
export async function fixLintResult(projectPath: string, runId: string, result: LintResult, addReviewItems: ((items: NewReviewItem[]) => void) | null = (items) => useReviewStore.getState().addItems(items)): Promise<boolean> {
  try {
    if (result.type === 'orphan') await addOrphanToIndex(projectPath, result.page);
    else {
      const item = lintReviewItem(projectPath, result);
      if (!item || !addReviewItems) throw new Error('审阅队列不可用');
      addReviewItems([item]);
    }
    dropResult(runId, result);
    await afterChange(projectPath);
    return true;
  } catch (err) {
    console.error('修复失败:', err);
    return false;
  }
}

/** "删除" of an orphan, after the writer agreed. */
export async function deleteOrphan(projectPath: string, runId: string, result: LintResult, confirm: (text: string) => Promise<boolean>): Promise<boolean> {
  if (result.type !== 'orphan') return false;
  if (!(await confirm(`删除孤立页面「${result.page}」？`))) return false;
  const path = knowledgePagePath(projectPath, result.page);
  if (!path) return false;
  try {
    const res = await cascadeDeleteWikiPagesWithRefs(projectPath, [path]);
    if (!res.deletedPaths.length) throw new Error(`未能删除 ${result.page}`);
    dropResult(runId, result);
    await afterChange(projectPath);
    return true;
  } catch (err) {
    console.error('删除失败:', err);
    return false;
  }
}

/** "打开": the page in the editor of the main view; a name that leaves the knowledge folder opens
 * nothing. */
export async function openLintPage(projectPath: string, page: string): Promise<boolean> {
  const found = await readNamedPage(projectPath, page);
  if (!found.path) return false;
  const s = useWikiStore.getState();
  await s.setActiveView('wiki');
  s.setSelectedFile(found.path);
  s.setFileContent(found.text ?? `无法加载：${page}`);
  return true;
}

/** Deletes a history record after the writer agreed. */
export async function deleteLintHistory(projectPath: string, record: GenerationHistoryRecord, confirm: (text: string) => Promise<boolean>, remove = workspaceServices().deleteGenerationHistory): Promise<boolean> {
  if (!remove || !(await confirm('确认删除这条历史记录吗？删除后可在回收站中恢复。'))) return false;
  await remove(projectPath, record.filePath);
  return true;
}

