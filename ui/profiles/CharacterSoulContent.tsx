// The aura area of the soul view: the preview, creation form or edit form of the aura the sidebar
// chose, every aura action with its status line, and the guard that holds all of them while a
// generation runs (a half-made aura must not be bound, edited or deleted).
import { useCallback, useEffect, useRef, useState } from 'react';
import { confirm as confirmDialog } from '../platform/dialog';
import { refreshProjectState } from '../project/file-tree-refresh';
import { useWikiStore } from '../project/wiki-store';
import {
  BUILT_IN_CHARACTER_AURAS,
  bindCharacterAura,
  createCustomCharacterAuraSkill,
  deleteCustomCharacterAura,
  getCharacterAuraBindings,
  listBindableNovelCharacters,
  listCharacterAuras,
  unbindCharacterAura,
  updateCustomCharacterAura,
  CHARACTER_AURA_RESEARCH_FILES,
  type CharacterAura,
  type CharacterAuraBinding,
} from '../project/auras/character-aura';
import { CharacterSoulForm } from './CharacterSoulForm';
import { CharacterSoulPreview } from './CharacterSoulPreview';
import { emptySoulForm, formFromAura, updateFromForm, type CharacterSoulFormState } from './soul-form';
import { BIND_DURING_GENERATION, errorText, generationGuardText, useSoulGenerationStore } from './soul-generation-store';
import { NEW_CUSTOM_SOUL, nextSoulSelection, sectionAuras } from './soul-selection';

