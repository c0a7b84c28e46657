// The side column of the simulation view: the novel's story frameworks with search, the saved
// results of the current one, and binding a framework to the AI writing chat.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { confirm as confirmDialog } from '../platform/dialog';
import { useWikiStore } from '../project/wiki-store';
import { subscribeWorkspaceServices, workspaceServices } from '../project/workspace-services';
import {
  bindStoryFramework,
  clearActiveBinding,
  deleteSimulationResult,
  deleteStoryFramework,
  listSimulationResults,
  listStoryFrameworks,
  loadActiveBinding,
  type StoryFramework,
} from '../context/story-framework';
import { recoverInterruptedRuns } from './run-checkpoint';
import { useSimulationStore } from './simulation-store';
import { chatLlmConfig } from './chat-model';
import { continueResult, showResult } from './view-actions';
import './simulation.css';

export const CHAPTER_COUNTS = [5, 10, 20, 30, 50];

export function displayTitle(f: Pick<StoryFramework, 'title' | 'shortTitle'>): string {
  if (f.shortTitle && f.shortTitle.trim()) return f.shortTitle;
  const chars = Array.from(f.title);
  return chars.length <= 8 ? f.title : `${chars.slice(0, 8).join('')}...`;
}

export async function reloadFrameworks(projectPath: string): Promise<void> {
  const [frameworks, binding] = await Promise.all([listStoryFrameworks(projectPath).catch(() => []), loadActiveBinding(projectPath).catch(() => null)]);
  if (useWikiStore.getState().project?.path !== projectPath) return;
  const s = useSimulationStore.getState();
  s.setFrameworks(frameworks);
  s.setBinding(binding);
}

