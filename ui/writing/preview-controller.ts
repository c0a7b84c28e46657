// The open document of the preview panel: loading, the baseline that tells the writer's edits from
// changes on disk, automatic saving, taking disk changes while the editor is clean, the flush when
// a chapter is left, and updates that other features push into the open chapter.
import { parseFrontmatter } from '../lib/frontmatter';
import { normalizePath } from '../lib/path-utils';
import { readChapterMeta } from '../project/chapter-frontmatter';
import { chapterNumberFromPath } from '../project/chapter-naming';
import { fileExists, readFile, writeFileAtomic } from '../project/fs';
import { useWikiStore } from '../project/wiki-store';
import { writeChapterFile, type ChapterWriteHost } from './chapter-write';
import { mergeChapterBody, normalizeChapterMarkdown } from './document-text';
import { EditorSessionGuard } from './editor-session-guard';
import { fileKindOf, isBinaryKind } from './file-kinds';
import { leaveFlushesSettled, reportLeaveFlushFailed, trackLeaveFlush } from './preview-controller-flushes';
import { asFinalChapterSave, type RetryAction, type SavePhase, type SaveState } from './save-phases';

export const AUTO_SAVE_DELAY_MS = 1000;
export const LAST_CHAPTER_SESSION_KEY = 'lk-last-chapter-path';

export type DocumentClass = 'chapter' | 'outline' | 'other';

export function documentClassOf(path: string): DocumentClass {
  const p = normalizePath(path);
  if (p.includes('/wiki/chapters/')) return 'chapter';
  if (p.includes('/wiki/outlines/')) return 'outline';
  return 'other';
}

export interface PreviewSnapshot {
  path: string | null;
  loadedPath: string | null;
  live: string;
  saveState: SaveState | null;
  statusText: string;
  editorKey: number;
  htmlTwin: string | null;
}

const EMPTY: PreviewSnapshot = { path: null, loadedPath: null, live: '', saveState: null, statusText: '', editorKey: 0, htmlTwin: null };

export class PreviewController implements ChapterWriteHost {
  readonly guard = new EditorSessionGuard();
  private snap: PreviewSnapshot = EMPTY;
  private listeners = new Set<() => void>();
  private lastLoaded = new Map<string, string>();
  private saveGeneration = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private editorText: (() => string | null) | null = null;
  private editorTyping: (() => boolean) | null = null;
  /** Remembers and restores the frame's scroll position around a remount caused by disk changes. */
  keepScroll: (() => void) | null = null;
  /** Promises of leave-flushes still running (tests and unmount wait on them). */
  readonly flushes: Promise<unknown>[] = [];

  // --- observable state ------------------------------------------------------------------------

  snapshot = (): PreviewSnapshot => this.snap;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private update(patch: Partial<PreviewSnapshot>): void {
    this.snap = { ...this.snap, ...patch };
    for (const l of [...this.listeners]) l();
  }

  setEditorText(read: (() => string | null) | null, typing: (() => boolean) | null = null): void {
    this.editorText = read;
    this.editorTyping = typing;
  }

  /** Edits the editor has not reported yet, or an auto-save still waiting: the text is the writer's. */
  private editing(): boolean {
    return this.timer !== null || !!this.editorTyping?.();
  }

  currentText(): string {
    return this.editorText?.() ?? this.snap.live;
  }

  baselineOf(path: string): string | undefined {
    return this.lastLoaded.get(normalizePath(path));
  }

  setBaseline(path: string, text: string): void {
    this.lastLoaded.set(normalizePath(path), text);
  }

  private same(path: string, a: string, b: string): boolean {
    if (documentClassOf(path) !== 'chapter') return a === b;
    return a === b || normalizeChapterMarkdown(a) === normalizeChapterMarkdown(b);
  }

  isOpen(path: string): boolean {
    return !!this.snap.path && normalizePath(this.snap.path) === normalizePath(path);
  }

  setPhase(path: string, phase: SavePhase, retryAction?: RetryAction): void {
    if (!this.isOpen(path)) return;
    this.update({ saveState: { path, phase, retryAction } });
  }

  setStatusText(text: string): void {
    this.update({ statusText: text });
  }

  /** New text from outside the editor: it becomes what the editor shows. */
  showText(path: string, text: string, remount = true): void {
    if (!this.isOpen(path)) return;
    this.update({ live: text, editorKey: remount ? this.snap.editorKey + 1 : this.snap.editorKey });
    useWikiStore.getState().setFileContent(text);
  }

  /** The open file moved (canonical rename): follow it without reloading or flushing. */
  followRename(from: string, to: string, text: string): void {
    if (!this.isOpen(from)) return;
    this.update({ path: to, loadedPath: to, live: text, saveState: this.snap.saveState ? { ...this.snap.saveState, path: to } : null });
  }