export function CharacterSoulContent() {
  const project = useWikiStore((s) => s.project);
  const section = useWikiStore((s) => s.selectedSoulSection);
  const selectedId = useWikiStore((s) => s.selectedSoulId);
  const projectPath = project?.path;
  const { generating, progress } = useSoulGenerationStore();

  const [auras, setAuras] = useState<readonly CharacterAura[]>(BUILT_IN_CHARACTER_AURAS);
  const [characters, setCharacters] = useState<string[]>([]);
  const [bindings, setBindings] = useState<CharacterAuraBinding[]>([]);
  const [form, setForm] = useState<CharacterSoulFormState>(emptySoulForm);
  const [mode, setMode] = useState<'create' | 'edit'>('create');
  const [formOpen, setFormOpen] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const [researchFile, setResearchFile] = useState(CHARACTER_AURA_RESEARCH_FILES[0].fileName);

  const list = sectionAuras(auras, section);
  const current = selectedId === NEW_CUSTOM_SOUL ? null : (list.find((a) => a.id === selectedId) ?? list[0] ?? null);
  const currentBindings = current ? bindings.filter((b) => b.auraId === current.id) : [];

  const reload = useCallback(
    async (keepNew: boolean) => {
      if (!projectPath) return;
      const [nextAuras, nextCharacters, nextBindings] = await Promise.all([
        listCharacterAuras(projectPath),
        listBindableNovelCharacters(projectPath),
        getCharacterAuraBindings(projectPath),
      ]);
      setAuras(nextAuras);
      setCharacters(nextCharacters);
      setBindings(nextBindings);
      const store = useWikiStore.getState();
      // A creation form asked for because the project had no custom aura stays open on arrival.
      const keep = keepNew && store.selectedSoulId === NEW_CUSTOM_SOUL && sectionAuras(nextAuras, 'custom').length === 0;
      if (!keep) store.setSelectedSoulId(nextSoulSelection(nextAuras, store.selectedSoulSection, store.selectedSoulId));
    },
    [projectPath],
  );

  useEffect(() => {
    setAuras(BUILT_IN_CHARACTER_AURAS);
    setCharacters([]);
    setBindings([]);
    reload(true).catch(() => setStatus('角色灵魂加载失败，请稍后重试'));
  }, [reload]);

  // A soul added elsewhere (拆书库's hand-off, say) bumps the data version the sidebar reloads on:
  // the pane reads the same lists again, or it would show a soul the sidebar highlights as missing.
  const dataVersion = useWikiStore((s) => s.dataVersion);
  const seenVersion = useRef(dataVersion);
  useEffect(() => {
    if (seenVersion.current === dataVersion) return;
    seenVersion.current = dataVersion;
    reload(false).catch(() => setStatus('角色灵魂加载失败，请稍后重试'));
  }, [dataVersion, reload]);

  useEffect(() => {
    if (section === 'custom' && selectedId === NEW_CUSTOM_SOUL) {
      setForm(emptySoulForm());
      setMode('create');
      setFormOpen(true);
    } else {
      setFormOpen(false);
    }
  }, [section, selectedId]);

  const editingId = formOpen && mode === 'edit' ? current?.id : undefined;
  const editingAura = useRef<CharacterAura | null>(null);
  editingAura.current = current;
  useEffect(() => {
    if (editingId && editingAura.current) setForm(formFromAura(editingAura.current));
  }, [editingId]);

  const guarded = (): boolean => {
    if (!useSoulGenerationStore.getState().generating) return false;
    setStatus(generationGuardText(useSoulGenerationStore.getState().progress));
    return true;
  };

  const create = async () => {
    if (guarded() || !projectPath || !form.name.trim()) return;
    const generation = useSoulGenerationStore.getState();
    generation.setGenerating(true);
    generation.setProgress(null);
    setStatus('正在启动角色灵魂工作流，请稍候。');
    try {
      const created = await createCustomCharacterAuraSkill(
        projectPath,
        {
          name: form.name.trim(),
          category: form.category.trim(),
          corpus: form.corpus.trim(),
          sourceUrls: form.sourceUrls.trim(),
          localDocumentPaths: form.localDocumentPaths.trim(),
          generationPrompt: form.generationPrompt.trim(),
          enableWebSearch: form.enableWebSearch,
        },
        {
          onProgress: (p) => {
            useSoulGenerationStore.getState().setProgress(p);
            setStatus(`${p.stage}（${p.step}/${p.total}）：${p.detail}`);
          },
        },
      );
      await reload(false);
      const store = useWikiStore.getState();
      store.setSelectedSoulSection('custom');
      store.setSelectedSoulId(created.id);
      setMode('edit');
      setFormOpen(false);
      await refreshProjectState(projectPath);
      setStatus('自定义灵魂已按 6 步工作流生成并保存到当前小说项目');
    } catch (error) {
      setStatus(errorText(error, '自定义灵魂生成失败，请检查项目文件权限后重试'));
    } finally {
      useSoulGenerationStore.getState().setGenerating(false);
      useSoulGenerationStore.getState().setProgress(null);
    }
  };

  const update = async () => {
    if (guarded() || !projectPath || !current || current.builtIn || !form.name.trim()) return;
    try {
      const updated = await updateCustomCharacterAura(projectPath, current.id, updateFromForm(form));
      await reload(false);
      useWikiStore.getState().setSelectedSoulId(updated.id);
      setFormOpen(false);
      await refreshProjectState(projectPath);
      setStatus('自定义灵魂已更新');
    } catch (error) {
      setStatus(errorText(error, '自定义灵魂更新失败，请检查项目文件权限后重试'));
    }
  };

  const remove = async (aura: CharacterAura | null) => {
    if (guarded() || !projectPath || !aura || aura.builtIn) return;
    if (!(await confirmDialog(`删除「${aura.name}」这个自定义灵魂？删除后会同时移除相关绑定关系。`))) return;
    try {
      await deleteCustomCharacterAura(projectPath, aura.id);
      setForm(emptySoulForm());
      setMode('create');
      setFormOpen(false);
      await reload(false);
      await refreshProjectState(projectPath);
      setStatus('自定义灵魂已删除');
    } catch (error) {
      setStatus(errorText(error, '自定义灵魂删除失败，请检查项目文件权限后重试'));
    }
  };

  const bind = async (name: string) => {
    if (useSoulGenerationStore.getState().generating) {
      setStatus(BIND_DURING_GENERATION);
      return;
    }
    const characterName = name.trim();
    if (!projectPath || !current || !characterName) return;
    if (currentBindings.some((b) => b.characterName === characterName)) return;
    try {
      await bindCharacterAura(projectPath, { characterName, auraId: current.id });
      await reload(false);
      useWikiStore.getState().bumpDataVersion();
      setStatus(`已将「${current.name}」绑定到人物「${characterName}」`);
    } catch (error) {
      setStatus(errorText(error, '绑定失败，请稍后重试'));
    }
  };

  const unbind = async (name: string) => {
    if (guarded() || !projectPath || !current) return;
    try {
      await unbindCharacterAura(projectPath, name, current.id);
      await reload(false);
      useWikiStore.getState().bumpDataVersion();
      setStatus(`已取消“${name}”与“${current.name}”的绑定`);
    } catch (error) {
      setStatus(errorText(error, '取消绑定失败，请稍后重试'));
    }
  };

  const openEdit = () => {
    if (guarded() || !current || current.builtIn) return;
    setForm(formFromAura(current));
    setMode('edit');
    setFormOpen(true);
  };

  const badge = section === 'custom' ? '自定义灵魂' : '内置灵魂';
  const preview = (aura: CharacterAura) => (
    <CharacterSoulPreview
      aura={aura}
      projectPath={projectPath}
      badge={badge}
      generating={generating}
      researchFile={researchFile}
      onResearchFile={setResearchFile}
      binding={{ characters, boundNames: currentBindings.map((b) => b.characterName), onBind: (n) => void bind(n), onUnbind: (n) => void unbind(n) }}
      onEdit={openEdit}
      onDelete={() => void remove(aura)}
    />
  );

  let body;
  if (section === 'custom') {
    if (formOpen) {
      body = (
        <CharacterSoulForm
          mode={mode}
          form={form}
          onChange={setForm}
          generating={generating}
          progress={progress}
          editable={!!current && !current.builtIn}
          onSubmit={() => void (mode === 'edit' ? update() : create())}
          onDelete={() => void remove(current)}
          onClose={() => setFormOpen(false)}
        />
      );
    } else if (current) {
      body = preview(current);
    } else {
      body = <p className="kv-soul-empty">还没有自定义灵魂。点击左侧上方“新建角色灵魂”后，就可以生成并保存到当前小说项目。</p>;
    }
  } else {
    body = current ? preview(current) : null;
  }

  return (
    <div className="kv-soul-role">
      {status && (
        <p className="kv-soul-status" role="status">
          {status}
        </p>
      )}
      {body}
    </div>
  );
}
