// The memory action of an outline, offered once outline extraction is available in the workspace.
import { useEffect, useState } from 'react';
import { buttonClassName } from '../lib/ui/button';
import { useWikiStore } from '../project/wiki-store';
import { subscribeWorkspaceServices, workspaceServices } from '../project/workspace-services';

export function OutlineActions({ path, onStatus }: { path: string; onStatus: (text: string) => void }) {
  const project = useWikiStore((s) => s.project);
  const dataVersion = useWikiStore((s) => s.dataVersion);
  const [services, setServices] = useState(workspaceServices);
  const [hasSnapshot, setHasSnapshot] = useState(false);
  const [running, setRunning] = useState(false);
  useEffect(() => subscribeWorkspaceServices(() => setServices(workspaceServices())), []);
  useEffect(() => {
    let live = true;
    if (project && services.hasOutlineSnapshot) void services.hasOutlineSnapshot(project.path, path).then((v) => live && setHasSnapshot(v)).catch(() => undefined);
    return () => {
      live = false;
    };
  }, [project, path, services, dataVersion]);
  if (!project || !services.startOutlineIngestTask) return null;
  const start = services.startOutlineIngestTask;
  return (
    <button
      type="button"
      className={buttonClassName('outline', 'sm')}
      disabled={running}
      onClick={() => {
        setRunning(true);
        onStatus('');
        start(project.path, path);
      }}
    >
      {running ? '正在提取记忆…' : hasSnapshot ? '重新提取记忆' : '提取记忆'}
    </button>
  );
}
