// Extracting memory as visible background work: one outline from its page, all outlines of the
// project two at a time followed by one write at a time, and every chapter that has no snapshot.
import { create } from 'zustand';
import { runWithConcurrency } from '../lib/async-pool';
import { t } from '../lib/i18n';
import { parseFrontmatter } from '../lib/frontmatter';
import { getFileName, normalizePath } from '../lib/path-utils';
import { catalogueUpToDate, chapterEntries, outlineEntries, type CatalogueData } from '../project/catalogue';
import { chapterNumberFromName, listChapterFiles } from '../project/chapter-naming';
import { parseChapterNumber } from '../project/chapter-frontmatter';
import { refreshProjectState } from '../project/file-tree-refresh';
import { fileExists, listDirectory, readFiles, type DirEntryInfo } from '../project/fs';
import { useImportProgressStore } from '../project/import-progress-store';
import { extractModel, findOutlineNumber, ingestChapter, ingestOutline, outlineName, storeOutlineSnapshot, type OutlineIngestResult } from './ingest';
import { chapterSnapshotJsonPath, finalizeProjectMemoryRebuild } from './snapshot-store';

/** The texts of outline extraction live in the string table under novel.outlineGenerator. */
export type OutlineTextKey =
  | 'ingestingNotification'
  | 'ingestSuccessNotification'
  | 'ingestSuccessTruncatedNotification'
  | 'ingestFailedNotification'
  | 'ingestCancelledNotification'
  | 'ingestNoLlm'
  | 'ingestProgressTruncated'
  | 'bulkIngesting'
  | 'bulkIngestParallel'
  | 'bulkIngestSyncing'
  | 'bulkIngestEmpty'
  | 'bulkIngestAlreadyExtracted'
  | 'bulkIngestResult'
  | 'bulkIngestResultWithFailures'
  | 'bulkIngestMoreFailures'
  | 'bulkIngestCancelled'
  | 'bulkIngestCancelledProgress'
  | 'bulkIngestProgressDone'
  | 'bulkIngestProgressWithFailures';

export function outlineText(key: OutlineTextKey, values: Record<string, string | number> = {}): string {
  return t(`novel.outlineGenerator.${key}`, values);
}

// --- task store ------------------------------------------------------------------------------------

export type OutlineTaskStatus = 'ingesting' | 'done' | 'error';

export interface OutlineIngestTask {
  id: string;
  projectPath: string;
  kind: 'ingest';
  outlinePath?: string;
  status: OutlineTaskStatus;
  message: string;
  error: string | null;
  createdAt: number;
  updatedAt: number;
}

interface OutlineTaskState {
  tasks: OutlineIngestTask[];
  panelOpen: boolean;
  createTask: (fields: { projectPath: string; outlinePath?: string; status?: OutlineTaskStatus; message?: string }) => string;
  updateTask: (id: string, fields: Partial<OutlineIngestTask>) => void;
  latestTask: (projectPath: string) => OutlineIngestTask | null;
  removeTask: (id: string) => void;
  setPanelOpen: (open: boolean) => void;
}

let taskCounter = 0;

export const useOutlineTaskStore = create<OutlineTaskState>((set, get) => ({
  tasks: [],
  panelOpen: true,
  createTask: (fields) => {
    const id = `outline-task-${++taskCounter}`;
    const now = Date.now();
    const task: OutlineIngestTask = { id, kind: 'ingest', status: 'ingesting', message: '', error: null, createdAt: now, updatedAt: now, ...fields, projectPath: fields.projectPath };
    set((s) => ({ tasks: [task, ...s.tasks] }));
    return id;
  },
  updateTask: (id, fields) => set((s) => ({ tasks: s.tasks.map((t) => (t.id === id ? { ...t, ...fields, updatedAt: Date.now() } : t)) })),
  latestTask: (projectPath) => {
    const mine = get().tasks.filter((t) => t.projectPath === projectPath);
    return mine.reduce<OutlineIngestTask | null>((best, t) => (!best || t.updatedAt > best.updatedAt ? t : best), null);
  },
  removeTask: (id) => set((s) => ({ tasks: s.tasks.filter((t) => t.id !== id) })),
  setPanelOpen: (panelOpen) => set({ panelOpen }),
}));

