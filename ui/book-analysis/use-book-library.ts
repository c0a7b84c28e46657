// The library state the book analysis view shows: the project's analysis and import stores made
// ready when the project changes, the books and conversation constraints read again on every
// change, the chosen book's detail (painted first, its skills and evidence after), and one
// awaiting task per book of an import batch that asked for analyses.
import { useCallback, useEffect, useState } from 'react';
import { useWikiStore } from '../project/wiki-store';
import { useBookAnalysisTaskStore } from './analysis-task-store';
import type { Notify } from './book-actions';
import { useBookAnalysisUiStore } from './book-analysis-ui-store';
import { loadBookDetail, loadLibraryConstraints, type BookDetail, type LibraryConstraints } from './book-detail';
import { loadLibraryBooks, type LibraryBook } from './library-books';
import { setImportRevisionListener, useNovelImportStore } from './novel-import-store';

// How long the rest of a book's detail waits for an idle moment after the first paint at most.
const REST_IDLE_WAIT_MS = 300;

/** Runs `then` after the next frame has been painted, in the first idle moment after it where the
 * page has them (at most REST_IDLE_WAIT_MS later). */
function afterFirstPaint(then: () => void): void {
  const idle = () => (typeof requestIdleCallback === 'function' ? requestIdleCallback(then, { timeout: REST_IDLE_WAIT_MS }) : then());
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(idle, 0));
  else setTimeout(then, 0);
}

export function useBookLibrary(projectPath: string | null, notify: Notify) {
  const selectedId = useBookAnalysisUiStore((s) => s.selectedLibraryBookId);
  const refreshCounter = useBookAnalysisUiStore((s) => s.sidebarRefreshCounter);
  const importTasks = useNovelImportStore((s) => s.tasks);
  const batches = useNovelImportStore((s) => s.batches);
  const [books, setBooks] = useState<LibraryBook[]>([]);
  const [constraints, setConstraints] = useState<LibraryConstraints>({ enabledStyle: null, bindings: [] });
  const [detail, setDetail] = useState<BookDetail | null>(null);
  const [reload, setReload] = useState(0);
  // After a change both the view and the sidebar's counts read the library again.
  const reloadLibrary = useCallback(() => {
    setReload((n) => n + 1);
    useBookAnalysisUiStore.getState().triggerSidebarRefresh();
  }, []);

  useEffect(() => {
    if (!projectPath) return;
    useBookAnalysisTaskStore
      .getState()
      .initializeProject(projectPath)
      .catch((err) => console.error('加载拆书分析任务失败', err));
    setImportRevisionListener(() => useBookAnalysisUiStore.getState().triggerSidebarRefresh());
    useNovelImportStore
      .getState()
      .initializeProject(projectPath)
      .catch((err) => {
        if (useWikiStore.getState().project?.path !== projectPath) return;
        console.error('加载批量导入任务失败', err);
        notify('error', '加载批量导入任务失败，请稍后重试。');
      });
    return () => setImportRevisionListener(null);
    // `notify` reaches the workspace's notices; a new function each render is the same sink.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [projectPath]);

  useEffect(() => {
    if (!projectPath) return;
    let live = true;
    void Promise.all([loadLibraryBooks(projectPath), loadLibraryConstraints(projectPath)]).then(([list, c]) => {
      if (!live) return;
      setBooks(list);
      setConstraints(c);
    });
    return () => {
      live = false;
    };
  }, [projectPath, refreshCounter, reload]);

  const book = books.find((b) => b.id === selectedId) ?? books[0] ?? null;

  useEffect(() => {
    if (!projectPath || !book) {
      setDetail(null);
      return;
    }
    let live = true;
    // The book paints first; its skills and evidence (thousands of passages on a long book) are
    // read once that frame is on screen and the page has a moment, so taking in their answers
    // does not hold up the frames that show the first screen.
    void loadBookDetail(projectPath, book, constraints, 'first').then((d) => {
      if (!live) return;
      setDetail((prev) => (prev && prev.id === d?.id ? prev : d));
      afterFirstPaint(() => {
        if (live) void loadBookDetail(projectPath, book, constraints, 'all', d).then((full) => live && setDetail(full));
      });
    });
    return () => {
      live = false;
    };
  }, [projectPath, book, constraints]);

  // An import batch that asked for analyses gets one task per book, waiting for its range.
  useEffect(() => {
    if (!projectPath) return;
    for (const t of importTasks) {
      if (t.status !== 'completed' || !t.bookId) continue;
      const batch = batches.find((b) => b.id === t.batchId);
      if (!batch?.analysisSkills?.length) continue;
      void useBookAnalysisTaskStore
        .getState()
        .createAwaitingRangeTask({ batchId: batch.id, bookId: t.bookId, bookPath: `${projectPath}/book-analysis/${t.bookId}`, selectedSkills: batch.analysisSkills })
        .catch((err) => console.warn('[book-analysis] 准备批量分析任务失败', err));
    }
  }, [projectPath, importTasks, batches]);

  return { books, book, constraints, detail, setDetail, reloadLibrary, importTasks, batches };
}
