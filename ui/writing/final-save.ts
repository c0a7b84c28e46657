// "保存为正式章节" and "重新提取记忆": mark the chapter final, write it under its canonical name and
// extract its memory snapshot as a background task. The extraction itself is a workspace service;
// while no area provides it the chapter is still saved and the failure phase says so.
import { parseFrontmatter } from '../lib/frontmatter';
import { isConfigUsable, resolveRoleModel, type LlmConfig } from '../llm';
import { isFinalChapter, setChapterStatus } from '../project/chapter-frontmatter';
import { countChapterWords } from '../project/chapter-naming';
import { readFile, writeFileAtomic } from '../project/fs';
import { useImportProgressStore } from '../project/import-progress-store';
import { useWikiStore } from '../project/wiki-store';
import { workspaceServices, type IngestChapterResult } from '../project/workspace-services';
import { chapterNumberOfText, writeChapterFile, type ChapterWriteHost } from './chapter-write';
import { normalizeChapterMarkdown } from './document-text';
import type { FinalChapterSave, FinalSavePhase } from './save-phases';

export const EMPTY_CHAPTER_TEXT = '章节内容为空，无法保存为正式章节';
export const REINGEST_NOT_FINAL_TEXT = '只有正式章节可以重新提取记忆';
const INGEST_UNAVAILABLE = '章节记忆提取暂不可用';

export interface FinalSaveHost extends ChapterWriteHost {
  syncFromDisk(): Promise<void>;
  baselineOf(path: string): string | undefined;
  setStatusText(text: string): void;
}

function record(patch: Partial<FinalChapterSave> & Pick<FinalChapterSave, 'filePath'>): void {
  const store = useWikiStore.getState();
  const prev = store.finalChapterSave as FinalChapterSave | null;
  const same = prev && prev.filePath === patch.filePath;
  store.setFinalChapterSave({
    projectPath: store.project?.path ?? '',
    saving: false,
    phase: null,
    ...(same ? prev : {}),
    params: undefined,
    ...patch,
  } satisfies FinalChapterSave);
}

function taskTitle(text: string): string {
  const fm = parseFrontmatter(text).frontmatter;
  const title = typeof fm?.title === 'string' ? fm.title.trim() : '';
  if (title) return title;
  const n = chapterNumberOfText(text);
  return `第${n ?? '?'}章`;
}

function phaseOfFailure(reason: string | undefined, reingest: boolean): FinalSavePhase {
  if (reason === 'invalid_chapter_number') return 'ingest_no_chapter_number';
  if (reingest) return 'ingest_failed';
  if (reason === 'not_final') return 'ingest_not_final';
  if (reason === 'extract_failed') return 'ingest_extract_failed';
  return 'ingest_failed';
}

async function runIngest(path: string, text: string, message: string): Promise<IngestChapterResult> {
  const store = useWikiStore.getState();
  const services = workspaceServices();
  const title = taskTitle(text);
  const controller = new AbortController();
  const projectPath = store.project?.path ?? '';
  const tasks = useImportProgressStore.getState();
  const taskId = tasks.startTask({ projectPath, kind: 'chapter', total: 1, currentTitle: title, message, abortController: controller });
  const finish = (ok: boolean, reason: string) =>
    tasks.finishTask(taskId, ok ? 'done' : 'error', {
      completed: ok ? 1 : 0,
      total: 1,
      currentTitle: '',
      message: ok ? `${title} 提取完成` : `${title} 提取失败：${reason}`,
    });
  if (!services.ingestChapter) {
    finish(false, INGEST_UNAVAILABLE);
    return { error: INGEST_UNAVAILABLE };
  }
  try {
    const reviewModel = String(store.novelConfig.reviewModel ?? '').trim();
    const result = await services.ingestChapter(projectPath, path, reviewModel, controller.signal, chapterNumberOfText(text) ?? undefined, { allowDraft: false });
    finish(!!result.snapshot, result.error || result.failReason || '未知错误');
    return result;
  } catch (err) {
    finish(false, err instanceof Error ? err.message : String(err));
    throw err;
  }
}

function snapshotChapter(snapshot: unknown): number | string {
  const n = (snapshot as { chapterNumber?: unknown; chapter_number?: unknown } | null)?.chapterNumber;
  return typeof n === 'number' || typeof n === 'string' ? n : '';
}

export async function saveAsFinalChapter(host: FinalSaveHost, path: string): Promise<void> {
  await host.syncFromDisk();
  record({ filePath: path, saving: true, phase: 'saving' });
  host.setPhase(path, 'saving');
  host.abandonPendingSave();
  const live = host.currentText();
  const content = live.trim() ? live : (host.baselineOf(path) ?? '');
  // Front matter and a heading alone are still an empty chapter.
  if (countChapterWords(content) === 0) {
    record({ filePath: path, saving: false, phase: null });
    host.setPhase(path, 'loaded');
    host.setStatusText(EMPTY_CHAPTER_TEXT);
    return;
  }
  let written = false;
  let target = path;
  try {
    const result = await writeChapterFile(host, path, setChapterStatus(content, 'final'), true);
    written = true;
    target = result.targetPath;
    host.showText(target, result.markdown);
    host.setPhase(target, 'saved');
    const store = useWikiStore.getState();
    if (store.novelConfig.autoIngestOnSave === false) {
      record({ filePath: target, saving: false, phase: 'saved' });
      return;
    }
    const model = resolveRoleModel(store.llmConfig as unknown as LlmConfig, null, 'extract');
    if (!isConfigUsable(model, store.providerConfigs as unknown as Parameters<typeof isConfigUsable>[1])) {
      record({ filePath: target, saving: false, phase: 'ingest_no_llm' });
      return;
    }
    record({ filePath: target, saving: true, phase: 'saving' });
    const disk = await readFile(target).catch(() => '');
    if (!isFinalChapter(parseFrontmatter(disk).frontmatter)) {
      await writeFileAtomic(target, normalizeChapterMarkdown(result.markdown));
      await new Promise((r) => setTimeout(r, 100));
    }
    const outcome = await runIngest(target, result.markdown, '正在提取章节记忆');
    if (outcome.snapshot) record({ filePath: target, saving: false, phase: 'ingested', params: { chapter: snapshotChapter(outcome.snapshot) } });
    else record({ filePath: target, saving: false, phase: phaseOfFailure(outcome.failReason, false) });
  } catch (err) {
    const message = err instanceof Error ? err.message : String(err);
    console.error('[preview-panel] ingest failed:', err);
    record({ filePath: target, saving: false, phase: 'ingest_failed', params: { message: `快照提取异常: ${message.slice(0, 100)}` } });
    if (!written) host.setPhase(path, 'error', 'final');
  }
}

export async function reingestChapter(host: FinalSaveHost, path: string): Promise<void> {
  const text = host.currentText();
  if (!isFinalChapter(parseFrontmatter(text).frontmatter)) {
    host.setStatusText(REINGEST_NOT_FINAL_TEXT);
    return;
  }
  record({ filePath: path, saving: true, phase: 'reingesting' });
  host.setStatusText('');
  try {
    const outcome = await runIngest(path, text, '正在重新提取章节记忆');
    if (outcome.snapshot) record({ filePath: path, saving: false, phase: 'ingested', params: { chapter: snapshotChapter(outcome.snapshot) } });
    else record({ filePath: path, saving: false, phase: phaseOfFailure(outcome.failReason, true) });
  } catch {
    record({ filePath: path, saving: false, phase: 'ingest_failed' });
  }
}
