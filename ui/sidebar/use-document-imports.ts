// The directory's four document imports (chapter files or a folder, outline files or a folder):
// the choosers, the extract-or-not question, the import through the services, and the memory
// extraction of imported chapters or outlines as a background task that the shell can cancel.
import { useCallback, useEffect, useRef, useState } from 'react';
import { message as messageDialog, open as openDialog } from '../platform/dialog';
import { useImportProgressStore } from '../project/import-progress-store';
import type { WorkspaceServices } from '../project/workspace-services';
import type { ImportAnswer, ImportQuestion } from './ImportQuestionDialog';

export const CHAPTER_EXTENSIONS = ['txt', 'md', 'mdx', 'doc', 'docx'];
export const OUTLINE_EXTENSIONS = ['md', 'mdx', 'txt', 'docx', 'pptx', 'xlsx', 'odt', 'ods', 'odp', 'xls', 'csv', 'json', 'html', 'htm', 'rtf', 'xml', 'yaml', 'yml'];

const failureText = (err: unknown) => `导入失败：${err instanceof Error ? err.message : String(err)}`;

function chosenFiles(chosen: string | string[] | null): string[] {
  return Array.isArray(chosen) ? chosen : chosen ? [chosen] : [];
}

export interface DocumentImports {
  importing: boolean;
  question: ImportQuestion | null;
  answer: (a: ImportAnswer) => void;
  importChapters: (folder: boolean) => Promise<void>;
  importOutlines: (folder: boolean) => Promise<void>;
}

