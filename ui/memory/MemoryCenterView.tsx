// The memory center: the writer reads and corrects story memory — the recent chapter snapshots and
// the memory pages — choosing what to show in the sidebar's section list.
import './memory-center.css';
import { lazy, Suspense, useCallback, useEffect, useRef, useState } from 'react';
import { Button } from '../lib/ui/button';
import { loadPlotFrameworkLibrary, type PlotFramework } from '../project/book-analysis/plot-frameworks';
import { readFile, writeFileAtomic } from '../project/fs';
import { moveToProjectTrash } from '../project/trash';
import { useWikiStore } from '../project/wiki-store';
import { isMemoryCenterFile, isSnapshotMarkdown, MEMORY_FILES, splitFrontMatter, type SnapshotCard } from './memory-center-data';
import { useMemoryCenterStore } from './memory-center-store';
import { DeleteMemoryDialog, MemoryDetail, type MemoryDetailData } from './MemoryDetail';
import { PlotFrameworkCard } from './PlotFrameworkCard';
import { cardTitle, SnapshotList, type CardActions } from './SnapshotList';
import { deleteChapterSnapshots } from './snapshot-store';

const SnapshotViewer = lazy(() => import('./SnapshotViewer').then((m) => ({ default: m.SnapshotViewer })));

type DeleteTarget = { kind: 'snapshot'; chapterNumber: number; title: string } | { kind: 'file'; path: string; title: string };

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));
const snapshotNumberOf = (path: string) => {
  const m = /(outline-)?(\d+)\.snapshot\.md$/.exec(path);
  return m ? (m[1] ? -Number(m[2]) : Number(m[2])) : null;
};

async function readDetail(projectPath: string, path: string, title: string, parent: MemoryDetailData['parent']): Promise<MemoryDetailData> {
  if (!isMemoryCenterFile(projectPath, path)) throw new Error('只能打开记忆页或章节快照。');
  const { frontMatter, body } = splitFrontMatter(await readFile(path));
  const snapshot = isSnapshotMarkdown(path);
  return {
    title,
    description: snapshot ? '正在查看章节快照详情。' : '正在查看该记忆页的完整内容。',
    path,
    body,
    frontMatter,
    editable: !snapshot,
    snapshotNumber: snapshot ? snapshotNumberOf(path) : null,
    parent,
  };
}

