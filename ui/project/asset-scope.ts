// The back end serves local files to the page only from the open project: the scope follows the
// project as it is activated and reset.
import { invoke } from '../platform';
import { useWikiStore } from './wiki-store';

export function watchAssetScope(): () => void {
  let current: string | null = null;
  const apply = (path: string | null) => {
    if (path === current) return;
    current = path;
    invoke('set_asset_scope', { path: path ?? '' }).catch((err) => console.error('[asset-scope] 设置文件访问范围失败:', err));
  };
  apply(useWikiStore.getState().project?.path ?? null);
  return useWikiStore.subscribe((s) => apply(s.project?.path ?? null));
}
