// The bookshelf: every novel the program knows of as a cover, opened with a press and renamed,
// revealed or removed through its menu.
import { useEffect, useRef, useState, type CSSProperties, type FormEvent } from 'react';
import { confirm } from '../platform/dialog';
import { Button } from '../lib/ui/button';
import { Input, Label } from '../lib/ui/form';
import { normalizeComparablePath } from '../lib/path-utils';
import { fileExists, moveProjectToSystemTrash, openProjectFolder, renameProject } from '../project/fs';
import { removeProjectRecords } from '../project/project-store';
import {
  COVER_SIZES,
  coverColor,
  coverLetter,
  displayTitle,
  formatCharacterCount,
  loadBookshelfIndex,
  loadCoverSize,
  removeFromBookshelfIndex,
  replaceBookshelfEntry,
  saveCoverSize,
  type BookshelfEntry,
  type CoverSize,
} from './bookshelf-index';
import { leaveFlushesSettled } from '../writing/preview-controller-flushes';
import { countProjectCharacters, loadShelfEntries } from './bookshelf-sources';

export interface BookshelfProps {
  onCreate: () => void;
  onOpenExisting: () => void;
  onSelectProject: (entry: BookshelfEntry) => void;
}

interface ShelfRow {
  entry: BookshelfEntry;
  /** undefined while counting, −1 after a failed count. */
  count?: number;
  color: number;
}

export const SHELF_TEXT = {
  loadFailed: '书架读取失败，原始记录未改动，请通过“打开已有”重新选择小说。',
  renameFailed: '重命名失败，原小说未改动。',
  openFolderFailed: '打开文件夹失败。',
  existsUnknown: '无法确认小说目录是否还在，未从书架移除。',
  trashFailed: '移入系统回收站失败，小说未删除。',
  dropFailed: '从书架移除失败，记录仍保留。',
  renamedButRecords: (name: string, detail: string) => `小说已重命名为“${name}”，但相关记录未能全部更新：${detail}`,
  trashedButRecords: (name: string, detail: string) => `“${name}”已移入系统回收站，但相关记录未能全部清理：${detail}`,
  confirmTrash: (name: string) => `确定将“${name}”移入系统回收站？`,
  confirmDrop: (name: string) => `“${name}”的目录已经不存在，确定从书架移除？`,
} as const;

function messageOf(err: unknown, fallback: string): string {
  if (err instanceof Error && err.message) return err.message;
  if (typeof err === 'string' && err) return err;
  return fallback;
}

function countText(count: number | undefined): string {
  if (count === undefined) return '字数读取中';
  if (count < 0) return '字数不可用';
  return formatCharacterCount(count);
}