const OUTLINE_PROGRESS_KINDS = new Set(['outline', 'outline_generation', 'outline_refinement']);

export function reconcileStaleOutlineIngestTasks(projectPath: string): void {
  const running = useImportProgressStore.getState().tasks.some((t) => t.status === 'running' && OUTLINE_PROGRESS_KINDS.has(t.kind) && t.projectPath === projectPath);
  if (running) return;
  const store = useOutlineTaskStore.getState();
  for (const t of store.tasks) {
    if (t.projectPath === projectPath && t.status === 'ingesting') store.updateTask(t.id, { status: 'error', message: outlineText('ingestCancelledNotification'), error: outlineText('ingestCancelledNotification') });
  }
}

// --- outline identity ------------------------------------------------------------------------------

export function outlineDisplayName(path: string): string {
  const name = getFileName(normalizePath(path));
  return name.replace(/\.[^.]*$/, '') || '大纲';
}

export async function hasOutlineSnapshot(projectPath: string, outlinePath: string): Promise<boolean> {
  try {
    const n = await findOutlineNumber(normalizePath(projectPath), outlineName(outlinePath));
    return n !== null && (await fileExists(chapterSnapshotJsonPath(projectPath, n)));
  } catch {
    return false;
  }
}

export class OutlineIngestNotReadyError extends Error {
  constructor() {
    super(outlineText('ingestNoLlm'));
    this.name = 'OutlineIngestNotReadyError';
  }
}

export function assertOutlineIngestLlmReady(): void {
  if (!extractModel().usable) throw new OutlineIngestNotReadyError();
}

// --- bulk outline runs -----------------------------------------------------------------------------

export interface BulkOutlineIngestResult {
  total: number;
  succeeded: number;
  failed: number;
  cancelled?: true;
  failures: Array<{ name: string; path?: string; reason: string }>;
  emptyReason?: 'no_outlines' | 'already_extracted' | 'no_chapters';
}

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

function truncationText(r: OutlineIngestResult): string {
  return r.truncated ? outlineText('ingestSuccessTruncatedNotification', { used: r.bodyLength, total: r.originalLength, budget: r.bodyBudget }) : outlineText('ingestSuccessNotification');
}

