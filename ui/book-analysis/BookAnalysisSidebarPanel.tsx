// The reference-book library in the directory aside: the project's books with their counts, the
// entry to import novels, a refresh, and the deletion of a book. Choosing a book opens it in the
// library view.
import { useCallback, useEffect, useState, useSyncExternalStore } from 'react';
import { confirm as confirmDialog } from '../platform/dialog';
import { Button } from '../lib/ui/button';
import { useWikiStore } from '../project/wiki-store';
import { subscribeWorkspaceServices, workspaceServices } from '../project/workspace-services';
import { bookAnalysisSeams } from './analysis-seams';
import { useBookAnalysisUiStore } from './book-analysis-ui-store';
import { loadLibraryBooks, type LibraryBook } from './library-books';
import { NovelImportDialog } from './NovelImportDialog';
import { useNovelImportStore } from './novel-import-store';
import './book-analysis.css';

export const DELETE_QUESTION_TAIL = '吗？\n\n这将删除：\n- 所有角色信息\n- 所有生成的 Skills\n- 分析元数据\n- 导入历史和内容查重记录\n\n此操作无法撤销。';

function BookRow({ book, selected, souls, onOpen, onDelete }: { book: LibraryBook; selected: boolean; souls: number; onOpen: () => void; onDelete: () => void }) {
  return (
    <li className={selected ? 'kv-book-row is-selected' : 'kv-book-row'}>
      <button type="button" className="kv-book-row-open" aria-current={selected || undefined} onClick={onOpen}>
        <span className="kv-book-row-title">{book.title}</span>
        {book.author && <span className="kv-book-row-author">{book.author}</span>}
        <span className="kv-book-row-meta">{`${book.totalChapters} 章 · ${book.charactersCount} 角色 · ${book.skillsCount} Skills`}</span>
        {souls > 0 && <span className="kv-book-row-meta">{`已添加 ${souls} 个灵魂`}</span>}
      </button>
      <Button variant="ghost" size="icon-xs" className="kv-book-row-delete" aria-label={`删除作品${book.title}`} title="删除作品" onClick={onDelete}>
        ×
      </Button>
    </li>
  );
}

export function BookAnalysisSidebarPanel() {
  const project = useWikiStore((s) => s.project);
  const projectPath = project?.path ?? null;
  const refreshCounter = useBookAnalysisUiStore((s) => s.sidebarRefreshCounter);
  const selectedId = useBookAnalysisUiStore((s) => s.selectedLibraryBookId);
  const services = useSyncExternalStore(subscribeWorkspaceServices, workspaceServices, workspaceServices);
  const TitleWithHelp = services.TitleWithHelp;
  const [books, setBooks] = useState<LibraryBook[]>([]);
  const [souls, setSouls] = useState<Record<string, number>>({});
  const [loading, setLoading] = useState(false);
  const [dialogOpen, setDialogOpen] = useState(false);

  const reload = useCallback(async () => {
    if (!projectPath) return;
    setLoading(true);
    try {
      const list = await loadLibraryBooks(projectPath);
      if (useWikiStore.getState().project?.path !== projectPath) return;
      setBooks(list);
      try {
        setSouls((await bookAnalysisSeams.countBookSouls?.(projectPath, list.map((b) => b.title))) ?? {});
      } catch (err) {
        console.warn('[book-analysis] 统计灵魂数失败', err);
        setSouls({});
      }
    } finally {
      setLoading(false);
    }
  }, [projectPath]);

  useEffect(() => {
    void reload();
  }, [reload, refreshCounter]);

  const openBook = (book: LibraryBook) => {
    useBookAnalysisUiStore.getState().setSelectedLibraryBookId(book.id);
    void useWikiStore.getState().setActiveView('bookAnalysis');
  };

  const deleteBook = async (book: LibraryBook) => {
    if (!(await confirmDialog(`确认删除作品"${book.title}"${DELETE_QUESTION_TAIL}`))) return;
    const notify = workspaceServices().notify;
    const path = useWikiStore.getState().project?.path;
    if (!path) {
      notify?.('error', '当前没有打开任何项目，无法删除');
      return;
    }
    try {
      await useNovelImportStore.getState().deletePublishedBook(book.id);
      let orphans = 0;
      try {
        orphans = (await bookAnalysisSeams.deleteOrphanBookSouls?.(path, book.title)) ?? 0;
      } catch {
        // The book is gone either way; souls left over are cleaned with the next deletion.
        orphans = 0;
      }
      if (useWikiStore.getState().project?.path !== path) return;
      await reload();
      const ui = useBookAnalysisUiStore.getState();
      if (ui.selectedLibraryBookId === book.id) ui.setSelectedLibraryBookId(null);
      ui.triggerSidebarRefresh();
      notify?.('success', orphans > 0 ? `已删除作品「${book.title}」，并清理了 ${orphans} 个孤儿灵魂` : `已删除作品「${book.title}」`);
    } catch (err) {
      console.error('Failed to delete book:', err);
      const text = err instanceof Error ? err.message : String(err);
      notify?.('error', text === '作品正在导入或重新生成，请先取消任务后再删除。' ? text : '删除作品失败，请稍后重试');
    }
  };

  return (
    <aside className="kv-book-side" aria-label="作品库">
      <header className="kv-book-side-head">
        <div>
          {TitleWithHelp ? <TitleWithHelp title="作品库" helpKey="bookAnalysis" /> : <h2>作品库</h2>}
          <p className="kv-book-side-count">{`已分析 ${books.length} 部作品`}</p>
        </div>
        <div className="kv-book-side-tools">
          <Button variant="ghost" size="icon-sm" aria-label="刷新列表" title="刷新列表" disabled={loading} onClick={() => void reload()}>
            <span className={loading ? 'kv-book-spin is-spinning' : 'kv-book-spin'} aria-hidden="true">
              ⟳
            </span>
          </Button>
          <Button variant="ghost" size="icon-sm" aria-label="导入小说" title="导入小说" onClick={() => setDialogOpen(true)}>
            +
          </Button>
        </div>
      </header>
      {loading && !books.length ? (
        <p className="kv-book-side-empty">正在加载...</p>
      ) : books.length ? (
        <ul className="kv-book-list">
          {books.map((b) => (
            <BookRow key={b.id} book={b} selected={b.id === selectedId} souls={souls[b.title] ?? 0} onOpen={() => openBook(b)} onDelete={() => void deleteBook(b)} />
          ))}
        </ul>
      ) : (
        <p className="kv-book-side-empty">还没有作品。点击上方“导入小说”按钮添加作品。</p>
      )}
      <NovelImportDialog
        open={dialogOpen}
        onOpenChange={setDialogOpen}
        onSubmit={async (files, skills) => {
          const store = useNovelImportStore.getState();
          // The view initialises the store for the project; an import begun before it did waits for it here.
          if (projectPath) await store.initializeProject(projectPath);
          await useNovelImportStore.getState().createBatch(files, skills);
          setDialogOpen(false);
        }}
      />
    </aside>
  );
}
