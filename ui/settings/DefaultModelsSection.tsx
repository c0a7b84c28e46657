// The "默认模型" tab: which saved model serves each non-writing role of the open novel, with a
// per-row live test and one conflict-checked save.
import { useEffect, useMemo, useRef, useState } from 'react';
import { useShallow } from 'zustand/react/shallow';
import type { LlmConfig, ProviderConfig } from '../llm/types';
import { saveDefaultLlmModel, saveNovelConfig } from '../project/project-store';
import { useWikiStore } from '../project/wiki-store';
import { DEFAULT_MODEL_ROLES, listEnabledModelOptions, resolveRoleTestModel, roleDraftOf, type RoleDraft, type RoleField } from './default-models';
import { redactSecrets } from './error-text';
import { useModelConfigDirtyGuard } from './model-config-guard';
import { testConnection } from './model-tests';
import { saveWithRollback } from './provider-commit';

interface RowTest {
  running: boolean;
  error: boolean;
  text: string;
  /** A passed test: worded at render time, so a save after it drops 本次选择尚未保存. */
  passed?: { model: string; dirtyWhenTested: boolean };
}

function rowTestText(test: RowTest, dirty: boolean): string {
  if (!test.passed) return test.text;
  const note = dirty ? '本次选择尚未保存。' : test.passed.dirtyWhenTested ? '' : '未改变聊天模型。';
  return `测试通过：${test.passed.model}。${note}`;
}

export const ROLE_CONFLICT_TEXT = '模型选择已在其他位置改变，请重新载入后再保存。';
const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

function storeProjectKey(): string {
  const p = useWikiStore.getState().project;
  return p ? `${p.id}:${p.path ?? ''}` : 'global:';
}

