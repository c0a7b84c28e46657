// The skill library's side panel: every writing and de-AI skill of the project in one searchable
// list with filters; choosing an entry opens it in its editor, the star keeps it as a favourite.
import { useEffect, useState } from 'react';
import { Input } from '../lib/ui/form';
import { useWikiStore } from '../project/wiki-store';
import { listAllDeAiSkills, loadDeAiSkillConfig, type DeAiSkill } from '../project/skills/de-ai-library';
import { favoriteOrigin, useFavoriteSkillStore } from '../project/skills/favorite-skill-store';
import { loadWritingSkillLibrary, type WritingSkillCategory } from '../project/skills/writing-library';
import type { WritingSkill } from '../project/skills/writing-skill';
import './skills.css';

export interface UnifiedSkillEntry {
  id: string;
  sourceId: string;
  type: 'writing' | 'de-ai';
  name: string;
  description: string;
  content: string;
  kinds: string[];
  rawSkill: WritingSkill | DeAiSkill;
}

export const SKILL_FILTERS = [
  ['all', '全部'],
  ['writing', '写作'],
  ['de-ai', '去AI味'],
  ['review', '审稿'],
  ['output', '输出'],
  ['knowledge', '知识'],
] as const;
export type SkillFilter = (typeof SKILL_FILTERS)[number][0];

export function unifiedEntries(writing: readonly WritingSkill[], deAi: readonly DeAiSkill[]): UnifiedSkillEntry[] {
  return [
    ...writing.map((s) => ({ id: `writing:${s.id}`, sourceId: s.id, type: 'writing' as const, name: s.name, description: s.description, content: s.content, kinds: [...s.kind], rawSkill: s })),
    ...deAi.map((s) => ({ id: `de-ai:${s.id}`, sourceId: s.id, type: 'de-ai' as const, name: s.name, description: s.description, content: s.content, kinds: ['rewrite', 'style'], rawSkill: s })),
  ];
}

export function filterEntries(entries: readonly UnifiedSkillEntry[], filter: SkillFilter, search: string): UnifiedSkillEntry[] {
  const needle = search.trim().toLowerCase();
  return entries.filter((e) => {
    if (filter === 'writing' || filter === 'de-ai') {
      if (e.type !== filter) return false;
    } else if (filter !== 'all' && !(e.type === 'writing' && e.kinds.includes(filter))) return false;
    return !needle || [e.name, e.description, e.content].some((t) => t.toLowerCase().includes(needle));
  });
}

export function UnifiedSkillLibrarySidebarPanel() {
  const projectPath = useWikiStore((s) => s.project?.path ?? '');
  const dataVersion = useWikiStore((s) => s.dataVersion);
  const writingSelected = useWikiStore((s) => s.selectedWritingSkillLibrarySkillId);
  const deAiSelected = useWikiStore((s) => s.selectedSkillLibrarySkillId);
  const favorites = useFavoriteSkillStore((s) => s.favorites);
  const currentProjectPath = useFavoriteSkillStore((s) => s.currentProjectPath);
  const [entries, setEntries] = useState<UnifiedSkillEntry[]>([]);
  const [categories, setCategories] = useState<WritingSkillCategory[]>([]);
  const [error, setError] = useState('');
  const [filter, setFilter] = useState<SkillFilter>('all');
  const [search, setSearch] = useState('');

  useEffect(() => {
    let live = true;
    setError('');
    Promise.all([loadWritingSkillLibrary(projectPath), loadDeAiSkillConfig(projectPath)]).then(
      ([writing, deAi]) => {
        if (!live) return;
        setEntries(unifiedEntries(writing.skills, listAllDeAiSkills(deAi)));
        setCategories(writing.categories);
      },
      () => {
        if (!live) return;
        setEntries([]);
        setError('技能库加载失败');
      },
    );
    return () => {
      live = false;
    };
  }, [projectPath, dataVersion]);

  const current = writingSelected ? `writing:${writingSelected}` : deAiSelected ? `de-ai:${deAiSelected}` : null;
  const shown = filterEntries(entries, filter, search);
  // The star shows the favourite a click would toggle: same library, id and origin project.
  const starred = (e: UnifiedSkillEntry) => favorites.some((f) => f.library === e.type && f.skillId === e.sourceId && f.originProjectPath === favoriteOrigin(e.rawSkill, projectPath, currentProjectPath));

  const choose = async (e: UnifiedSkillEntry) => {
    const store = useWikiStore.getState();
    if (e.type === 'writing') {
      await store.setSelectedWritingSkillLibrarySkillId(e.sourceId);
      if (useWikiStore.getState().selectedWritingSkillLibrarySkillId !== e.sourceId) return;
      await store.setSelectedSkillLibrarySkillId(null);
      await store.setActiveView('writingSkillLibrary');
    } else {
      await store.setSelectedSkillLibrarySkillId(e.sourceId);
      if (useWikiStore.getState().selectedSkillLibrarySkillId !== e.sourceId) return;
      await store.setSelectedWritingSkillLibrarySkillId(null);
      await store.setActiveView('skillLibrary');
    }
  };

  return (
    <aside className="kv-skills-side" data-testid="unified-skill-library-sidebar" aria-label="技能库">
      <h2>技能库</h2>
      <p className="kv-skills-note">统一检索写作 Skill 和去AI味技能。</p>
      <Input data-testid="unified-skill-search-input" placeholder="搜索技能名称、说明或规则" value={search} onChange={(e) => setSearch(e.target.value)} />
      <div className="kv-skills-filters" role="group" aria-label="筛选">
        {SKILL_FILTERS.map(([key, label]) => (
          <button key={key} type="button" className="kv-skills-filter" aria-pressed={filter === key} onClick={() => setFilter(key)}>
            {label}
          </button>
        ))}
      </div>
      {error && <p className="kv-skills-error">{error}</p>}
      {shown.length === 0 && !error ? (
        <p className="kv-skills-note">没有匹配的技能。</p>
      ) : (
        <ul className="kv-skills-entries">
          {shown.map((e) => {
            const on = starred(e);
            return (
              <li key={e.id}>
                <div
                  role="button"
                  tabIndex={0}
                  className="kv-skills-entry"
                  data-testid={`unified-skill-entry-${e.id}`}
                  aria-current={current === e.id ? 'true' : undefined}
                  onClick={() => void choose(e)}
                  onKeyDown={(k) => {
                    if (k.key === 'Enter' || k.key === ' ') {
                      k.preventDefault();
                      void choose(e);
                    }
                  }}
                >
                  <div className="kv-skills-entry-head">
                    <span className="kv-skills-entry-name">{e.name}</span>
                    <span className="kv-skills-badge">{e.type === 'writing' ? '写作' : '去AI味'}</span>
                    <button
                      type="button"
                      className="kv-skills-star-button"
                      data-on={on}
                      aria-label={on ? '取消收藏' : '收藏'}
                      title={on ? '取消收藏' : '收藏'}
                      onClick={(ev) => {
                        ev.stopPropagation();
                        void useFavoriteSkillStore.getState().toggleFavorite({ library: e.type, skill: e.rawSkill, originProjectPath: projectPath, writingCategories: categories });
                      }}
                      onKeyDown={(ev) => ev.stopPropagation()}
                    >
                      {on ? '★' : '☆'}
                    </button>
                  </div>
                  <p className="kv-skills-entry-desc">{e.description || '未填写说明'}</p>
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </aside>
  );
}
