// The centre of the writing workspace: the selected file (or project-trash item) in the view its
// kind calls for, with the chapter editor, its saves and its memory actions.
import { useCallback, useEffect, useMemo, useRef, useSyncExternalStore } from 'react';
import { parseFrontmatter } from '../lib/frontmatter';
import { normalizePath } from '../lib/path-utils';
import { buttonClassName } from '../lib/ui/button';
import { isChapterPage, isFinalChapter } from '../project/chapter-frontmatter';
import { countChapterWords } from '../project/chapter-naming';
import { writeFileAtomic } from '../project/fs';
import { useWikiStore } from '../project/wiki-store';
import { ChapterActions, ViewMemoryButton } from './ChapterActions';
import { commitChapterTitle, formatChapter } from './chapter-write';
import { splitDocument } from './document-text';
import { DocumentFrame, useScrollKeeper } from './DocumentFrame';
import { DualFormatOutline } from './DualFormatOutline';
import { fileKindOf } from './file-kinds';
import { FilePreview } from './FilePreview';
import { reingestChapter, saveAsFinalChapter } from './final-save';
import type { MarkdownEditorHandle } from './MarkdownEditor';
import { MarkdownEditor } from './MarkdownEditor';
import { MarkdownView } from './MarkdownView';
import { registerOpenUpdate } from './open-update';
import { PlainHeader, TrashHeader } from './PlainHeader';
import { documentClassOf, PreviewController } from './preview-controller';
import { asFinalChapterSave, finalSaveText, UNFINISHED_FINAL_TEXT } from './save-phases';
import { OutlineActions } from './OutlineActions';
import { useRewrite } from './rewrite/RewriteLayer';

export const DISK_SYNC_INTERVAL_MS = 2000;

