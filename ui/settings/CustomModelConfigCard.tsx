// One custom chat-model configuration: its fields, models, checks and its own save and delete.
import { useState } from 'react';
import type { LlmConfig } from '../llm/types';
import { useWikiStore } from '../project/wiki-store';
import { redactSecrets } from './error-text';
import { EndpointField, FunctionCallingToggle, ReasoningSelector, Switch } from './model-fields';
import { confirmModelConfigAction, useModelConfigDirtyGuard } from './model-config-guard';
import { ModelSecretInput } from './ModelSecretInput';
import { ModelTags } from './ModelTags';
import { commitProviderConfig } from './provider-commit';
import { addSavedModels, applyReasoningChange, toggleFetchedModel, DEFAULT_CUSTOM_MODEL_CONFIG, removeSavedModel, splitModelInput, typedNumber, validateProviderConfig } from './provider-records';
import { customModelConfig } from './custom-config';
import { useCardActions } from './use-card-actions';
import { useProviderConfigDraft } from './use-provider-config-draft';

export interface CustomModelConfigCardProps {
  id: string;
  expanded: boolean;
  isNew: boolean;
  onToggle: () => void;
  onRemoved: () => void;
}

const API_MODES: Array<[string, string]> = [
  ['chat_completions', 'OpenAI 兼容'],
  ['responses', 'Responses API'],
  ['anthropic_messages', 'Anthropic 兼容'],
];

export function saveStateLabel(stored: boolean, dirty: boolean): string {
  return !stored ? '未保存' : dirty ? '有未保存修改' : '已保存';
}