  private clearTimer(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  abandonPendingSave(): void {
    this.clearTimer();
    this.saveGeneration += 1;
  }

  private finalSaveRunning(path: string): boolean {
    const f = asFinalChapterSave(useWikiStore.getState().finalChapterSave);
    return !!f && f.saving && normalizePath(f.filePath) === normalizePath(path);
  }

  // --- opening --------------------------------------------------------------------------------

  async open(path: string | null): Promise<void> {
    const prev = this.snap;
    if (path && prev.path && normalizePath(path) === normalizePath(prev.path)) return;
    this.abandonPendingSave();
    if (prev.path && documentClassOf(prev.path) === 'chapter') this.leave(prev.path, this.currentText(), prev.saveState);
    this.update({ path, loadedPath: null, live: '', saveState: null, statusText: '', htmlTwin: null });
    if (!path) return;
    const store = useWikiStore.getState();
    if (isBinaryKind(fileKindOf(path))) {
      store.setFileContent('');
      this.update({ loadedPath: path });
      return;
    }
    if (documentClassOf(path) === 'chapter') rememberLastChapter(path);
    const kept = takeKept(path);
    if (kept !== null) {
      // The chapter this panel's predecessor let go of a moment ago (back from another view): it
      // shows at once with the text it left on disk, and is read again once what the leave wrote
      // has landed; a change made meanwhile by another program replaces it, as any disk change does.
      this.setBaseline(path, kept);
      this.guard.markEditorSession(path);
      store.setFileContent(kept);
      this.update({ loadedPath: path, live: kept, saveState: { path, phase: 'loaded' } });
      void leaveFlushesSettled().then(() => (this.isOpen(path) ? this.syncFromDisk() : undefined));
      return;
    }
    try {
      const text = await readFile(path);
      if (!this.isOpen(path)) return;
      this.setBaseline(path, text);
      this.guard.markEditorSession(path);
      store.setFileContent(text);
      this.update({ loadedPath: path, live: text, saveState: { path, phase: 'loaded' } });
    } catch (err) {
      if (!this.isOpen(path)) return;
      this.lastLoaded.delete(normalizePath(path));
      const reason = err instanceof Error ? err.message : String(err);
      store.setFileContent(`读取文件失败：${reason}`);
      // The error text is shown by the frame, never handed to the editor as content.
      this.update({ loadedPath: path, live: '', saveState: { path, phase: 'load-error', message: reason } });
      return;
    }
    await this.loadHtmlTwin(path);
  }

  async loadHtmlTwin(path: string): Promise<void> {
    if (documentClassOf(path) !== 'outline' || !/\.md$/i.test(path)) return;
    const twin = path.replace(/\.md$/i, '.html');
    try {
      if (!(await fileExists(twin))) return;
      const html = await readFile(twin);
      if (this.isOpen(path)) this.update({ htmlTwin: html.trim() ? html : null });
    } catch {
      // Without a readable twin the outline opens in its frame alone.
    }
  }

  // --- leaving a chapter ----------------------------------------------------------------------

  /** Writes the chapter being left when it holds the writer's edits; answers the text it then holds
   * on disk (the edits once written, else the text loaded), or null when that is not known. */
  private leave(path: string, live: string, state: SaveState | null): string | null {
    this.clearTimer();
    if (this.finalSaveRunning(path)) return null;
    const baseline = this.baselineOf(path);
    // A file that failed to load, or whose baseline is gone, has nothing of the writer's to keep.
    if (baseline === undefined || state?.phase === 'load-error') return null;
    const content = live.trim() ? live : baseline;
    if (!content.trim() || this.same(path, content, baseline)) return baseline;
    const byName = chapterNumberFromPath(path);
    const byFront = readChapterMeta(parseFrontmatter(content).frontmatter)?.chapterNumber ?? null;
    if (byName !== null && byFront !== null && byName !== byFront) return null;
    const flush = this.guard
      .flushBeforeLeave(path, async () => {
        await writeChapterFile(this, path, content, false);
      })
      .catch((err) => {
        console.error('切换章节前同步文件失败:', err);
        reportLeaveFlushFailed(path, err);
      });
    this.flushes.push(flush);
    trackLeaveFlush(flush);
    return normalizeChapterMarkdown(content);
  }

  /** The panel unmounts: flush the open chapter like a switch would. */
  dispose(): void {
    this.abandonPendingSave();
    const { path, loadedPath, live, saveState } = this.snap;
    if (path && documentClassOf(path) === 'chapter') {
      const left = this.leave(path, live, saveState);
      keptChapter = left !== null && loadedPath === path ? { path: normalizePath(path), text: left } : null;
    }
    this.snap = EMPTY;
  }

  // --- auto-save ------------------------------------------------------------------------------

  /** `editorKey` is the key of the editor reporting; a report from an editor already replaced is dropped. */
  onEditorSave(text: string, editorKey?: number): void {
    const path = this.snap.path;
    if (!path || this.snap.loadedPath !== path) return;
    if (editorKey !== undefined && editorKey !== this.snap.editorKey) return;
    // Typing must not re-render the panel: the text is taken in without telling the listeners.
    this.snap = { ...this.snap, live: text };
    useWikiStore.getState().setFileContent(text);
    const baseline = this.baselineOf(path);
    if (baseline === undefined || this.snap.saveState?.phase === 'load-error') return;
    // The normal form is computed when the timer fires, never on the keystroke path.
    if (text === baseline && !this.timer) return;
    this.clearTimer();
    this.setPhase(path, 'pending');
    const generation = this.saveGeneration;
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.runAutoSave(path, generation);
    }, AUTO_SAVE_DELAY_MS);
  }

  private stillCurrent(path: string, generation: number): boolean {
    return generation === this.saveGeneration && this.isOpen(path);
  }

  private async runAutoSave(path: string, generation: number): Promise<void> {
    if (!this.stillCurrent(path, generation)) return;
    const text = this.currentText();
    const toSave = documentClassOf(path) === 'chapter' ? normalizeChapterMarkdown(text) : text;
    const baseline = this.baselineOf(path);
    if (baseline === undefined) return;
    if (this.same(path, toSave, baseline)) {
      this.setPhase(path, 'saved');
      return;
    }
    this.setPhase(path, 'saving');
    let disk: string;
    try {
      disk = await readFile(path);
    } catch (err) {
      console.error('保存前读取磁盘失败:', err);
      if (this.stillCurrent(path, generation)) this.setPhase(path, 'error');
      return;
    }
    if (!this.stillCurrent(path, generation)) return;
    if (!this.same(path, disk, baseline)) {
      await this.syncFromDisk();
      if (this.stillCurrent(path, generation)) this.setPhase(path, 'conflict');
      return;
    }
    try {
      await writeFileAtomic(path, toSave);
    } catch (err) {
      console.error('保存失败:', err);
      if (this.stillCurrent(path, generation)) this.setPhase(path, 'error');
      return;
    }
    this.setBaseline(path, toSave);
    this.guard.markEditorSession(path);
    // A chapter's save changes that chapter only: its lists, counts and totals follow the novel's
    // catalogue, so nothing else is told to read the novel again on every autosave.
    if (documentClassOf(path) !== 'chapter') useWikiStore.getState().bumpDataVersion();
    // A later edit already owns the phase; this result only moved the baseline.
    if (this.stillCurrent(path, generation) && !this.timer) this.setPhase(path, 'saved');
  }

  /** Offer the editor's current text to the auto-save again ("重试保存"). */
  retrySave(): void {
    this.onEditorSave(this.currentText());
  }

  // --- disk synchronisation -------------------------------------------------------------------

  async syncFromDisk(): Promise<void> {
    const path = this.snap.path;
    if (!path || this.snap.loadedPath !== path || fileKindOf(path) !== 'markdown') return;
    const baseline = this.baselineOf(path);
    // Disk changes are never taken over the writer's edits, so while they are typing the chapter
    // is not read at all (reading and comparing a long chapter costs a keystroke's frame).
    if (baseline === undefined || this.editing()) return;
    let disk: string;
    try {
      disk = await readFile(path);
    } catch {
      return;
    }
    if (!this.isOpen(path) || this.baselineOf(path) !== baseline) return;
    const dirty = this.editing() || !this.same(path, this.currentText(), baseline);
    if (dirty || this.same(path, disk, baseline)) return;
    this.setBaseline(path, disk);
    this.guard.markEditorSession(path);
    this.keepScroll?.();
    this.showText(path, disk);
    if (this.snap.saveState?.phase === 'conflict') this.setPhase(path, 'loaded');
  }

  // --- updates from other features -----------------------------------------------------------

  async requestOpenUpdate(path: string, candidate: string): Promise<boolean> {
    if (!this.isOpen(path) || this.snap.loadedPath !== this.snap.path) return false;
    const merged = mergeChapterBody(this.currentText(), candidate);
    this.abandonPendingSave();
    const generation = await this.guard.runExternalUpdate(path, () => writeFileAtomic(path, merged));
    useWikiStore.getState().bumpDataVersion();
    if (this.isOpen(path)) {
      this.setBaseline(path, merged);
      this.showText(path, merged);
      this.guard.markEditorSession(path, generation);
    }
    return true;
  }
}

/** The chapter the last panel let go of, with its text as it left it on disk; the next open takes it (or drops it). */
let keptChapter: { path: string; text: string } | null = null;

function takeKept(path: string): string | null {
  const kept = keptChapter;
  keptChapter = null;
  return kept && kept.path === normalizePath(path) ? kept.text : null;
}

function rememberLastChapter(path: string): void {
  try {
    window.sessionStorage?.setItem(LAST_CHAPTER_SESSION_KEY, path);
  } catch {
    // Without session storage the shell simply reopens nothing.
  }
}
