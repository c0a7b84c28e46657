// The writer's favourite skills across all projects, searchable, each copyable into the open
// project and removable after a confirmation.
import { useState } from 'react';
import { Button } from '../lib/ui/button';
import { Input } from '../lib/ui/form';
import { normalizePath } from '../lib/path-utils';
import { confirm } from '../platform/dialog';
import { useWikiStore } from '../project/wiki-store';
import { workspaceServices } from '../project/workspace-services';
import { useFavoriteSkillStore, type FavoriteSkill } from '../project/skills/favorite-skill-store';

const SOURCE_LABELS: Record<string, string> = { 'built-in': '内置', project: '项目', uploaded: '上传', linked: '链接' };

export function filterFavorites(favorites: readonly FavoriteSkill[], search: string): FavoriteSkill[] {
  const sorted = [...favorites].sort((a, b) => b.favoritedAt - a.favoritedAt);
  if (!search.trim()) return sorted;
  const needle = search.toLowerCase();
  return sorted.filter((f) => `${f.snapshot.name ?? ''}`.toLowerCase().includes(needle) || `${f.snapshot.description ?? ''}`.toLowerCase().includes(needle));
}

export function FavoriteSkillsList() {
  const project = useWikiStore((s) => s.project);
  const favorites = useFavoriteSkillStore((s) => s.favorites);
  const loaded = useFavoriteSkillStore((s) => s.loaded);
  const [search, setSearch] = useState('');
  const [copying, setCopying] = useState<string | null>(null);

  if (!loaded) return <p className="kv-skills-note kv-skills-pad">加载中...</p>;
  if (favorites.length === 0) {
    return (
      <div className="kv-skills-empty">
        <span className="kv-skills-star" aria-hidden="true">☆</span>
        <p>暂无收藏的技能</p>
        <p className="kv-skills-note">点击技能卡片上的星标按钮即可收藏</p>
      </div>
    );
  }
  const shown = filterFavorites(favorites, search);
  const copy = async (f: FavoriteSkill) => {
    if (copying) return;
    setCopying(f.favoriteId);
    try {
      const result = await useFavoriteSkillStore.getState().copyToCurrentProject(f.favoriteId);
      if (!result.ok && result.reason === 'duplicate-name') workspaceServices().notify?.('error', '当前项目已存在同名技能，复制失败');
    } finally {
      setCopying(null);
    }
  };
  return (
    <section className="kv-skills-favorites" data-testid="skill-favorites-list">
      <Input placeholder="搜索收藏的技能..." value={search} onChange={(e) => setSearch(e.target.value)} />
      {shown.length === 0 ? (
        <p className="kv-skills-note">没有匹配的收藏</p>
      ) : (
        <ul className="kv-skills-cards">
          {shown.map((f) => {
            const here = f.source === 'built-in' || (!!project && normalizePath(f.originProjectPath) === normalizePath(project.path));
            return (
              <li key={f.favoriteId} className="kv-skills-card" data-testid={`favorite-skill-${f.favoriteId}`}>
                <div className="kv-skills-card-head">
                  <strong>{f.snapshot.name}</strong>
                  <span className="kv-skills-badge">{f.library === 'writing' ? '写作' : '去AI味'}</span>
                  <span className="kv-skills-badge kv-skills-badge--quiet">{SOURCE_LABELS[f.source] ?? '旧版'}</span>
                </div>
                {f.snapshot.description && <p className="kv-skills-clamp2">{f.snapshot.description}</p>}
                <p className="kv-skills-clamp3 kv-skills-mono">{f.snapshot.content}</p>
                <p className="kv-skills-note">收藏于 {new Date(f.favoritedAt).toLocaleString('zh-CN')}</p>
                <div className="kv-skills-row">
                  <Button size="sm" disabled={copying !== null || here || !project} onClick={() => void copy(f)}>
                    {copying === f.favoriteId ? '复制中...' : here ? '已在当前项目' : '复制到当前项目'}
                  </Button>
                  <Button
                    size="sm"
                    variant="outline"
                    onClick={async () => {
                      if (!(await confirm(`确定要删除收藏「${f.snapshot.name}」吗？`))) return;
                      await useFavoriteSkillStore.getState().removeFavorite(f.favoriteId);
                      if (!useFavoriteSkillStore.getState().favorites.some((x) => x.favoriteId === f.favoriteId)) {
                        workspaceServices().notify?.('success', `已删除收藏「${f.snapshot.name}」`);
                      }
                    }}
                  >
                    删除
                  </Button>
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
