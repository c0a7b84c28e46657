// The sidebar of the view "trash": what waits in the project trash, with restore and delete.
import { useCallback, useEffect, useState } from 'react';
import { Button } from '../lib/ui/button';
import { LoadingLine } from '../lib/ui/loading-line';
import { loadProjectTree } from '../project/project-tree';
import { pathOnDisk } from '../project/disk-path';
import { CloseIcon, RestoreIcon, TrashIcon } from './icons';
import {
  deleteTrashItem,
  emptyProjectTrash,
  listProjectTrash,
  purgeExpiredTrash,
  readTrashItemContent,
  restoreFromProjectTrash,
  trashKindLabel,
  trashRemainingDays,
  type TrashEntry,
} from '../project/trash';
import { useWikiStore } from '../project/wiki-store';

function failureText(what: string, err: unknown): string {
  return `${what}：${err instanceof Error ? err.message : String(err)}`;
}

export function TrashPanel() {
  const project = useWikiStore((s) => s.project);
  const selected = useWikiStore((s) => s.selectedTrashItem);
  const [items, setItems] = useState<TrashEntry[]>([]);
  const [loading, setLoading] = useState(false);
  const [emptying, setEmptying] = useState(false);
  const [restoring, setRestoring] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  // The last failure, shown in the panel until the next operation starts.
  const [failure, setFailure] = useState<string | null>(null);
  const projectPath = project?.path ?? null;

  const reload = useCallback(async () => {
    if (!projectPath) return;
    try {
      setItems(await listProjectTrash(projectPath));
    } catch (err) {
      console.error('[TrashPanel] load failed:', err);
      setFailure(failureText('读取回收站失败', err));
      setItems([]);
    }
  }, [projectPath]);

  useEffect(() => {
    setFailure(null);
    if (!projectPath) {
      setItems([]);
      return;
    }
    let live = true;
    setLoading(true);
    (async () => {
      try {
        await purgeExpiredTrash(projectPath);
        const list = await listProjectTrash(projectPath);
        if (live) setItems(list);
      } catch (err) {
        console.error('[TrashPanel] load failed:', err);
        if (live) {
          setFailure(failureText('读取回收站失败', err));
          setItems([]);
        }
      } finally {
        if (live) setLoading(false);
      }
    })();
    return () => {
      live = false;
    };
  }, [projectPath]);

  if (!projectPath) return null;
  const store = useWikiStore.getState;

  const open = async (entry: TrashEntry) => {
    setFailure(null);
    try {
      const text = await readTrashItemContent(entry);
      store().setSelectedTrashItem(entry);
      store().setFileContent(text);
    } catch (err) {
      console.error('[TrashPanel] failed to read trash item content:', err);
      setFailure(failureText(`无法打开“${entry.name}”`, err));
    }
  };

  const restore = async (entry: TrashEntry) => {
    setRestoring(entry.id);
    setFailure(null);
    try {
      const result = await restoreFromProjectTrash(projectPath, entry.id);
      await reload();
      try {
        store().setFileTree(await loadProjectTree(projectPath));
      } catch {
        // The tree catches up at the next refresh.
      }
      store().bumpDataVersion();
      if (entry.kind !== 'history') {
        await store().setActiveView('wiki');
        store().setSelectedFile(result.restoredPath);
      }
    } catch (err) {
      console.error('[TrashPanel] restore failed:', err);
      setFailure(failureText(`恢复“${entry.name}”失败`, err));
    } finally {
      setRestoring(null);
    }
  };

  const remove = async (entry: TrashEntry) => {
    setDeleting(entry.id);
    setFailure(null);
    try {
      await deleteTrashItem(projectPath, entry.id);
      await reload();
      if (store().selectedTrashItem?.id === entry.id) store().setSelectedTrashItem(null);
    } catch (err) {
      console.error('[TrashPanel] delete failed:', err);
      setFailure(failureText(`永久删除“${entry.name}”失败`, err));
    } finally {
      setDeleting(null);
    }
  };

  const emptyAll = async () => {
    setEmptying(true);
    setFailure(null);
    try {
      await emptyProjectTrash(projectPath);
      setItems([]);
      store().setSelectedTrashItem(null);
    } catch (err) {
      console.error('[TrashPanel] delete all failed:', err);
      setFailure(failureText('清空回收站失败', err));
    } finally {
      setEmptying(false);
    }
  };

  const now = Date.now();
  return (
    <section className="kv-trash-panel" aria-label="回收站" data-testid="trash-panel">
      <header className="kv-trash-head">
        <span className="kv-trash-mark" aria-hidden="true">
          <TrashIcon size={16} />
        </span>
        <div className="kv-trash-title">
          <h2>回收站</h2>
          <p>内容默认保留30天</p>
        </div>
        <span className="kv-trash-count" data-testid="trash-count">
          {items.length}
        </span>
        {items.length > 0 && (
          <Button variant="outline" size="xs" className="kv-trash-empty-all" onClick={emptyAll} disabled={emptying}>
            {emptying ? '清理中…' : '清空回收站'}
          </Button>
        )}
      </header>
      {failure && (
        <p className="kv-trash-failure" role="alert" data-testid="trash-failure">
          {failure}
        </p>
      )}
      {loading ? (
        <LoadingLine className="kv-trash-note" text="正在加载回收站…" />
      ) : items.length === 0 ? (
        <p className="kv-trash-note">回收站为空</p>
      ) : (
        <ul className="kv-trash-list">
          {items.map((entry) => (
            <li key={entry.id} data-trash-id={entry.id} aria-current={selected?.id === entry.id ? 'true' : undefined}>
              <button type="button" className="kv-trash-row" title={pathOnDisk(entry.originalPath, projectPath)} onClick={() => void open(entry)}>
                <span className="kv-trash-name">{entry.name}</span>
                <span className="kv-trash-meta">
                  {`剩余${trashRemainingDays(entry, now)}天`} · {trashKindLabel(entry.kind)}
                </span>
              </button>
              <button
                type="button"
                className="kv-trash-action"
                title="恢复到原位置；如原位置已有同名文件，会自动改名恢复"
                aria-label={`恢复：${entry.name}`}
                aria-busy={restoring === entry.id}
                disabled={restoring !== null}
                onClick={() => void restore(entry)}
              >
                <RestoreIcon />
              </button>
              <button
                type="button"
                className="kv-trash-action kv-trash-action--danger"
                title="永久删除"
                aria-label={`永久删除：${entry.name}`}
                disabled={deleting !== null || emptying}
                onClick={() => void remove(entry)}
              >
                <CloseIcon />
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