export async function runOutlineIngestPaths(projectPath: string, outlinePaths: string[], options: { onProgressTaskStarted?: (taskId: string) => void } = {}): Promise<BulkOutlineIngestResult> {
  assertOutlineIngestLlmReady();
  const project = normalizePath(projectPath);
  const paths = outlinePaths.map(normalizePath);
  if (!paths.length) return { total: 0, succeeded: 0, failed: 0, failures: [] };
  const controller = new AbortController();
  const signal = controller.signal;
  const tasks = useOutlineTaskStore.getState();
  const taskIds = paths.map((outlinePath) => tasks.createTask({ projectPath: project, outlinePath, message: outlineText('ingestingNotification') }));
  const progress = useImportProgressStore.getState();
  const total = paths.length;
  const progressId = progress.startTask({ projectPath: project, kind: 'outline', total, currentTitle: outlineDisplayName(paths[0]), message: outlineText('bulkIngesting'), abortController: controller, concurrency: 2, activeTitles: [] });
  options.onProgressTaskStarted?.(progressId);

  const failures: BulkOutlineIngestResult['failures'] = [];
  const inFlight: string[] = [];
  let completed = 0;
  const update = (fields: Record<string, unknown>) => useImportProgressStore.getState().updateTask(progressId, fields);
  const showParallel = () =>
    update({
      completed,
      currentTitle: inFlight[0] ?? '',
      activeTitles: [...inFlight],
      concurrency: 2,
      message: inFlight.length >= 2 ? outlineText('bulkIngestParallel', { active: inFlight.length, concurrency: 2 }) : outlineText('bulkIngesting'),
    });
  const setTask = (i: number, fields: Partial<OutlineIngestTask>) => useOutlineTaskStore.getState().updateTask(taskIds[i], fields);
  const fail = (i: number, reason: string) => {
    setTask(i, { status: 'error', message: reason, error: reason });
    failures.push({ name: outlineDisplayName(paths[i]), path: paths[i], reason });
  };

  const extracted = await runWithConcurrency(
    paths,
    2,
    async (path, i) => {
      const name = outlineDisplayName(path);
      if (signal.aborted) {
        setTask(i, { status: 'error', message: outlineText('ingestCancelledNotification'), error: outlineText('ingestCancelledNotification') });
        return null;
      }
      inFlight.push(name);
      showParallel();
      setTask(i, { status: 'ingesting' });
      try {
        const r = await ingestOutline(project, path, signal, { skipSync: true });
        if (r.failureReason === 'no_llm') fail(i, outlineText('ingestNoLlm'));
        else if (!r.snapshot) fail(i, outlineText('ingestFailedNotification'));
        else return r;
      } catch (err) {
        if (!signal.aborted) fail(i, errorText(err));
      } finally {
        inFlight.splice(inFlight.indexOf(name), 1);
        const task = useOutlineTaskStore.getState().tasks.find((t) => t.id === taskIds[i]);
        if (signal.aborted) {
          if (task?.status === 'ingesting') setTask(i, { status: 'error', message: outlineText('ingestCancelledNotification'), error: outlineText('ingestCancelledNotification') });
        } else completed += 1;
        showParallel();
      }
      return null;
    },
    { signal },
  );

  let succeeded = 0;
  let written = 0;
  for (let i = 0; i < paths.length; i++) {
    const r = extracted[i];
    if (!r?.snapshot) continue;
    if (signal.aborted) break;
    const name = outlineDisplayName(paths[i]);
    update({ completed: written, currentTitle: name, message: outlineText('bulkIngestSyncing', { name }), activeTitles: [name], concurrency: 1 });
    try {
      await storeOutlineSnapshot(project, r.snapshot, { deferred: true });
      setTask(i, { status: 'done', message: truncationText(r), error: null });
      succeeded += 1;
    } catch (err) {
      fail(i, errorText(err));
    }
    written += 1;
    update({ completed: written, activeTitles: [] });
  }
  if (succeeded > 0) {
    await finalizeProjectMemoryRebuild(project);
    await refreshProjectState(project).catch(() => undefined);
  }
  const cancelled = signal.aborted;
  const failed = failures.length;
  const message = cancelled
    ? outlineText('bulkIngestCancelledProgress', { succeeded, total })
    : failed
      ? outlineText('bulkIngestProgressWithFailures', { succeeded, failed, preview: failures.slice(0, 3).map((f) => `${f.name}: ${f.reason}`).join('；') })
      : outlineText('bulkIngestProgressDone', { succeeded, total });
  useImportProgressStore.getState().finishTask(progressId, cancelled ? 'cancelled' : failed ? 'error' : 'done', { completed: succeeded + failed, total, currentTitle: '', activeTitles: [], message });
  const leftover = cancelled ? outlineText('ingestCancelledNotification') : outlineText('ingestFailedNotification');
  for (const id of taskIds) {
    const t = useOutlineTaskStore.getState().tasks.find((x) => x.id === id);
    if (t?.status === 'ingesting') useOutlineTaskStore.getState().updateTask(id, { status: 'error', message: leftover, error: leftover });
  }
  const result: BulkOutlineIngestResult = { total, succeeded, failed, failures };
  if (cancelled) result.cancelled = true;
  return result;
}

function markdownFiles(entries: DirEntryInfo[], out: DirEntryInfo[] = []): DirEntryInfo[] {
  for (const e of entries) {
    if (e.is_dir) markdownFiles(e.children ?? [], out);
    else if (e.name.endsWith('.md')) out.push(e);
  }
  return out;
}

const collator = new Intl.Collator('zh');

export async function runBulkOutlineIngest(projectPath: string, options: { mode?: 'all' | 'pending' } = {}): Promise<BulkOutlineIngestResult> {
  const project = normalizePath(projectPath);
  let files: Array<{ path: string }> = [];
  try {
    // The outline folder as the catalogue lists it; a back end without one lists the folder.
    const data = await catalogueUpToDate(project).catch(() => null);
    files = data ? outlineEntries(data).filter((e) => e.rel.endsWith('.md')) : markdownFiles(await listDirectory(`${project}/wiki/outlines`));
    files.sort((a, b) => collator.compare(a.path, b.path));
  } catch {
    files = [];
  }
  if (!files.length) return { total: 0, succeeded: 0, failed: 0, failures: [], emptyReason: 'no_outlines' };
  let paths = files.map((f) => f.path);
  if (options.mode === 'pending') {
    const has = await Promise.all(paths.map((p) => hasOutlineSnapshot(project, p)));
    paths = paths.filter((_, i) => !has[i]);
    if (!paths.length) return { total: 0, succeeded: 0, failed: 0, failures: [], emptyReason: 'already_extracted' };
  }
  return runOutlineIngestPaths(project, paths);
}