export function BindingDialog({ framework, onClose }: { framework: StoryFramework; onClose: () => void }) {
  const binding = useSimulationStore((s) => s.binding);
  const bound = binding?.frameworkId === framework.id;
  const [count, setCount] = useState(bound ? binding!.targetChapterCount : 10);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const projectPath = useWikiStore((s) => s.project?.path ?? null);
  const act = async (bind: boolean) => {
    if (!projectPath) return;
    setBusy(true);
    setError(null);
    try {
      if (bind) useSimulationStore.getState().setBinding(await bindStoryFramework(projectPath, framework, count));
      else {
        await clearActiveBinding(projectPath);
        useSimulationStore.getState().setBinding(null);
      }
      // The writing chat re-reads the binding on this bump.
      useWikiStore.getState().bumpBindingVersion();
      onClose();
    } catch {
      setError(bind ? '绑定失败，请重试' : '取消绑定失败，请重试');
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="kv-sim-overlay" role="dialog" aria-label="绑定框架到 AI 会话">
      <div className="kv-sim-dialog">
        <h3>绑定框架到 AI 会话</h3>
        <p className="kv-sim-muted">将「{framework.title}」按章节数分配到各故事节点，并注入 AI 写作会话。</p>
        <div>目标章节数</div>
        <div className="kv-sim-row">
          {CHAPTER_COUNTS.map((n) => (
            <button key={n} type="button" disabled={busy} className={count === n ? 'is-active' : ''} onClick={() => setCount(n)}>
              {n} 章
            </button>
          ))}
        </div>
        <p>共 {framework.nodes.length} 个故事节点，章节将按起承转合分配。</p>
        {error ? <p className="kv-sim-error-text">{error}</p> : null}
        <div className="kv-sim-row">
          <button type="button" className="kv-sim-primary" disabled={busy} onClick={() => void act(true)}>
            {busy ? '处理中...' : '确认绑定'}
          </button>
          {bound ? (
            <button type="button" disabled={busy} onClick={() => void act(false)}>
              取消绑定
            </button>
          ) : null}
          <button type="button" disabled={busy} onClick={onClose}>
            关闭
          </button>
        </div>
      </div>
    </div>
  );
}

export function StorySimulationSidePanel() {
  const projectPath = useWikiStore((s) => s.project?.path ?? null);
  const frameworks = useSimulationStore((s) => s.frameworks);
  const binding = useSimulationStore((s) => s.binding);
  const current = useSimulationStore((s) => s.currentFramework);
  const refreshKey = useSimulationStore((s) => s.listRefreshKey);
  const results = useSimulationStore((s) => s.savedResults);
  const selectedResult = useSimulationStore((s) => s.selectedResultId);
  const services = useSyncExternalStore(subscribeWorkspaceServices, workspaceServices);
  const Title = services.TitleWithHelp;
  const [loading, setLoading] = useState(false);
  const [query, setQuery] = useState('');
  const [binder, setBinder] = useState<StoryFramework | null>(null);

  useEffect(() => {
    if (!projectPath) return;
    setLoading(true);
    void reloadFrameworks(projectPath).finally(() => setLoading(false));
  }, [projectPath, refreshKey]);

  // A run the program was closed or killed in is saved as unfinished, to continue from 历史推演.
  useEffect(() => {
    if (!projectPath) return;
    void recoverInterruptedRuns(projectPath).then((ids) => {
      if (!ids.length || useWikiStore.getState().project?.path !== projectPath) return;
      const st = useSimulationStore.getState();
      st.setInfoMessage(`上次退出时有 ${ids.length} 个推演未完成，已保存到历史推演结果，可继续推演。`);
      const open = st.currentFramework?.id;
      if (open && ids.includes(open)) void listSimulationResults(projectPath, open).then((r) => useSimulationStore.getState().currentFramework?.id === open && useSimulationStore.getState().setSavedResults(r));
    });
  }, [projectPath]);

  const currentId = current?.id ?? null;
  useEffect(() => {
    if (!projectPath || !currentId) {
      useSimulationStore.getState().setSavedResults([]);
      return;
    }
    listSimulationResults(projectPath, currentId).then(
      (r) => useSimulationStore.getState().currentFramework?.id === currentId && useSimulationStore.getState().setSavedResults(r),
      () => useSimulationStore.getState().setSavedResults([]),
    );
  }, [projectPath, currentId]);

  const s = useSimulationStore.getState();
  const q = query.trim().toLowerCase();
  const shown = frameworks.length > 3 && q ? frameworks.filter((f) => [f.title, f.shortTitle ?? '', f.premise].some((t) => t.toLowerCase().includes(q))) : frameworks;

  const choose = (f: StoryFramework) => {
    s.setCurrentFramework(f);
    // The framework runs in the mode it was made for, as its file says, not the form's default.
    if (f.simulationMode) s.setMode(f.simulationMode);
    s.setCurrentReport(null);
    s.setCurrentDraft(null);
    s.setTimelineEvents([]);
    s.setSelectedResultId(null);
    s.setPhase('framework-confirming');
  };
  const removeFramework = async (f: StoryFramework) => {
    if (!projectPath || !(await confirmDialog(`确定删除框架「${f.title}」吗？删除后不可恢复。`))) return;
    await deleteStoryFramework(projectPath, f.id).catch(() => undefined);
    await reloadFrameworks(projectPath);
  };
  const removeResult = async (id: string) => {
    if (!projectPath || !currentId || !(await confirmDialog('确定要删除这个推演结果吗？此操作不可撤销。'))) return;
    await deleteSimulationResult(projectPath, currentId, id).catch(() => undefined);
    const list = await listSimulationResults(projectPath, currentId).catch(() => []);
    const st = useSimulationStore.getState();
    st.setSavedResults(list);
    if (st.selectedResultId === id) {
      st.setCurrentReport(null);
      st.setCurrentDraft(null);
      st.setTimelineEvents([]);
      st.setSelectedResultId(null);
      st.setPhase('framework-confirming');
    }
  };

  return (
    <div className="kv-sim-side" data-testid="sim-side">
      <header className="kv-sim-row">
        {Title ? <Title title="故事框架" helpKey="storySimulation" /> : <h3>故事框架</h3>}
        <button
          type="button"
          onClick={() => {
            s.reset();
            s.setPhase('configuring');
          }}
        >
          新建框架
        </button>
      </header>
      {!projectPath ? (
        <p className="kv-sim-empty">请先打开一个项目</p>
      ) : loading && frameworks.length === 0 ? (
        <p className="kv-sim-empty">加载中...</p>
      ) : frameworks.length === 0 ? (
        <div className="kv-sim-empty">
          <p>暂无故事框架</p>
          <button type="button" onClick={() => (s.reset(), s.setPhase('configuring'))}>
            新建框架
          </button>
        </div>
      ) : (
        <>
          {frameworks.length > 3 ? <input value={query} placeholder="搜索框架..." onChange={(e) => setQuery(e.target.value)} /> : null}
          {shown.length === 0 ? <p className="kv-sim-empty">无匹配框架</p> : null}
          <ul className="kv-sim-fw-list">
            {shown.map((f) => (
              <li key={f.id} className={f.id === currentId ? 'is-current' : ''}>
                <button type="button" className="kv-sim-fw" title={f.title} onClick={() => choose(f)}>
                  <strong>{displayTitle(f)}</strong>
                  <small>
                    {f.nodes.length} 节点 · {f.targetWords} 字{binding?.frameworkId === f.id ? ' · 已绑定' : ''}
                  </small>
                </button>
                <div className="kv-sim-row">
                  <button type="button" onClick={() => setBinder(f)}>
                    {binding?.frameworkId === f.id ? '管理绑定' : '绑定到 AI 会话'}
                  </button>
                  <button type="button" onClick={() => void removeFramework(f)}>
                    删除框架
                  </button>
                </div>
              </li>
            ))}
          </ul>
        </>
      )}
      {current && results.length > 0 ? (
        <section>
          <h4>历史推演 ({results.length})</h4>
          <ul className="kv-sim-result-list">
            {results.map((r) => (
              <li key={r.id} className={r.id === selectedResult ? 'is-current' : ''}>
                <button type="button" className="kv-sim-result" onClick={() => showResult(r)}>
                  <small>{new Date(String(r.report.createdAt ?? '')).toLocaleString('zh-CN', { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' })}</small>
                  {r.draft ? <span className="kv-sim-tag">草稿</span> : null}
                  {r.status !== 'complete' ? <span className="kv-sim-tag is-warn">未完成</span> : null}
                  <span>{(String(r.report.recommendation ?? '').slice(0, 25) || '查看推演结果') + '...'}</span>
                </button>
                {/* The saved-run banner sends the writer here to continue, as the editor's 历史推演 offers. */}
                {r.status !== 'complete' && r.resume ? (
                  <button type="button" onClick={() => void continueResult(r, useWikiStore.getState().project?.path ?? null, chatLlmConfig())}>
                    继续推演
                  </button>
                ) : null}
                <button type="button" aria-label="删除此结果" title="删除此结果" onClick={() => void removeResult(r.id)}>
                  ×
                </button>
              </li>
            ))}
          </ul>
        </section>
      ) : null}
      {binder ? <BindingDialog framework={binder} onClose={() => setBinder(null)} /> : null}
    </div>
  );
}

export default StorySimulationSidePanel;
