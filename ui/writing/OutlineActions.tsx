// The memory actions of an outline: extract (or re-extract) its memory, view it, and the outline's
// extraction status, read from the background tasks and the outline's own extraction tasks.
import { useEffect, useState } from 'react';
import { buttonClassName } from '../lib/ui/button';
import { useImportProgressStore } from '../project/import-progress-store';
import { useWikiStore } from '../project/wiki-store';
import { subscribeWorkspaceServices, workspaceServices } from '../project/workspace-services';

export const NO_OUTLINE_SNAPSHOT_TEXT = '尚未提取记忆。请先使用“提取记忆”，完成后可在此查看。';

export function OutlineActions({ path, onStatus }: { path: string; onStatus: (text: string) => void }) {
  const project = useWikiStore((s) => s.project);
  const dataVersion = useWikiStore((s) => s.dataVersion);
  const [services, setServices] = useState(workspaceServices);
  const [snapshotNumber, setSnapshotNumber] = useState<number | null>(null);
  // Bumped whenever the background tasks or the outline tasks change, so the view is read again.
  const [, setTick] = useState(0);
  useEffect(() => subscribeWorkspaceServices(() => setServices(workspaceServices())), []);
  useEffect(() => {
    const bump = () => setTick((n) => n + 1);
    const offTasks = services.subscribeOutlineIngestTasks?.(bump);
    const offProgress = useImportProgressStore.subscribe(bump);
    return () => {
      offTasks?.();
      offProgress();
    };
  }, [services]);
  const view = project && services.outlineIngestView ? services.outlineIngestView(project.path, path) : null;
  const taskStatus = view?.taskStatus ?? null;
  const statusText = view?.statusText ?? null;
  useEffect(() => {
    let live = true;
    if (project && services.outlineSnapshotNumber) void services.outlineSnapshotNumber(project.path, path).then((n) => live && setSnapshotNumber(n)).catch(() => undefined);
    else setSnapshotNumber(null);
    return () => {
      live = false;
    };
  }, [project, path, services, dataVersion, taskStatus]);
  useEffect(() => {
    if (statusText !== null) onStatus(statusText);
    // The status line follows the task's text, not the callback's identity.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [statusText]);
  if (!project || !services.startOutlineIngestTask) return null;
  const start = services.startOutlineIngestTask;
  const viewer = services.openSnapshotViewer;
  const extracting = !!view?.extracting;
  const hasSnapshot = snapshotNumber !== null;
  return (
    <>
      <button
        type="button"
        className={buttonClassName('outline', 'sm')}
        disabled={extracting}
        onClick={() => {
          onStatus('');
          start(project.path, path);
        }}
      >
        {extracting ? '正在提取记忆…' : hasSnapshot ? '重新提取记忆' : '提取记忆'}
      </button>
      {viewer && (
        <button type="button" className={buttonClassName('outline', 'sm')} onClick={() => (snapshotNumber !== null ? viewer(snapshotNumber) : onStatus(NO_OUTLINE_SNAPSHOT_TEXT))}>
          查看记忆
        </button>
      )}
      <span className="kv-doc-status kv-outline-memory-status" data-state={extracting ? 'extracting' : hasSnapshot ? 'extracted' : 'pending'}>
        {extracting ? '正在提取记忆' : hasSnapshot ? '已提取记忆' : '待提取记忆'}
      </span>
    </>
  );
}
