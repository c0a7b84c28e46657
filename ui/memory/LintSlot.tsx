// What the 记忆中心 entry shows: the memory center while novel mode is on, else the knowledge lint
// view when an area offers one.
import { Suspense, useSyncExternalStore } from 'react';
import { useWikiStore } from '../project/wiki-store';
import { subscribeWorkspaceServices, workspaceServices } from '../project/workspace-services';
import { MemoryCenterView } from './MemoryCenterView';

export function LintSlot() {
  const novelMode = useWikiStore((s) => s.novelMode);
  const { LintView } = useSyncExternalStore(subscribeWorkspaceServices, workspaceServices);
  if (novelMode) return <MemoryCenterView />;
  if (!LintView) return <div className="kv-view-missing">「记忆中心」暂不可用。</div>;
  return (
    <Suspense fallback={<div className="kv-view-loading">加载中...</div>}>
      <LintView />
    </Suspense>
  );
}
