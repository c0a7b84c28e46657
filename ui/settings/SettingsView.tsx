// The settings page: the category sidebar, the selected section, and for the draft categories the
// footer whose one button writes the page draft.
import { Suspense, useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { i18n, t } from '../lib/i18n';
import { loadNovelConfig, loadRerankConfig } from '../project/project-store';
import { useWikiStore } from '../project/wiki-store';
import { subscribeWorkspaceServices, workspaceServices } from '../project/workspace-services';
import { redactSecrets } from './error-text';
import { confirmLeaveModelConfig, notify } from './model-config-guard';
import { buildSettingsDraft, currentDraftSources, saveAllSettings, wikiDraftSources, type SettingsDraft } from './settings-draft';
import { settingsSectionFor } from './category-sections';
import { FOOTER_SAVE_CATEGORIES, isSettingsCategory, SETTINGS_CATEGORIES } from './settings-sections';
import { loadSettingsStoreOnce, useSettingsStore } from './settings-store';
import './settings.css';

export const SAVED_MS = 2000;

export function draftSecrets(d: SettingsDraft): string[] {
  return [d.apiKey, d.embeddingApiKey, d.multimodalApiKey, d.rerankConfig?.apiKey].filter((s): s is string => typeof s === 'string');
}

function useSettingsDraft() {
  const sources = useWikiStore(useShallow(wikiDraftSources));
  const maxHistoryMessages = useSettingsStore((s) => s.maxHistoryMessages);
  const [draft, setDraftState] = useState<SettingsDraft>(() => buildSettingsDraft(currentDraftSources(), i18n.language));
  // Any change of a mirrored value rebuilds the draft; only the chosen language is kept.
  useEffect(() => {
    setDraftState((d) => buildSettingsDraft({ ...sources, maxHistoryMessages }, d.uiLanguage));
  }, [sources, maxHistoryMessages]);
  const setDraft = useCallback(<K extends keyof SettingsDraft>(field: K, value: SettingsDraft[K]) => setDraftState((d) => ({ ...d, [field]: value })), []);
  return { draft, setDraft };
}

/** The writing and rerank settings of the open novel; answers for a novel no longer open are dropped. */
function useProjectScopedLoads() {
  const project = useWikiStore(useShallow((s) => ({ id: s.project?.id, path: s.project?.path })));
  useEffect(() => {
    let live = true;
    void loadSettingsStoreOnce();
    loadNovelConfig(project.id, project.path)
      .then((cfg) => {
        if (live && cfg) useWikiStore.setState({ novelConfig: cfg });
      })
      .catch(() => undefined);
    loadRerankConfig(project.id, project.path)
      .then((cfg) => {
        if (live && cfg) useWikiStore.setState({ rerankConfig: cfg });
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [project.id, project.path]);
  return project;
}

export default function SettingsView() {
  const services = useSyncExternalStore(subscribeWorkspaceServices, workspaceServices);
  const [category, setCategory] = useState('model');
  const categoryRef = useRef(category);
  categoryRef.current = category;
  const requested = useWikiStore((s) => s.activeSettingsCategory);
  const { draft, setDraft } = useSettingsDraft();
  const project = useProjectScopedLoads();
  const [saving, setSaving] = useState(false);
  const [savedAt, setSavedAt] = useState<number | null>(null);

  const selectCategory = useCallback(async (id: string) => {
    if (id === categoryRef.current) return;
    if (categoryRef.current === 'model' && !(await confirmLeaveModelConfig())) return;
    setCategory(id);
  }, []);

  useEffect(() => {
    if (requested === null) return;
    if (isSettingsCategory(requested)) void selectCategory(requested);
    useWikiStore.getState().setActiveSettingsCategory(null);
  }, [requested, selectCategory]);

  useEffect(() => {
    if (savedAt === null) return;
    const timer = setTimeout(() => setSavedAt(null), SAVED_MS);
    return () => clearTimeout(timer);
  }, [savedAt]);

  const saveAll = async () => {
    if (saving) return;
    setSaving(true);
    try {
      await saveAllSettings(draft, project.id || project.path ? project : null);
      setSavedAt(Date.now());
    } catch (err) {
      notify('error', `保存失败：${redactSecrets(err, draftSecrets(draft))}`);
    } finally {
      setSaving(false);
    }
  };

  const HelpTitle = services.TitleWithHelp;
  const current = SETTINGS_CATEGORIES.find((c) => c.id === category)!;
  const Section = settingsSectionFor(category);
  const withFooter = FOOTER_SAVE_CATEGORIES.has(category);

  return (
    <div className="kv-settings" data-ui-page="settings" data-ui-settings-category={category}>
      <aside className="kv-settings-sidebar" data-ui="settings-sidebar">
        <h1 className="kv-settings-title">{HelpTitle ? <HelpTitle title={t('settings.title')} helpKey="settings" /> : t('settings.title')}</h1>
        <nav data-ui="settings-navigation" aria-label="设置分类">
          {SETTINGS_CATEGORIES.map((c) => (
            <button key={c.id} type="button" data-ui-settings-category-button={c.id} aria-current={c.id === category ? 'page' : undefined} onClick={() => void selectCategory(c.id)}>
              <span className="kv-settings-icon" aria-hidden="true">
                {c.icon}
              </span>
              <span className="kv-settings-category-text">
                <span>{t(c.labelKey)}</span>
                {c.hintKey && <span className="kv-settings-category-hint">{t(c.hintKey)}</span>}
              </span>
            </button>
          ))}
        </nav>
      </aside>
      <div className="kv-settings-content" data-ui="settings-content">
        <label className="kv-settings-mobile" data-ui="settings-mobile-navigation">
          设置分类
          <select id="ui-test-settings-category" className="kv-input" value={category} onChange={(e) => void selectCategory(e.target.value)}>
            {SETTINGS_CATEGORIES.map((c) => (
              <option key={c.id} value={c.id}>
                {t(c.labelKey)}
              </option>
            ))}
          </select>
        </label>
        <div className="kv-settings-scroll" data-ui="settings-scroll">
          <section className="kv-settings-section" data-ui="settings-section" aria-label={t(current.labelKey)}>
            {Section ? (
              <Suspense fallback={<div className="kv-view-loading">加载中...</div>}>
                <Section draft={draft} setDraft={setDraft} />
              </Suspense>
            ) : (
              <div className="kv-view-missing">「{t(current.labelKey)}」暂不可用。</div>
            )}
          </section>
        </div>
        {withFooter && (
          <footer className="kv-settings-footer" data-ui="settings-footer">
            <span className="kv-settings-hint">{savedAt !== null ? t('settings.savedTick') : t('settings.changeHint')}</span>
            <button type="button" className="kv-button kv-button--default kv-button-size--sm" disabled={saving} onClick={() => void saveAll()}>
              {savedAt !== null ? t('settings.saved') : t('settings.save')}
            </button>
          </footer>
        )}
      </div>
    </div>
  );
}
