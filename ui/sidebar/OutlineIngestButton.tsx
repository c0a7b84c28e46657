// The memory-extraction button of an outline row: it tells an outline that has its initial memory
// from one that has none, and waits, disabled with a spinner, while that outline is being extracted.
import { useEffect, useState } from 'react';
import { SparkIcon } from './icons';
import type { WorkspaceServices } from '../project/workspace-services';

/** The outlines among `outlines` that already have their snapshot, and a tick that moves with the outline tasks. */
export function useOutlineIngestState(services: WorkspaceServices, projectPath: string | null, outlines: string[], dataVersion: number) {
  const [tasksTick, setTasksTick] = useState(0);
  const [extracted, setExtracted] = useState<ReadonlySet<string>>(new Set());
  const subscribe = services.subscribeOutlineIngestTasks;
  useEffect(() => (subscribe ? subscribe(() => setTasksTick((n) => n + 1)) : undefined), [subscribe]);

  const hasSnapshot = services.hasOutlineSnapshot;
  const key = outlines.join('\n');
  useEffect(() => {
    if (!hasSnapshot || !projectPath) {
      setExtracted(new Set());
      return;
    }
    let live = true;
    void Promise.all(
      key.split('\n').filter(Boolean).map(async (path) => ((await hasSnapshot(projectPath, path).catch(() => false)) ? path : null)),
    ).then((found) => {
      if (live) setExtracted(new Set(found.filter((p): p is string => p !== null)));
    });
    return () => {
      live = false;
    };
  }, [hasSnapshot, projectPath, key, dataVersion, tasksTick]);

  const busy = (path: string) => !!projectPath && !!services.isOutlineIngesting?.(projectPath, path);
  return { extracted, busy };
}

export function OutlineIngestButton({ extracted, busy, onStart }: { extracted: boolean; busy: boolean; onStart: () => void }) {
  const label = extracted ? '重新提取初始记忆（将覆盖上次提取的内容）' : '提取初始记忆';
  return (
    <button type="button" className="kv-tree-action" title={label} aria-label={label} aria-busy={busy} disabled={busy} onClick={() => !busy && onStart()}>
      {busy ? <span className="kv-spinner" aria-hidden="true" /> : <SparkIcon />}
    </button>
  );
}
