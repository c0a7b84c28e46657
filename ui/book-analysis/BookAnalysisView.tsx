// The reference-book library view: the header with the import entry, the chosen book's panel, and
// the tasks of the latest import with their state and reasons. It initialises the import store for
// the open project and moves the sidebar's refresh whenever a book was published or deleted.
import { useEffect, useMemo, useState } from 'react';
import { Button } from '../lib/ui/button';
import { useWikiStore } from '../project/wiki-store';
import { workspaceServices } from '../project/workspace-services';
import { useBookAnalysisUiStore } from './book-analysis-ui-store';
import { loadLibraryBooks, type LibraryBook } from './library-books';
import { NovelImportDialog } from './NovelImportDialog';
import { setImportRevisionListener, useNovelImportStore } from './novel-import-store';
import type { ImportTask, ImportTaskStatus } from './import-tasks';
import './book-analysis.css';

export const IMPORT_STATUS_LABELS: Record<ImportTaskStatus, string> = {
  queued: '排队中',
  copying: '正在读取',
  splitting: '正在拆分章节',
  interrupted: '已中断',
  failed: '失败',
  cancelled: '已取消',
  skipped: '已跳过',
  completed: '已完成',
};

const grouped = new Intl.NumberFormat('zh-CN');

function TaskRow({ task }: { task: ImportTask }) {
  const reason = task.error ?? task.skipReason;
  return (
    <li className={`kv-book-task is-${task.status}`}>
      <span className="kv-book-task-name">{task.finalTitle ?? task.requestedTitle}</span>
      <span className="kv-book-task-status">{IMPORT_STATUS_LABELS[task.status]}</span>
      {task.status === 'completed' && <span className="kv-book-task-detail">{`${task.total} 章`}</span>}
      {reason && <span className="kv-book-task-detail">{reason}</span>}
    </li>
  );
}

function BookPanel({ book }: { book: LibraryBook | null }) {
  if (!book) return <p className="kv-book-empty">请在左侧作品列表导入或选择一本小说</p>;
  const openStoryMap = () => {
    const store = useWikiStore.getState();
    store.setSelectedFile(null);
    void store.setActiveView('wiki');
    store.setSelectedFile(`${book.path}/story-map.html`);
  };
  return (
    <section className="kv-book-panel" aria-label="作品">
      <span className="kv-book-panel-label">拆书库</span>
      <h2>{book.title}</h2>
      <p className="kv-book-panel-counts">{`${book.totalChapters} 章 · ${grouped.format(book.totalWords)} 字`}</p>
      <Button variant="outline" size="sm" onClick={openStoryMap}>
        打开故事导图
      </Button>
    </section>
  );
}

export function BookAnalysisView() {
  const project = useWikiStore((s) => s.project);
  const projectPath = project?.path ?? null;
  const selectedId = useBookAnalysisUiStore((s) => s.selectedLibraryBookId);
  const refreshCounter = useBookAnalysisUiStore((s) => s.sidebarRefreshCounter);
  const tasks = useNovelImportStore((s) => s.tasks);
  const batches = useNovelImportStore((s) => s.batches);
  const [books, setBooks] = useState<LibraryBook[]>([]);
  const [dialogOpen, setDialogOpen] = useState(false);

  useEffect(() => {
    if (!projectPath) return;
    setImportRevisionListener(() => useBookAnalysisUiStore.getState().triggerSidebarRefresh());
    useNovelImportStore
      .getState()
      .initializeProject(projectPath)
      .catch((err) => {
        if (useWikiStore.getState().project?.path !== projectPath) return;
        console.error('加载批量导入任务失败', err);
        workspaceServices().notify?.('error', '加载批量导入任务失败，请稍后重试。');
      });
    return () => setImportRevisionListener(null);
  }, [projectPath]);

  useEffect(() => {
    if (!projectPath) return;
    let live = true;
    void loadLibraryBooks(projectPath).then((list) => live && setBooks(list));
    return () => {
      live = false;
    };
  }, [projectPath, refreshCounter]);

  const book = books.find((b) => b.id === selectedId) ?? books[0] ?? null;
  const latest = useMemo(() => {
    const batch = [...batches].sort((a, b) => b.createdAt - a.createdAt)[0];
    if (!batch) return [];
    const ids = new Set(batch.taskIds);
    return tasks.filter((t) => ids.has(t.id));
  }, [batches, tasks]);

  return (
    <div className="kv-book-view">
      <nav className="kv-book-crumbs" aria-label="位置">
        <span>拆书库</span>
        <span aria-hidden="true">/</span>
        <span>{book?.title ?? '作品'}</span>
      </nav>
      <header className="kv-book-view-head">
        <h1>读懂一个故事的构成。</h1>
        <Button size="sm" onClick={() => setDialogOpen(true)}>
          导入作品
        </Button>
      </header>
      <BookPanel book={book} />
      {latest.length > 0 && (
        <section className="kv-book-tasks" aria-label="最近导入">
          <h3>最近导入</h3>
          <ul>
            {latest.map((t) => (
              <TaskRow key={t.id} task={t} />
            ))}
          </ul>
        </section>
      )}
      <NovelImportDialog
        open={dialogOpen}
        onOpenChange={setDialogOpen}
        onSubmit={async (files, skills) => {
          await useNovelImportStore.getState().createBatch(files, skills);
          setDialogOpen(false);
        }}
      />
    </div>
  );
}