export function useDocumentImports(options: {
  projectPath: string | null;
  services: WorkspaceServices;
  afterChange: (root: string, select?: string) => Promise<void>;
  onRegisterCancel?: (cancel: (() => void) | null) => void;
}): DocumentImports {
  const { projectPath, services, afterChange, onRegisterCancel } = options;
  const [importing, setImporting] = useState(false);
  const [pending, setPending] = useState<(ImportQuestion & { resolve: (a: ImportAnswer) => void }) | null>(null);
  // The running extraction: a chapter run owns its controller; an outline run is cancelled through its task.
  const extraction = useRef<{ taskId: string; controller: AbortController | null } | null>(null);

  useEffect(() => {
    onRegisterCancel?.(() => {
      const run = extraction.current;
      if (!run) return;
      useImportProgressStore.getState().markCancelling(run.taskId);
      if (run.controller) run.controller.abort();
      else useImportProgressStore.getState().cancelTask(run.taskId);
    });
    return () => onRegisterCancel?.(null);
  }, [onRegisterCancel]);

  const ask = (kind: ImportQuestion['kind'], count: number) => new Promise<ImportAnswer>((resolve) => setPending({ kind, count, resolve }));
  const answer = useCallback(
    (a: ImportAnswer) => {
      pending?.resolve(a);
      setPending(null);
    },
    [pending],
  );

  const extractChapters = async (root: string, chapters: Array<{ path: string; title: string }>) => {
    const { ingestChapter, extractImportedChapterMemory } = services;
    if (!ingestChapter || !extractImportedChapterMemory || !chapters.length) return;
    const controller = new AbortController();
    const total = chapters.length;
    const titles = new Map(chapters.map((c) => [c.path, c.title]));
    const taskId = useImportProgressStore.getState().startTask({ projectPath: root, kind: 'chapter', total, currentTitle: chapters[0].title, message: '正在提取章节记忆', abortController: controller });
    extraction.current = { taskId, controller };
    try {
      const summary = await extractImportedChapterMemory({
        projectPath: root,
        chapterPaths: chapters.map((c) => c.path),
        signal: controller.signal,
        ingestChapter: (p, chapter, model, signal) => ingestChapter(p, chapter, model, signal, undefined, { allowDraft: false }),
        onProgress: ({ completed, currentPath }) => useImportProgressStore.getState().updateTask(taskId, { completed, total, currentTitle: titles.get(currentPath) || currentPath }),
      });
      const tasks = useImportProgressStore.getState();
      const { completed, failed } = summary;
      if (summary.cancelled) tasks.finishTask(taskId, 'cancelled', { completed, message: `已取消记忆提取，已完成 ${completed}/${total} 个章节。` });
      else if (failed) tasks.finishTask(taskId, 'done', { completed, message: `记忆提取完成：成功 ${completed} 个，失败 ${failed} 个。` });
      else tasks.finishTask(taskId, 'done', { completed, message: `记忆提取完成：成功 ${completed} 个章节。` });
      for (const e of summary.errors) console.warn('[SidebarPanel] chapter memory extraction failed:', e);
    } finally {
      extraction.current = null;
    }
    await afterChange(root, chapters[0].path);
  };

  const extractOutlines = async (root: string, outlines: string[]) => {
    const run = services.runOutlineIngestPaths;
    if (!run) return;
    try {
      await run(root, outlines, { onProgressTaskStarted: (taskId) => (extraction.current = { taskId, controller: null }) });
    } catch (err) {
      console.error('[SidebarPanel] outline folder import failed:', err);
      void messageDialog(failureText(err));
    } finally {
      extraction.current = null;
    }
    await afterChange(root);
  };

  const importChapters = async (folder: boolean) => {
    if (!projectPath || importing || !services.importChapterFiles) return;
    setImporting(true);
    try {
      let files: string[];
      if (folder) {
        const chosen = await openDialog({ directory: true, title: '导入章节文件夹' });
        if (typeof chosen !== 'string' || !services.listChapterDocuments) return;
        files = (await services.listChapterDocuments(chosen)).map((d) => d.path);
        if (!files.length) {
          void messageDialog('没有找到可导入的章节文档。');
          return;
        }
      } else {
        files = chosenFiles(await openDialog({ multiple: true, title: '导入章节文件', filters: [{ name: '章节文档', extensions: CHAPTER_EXTENSIONS }] }));
        if (!files.length) return;
      }
      const mode = await ask('chapter', files.length);
      if (mode === 'cancel') return;
      const chapters = await services.importChapterFiles(projectPath, files, { finalForMemoryExtraction: mode === 'extract' });
      if (!chapters.length) {
        void messageDialog('没有找到可导入的章节文档。');
        return;
      }
      await afterChange(projectPath, chapters[0].path);
      if (mode === 'extract') void extractChapters(projectPath, chapters);
    } catch (err) {
      console.error(folder ? '[SidebarPanel] chapter folder import failed:' : '[SidebarPanel] chapter file import failed:', err);
      void messageDialog(failureText(err));
    } finally {
      setImporting(false);
    }
  };

  const importOutlines = async (folder: boolean) => {
    if (!projectPath || importing) return;
    setImporting(true);
    try {
      let written: string[];
      if (folder) {
        const chosen = await openDialog({ directory: true, title: '导入大纲文件夹' });
        if (typeof chosen !== 'string' || !services.listOutlineDocuments || !services.importOutlineFolder) return;
        const docs = await services.listOutlineDocuments(chosen);
        if (!docs.length) {
          void messageDialog('没有找到可导入的大纲文档。');
          return;
        }
        const mode = await ask('outline', docs.length);
        if (mode === 'cancel') return;
        written = await services.importOutlineFolder(projectPath, docs);
        if (written.length && mode === 'extract') {
          await afterChange(projectPath, written[0]);
          void extractOutlines(projectPath, written);
          return;
        }
      } else {
        if (!services.importOutlineFiles) return;
        const files = chosenFiles(await openDialog({ multiple: true, title: '导入大纲文件', filters: [{ name: '文档', extensions: OUTLINE_EXTENSIONS }] }));
        if (!files.length) return;
        written = await services.importOutlineFiles(projectPath, files);
      }
      if (!written.length) {
        void messageDialog('没有找到可导入的大纲文档。');
        return;
      }
      await afterChange(projectPath, written[0]);
    } catch (err) {
      console.error(folder ? '[SidebarPanel] outline folder import failed:' : '[SidebarPanel] outline file import failed:', err);
      void messageDialog(failureText(err));
    } finally {
      setImporting(false);
    }
  };

  return { importing, question: pending ? { kind: pending.kind, count: pending.count } : null, answer, importChapters, importOutlines };
}
