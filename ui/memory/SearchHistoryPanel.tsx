// The directory aside while the search view is open: the project's last queries under 剧情搜索; a
// click runs one again in the view.
import { useWikiStore } from '../project/wiki-store';

export function SearchHistoryPanel() {
  const history = useWikiStore((s) => s.searchHistory) as string[];
  const rerun = (query: string) => {
    const s = useWikiStore.getState();
    void s.setActiveView('search');
    s.setSearchTrigger({ query, ts: Date.now() });
  };
  return (
    <div className="kv-sidebar-panel kv-search-history">
      <div className="kv-sidebar-head">
        <h2>剧情搜索</h2>
      </div>
      {history.length === 0 ? (
        <p className="kv-search-history-empty">暂无历史搜索</p>
      ) : (
        <ul aria-label="历史搜索">
          {history.map((q) => (
            <li key={q}>
              <button type="button" onClick={() => rerun(q)}>
                {q}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
