// The characters' cognition over the chapter preview: who knows and does not know what, and what the
// reader knows, reloaded whenever story memory changes.
import './memory-center.css';
import { useCallback, useEffect, useState } from 'react';
import { Button } from '../lib/ui/button';
import { useWikiStore } from '../project/wiki-store';
import { loadCognitionState, type CognitionState } from './derived';

function Facts({ title, items }: { title: string; items: string[] }) {
  if (!items.length) return null;
  return (
    <div className="kv-cog-facts">
      <h4>{title}</h4>
      <ul>
        {items.map((t, i) => (
          <li key={i}>{t}</li>
        ))}
      </ul>
    </div>
  );
}

export function CognitionPanel({ projectPath, onClose }: { projectPath: string; onClose: () => void }) {
  const dataVersion = useWikiStore((s) => s.dataVersion);
  const [state, setState] = useState<CognitionState | null>(null);
  const [loading, setLoading] = useState(true);
  const reload = useCallback(async () => {
    setLoading(true);
    setState(await loadCognitionState(projectPath));
    setLoading(false);
  }, [projectPath]);

  useEffect(() => {
    void reload();
  }, [reload, dataVersion]);

  const empty = !state || (!state.characters.length && !state.readerKnows.length);
  return (
    <aside className="kv-cog" aria-label="角色认知状态" data-ui="cognition-panel">
      <header className="kv-cog-head">
        <h3>角色认知状态</h3>
        <Button size="icon-xs" variant="ghost" title="刷新" aria-label="刷新" data-loading={loading} className="kv-cog-refresh" onClick={() => void reload()}>
          ↻
        </Button>
        <Button size="icon-xs" variant="ghost" title="关闭" aria-label="关闭" onClick={onClose}>
          ×
        </Button>
      </header>
      <div className="kv-cog-body">
        {loading && !state ? (
          <p className="kv-mc-muted">加载中...</p>
        ) : empty ? (
          <div className="kv-mc-empty">
            <p>暂无认知数据</p>
            <p className="kv-mc-muted">保存正式章节并自动提取记忆后，认知数据将在此展示</p>
          </div>
        ) : (
          <>
            {state.lastUpdatedChapter > 0 && <p className="kv-mc-muted">最后更新：第{state.lastUpdatedChapter}章</p>}
            {state.characters.map((c) => (
              <section key={c.character} className="kv-cog-card" aria-label={c.character}>
                <h4 className="kv-cog-name">{c.character}</h4>
                <Facts title="知道" items={c.knows ?? []} />
                <Facts title="不知道" items={c.doesNotKnow ?? []} />
              </section>
            ))}
            {state.readerKnows.length > 0 && (
              <section className="kv-cog-card" aria-label="读者知道">
                <Facts title="读者知道" items={state.readerKnows} />
              </section>
            )}
          </>
        )}
      </div>
    </aside>
  );
}
