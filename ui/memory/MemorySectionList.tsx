// The directory aside while the memory center is open in novel mode: the memory sections with their
// counts, a section without data disabled; the chosen one is what the view shows.
import './memory-center.css';
import { useEffect, useSyncExternalStore } from 'react';
import { backgroundTask } from '../lib/background-task';
import { Button } from '../lib/ui/button';
import { useWikiStore } from '../project/wiki-store';
import { subscribeWorkspaceServices, workspaceServices } from '../project/workspace-services';
import { MEMORY_CENTER_SECTIONS, memoryFileItemCount, type MemoryCenterData } from './memory-center-data';
import { useMemoryCenterStore } from './memory-center-store';

const ICONS: Record<string, string> = {
  snapshots: '◷',
  'character-states': '☺',
  'character-cognition': '◉',
  'foreshadowing-tracker': '⚑',
  timeline: '⌛',
  'canon-facts': '❖',
  conflicts: '⚔',
};

export function sectionCount(key: string, data: MemoryCenterData | null): number | null {
  if (!data) return null;
  if (key === 'snapshots') return data.stats.snapshotCount;
  const file = data.files.find((f) => f.key === key);
  return file ? memoryFileItemCount(file) : null;
}

export function MemorySectionList() {
  const projectPath = useWikiStore((s) => s.project?.path ?? null);
  const novelMode = useWikiStore((s) => s.novelMode);
  const selected = useWikiStore((s) => s.selectedMemoryCenterEntry);
  const { data, loading, error, load } = useMemoryCenterStore();
  const services = useSyncExternalStore(subscribeWorkspaceServices, workspaceServices);
  const Title = services.TitleWithHelp;

  // Entering the view starts with nothing chosen.
  useEffect(() => {
    useWikiStore.setState({ selectedMemoryCenterEntry: null });
  }, []);

  useEffect(() => {
    if (!projectPath || !novelMode) return;
    // What is held for this novel shows at once and is brought up to date after the view is shown;
    // read in the effect, the memory pages were asked for in the task of the click that opened it.
    const held = useMemoryCenterStore.getState();
    if (held.projectPath === projectPath && held.data) {
      let live = true;
      void backgroundTask().then(() => (live ? load(projectPath) : undefined));
      return () => {
        live = false;
      };
    }
    void load(projectPath);
  }, [projectPath, novelMode, load]);

  return (
    <div className="kv-sidebar-panel kv-mc-sections" data-ui="memory-sections">
      <div className="kv-sidebar-head">
        <h2>{Title ? <Title title="记忆中心" helpKey="memory" /> : '记忆中心'}</h2>
        <Button size="icon-xs" variant="ghost" title="刷新" aria-label="刷新" disabled={loading} onClick={() => projectPath && void load(projectPath)}>
          ↻
        </Button>
      </div>
      {error && (
        <p className="kv-mc-error" role="alert">
          {error}
        </p>
      )}
      {loading && !data ? (
        <p className="kv-mc-muted" role="status">
          <span className="kv-mc-spinner" aria-hidden="true" />
          正在加载记忆中心...
        </p>
      ) : (
        <ul aria-label="记忆分类">
          {MEMORY_CENTER_SECTIONS.map(({ key, label }) => {
            const count = sectionCount(key, data);
            const disabled = key === 'snapshots' ? !count : count === null;
            return (
              <li key={key}>
                <button type="button" aria-pressed={selected === key} disabled={disabled} onClick={() => useWikiStore.setState({ selectedMemoryCenterEntry: key })}>
                  <span className="kv-mc-section-icon" aria-hidden="true">
                    {ICONS[key]}
                  </span>
                  <span className="kv-mc-section-label">{label}</span>
                  <span className="kv-mc-section-count">{count ?? 0}</span>
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