export function formatBulkOutlineIngestResult(r: BulkOutlineIngestResult): string {
  if (r.total === 0) return r.emptyReason === 'already_extracted' ? outlineText('bulkIngestAlreadyExtracted') : outlineText('bulkIngestEmpty');
  const counts = { total: r.total, succeeded: r.succeeded, failed: r.failed };
  if (r.cancelled) return outlineText('bulkIngestCancelled', counts);
  if (!r.failures.length) return outlineText('bulkIngestResult', counts);
  const lines = [outlineText('bulkIngestResultWithFailures', counts), ...r.failures.slice(0, 5).map((f) => `· ${f.name}: ${f.reason}`)];
  if (r.failures.length > 5) lines.push(outlineText('bulkIngestMoreFailures', { count: r.failures.length - 5 }));
  return lines.join('\n');
}

// --- one outline -----------------------------------------------------------------------------------

export function startOutlineIngestTask(projectPath: string, outlinePath: string): string {
  const project = normalizePath(projectPath);
  const id = useOutlineTaskStore.getState().createTask({ projectPath: project, outlinePath: normalizePath(outlinePath), message: outlineText('ingestingNotification') });
  void runSingleOutlineIngest(id);
  return id;
}

async function runSingleOutlineIngest(taskId: string): Promise<unknown> {
  const task = useOutlineTaskStore.getState().tasks.find((t) => t.id === taskId);
  if (!task?.outlinePath) return null;
  const { projectPath, outlinePath } = task;
  const name = outlineDisplayName(outlinePath);
  const controller = new AbortController();
  const progress = useImportProgressStore.getState();
  const progressId = progress.startTask({ projectPath, kind: 'outline', total: 1, currentTitle: name, message: '正在提取大纲记忆', abortController: controller });
  const setTask = (fields: Partial<OutlineIngestTask>) => useOutlineTaskStore.getState().updateTask(taskId, fields);
  const base = { outlinePath, outlineFileName: getFileName(outlinePath) };
  setTask({ status: 'ingesting' });
  try {
    const r = await ingestOutline(projectPath, outlinePath, controller.signal);
    if (r.failureReason === 'no_llm') {
      setTask({ status: 'error', message: outlineText('ingestNoLlm'), error: outlineText('ingestNoLlm') });
      useImportProgressStore.getState().finishTask(progressId, 'error', { message: `${name} 提取失败：${outlineText('ingestNoLlm')}` });
      return { success: false, ...base, error: outlineText('ingestNoLlm') };
    }
    const success = !!r.snapshot;
    if (success) await refreshProjectState(projectPath).catch(() => undefined);
    setTask(success ? { status: 'done', message: truncationText(r), error: null } : { status: 'error', message: outlineText('ingestFailedNotification'), error: outlineText('ingestFailedNotification') });
    const message = !success ? `${name} 提取失败` : r.truncated ? outlineText('ingestProgressTruncated', { name, used: r.bodyLength, total: r.originalLength }) : `${name} 提取完成`;
    useImportProgressStore.getState().finishTask(progressId, success ? 'done' : 'error', { completed: success ? 1 : 0, message });
    return { success, ...base, error: success ? null : outlineText('ingestFailedNotification'), truncated: r.truncated, bodyLength: r.bodyLength, originalLength: r.originalLength, bodyBudget: r.bodyBudget };
  } catch (err) {
    const message = errorText(err);
    setTask({ status: 'error', message, error: message });
    useImportProgressStore.getState().finishTask(progressId, 'error', { message: `${name} 提取失败：${message}` });
    return { success: false, ...base, error: message };
  }
}

/** Whether an extraction of this outline runs now. */
export function isOutlineIngesting(projectPath: string, outlinePath: string): boolean {
  const path = normalizePath(outlinePath);
  const project = normalizePath(projectPath);
  return useOutlineTaskStore.getState().tasks.some((t) => t.projectPath === project && t.outlinePath === path && t.status === 'ingesting');
}