export function Bookshelf({ onCreate, onOpenExisting, onSelectProject }: BookshelfProps) {
  const [rows, setRows] = useState<ShelfRow[]>([]);
  const [loading, setLoading] = useState(true);
  const [warning, setWarning] = useState('');
  const [actionError, setActionError] = useState('');
  const [size, setSize] = useState<CoverSize>(loadCoverSize);
  const [menu, setMenu] = useState<{ entry: BookshelfEntry; x: number; y: number } | null>(null);
  const [renaming, setRenaming] = useState<{ entry: BookshelfEntry; text: string } | null>(null);
  const renameRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    let cancelled = false;
    const isCancelled = () => cancelled;
    // A novel's count, asked once: the novels the shelf's own index holds are counted at once,
    // while the other sources are still read, after the chapter the editor was leaving is on disk.
    const counts = new Map<string, Promise<number>>();
    const countOf = (path: string) => {
      const key = normalizeComparablePath(path);
      let count = counts.get(key);
      if (!count) {
        count = leaveFlushesSettled()
          .then(() => countProjectCharacters(path))
          .catch(() => -1);
        counts.set(key, count);
      }
      return count;
    };
    try {
      for (const entry of loadBookshelfIndex()) countOf(entry.path);
    } catch {
      // An unreadable index is reported by the load below.
    }
    void (async () => {
      try {
        const loaded = await loadShelfEntries(isCancelled);
        if (!loaded || cancelled) return;
        setWarning(loaded.warning);
        setRows(loaded.entries.map((entry, i) => ({ entry, color: i % 8 })));
        setLoading(false);
        // Every novel's count at once, each shown as it arrives: one slow novel holds up no other.
        await Promise.all(
          loaded.entries.map(async (entry) => {
            const count = await countOf(entry.path);
            if (cancelled) return;
            setRows((cur) => cur.map((r) => (r.entry.path === entry.path ? { ...r, count } : r)));
          }),
        );
      } catch {
        if (cancelled) return;
        setLoading(false);
        setActionError(SHELF_TEXT.loadFailed);
      }
    })();
    return () => {
      cancelled = true;
    };
  }, []);

  useEffect(() => {
    if (renaming) renameRef.current?.focus();
  }, [renaming?.entry.path]); // eslint-disable-line react-hooks/exhaustive-deps

  const chooseSize = (next: CoverSize) => {
    setSize(next);
    saveCoverSize(next);
  };

  const submitRename = async (e: FormEvent) => {
    e.preventDefault();
    if (!renaming) return;
    const { entry, text } = renaming;
    let next: BookshelfEntry;
    try {
      const renamed = await renameProject(entry.path, text);
      next = { id: renamed.id, name: renamed.name, path: renamed.path };
    } catch (err) {
      setActionError(messageOf(err, SHELF_TEXT.renameFailed));
      return;
    }
    // The folder has its new name now: the row follows the disk whatever the bookkeeping says.
    setRows((cur) => cur.map((r) => (r.entry.path === entry.path ? { ...r, entry: next } : r)));
    setRenaming(null);
    const problems: string[] = [];
    await removeProjectRecords(entry.path).catch((err: unknown) => problems.push(messageOf(err, '旧记录清理失败')));
    try {
      replaceBookshelfEntry(entry.path, next);
    } catch (err) {
      problems.push(messageOf(err, '书架索引保存失败'));
    }
    setActionError(problems.length ? SHELF_TEXT.renamedButRecords(next.name, problems.join('；')) : '');
  };

  const openFolder = (entry: BookshelfEntry) => {
    setMenu(null);
    openProjectFolder(entry.path).catch((err) => setActionError(messageOf(err, SHELF_TEXT.openFolderFailed)));
  };

  const remove = async (entry: BookshelfEntry) => {
    let exists: boolean;
    try {
      exists = await fileExists(entry.path);
    } catch (err) {
      setMenu(null);
      setActionError(messageOf(err, SHELF_TEXT.existsUnknown));
      return;
    }
    const agreed = await confirm(exists ? SHELF_TEXT.confirmTrash(entry.name) : SHELF_TEXT.confirmDrop(entry.name), { title: '删除小说', kind: 'warning' });
    if (!agreed) return;
    if (exists) {
      try {
        await moveProjectToSystemTrash(entry.path);
      } catch (err) {
        setActionError(messageOf(err, SHELF_TEXT.trashFailed));
        return;
      }
    }
    const problems: string[] = [];
    await removeProjectRecords(entry.path).catch((err: unknown) => problems.push(messageOf(err, '记录清理失败')));
    try {
      removeFromBookshelfIndex(entry.path);
    } catch (err) {
      problems.push(messageOf(err, '书架索引保存失败'));
    }
    setMenu(null);
    if (!problems.length) {
      setRows((cur) => cur.filter((r) => r.entry.path !== entry.path));
      setActionError('');
    } else if (exists) {
      // The folder is in the trash already: its row goes, and the message says what was left behind.
      setRows((cur) => cur.filter((r) => r.entry.path !== entry.path));
      setActionError(SHELF_TEXT.trashedButRecords(entry.name, problems.join('；')));
    } else {
      setActionError(`${SHELF_TEXT.dropFailed}${problems.join('；')}`);
    }
  };

  const columns = COVER_SIZES.find((s) => s.id === size)?.columns ?? 4;

  return (
    <section className="kv-shelf" aria-label="书架" data-cover-size={size}>
      <header className="kv-shelf-header">
        <div className="kv-shelf-actions">
          <Button onClick={onCreate}>新建小说</Button>
          <Button variant="outline" onClick={onOpenExisting}>
            打开已有
          </Button>
        </div>
        <div role="group" aria-label="封面大小" className="kv-shelf-sizes">
          {COVER_SIZES.map((s) => (
            <button key={s.id} type="button" aria-pressed={size === s.id} className="kv-shelf-size" onClick={() => chooseSize(s.id)}>
              {s.label}
            </button>
          ))}
        </div>
      </header>
      <p className="kv-shelf-status" role="status" aria-live="polite">
        {loading ? '正在读取书架…' : `${rows.length} 部小说`}
      </p>
      {warning && (
        <p role="alert" className="kv-shelf-warning">
          {warning}
        </p>
      )}
      {actionError && (
        <p role="alert" className="kv-shelf-error">
          {actionError}
        </p>
      )}
      {loading ? (
        <p className="kv-shelf-loading">正在读取本地书架…</p>
      ) : rows.length === 0 ? (
        <div className="kv-shelf-empty">
          <h2>这里还没有书</h2>
          <p>新建一本小说，或打开已有目录，开始写作。</p>
          <Button onClick={onCreate}>新建小说</Button>
        </div>
      ) : (
        <ul className="kv-shelf-grid" style={{ '--kv-shelf-columns': columns } as CSSProperties}>
          {rows.map((row) => {
            const title = displayTitle(row.entry.name);
            return (
              <li key={row.entry.path} className="kv-shelf-book">
                <button
                  type="button"
                  className="kv-shelf-cover"
                  aria-label={`打开小说：${title}`}
                  title={title}
                  style={{ background: coverColor(row.color) }}
                  onClick={() => onSelectProject(row.entry)}
                  onContextMenu={(e) => {
                    e.preventDefault();
                    setMenu({ entry: row.entry, x: e.clientX, y: e.clientY });
                  }}
                >
                  <span className="kv-shelf-letter" aria-hidden="true">
                    {coverLetter(title)}
                  </span>
                  <span className="kv-shelf-caption">澜笺 · 原创书稿</span>
                  <span className="kv-shelf-cover-title">{title}</span>
                </button>
                <div className="kv-shelf-meta">
                  <span className="kv-shelf-title">{title}</span>
                  <span className="kv-shelf-count">{countText(row.count)}</span>
                </div>
              </li>
            );
          })}
        </ul>
      )}
      {menu && (
        <div role="menu" aria-label={`${displayTitle(menu.entry.name)} 操作`} className="kv-menu kv-shelf-menu" style={{ left: menu.x, top: menu.y }} onMouseLeave={() => setMenu(null)}>
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              setRenaming({ entry: menu.entry, text: menu.entry.name });
              setMenu(null);
            }}
          >
            重命名
          </button>
          <button type="button" role="menuitem" onClick={() => openFolder(menu.entry)}>
            打开文件夹
          </button>
          <button type="button" role="menuitem" className="kv-menu-danger" onClick={() => void remove(menu.entry)}>
            删除
          </button>
        </div>
      )}
      {renaming && (
        <form className="kv-shelf-rename" onSubmit={(e) => void submitRename(e)} aria-label="重命名小说">
          <Label htmlFor="kv-shelf-rename-input">小说名称</Label>
          <Input id="kv-shelf-rename-input" ref={renameRef} value={renaming.text} onChange={(e) => setRenaming({ ...renaming, text: e.target.value })} />
          <div className="kv-row">
            <Button type="button" variant="outline" onClick={() => setRenaming(null)}>
              取消
            </Button>
            <Button type="submit">保存</Button>
          </div>
        </form>
      )}
    </section>
  );
}
