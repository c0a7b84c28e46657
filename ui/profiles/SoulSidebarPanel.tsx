// The soul view's side panel: the project soul, the characters bound to auras (with rebinding), and
// the built-in and custom aura lists with a search. Its actions do not wait for a running generation:
// they never touch the half-made aura.
import { useEffect, useState } from 'react';
import { t } from '../lib/i18n';
import { useWikiStore } from '../project/wiki-store';
import {
  BUILT_IN_CHARACTER_AURAS,
  bindCharacterAura,
  getCharacterAuraBindings,
  listCharacterAuras,
  unbindCharacterAura,
  type CharacterAura,
  type CharacterAuraBinding,
} from '../project/auras/character-aura';
import { errorText } from './soul-generation-store';
import { NEW_CUSTOM_SOUL, PROJECT_SOUL, sectionAuras } from './soul-selection';
import './soul.css';

function BindingRow({ binding, auras, onRebind, onUnbind }: { binding: CharacterAuraBinding; auras: readonly CharacterAura[]; onRebind: (auraId: string) => void; onUnbind: () => void }) {
  const [open, setOpen] = useState(false);
  const aura = auras.find((a) => a.id === binding.auraId);
  const show = () => {
    const store = useWikiStore.getState();
    store.setSelectedSoulTab('character');
    store.setSelectedSoulSection(aura?.builtIn ? 'builtIn' : 'custom');
    store.setSelectedSoulId(binding.auraId);
  };
  return (
    <li className="kv-soul-side-binding">
      <div className="kv-soul-side-binding-head">
        <button type="button" className="kv-soul-side-link" title={`查看${binding.characterName}的角色灵魂`} onClick={show}>
          {binding.characterName}
        </button>
        <span className="kv-soul-side-meta">{aura?.name ?? '新角色灵魂'}</span>
      </div>
      <details open={open} onToggle={(e) => setOpen((e.target as HTMLDetailsElement).open)}>
        <summary>绑定管理</summary>
        <label className="kv-soul-side-field">
          <span>绑定角色灵魂</span>
          <select aria-label={`${binding.characterName}绑定的角色灵魂`} value={binding.auraId} onChange={(e) => onRebind(e.target.value)}>
            {!aura && <option value={binding.auraId}>{binding.auraId}</option>}
            {auras.map((a) => (
              <option key={a.id} value={a.id}>
                {a.name}
              </option>
            ))}
          </select>
        </label>
        <button type="button" className="kv-soul-side-small" onClick={onUnbind}>
          取消绑定
        </button>
      </details>
    </li>
  );
}