export function subscribeOutlineIngestTasks(listener: () => void): () => void {
  return useOutlineTaskStore.subscribe(listener);
}

/** What an outline's page shows of its extraction: whether one runs, and the status text to show. */
export interface OutlineIngestView {
  extracting: boolean;
  /** The status of the outline's latest task, null without one. */
  taskStatus: OutlineTaskStatus | null;
  /** The text to show, '' to clear the status line, null to leave it as it is. */
  statusText: string | null;
}

export function outlineIngestView(projectPath: string, outlinePath: string): OutlineIngestView {
  const project = normalizePath(projectPath);
  const path = normalizePath(outlinePath);
  const name = outlineDisplayName(path);
  const running = useImportProgressStore.getState().tasks.filter((t) => t.status === 'running' && t.kind === 'outline' && normalizePath(t.projectPath) === project);
  // A single extraction's task (total 1) and a bulk run naming this outline both cover it.
  const covered = running.some((t) => t.total === 1 || t.currentTitle === name || t.activeTitles.includes(name));
  const latest = useOutlineTaskStore
    .getState()
    .tasks.filter((t) => t.projectPath === project && t.outlinePath === path)
    .reduce<OutlineIngestTask | null>((best, t) => (!best || t.updatedAt > best.updatedAt ? t : best), null);
  const taskStatus = latest?.status ?? null;
  const statusText = taskStatus === 'ingesting' && running.length === 0 ? '' : latest?.message ? latest.message : null;
  return { extracting: covered || taskStatus === 'ingesting', taskStatus, statusText };
}

/** The number an outline's memory is stored under, when its snapshot exists. */
export async function outlineSnapshotNumber(projectPath: string, outlinePath: string): Promise<number | null> {
  try {
    const n = await findOutlineNumber(normalizePath(projectPath), outlineName(outlinePath));
    return n !== null && (await fileExists(chapterSnapshotJsonPath(projectPath, n))) ? n : null;
  } catch {
    return null;
  }
}

// --- one-click chapter extraction --------------------------------------------------------------------

const pageTitle = (fileName: string) => fileName.replace(/\.md$/i, '');

/** A chapter's number: its front matter's `chapter_number` when positive, else the one its file name gives. */
function chapterNumberOf(name: string, text: string): number | null {
  const own = parseChapterNumber(parseFrontmatter(text).frontmatter?.chapter_number);
  return own !== null && own > 0 ? own : chapterNumberFromName(name);
}

interface ChapterFile {
  name: string;
  path: string;
  /** Known from the catalogue without reading the page; null when only its text can tell. */
  number: number | null;
}

/** The chapter folder's pages in chapter order, from the catalogue (null: the back end keeps none). */
async function cataloguedChapters(project: string): Promise<ChapterFile[] | null> {
  let data: CatalogueData;
  try {
    data = await catalogueUpToDate(project);
  } catch {
    return null;
  }
  const files = chapterEntries(data)
    .filter((e) => e.rel.endsWith('.md') && !e.unreadable)
    // A positive whole chapter_number is the catalogue's own reading of the same line.
    .map((e) => ({ name: getFileName(e.rel), path: e.path, number: e.chapterNumber }));
  return listChapterFiles(files);
}

/** The snapshot files there are, by name: one listing rather than a question per chapter. */
async function snapshotNames(project: string): Promise<Set<string>> {
  const folder = chapterSnapshotJsonPath(project, 1).replace(/\/[^/]*$/, '');
  try {
    return new Set((await listDirectory(folder, { includeHidden: true, maxDepth: 1 })).filter((e) => !e.is_dir).map((e) => e.name));
  } catch {
    return new Set();
  }
}

