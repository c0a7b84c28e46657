// What the 记忆中心 entry shows: the memory center while novel mode is on, else the knowledge lint
// view when an area offers one. The memory center's "连贯性检查" shows the lint view in its place,
// with a way back.
import { Suspense, useState, useSyncExternalStore } from 'react';
import { useWikiStore } from '../project/wiki-store';
import { subscribeWorkspaceServices, workspaceServices } from '../project/workspace-services';
import { MemoryCenterView } from './MemoryCenterView';

export function LintSlot() {
  const novelMode = useWikiStore((s) => s.novelMode);
  const { LintView } = useSyncExternalStore(subscribeWorkspaceServices, workspaceServices);
  const [lintOpen, setLintOpen] = useState(false);
  if (novelMode && !(lintOpen && LintView)) return <MemoryCenterView onOpenLint={LintView ? () => setLintOpen(true) : undefined} />;
  if (!LintView) return <div className="kv-view-missing">「记忆中心」暂不可用。</div>;
  return (
    <Suspense fallback={<div className="kv-view-loading">加载中...</div>}>
      <LintView onBack={novelMode ? () => setLintOpen(false) : undefined} />
    </Suspense>
  );
}