export function SoulSidebarPanel() {
  const project = useWikiStore((s) => s.project);
  const dataVersion = useWikiStore((s) => s.dataVersion);
  const tab = useWikiStore((s) => s.selectedSoulTab);
  const section = useWikiStore((s) => s.selectedSoulSection);
  const selectedId = useWikiStore((s) => s.selectedSoulId);
  const projectPath = project?.path;
  const [auras, setAuras] = useState<readonly CharacterAura[]>(BUILT_IN_CHARACTER_AURAS);
  const [bindings, setBindings] = useState<CharacterAuraBinding[]>([]);
  const [bindingsOpen, setBindingsOpen] = useState(true);
  const [search, setSearch] = useState('');
  const [status, setStatus] = useState<string | null>(null);

  const reload = async () => {
    if (!projectPath) return;
    try {
      const [nextAuras, nextBindings] = await Promise.all([listCharacterAuras(projectPath), getCharacterAuraBindings(projectPath)]);
      setAuras(nextAuras);
      setBindings(nextBindings);
    } catch {
      // The lists stay as they were; the main area reports its own load failure.
    }
  };

  useEffect(() => {
    void reload();
  }, [projectPath, dataVersion]);

  const chooseSection = (next: 'builtIn' | 'custom') => {
    const store = useWikiStore.getState();
    store.setSelectedSoulTab('character');
    store.setSelectedSoulSection(next);
    setSearch('');
    const list = sectionAuras(auras, next);
    if (!list.some((a) => a.id === store.selectedSoulId)) store.setSelectedSoulId(list[0]?.id ?? NEW_CUSTOM_SOUL);
  };

  const rebind = async (binding: CharacterAuraBinding, auraId: string) => {
    if (!projectPath || auraId === binding.auraId) return;
    try {
      await bindCharacterAura(projectPath, { ...binding, auraId });
      await reload();
      useWikiStore.getState().bumpDataVersion();
      setStatus(`已将「${binding.characterName}」改绑到「${auras.find((a) => a.id === auraId)?.name ?? '新角色灵魂'}」`);
    } catch (error) {
      setStatus(errorText(error, '修改角色灵魂绑定失败，请稍后重试'));
    }
  };

  const unbind = async (binding: CharacterAuraBinding) => {
    if (!projectPath) return;
    try {
      await unbindCharacterAura(projectPath, binding.characterName, binding.auraId);
      await reload();
      useWikiStore.getState().bumpDataVersion();
      setStatus(`已取消「${binding.characterName}」的人物绑定`);
    } catch (error) {
      setStatus(errorText(error, '取消绑定失败，请稍后重试'));
    }
  };

  const query = search.trim().toLowerCase();
  const shown = sectionAuras(auras, section).filter((a) => !query || `${a.name} ${a.category ?? ''}`.toLowerCase().includes(query));
  const character = tab === 'character';

  return (
    <aside className="kv-soul-side" aria-label="灵魂">
      <h2 className="kv-soul-side-title">灵魂</h2>
      <nav className="kv-soul-side-nav">
        <button
          type="button"
          className="kv-soul-side-entry"
          aria-current={tab === 'project' ? 'page' : undefined}
          onClick={() => {
            const store = useWikiStore.getState();
            store.setSelectedSoulTab('project');
            store.setSelectedSoulId(PROJECT_SOUL);
          }}
        >
          {t('novel.soul.projectSoulItem')}
        </button>
        <button type="button" className="kv-soul-side-entry" aria-expanded={bindingsOpen} onClick={() => setBindingsOpen(!bindingsOpen)}>
          已绑定人物
        </button>
        {bindingsOpen && (
          <div className="kv-soul-side-group">
            {bindings.length ? (
              <ul className="kv-soul-side-list">
                {bindings.map((b) => (
                  <BindingRow key={b.characterName} binding={b} auras={auras} onRebind={(id) => void rebind(b, id)} onUnbind={() => void unbind(b)} />
                ))}
              </ul>
            ) : (
              <p className="kv-soul-side-empty">还没有人物绑定角色灵魂</p>
            )}
            {status && (
              <p className="kv-soul-side-status" role="status">
                {status}
              </p>
            )}
          </div>
        )}
        <button type="button" className="kv-soul-side-entry" aria-current={character && section === 'builtIn' ? 'page' : undefined} onClick={() => chooseSection('builtIn')}>
          {t('novel.soul.characterSoul')}
        </button>
        <button type="button" className="kv-soul-side-entry" aria-current={character && section === 'custom' ? 'page' : undefined} onClick={() => chooseSection('custom')}>
          {t('novel.soul.customSoul')}
        </button>
      </nav>
      {character && (
        <div className="kv-soul-side-auras">
          <input className="kv-input" type="search" aria-label="搜索灵魂" placeholder="搜索灵魂…" value={search} onChange={(e) => setSearch(e.target.value)} />
          {section === 'custom' && (
            <button type="button" className="kv-soul-side-small" onClick={() => useWikiStore.getState().setSelectedSoulId(NEW_CUSTOM_SOUL)}>
              {t('novel.soul.newCustomSoul')}
            </button>
          )}
          {shown.length ? (
            <ul className="kv-soul-side-list">
              {shown.map((a) => (
                <li key={a.id}>
                  <button type="button" className="kv-soul-side-aura" aria-current={a.id === selectedId ? 'true' : undefined} onClick={() => useWikiStore.getState().setSelectedSoulId(a.id)}>
                    <span>{a.name}</span>
                    <span className="kv-soul-side-meta">{a.category || (a.builtIn ? '内置灵魂' : '自定义灵魂')}</span>
                  </button>
                </li>
              ))}
            </ul>
          ) : (
            <p className="kv-soul-side-empty">{query ? '没有找到匹配的灵魂' : t('novel.soul.noCustomSoul')}</p>
          )}
        </div>
      )}
      <footer className="kv-soul-side-foot">
        <p>风格是一种选择。</p>
        <p>让每个人物，有自己的声音。</p>
      </footer>
    </aside>
  );
}

export default SoulSidebarPanel;