export function CustomModelConfigCard({ id, expanded, isNew, onToggle, onRemoved }: CustomModelConfigCardProps) {
  const d = useProviderConfigDraft(id, DEFAULT_CUSTOM_MODEL_CONFIG, isNew);
  const llmConfig = useWikiStore((s) => s.llmConfig) as unknown as LlmConfig;
  const [compose, setCompose] = useState('');
  const [deleting, setDeleting] = useState(false);
  useModelConfigDirtyGuard(`provider-manual:${id}`, compose.trim() !== '');
  useModelConfigDirtyGuard(`provider-delete:${id}`, false, deleting);
  const actions = useCardActions(d.draft, d.revision, d.dirty, (model) => customModelConfig(d.draft, model, llmConfig));
  const locked = d.saving || deleting;
  const stored = !!d.saved;
  const draft = d.draft;
  const models = draft.savedModels ?? [];

  const addTyped = () => {
    const ids = splitModelInput(compose);
    if (!ids.length) return;
    d.update(addSavedModels(draft, ids));
    setCompose('');
  };

  const save = () => {
    const validation = !(draft.label ?? '').trim() ? '请填写配置名称。' : validateProviderConfig(draft, { endpointRequired: true, modelRequired: true });
    void d.save(validation);
  };

  const discard = async () => {
    if (!(await confirmModelConfigAction('放弃本项未保存的修改，恢复已保存配置？'))) return;
    d.reset();
    setCompose('');
    const entry = useWikiStore.getState().providerConfigs[id] as { savedModels?: Array<{ model: string }> } | undefined;
    actions.keepFailedListed((entry?.savedModels ?? []).map((m) => m.model));
  };

  const remove = async () => {
    if (locked) return;
    const name = (draft.label ?? '').trim() || '这项模型配置';
    if (!(await confirmModelConfigAction(`确定删除“${name}”？引用此模型的默认选择可能回退；不会删除小说。`))) return;
    if (!stored) {
      onRemoved();
      return;
    }
    setDeleting(true);
    try {
      await commitProviderConfig(id, null, d.saved);
      onRemoved();
    } catch (err) {
      d.setStatus({ error: true, text: redactSecrets(err, [draft.apiKey]) });
      setDeleting(false);
    }
  };

  const footer = compose.trim()
    ? '还有未加入列表的模型 ID，请先点击“添加”，再保存配置。'
    : (d.status?.text ?? (d.dirty ? '有未保存修改，保存后才会进入模型选择器。' : '当前配置已保存。'));
  const footerIsError = !compose.trim() && !!d.status?.error;

  return (
    <article className="model-provider-card kv-model-card" data-model-provider={id} data-expanded={expanded ? 'true' : undefined}>
      <header className="kv-model-card-header">
        <span className="kv-brand-icon kv-brand-icon--custom" aria-hidden="true">
          ⊞
        </span>
        <button type="button" className="kv-model-card-title" aria-expanded={expanded} onClick={onToggle}>
          {(draft.label ?? '').trim() || '未命名配置'}
        </button>
        <span className="kv-model-card-badge">{saveStateLabel(stored, d.dirty)}</span>
        <span className="kv-model-card-badge">{draft.enabled === false ? '已停用' : '已启用'}</span>
        <Switch checked={draft.enabled !== false} label="启用此模型配置" disabled={locked} onChange={(v) => d.update({ enabled: v })} />
      </header>
      {expanded && (
        <fieldset className="kv-model-card-body" disabled={locked}>
          <label className="kv-settings-field">
            <span className="kv-settings-label">配置名称</span>
            <input className="kv-input" placeholder="例如：我的写作模型" value={draft.label ?? ''} onChange={(e) => d.update({ label: e.target.value })} />
          </label>
          <div className="kv-settings-field">
            <span className="kv-settings-label">API 模式</span>
            <div className="kv-segmented" role="group" aria-label="API 模式">
              {API_MODES.map(([mode, label]) => (
                <button key={mode} type="button" aria-pressed={(draft.apiMode ?? 'chat_completions') === mode} onClick={() => d.update({ apiMode: mode })}>
                  {label}
                </button>
              ))}
            </div>
          </div>
          <EndpointField value={draft.baseUrl ?? ''} mode={draft.apiMode ?? 'chat_completions'} placeholder="https://api.example.com/v1" onChange={(v) => d.update({ baseUrl: v })} />
          <div className="kv-settings-field">
            <span className="kv-settings-label">API 密钥</span>
            <ModelSecretInput value={draft.apiKey ?? ''} onChange={(v) => d.update({ apiKey: v })} />
            <p className="kv-settings-hint">默认遮蔽，不在摘要和错误反馈中显示。</p>
          </div>
          <ModelTags
            savedModels={models}
            failed={actions.failed}
            fetched={actions.fetched}
            compose={compose}
            onCompose={setCompose}
            onAdd={addTyped}
            onRemove={(m) => d.update(removeSavedModel(draft, m))}
            onSelectAll={() => d.update(addSavedModels(draft, actions.fetched ?? []))}
            onClear={() => d.update({ savedModels: [], model: '' })}
            onToggle={(m) => d.update(toggleFetchedModel(draft, m))}
          />
          <div className="kv-settings-actions">
            <button type="button" className="kv-button kv-button--outline kv-button-size--sm" disabled={actions.busy} onClick={() => void actions.fetchModels()}>
              拉取模型
            </button>
            <button type="button" className="kv-button kv-button--outline kv-button-size--sm" disabled={actions.busy} onClick={() => void actions.test('connection')}>
              测试连接
            </button>
            <button type="button" className="kv-button kv-button--outline kv-button-size--sm" disabled={actions.busy} onClick={() => void actions.test('function')}>
              测试功能
            </button>
            {actions.failed.length > 0 && (
              <button type="button" className="kv-button kv-button--outline kv-button-size--sm" disabled={actions.busy} onClick={() => void actions.retry()}>
                重试失败模型
              </button>
            )}
          </div>
          {actions.feedback && (
            <p className="kv-settings-feedback" role={actions.feedback.error ? 'alert' : 'status'} data-error={actions.feedback.error ? 'true' : undefined}>
              {actions.feedback.text}
            </p>
          )}
          <div className="kv-settings-grid">
            <label className="kv-settings-field">
              <span className="kv-settings-label">上下文窗口（tokens）</span>
              <input className="kv-input" type="number" min={204800} value={draft.maxContextSize ?? ''} onChange={(e) => d.update({ maxContextSize: typedNumber(e.target.value) })} />
            </label>
            <label className="kv-settings-field">
              <span className="kv-settings-label">输出上限（tokens）</span>
              <input className="kv-input" type="number" min={512} value={draft.maxOutputTokens ?? ''} onChange={(e) => d.update({ maxOutputTokens: typedNumber(e.target.value) })} />
            </label>
          </div>
          <p className="kv-settings-hint">上下文窗口最低 200K。请按服务商实际能力填写；数值只限制本次请求，不会提高模型能力。</p>
          <details className="kv-settings-advanced">
            <summary>高级选项 · 工具调用与推理</summary>
            <FunctionCallingToggle enabled={draft.functionCallingEnabled !== false} onChange={(v) => d.update({ functionCallingEnabled: v })} />
            <ReasoningSelector value={draft.reasoning} onChange={(r) => d.update(applyReasoningChange(r, draft.maxOutputTokens))} />
          </details>
        </fieldset>
      )}
      {expanded && (
        <footer className="kv-model-card-footer">
          <p className="kv-settings-feedback" role={footerIsError ? 'alert' : 'status'} data-error={footerIsError ? 'true' : undefined}>
            {footer}
          </p>
          <p className="kv-settings-hint">测试和保存是两种独立操作。</p>
          <div className="kv-settings-actions">
            <button type="button" className="kv-button kv-button--ghost kv-button-size--sm" aria-label="删除配置" title="删除配置" disabled={locked} onClick={() => void remove()}>
              🗑
            </button>
            {(d.dirty || compose.trim() !== '') && stored && (
              <button type="button" className="kv-button kv-button--outline kv-button-size--sm" disabled={locked} onClick={() => void discard()}>
                放弃修改
              </button>
            )}
            <button type="button" className="kv-button kv-button--default kv-button-size--sm" disabled={!d.dirty || locked || compose.trim() !== ''} onClick={save}>
              {d.saving ? '正在保存…' : '保存配置'}
            </button>
          </div>
        </footer>
      )}
    </article>
  );
}