export function MemoryCenterView({ onOpenLint }: { onOpenLint?: () => void } = {}) {
  const project = useWikiStore((s) => s.project);
  const entry = useWikiStore((s) => s.selectedMemoryCenterEntry);
  const { data, loading, load } = useMemoryCenterStore();
  const [error, setError] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const [detail, setDetail] = useState<MemoryDetailData | null>(null);
  const [frameworks, setFrameworks] = useState<PlotFramework[] | null>(null);
  const [viewer, setViewer] = useState<number | null>(null);
  const [target, setTarget] = useState<DeleteTarget | null>(null);
  const [deleting, setDeleting] = useState(false);
  const listScroll = useRef<{ top: number; card: number } | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const projectPath = project?.path ?? null;

  const refresh = useCallback(async () => {
    setDetail(null);
    setError(null);
    setFrameworks(null);
    if (!projectPath || !entry) return;
    if (entry === 'dismantling-library') {
      // The older dismantling library has no page of its own; its entry does not stay chosen.
      useWikiStore.setState({ selectedMemoryCenterEntry: null });
      return;
    }
    if (entry === 'plot-framework') {
      try {
        setFrameworks((await loadPlotFrameworkLibrary(projectPath)).frameworks);
      } catch (err) {
        setError(errorText(err));
      }
      return;
    }
    const loaded = await load(projectPath);
    if (!loaded) return setError(useMemoryCenterStore.getState().error);
    const file = MEMORY_FILES.find((f) => f.key === entry);
    if (!file) return;
    const page = loaded.files.find((f) => f.key === entry);
    if (!page) return;
    try {
      setDetail(await readDetail(projectPath, page.path, file.label, null));
    } catch (err) {
      setError(errorText(err));
    }
  }, [projectPath, entry, load]);

  useEffect(() => {
    setSuccess(null);
    void refresh();
  }, [refresh]);

  // Back from a snapshot detail: the list where it was, the card's button focused.
  useEffect(() => {
    if (detail || !listScroll.current) return;
    const { top, card } = listScroll.current;
    listScroll.current = null;
    requestAnimationFrame(() => {
      if (scroller.current) scroller.current.scrollTop = top;
      scroller.current?.querySelector<HTMLButtonElement>(`[data-view-card="${card}"]`)?.focus();
    });
  }, [detail]);

  if (!project) return null;

  const actions: CardActions = {
    onView: (card: SnapshotCard) => {
      listScroll.current = { top: scroller.current?.scrollTop ?? 0, card: card.chapterNumber };
      readDetail(project.path, card.snapshotPath, cardTitle(card), 'snapshots').then(setDetail, (err) => setError(errorText(err)));
    },
    onEdit: (card) => setViewer(card.chapterNumber),
    onDelete: (card) => setTarget({ kind: 'snapshot', chapterNumber: card.chapterNumber, title: cardTitle(card) }),
  };

  const saveBody = async (body: string): Promise<boolean> => {
    if (!detail) return false;
    try {
      await writeFileAtomic(detail.path, detail.frontMatter + body);
      setDetail({ ...detail, body });
      setSuccess('记忆已保存');
      useWikiStore.getState().bumpDataVersion();
      return true;
    } catch (err) {
      setError(errorText(err));
      return false;
    }
  };

  const confirmDelete = async () => {
    if (!target) return;
    setDeleting(true);
    try {
      if (target.kind === 'snapshot') {
        await deleteChapterSnapshots(project.path, target.chapterNumber);
        setDetail(null);
        await load(project.path);
      } else {
        // A memory page may hold the writer's corrections: it goes to the project trash, not away.
        await moveToProjectTrash(project.path, target.path, 'memory');
        setDetail(null);
        useWikiStore.setState({ selectedMemoryCenterEntry: null });
      }
      useWikiStore.getState().bumpDataVersion();
      setTarget(null);
      setSuccess('记忆已删除');
    } catch (err) {
      setError(errorText(err));
      setTarget(null);
    } finally {
      setDeleting(false);
    }
  };

  const deleteDetail = () => {
    if (!detail) return;
    if (detail.snapshotNumber !== null) setTarget({ kind: 'snapshot', chapterNumber: detail.snapshotNumber, title: detail.title });
    else setTarget({ kind: 'file', path: detail.path, title: detail.title });
  };

  const close = () => {
    if (detail?.parent === 'snapshots') setDetail(null);
    else {
      setDetail(null);
      useWikiStore.setState({ selectedMemoryCenterEntry: null });
    }
  };

  const showList = !detail && entry === 'snapshots' && data;
  return (
    <div className="kv-mc" data-ui="memory-center">
      <header className="kv-mc-head">
        <nav aria-label="面包屑" className="kv-mc-crumbs">
          <span>{project.name || '未选择项目'}</span>
          <span aria-hidden="true">/</span>
          <span>记忆中心</span>
        </nav>
        <div className="kv-mc-title-row">
          <div>
            <h1>{detail?.title ?? '记忆中心'}</h1>
            <p>{detail?.description ?? '集中查看章节快照、人物状态、角色认知、伏笔推进和时间线记忆。'}</p>
          </div>
          <div className="kv-mc-head-actions">
            {onOpenLint && !detail && (
              <Button variant="outline" size="sm" onClick={onOpenLint}>
                连贯性检查
              </Button>
            )}
            {detail ? (
              <Button variant="outline" size="sm" onClick={close}>
                关闭
              </Button>
            ) : (
              <Button variant="outline" size="sm" onClick={() => void refresh()}>
                刷新
              </Button>
            )}
          </div>
        </div>
      </header>
      <div className="kv-mc-scroll" ref={scroller}>
        {error && (
          <p className="kv-mc-error" role="alert">
            {error}
          </p>
        )}
        {success && (
          <p className="kv-mc-success" role="status">
            {success}
          </p>
        )}
        {loading && !data ? (
          <p className="kv-mc-muted">正在加载记忆中心...</p>
        ) : !entry ? (
          <div className="kv-mc-empty">
            <p>请先从左侧记忆列表选择一个项目。</p>
            <p className="kv-mc-muted">选择最近章节快照、人物状态或其他记忆分类后，详情会显示在这里。</p>
          </div>
        ) : detail ? (
          <MemoryDetail key={detail.path} detail={detail} onSave={saveBody} onDelete={deleteDetail} />
        ) : entry === 'plot-framework' && frameworks ? (
          <PlotFrameworkCard frameworks={frameworks} />
        ) : showList ? (
          <SnapshotList projectPath={project.path} data={data} actions={actions} />
        ) : null}
      </div>
      {target && <DeleteMemoryDialog title={target.title} deleting={deleting} onCancel={() => setTarget(null)} onConfirm={() => void confirmDelete()} />}
      {viewer !== null && (
        <Suspense fallback={<div className="kv-mc-muted">加载快照中...</div>}>
          <SnapshotViewer
            projectPath={project.path}
            chapterNumber={viewer}
            onClose={() => {
              setViewer(null);
              void refresh();
            }}
          />
        </Suspense>
      )}
    </div>
  );
}