export async function extractUnextractedChapters(projectPath: string): Promise<BulkOutlineIngestResult> {
  const project = normalizePath(projectPath);
  let files: ChapterFile[];
  const catalogued = await cataloguedChapters(project);
  if (catalogued) files = catalogued;
  else {
    try {
      files = listChapterFiles(markdownFiles(await listDirectory(`${project}/wiki/chapters`))).map((f) => ({ name: f.name, path: f.path, number: null }));
    } catch {
      return { total: 0, succeeded: 0, failed: 0, failures: [], emptyReason: 'no_chapters' };
    }
  }
  const extracted = await snapshotNames(project);
  // Only chapters the catalogue could not number are read to find their number.
  const unsure = files.filter((f) => f.number === null);
  const read = new Map<string, string>();
  if (unsure.length > 0) {
    const answers = await readFiles(project, unsure.map((f) => f.path));
    answers.forEach((a, i) => {
      if ('text' in a) read.set(unsure[i].path, a.text);
    });
  }
  const pending: Array<{ file: ChapterFile; n: number }> = [];
  for (const file of files) {
    let n = file.number;
    if (n === null) {
      const text = read.get(file.path);
      if (text === undefined) continue;
      n = chapterNumberOf(file.name, text);
    }
    if (!n || n <= 0) continue;
    if (extracted.has(getFileName(chapterSnapshotJsonPath(project, n)))) continue;
    pending.push({ file, n });
  }
  if (!pending.length) return { total: 0, succeeded: 0, failed: 0, failures: [], emptyReason: files.length ? 'already_extracted' : 'no_chapters' };
  const failures: BulkOutlineIngestResult['failures'] = [];
  let succeeded = 0;
  const truncatedNames: string[] = [];
  // The run is long work: it shows in the activity panel, where the writer may also cancel it.
  const controller = new AbortController();
  const progress = useImportProgressStore.getState();
  const total = pending.length;
  const taskId = progress.startTask({ projectPath: project, kind: 'chapter', total, currentTitle: pageTitle(pending[0].file.name), message: outlineText('bulkIngesting'), abortController: controller });
  for (const [i, { file, n }] of pending.entries()) {
    if (controller.signal.aborted) break;
    useImportProgressStore.getState().updateTask(taskId, { completed: i, currentTitle: pageTitle(file.name) });
    try {
      const r = await ingestChapter(project, file.path, undefined, controller.signal, n, { allowDraft: true });
      if (r.snapshot) {
        succeeded += 1;
        if (r.truncated) truncatedNames.push(file.name);
      } else if (!controller.signal.aborted) failures.push({ name: file.name, reason: r.error || '提取失败' });
    } catch (err) {
      if (!controller.signal.aborted) failures.push({ name: file.name, reason: errorText(err) || '提取失败' });
    }
  }
  const result: BulkOutlineIngestResult & { truncated?: string[] } = { total, succeeded, failed: failures.length, failures };
  if (truncatedNames.length) result.truncated = truncatedNames;
  const done = { completed: succeeded + failures.length, total, currentTitle: '', activeTitles: [] };
  if (controller.signal.aborted) {
    result.cancelled = true;
    useImportProgressStore.getState().finishTask(taskId, 'cancelled', { ...done, message: outlineText('bulkIngestCancelledProgress', { succeeded, total }) });
  } else if (failures.length) {
    const preview = failures.slice(0, 3).map((f) => `${f.name}: ${f.reason}`).join('；');
    useImportProgressStore.getState().finishTask(taskId, 'error', { ...done, message: outlineText('bulkIngestProgressWithFailures', { succeeded, failed: failures.length, preview }) });
  } else useImportProgressStore.getState().finishTask(taskId, 'done', { ...done, message: outlineText('bulkIngestProgressDone', { succeeded, total }) });
  return result;
}

export function formatChapterExtractionResult(r: BulkOutlineIngestResult & { truncated?: string[] }): string {
  if (r.total === 0) return r.emptyReason === 'already_extracted' ? '所有章节都已提取过，没有需要处理的未提取章节。' : '当前章节列表里没有可提取的章节。';
  let text = r.cancelled
    ? `一键提取已取消：共 ${r.total} 个章节，成功 ${r.succeeded} 个，失败 ${r.failed} 个。`
    : r.failures.length
    ? `一键提取完成：共 ${r.total} 个章节，成功 ${r.succeeded} 个，失败 ${r.failed} 个。${r.failures.slice(0, 3).map((f) => `${f.name}：${f.reason}`).join('；')}`
    : `一键提取完成：共 ${r.total} 个章节，成功 ${r.succeeded} 个。`;
  // Only the first 12,000 characters of a chapter are read; the writer learns which were cut.
  if (r.truncated?.length) text += `\n以下章节过长，仅提取了前 12000 字：${r.truncated.join('、')}`;
  return text;
}