export function DefaultModelsSection() {
  const { project, novelConfig, providerConfigs, llmConfig, aiChatModel } = useWikiStore(
    useShallow((s) => ({ project: s.project, novelConfig: s.novelConfig, providerConfigs: s.providerConfigs, llmConfig: s.llmConfig, aiChatModel: s.aiChatModel })),
  );
  const map = providerConfigs as unknown as Record<string, ProviderConfig>;
  const base = llmConfig as unknown as LlmConfig;
  const projectKey = project ? `${project.id}:${project.path ?? ''}` : 'global:';
  const [draft, setDraft] = useState<RoleDraft>(() => roleDraftOf(novelConfig));
  const [baseline, setBaseline] = useState<RoleDraft>(() => roleDraftOf(novelConfig));
  const [saving, setSaving] = useState(false);
  const savingRef = useRef(false);
  const [status, setStatus] = useState<{ text: string; error: boolean } | null>(null);
  const [tests, setTests] = useState<Partial<Record<RoleField, RowTest>>>({});
  const revision = useRef(0);
  const mounted = useRef(true);
  const dirty = !same(draft, baseline);
  const dirtyRef = useRef(dirty);
  dirtyRef.current = dirty;

  useModelConfigDirtyGuard('default-models', dirty, saving);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      revision.current += 1;
    };
  }, []);

  useEffect(() => {
    if (dirtyRef.current) return;
    setDraft(roleDraftOf(novelConfig));
    setBaseline(roleDraftOf(novelConfig));
  }, [novelConfig]);

  useEffect(() => {
    revision.current += 1;
    setTests({});
  }, [providerConfigs, aiChatModel, llmConfig]);

  const options = useMemo(() => listEnabledModelOptions(map), [map]);
  const optionKeys = new Set(options.map((o) => o.key));

  const resolve = (field: RoleField, d: RoleDraft) => resolveRoleTestModel(d[field], d.defaultLlmModel, aiChatModel, base, map);

  const change = (field: RoleField, value: string) => {
    revision.current += 1;
    setTests({});
    setStatus(null);
    setDraft((d) => ({ ...d, [field]: value }));
  };

  const runTest = async (field: RoleField) => {
    const { config } = resolve(field, draft);
    if (!config) {
      setTests((t) => ({ ...t, [field]: { running: false, error: true, text: '尚无可用模型，请先添加并保存大语言模型配置。' } }));
      return;
    }
    const rev = revision.current;
    const key = projectKey;
    const current = () => mounted.current && revision.current === rev && storeProjectKey() === key;
    setTests((t) => ({ ...t, [field]: { running: true, error: false, text: '正在测试…' } }));
    let shown: RowTest;
    try {
      const result = await testConnection(config);
      shown = result.ok
        ? { running: false, error: false, text: '', passed: { model: config.model, dirtyWhenTested: dirtyRef.current } }
        : { running: false, error: true, text: `测试失败：${redactSecrets(result.message, [config.apiKey])}` };
    } catch (err) {
      shown = { running: false, error: true, text: redactSecrets(err, [config.apiKey]) };
    }
    if (current()) setTests((t) => ({ ...t, [field]: shown }));
  };

  const save = async () => {
    if (savingRef.current) return;
    setStatus(null);
    const copy = { ...draft };
    const state = useWikiStore.getState();
    if (!same(roleDraftOf(state.novelConfig), baseline)) {
      setStatus({ text: ROLE_CONFLICT_TEXT, error: true });
      return;
    }
    const sectionProject = project ? { id: project.id, path: project.path } : null;
    const previousNovel = state.novelConfig;
    const previousDefault = state.defaultLlmModel;
    const key = projectKey;
    const stillHere = () => mounted.current && storeProjectKey() === key;
    savingRef.current = true;
    setSaving(true);
    try {
      await saveWithRollback(
        async () => {
          await saveNovelConfig({ ...previousNovel, ...copy }, sectionProject?.id, sectionProject?.path);
          await saveDefaultLlmModel(copy.defaultLlmModel);
        },
        async () => {
          await saveNovelConfig(previousNovel, sectionProject?.id, sectionProject?.path);
          await saveDefaultLlmModel(previousDefault);
        },
      );
      if (stillHere()) {
        const store = useWikiStore.getState();
        store.setNovelConfig(copy);
        store.setDefaultLlmModel(copy.defaultLlmModel);
        setBaseline(copy);
        setStatus({ text: '模型选择已保存，将用于下一次请求。', error: false });
      }
    } catch (err) {
      if (stillHere()) {
        const secrets = Object.values(useWikiStore.getState().providerConfigs).map((e) => (e as ProviderConfig).apiKey);
        setStatus({ text: `保存失败：${redactSecrets(err, secrets)}；当前选择已保留。`, error: true });
      }
    } finally {
      savingRef.current = false;
      if (mounted.current) setSaving(false);
    }
  };

  const footerText = status?.text ?? (dirty ? '有未保存的模型选择。' : '已保存的设置才会用于下一次请求。');

  return (
    <section className="model-defaults" aria-label="默认模型设置" data-ui="default-models">
      {options.length === 0 && <p className="model-notice">尚无已启用模型。请先到“大语言模型”添加模型并保存配置。</p>}
      {DEFAULT_MODEL_ROLES.map((role) => {
        const value = draft[role.field];
        const { config, fallback } = resolve(role.field, draft);
        const test = tests[role.field];
        return (
          <div key={role.field} className="model-role-row" data-ui-role={role.field}>
            <div className="model-role-text">
              <strong>{role.label}</strong>
              <span className="model-note">{role.hint}</span>
              {fallback && <span className="model-warning">原选择不可用，将按默认／聊天模型回退。请核对后保存。</span>}
            </div>
            <div className="model-role-choice">
              <select className="kv-input" aria-label={role.label} value={value} disabled={saving} onChange={(e) => change(role.field, e.target.value)}>
                <option value="">{role.field === 'defaultLlmModel' ? '跟随聊天模型' : '跟随默认模型'}</option>
                {value !== '' && !optionKeys.has(value) && <option value={value}>原选择（不可用）：{value}</option>}
                {options.map((o) => (
                  <option key={o.key} value={o.key}>
                    {o.label}
                  </option>
                ))}
              </select>
              <button type="button" className="kv-button kv-button--ghost kv-button-size--sm" disabled={saving || test?.running === true || !config} onClick={() => void runTest(role.field)}>
                {test?.running ? '正在测试…' : '测试模型'}
              </button>
              {test && !test.running && <span className={test.error ? 'model-status model-status--error' : 'model-status'}>{rowTestText(test, dirty)}</span>}
            </div>
          </div>
        );
      })}
      <div className="model-save-footer">
        <span role="status" className={status?.error ? 'model-status model-status--error' : 'model-status'}>
          {footerText}
        </span>
        <button type="button" className="kv-button kv-button--default kv-button-size--sm" disabled={!dirty || saving} onClick={() => void save()}>
          {saving ? '正在保存…' : '保存设置'}
        </button>
      </div>
    </section>
  );
}

export default DefaultModelsSection;
