// The frame around a chapter or outline: breadcrumb, editable title, status and word count, the
// document's actions, the editor, and a footer with the save phase and task status.
import { useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { parseFrontmatter, type FrontmatterValue } from '../lib/frontmatter';
import { normalizePath } from '../lib/path-utils';
import { buttonClassName } from '../lib/ui/button';
import { chapterStatusLabel, normalizeChapterStatus } from '../project/chapter-naming';
import { pathOnDisk } from '../project/disk-path';
import { useWikiStore } from '../project/wiki-store';
import { chapterHeading } from './chapter-write';
import { DocNotesSlot } from './doc-notes';
import { MarkdownEditor, type MarkdownEditorHandle } from './MarkdownEditor';
import type { PreviewSnapshot } from './preview-controller';
import { SAVE_PHASE_TEXT } from './save-phases';
import type { HighlightRequest } from './ImmersiveEditor';
import type { SelectionAction, SelectionInfo } from './SelectionToolbar';

export interface DocumentFrameProps {
  kind: 'chapter' | 'outline';
  path: string;
  snap: PreviewSnapshot;
  editorRef: React.Ref<MarkdownEditorHandle>;
  onSave: (text: string) => void;
  onCommitTitle: (text: string) => void;
  onRetry: () => void;
  onSelectionAction?: (kind: SelectionAction, selection: SelectionInfo) => void;
  onClose: () => void;
  actions: ReactNode;
  taskStatus: string;
  front: Record<string, FrontmatterValue> | null;
  words: number;
  scrollRef: React.RefObject<HTMLDivElement | null>;
}

export function breadcrumb(projectName: string, path: string, kind: 'chapter' | 'outline'): string[] {
  const p = normalizePath(path);
  const marker = kind === 'chapter' ? '/wiki/chapters/' : '/wiki/outlines/';
  const at = p.indexOf(marker);
  const folders = at >= 0 ? p.slice(at + marker.length).split('/').slice(0, -1) : [];
  return [projectName, ...(folders.length ? folders : [kind === 'chapter' ? '章节' : '大纲'])];
}

/**
 * 285442 → "285,442". The locale formatter loads its data on first use, which costs more than a
 * frame right when a chapter opens; grouping by threes is all the word count needs.
 */
export function groupDigits(n: number): string {
  return String(Math.trunc(n)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

function outlineTitle(text: string, path: string): string {
  const body = parseFrontmatter(text).body;
  const m = /^# (.*)$/m.exec(body);
  return m?.[1].trim() || (normalizePath(path).split('/').pop() ?? '').replace(/\.[^.]+$/, '');
}

export function DocumentFrame(p: DocumentFrameProps) {
  const project = useWikiStore((s) => s.project);
  const highlight = useWikiStore((s) => s.pendingEditorHighlight) as HighlightRequest | null;
  const [editing, setEditing] = useState<string | null>(null);
  const [notes, setNotes] = useState<HTMLDivElement | null>(null);
  const text = p.snap.live;
  const fileName = (normalizePath(p.path).split('/').pop() ?? '').replace(/\.md$/i, '');
  const title = useMemo(() => (p.kind === 'chapter' ? chapterHeading(text) || fileName : outlineTitle(text, p.path)), [p.kind, p.path, text, fileName]);
  const { front, words } = p;
  const phase = p.snap.saveState?.phase;
  const footerPhase = phase && phase !== 'loaded' && phase !== 'saved' ? phase : null;
  const highlightHere = highlight && (!highlight.path || normalizePath(highlight.path) === normalizePath(p.path)) ? highlight : null;

  if (phase === 'load-error') {
    return (
      <div className="kv-doc-load-error" role="alert">
        <h2>读取文件失败</h2>
        <p>本次没有打开可写编辑器。请核对文件后重新选择此文档。</p>
        {p.snap.saveState?.message ? <p className="kv-doc-load-reason">{p.snap.saveState.message}</p> : null}
        <code>{pathOnDisk(p.path, project?.path)}</code>
        <button type="button" className={buttonClassName('outline', 'sm')} onClick={p.onClose}>
          关闭文档
        </button>
      </div>
    );
  }

  const commit = (value: string) => {
    setEditing(null);
    const entry = value.replace(/[\r\n]+/g, ' ');
    if (p.kind === 'chapter') p.onCommitTitle(entry);
    else if (entry.trim() && entry.trim() !== title) p.onCommitTitle(entry.trim());
  };

  return (
    <article className="kv-doc-frame" aria-label={p.kind === 'chapter' ? '章节编辑器' : '大纲编辑器'}>
      <header className="kv-doc-head">
        <nav className="kv-doc-crumbs" aria-label="位置">
          {breadcrumb(project?.name ?? '', p.path, p.kind).map((c, i) => (
            <span key={`${c}-${i}`}>{c}</span>
          ))}
        </nav>
        <div className="kv-doc-title-row">
          {editing === null ? (
            <button type="button" className="kv-doc-title" title="点击修改标题" onClick={() => setEditing(title)}>
              {title}
            </button>
          ) : (
            <input
              className="kv-input kv-doc-title-input"
              aria-label="标题"
              autoFocus
              value={editing}
              onChange={(e) => setEditing(e.target.value.replace(/[\r\n]+/g, ' '))}
              onKeyDown={(e) => {
                if (e.nativeEvent.isComposing) return;
                if (e.key === 'Enter') commit(editing);
                else if (e.key === 'Escape') setEditing(null);
              }}
              onBlur={() => editing !== null && commit(editing)}
            />
          )}
          {p.kind === 'chapter' && (
            <span className="kv-doc-meta">
              <span className="kv-doc-status" data-status={normalizeChapterStatus(front?.chapter_status)}>
                {chapterStatusLabel(front?.chapter_status)}
              </span>
              <span className="kv-doc-words">{groupDigits(words)} 字</span>
            </span>
          )}
          <div className="kv-doc-actions">
            <DocNotesSlot.Provider value={notes}>{p.actions}</DocNotesSlot.Provider>
          </div>
        </div>
        <div className="kv-doc-notes" ref={setNotes} />
      </header>
      <div className="kv-doc-body" ref={p.scrollRef}>
        <MarkdownEditor
          key={`${p.path}#${p.snap.editorKey}`}
          ref={p.editorRef}
          content={text}
          onSave={p.onSave}
          immersiveWriting={p.kind === 'chapter'}
          formatToolbar={p.kind === 'outline'}
          onSelectionAction={p.onSelectionAction}
          highlightRequest={highlightHere}
          onHighlightHandled={() => useWikiStore.getState().setPendingEditorHighlight(null)}
        />
      </div>
      {(footerPhase || p.taskStatus) && (
        <footer className="kv-doc-foot" aria-live="polite">
          {footerPhase && <span data-phase={footerPhase}>{SAVE_PHASE_TEXT[footerPhase]}</span>}
          {footerPhase === 'error' && (
            <button type="button" className={buttonClassName('outline', 'xs')} onClick={p.onRetry}>
              重试保存
            </button>
          )}
          {p.taskStatus && <span className="kv-doc-task">{p.taskStatus}</span>}
        </footer>
      )}
    </article>
  );
}

/** Keeps the frame's scroll position across a remount of the editor by disk synchronisation. */
export function useScrollKeeper(scrollRef: React.RefObject<HTMLDivElement | null>, editorKey: number) {
  const saved = useRef<number | null>(null);
  useLayoutEffect(() => {
    const el = scrollRef.current;
    const top = saved.current;
    if (!el || top === null) return;
    saved.current = null;
    el.scrollTop = top;
    requestAnimationFrame(() => {
      el.scrollTop = top;
      requestAnimationFrame(() => (el.scrollTop = top));
    });
  }, [scrollRef, editorKey]);
  return () => {
    saved.current = scrollRef.current?.scrollTop ?? null;
  };
}