function useDiskSync(controller: PreviewController) {
  useEffect(() => {
    const sync = () => void controller.syncFromDisk();
    const onVisible = () => document.visibilityState === 'visible' && sync();
    const timer = setInterval(sync, DISK_SYNC_INTERVAL_MS);
    window.addEventListener('focus', sync);
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      clearInterval(timer);
      window.removeEventListener('focus', sync);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [controller]);
}

export function PreviewPanel() {
  const controller = useMemo(() => new PreviewController(), []);
  const snap = useSyncExternalStore(controller.subscribe, controller.snapshot);
  const selectedFile = useWikiStore((s) => s.selectedFile);
  const trashItem = useWikiStore((s) => s.selectedTrashItem);
  const fileContent = useWikiStore((s) => s.fileContent);
  const project = useWikiStore((s) => s.project);
  const novelMode = useWikiStore((s) => s.novelMode);
  const final = asFinalChapterSave(useWikiStore((s) => s.finalChapterSave));
  const editor = useRef<MarkdownEditorHandle>(null);
  const scrollRef = useRef<HTMLDivElement>(null);
  const lastTitle = useRef('');
  controller.keepScroll = useScrollKeeper(scrollRef, snap.editorKey);
  const rewrite = useRewrite(controller, snap.path);

  useEffect(() => {
    void controller.open(selectedFile);
  }, [controller, selectedFile]);
  useEffect(() => {
    controller.setEditorText(() => editor.current?.getCurrentMarkdown() ?? null, () => editor.current?.hasUnreportedChange() ?? false);
    const unregister = registerOpenUpdate((path, body) => controller.requestOpenUpdate(path, body));
    return () => {
      unregister();
      controller.dispose();
    };
  }, [controller]);
  useDiskSync(controller);
  useEffect(() => {
    if (snap.path && snap.loadedPath === snap.path) void controller.loadHtmlTwin(snap.path);
  }, [controller, snap.editorKey, snap.path, snap.loadedPath]);

  const path = snap.path;
  const finalHere = final && project && path && final.projectPath === project.path && normalizePath(final.filePath) === normalizePath(path) ? final : null;
  const front = useMemo(() => parseFrontmatter(snap.live).frontmatter, [snap.live]);
  const words = useMemo(() => (path && documentClassOf(path) === 'chapter' ? countChapterWords(snap.live) : 0), [path, snap.live]);

  const memoryAction = useCallback(() => {
    if (!path) return;
    if (isFinalChapter(parseFrontmatter(controller.currentText()).frontmatter)) void reingestChapter(controller, path);
    else void saveAsFinalChapter(controller, path);
  }, [controller, path]);

  if (trashItem) {
    const markdown = /\.mdx?$/i.test(trashItem.originalPath);
    return (
      <section className="kv-preview" aria-label="回收站预览">
        <TrashHeader item={trashItem} />
        <div className="kv-preview-scroll">
          {markdown ? <MarkdownView body={splitDocument(fileContent).body} /> : <FilePreview filePath={trashItem.originalPath} textContent={fileContent} />}
        </div>
      </section>
    );
  }
  if (!selectedFile) {
    return (
      <section className="kv-preview kv-preview-empty">
        <h2>选择一份文档，开始写作</h2>
        <p>从目录打开章节或大纲，也可以使用目录中的新建、导入入口。</p>
      </section>
    );
  }
  if (!path || snap.loadedPath !== path) return <div className="kv-view-loading">正在加载...</div>;

  let taskStatus = snap.statusText;
  if (finalHere?.phase) {
    const unfinished = finalHere.phase === 'ingest_failed' && !isFinalChapter(front);
    taskStatus = unfinished ? UNFINISHED_FINAL_TEXT : finalSaveText(finalHere.phase, finalHere.params);
  }
  const docClass = documentClassOf(path);
  const isMarkdown = fileKindOf(path) === 'markdown';

  if (isMarkdown && docClass !== 'other') {
    const retry = () => {
      const action = snap.saveState?.retryAction;
      if (action === 'format') void formatChapter(controller, path);
      else if (action === 'title') void commitChapterTitle(controller, path, lastTitle.current);
      else if (action === 'final') void saveAsFinalChapter(controller, path);
      else controller.retrySave();
    };
    const frame = (
      <DocumentFrame
        kind={docClass}
        path={path}
        snap={snap}
        editorRef={editor}
        scrollRef={scrollRef}
        onSave={(text) => controller.onEditorSave(text, snap.editorKey)}
        onCommitTitle={(entry) => {
          lastTitle.current = entry;
          if (docClass === 'chapter') {
            void commitChapterTitle(controller, path, entry);
            return;
          }
          const next = replaceOutlineHeading(controller.currentText(), entry);
          controller.showText(path, next);
          controller.onEditorSave(next);
        }}
        onRetry={retry}
        onSelectionAction={docClass === 'chapter' ? rewrite.onSelectionAction : undefined}
        onClose={() => useWikiStore.getState().setSelectedFile(null)}
        taskStatus={taskStatus}
        front={front}
        words={words}
        actions={
          docClass === 'chapter' ? (
            <>
              <ChapterActions path={path} snap={snap} front={front} words={words} saving={!!finalHere?.saving} onMemory={memoryAction} onFormat={() => void formatChapter(controller, path)} onStatus={(t) => controller.setStatusText(t)} />
              {rewrite.chapterButton}
            </>
          ) : (
            <OutlineActions path={path} onStatus={(t) => controller.setStatusText(t)} />
          )
        }
      />
    );
    return (
      <section className="kv-preview">
        {docClass === 'outline' && snap.htmlTwin ? <DualFormatOutline htmlContent={snap.htmlTwin} mdEditor={frame} /> : frame}
        {rewrite.overlays}
      </section>
    );
  }

  const chapterFront = isChapterPage(front) && novelMode;
  const headerActions = chapterFront ? (
    <>
      <button type="button" className={buttonClassName('outline', 'sm')} disabled={!!finalHere?.saving} onClick={memoryAction}>
        {finalHere?.saving ? '正在保存...' : isFinalChapter(front) ? '重新提取记忆' : '保存为正式章节'}
      </button>
      <ViewMemoryButton front={front} onStatus={(t) => controller.setStatusText(t)} />
    </>
  ) : null;
  const saveText = async (text: string) => {
    await writeFileAtomic(path, text);
    controller.setBaseline(path, text);
    controller.showText(path, text, false);
  };
  return (
    <section className="kv-preview">
      <PlainHeader actions={headerActions} status={finalHere?.phase ? finalSaveText(finalHere.phase, finalHere.params) : snap.statusText} />
      <div className="kv-preview-scroll">
        {isMarkdown ? (
          <MarkdownEditor key={`${path}#${snap.editorKey}`} content={snap.live} onSave={(t) => controller.onEditorSave(t, snap.editorKey)} defaultMode="read" />
        ) : (
          <FilePreview filePath={path} textContent={snap.live} onSave={saveText} />
        )}
      </div>
    </section>
  );
}

/** An outline's new title replaces its first heading; outline files keep their names. */
export function replaceOutlineHeading(text: string, title: string): string {
  const { block, body } = splitDocument(text);
  const rest = body.replace(/^# [^\n]*(?:\n|$)/m, '').replace(/^(?:\r?\n)+/, '');
  return `${block}# ${title}\n\n${rest}`;
}
