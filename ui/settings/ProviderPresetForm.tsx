// The fields of one provider preset's configuration, by provider, with its model fetch and test.
import { useEffect, useRef, useState } from 'react';
import { clampCodexMinutes, normalizeCodexSpeed } from '../llm/codex-settings';
import { normalizeContextSize, normalizeMaxOutputTokens } from '../llm/context-size';
import { presetToModelConfig } from '../llm/model-resolver';
import type { ProviderPreset } from '../llm/presets';
import type { LlmConfig, ProviderConfig } from '../llm/types';
import { useWikiStore } from '../project/wiki-store';
import { ClaudeCliStatus, CodexCliStatus } from './CliStatusBox';
import { CursorStatusPanel } from './CursorStatusPanel';
import { redactSecrets } from './error-text';
import { ContextWindowSlider, EndpointField, FunctionCallingToggle, MaxOutputSlider, ReasoningSelector, Switch } from './model-fields';
import { listProviderModels } from './model-list';
import { ModelSecretInput } from './ModelSecretInput';
import { applyReasoningChange } from './provider-records';
import { SavedModelsField } from './SavedModelsField';
import { useBatchModelTest } from './use-batch-model-test';
import type { ProviderConfigDraft } from './use-provider-config-draft';

const API_MODES: Array<[string, string]> = [
  ['chat_completions', 'OpenAI 兼容'],
  ['responses', 'Responses API'],
  ['anthropic_messages', 'Anthropic 兼容'],
];

export function ProviderPresetForm({ preset, d }: { preset: ProviderPreset; d: ProviderConfigDraft }) {
  const llmConfig = useWikiStore((s) => s.llmConfig) as unknown as LlmConfig;
  const draft = d.draft;
  const p = preset.provider;
  const key = draft.apiKey ?? '';
  const model = (draft.model ?? '').trim() || preset.defaultModel || '';
  const apiMode = draft.apiMode || preset.apiMode || 'chat_completions';
  const [fetched, setFetched] = useState<string[] | null>(null);
  const [fetchLine, setFetchLine] = useState<{ error: boolean; text: string } | null>(null);
  const [fetching, setFetching] = useState(false);
  const fetchToken = useRef(0);
  const config = presetToModelConfig(preset, draft, llmConfig);
  const batch = useBatchModelTest(config, true);
  const testing = batch.modelTestState.loading;

  useEffect(() => () => void (fetchToken.current += 1), []);
  useEffect(() => {
    setFetched(null);
    setFetchLine(null);
  }, [key, apiMode, draft.baseUrl, preset.id]);

  const fetchModels = async () => {
    const mine = ++fetchToken.current;
    const revision = d.revision;
    setFetching(true);
    setFetchLine({ error: false, text: '拉取模型中...' });
    const current = () => fetchToken.current === mine && revisionRef.current === revision;
    try {
      const list = await listProviderModels(config);
      if (!current()) return;
      setFetched(list.models);
      setFetchLine({ error: false, text: `已拉取 ${list.models.length} 个模型。` });
    } catch (err) {
      if (current()) setFetchLine({ error: true, text: `模型列表拉取失败：${redactSecrets(err, [key])}` });
    } finally {
      if (fetchToken.current === mine) setFetching(false);
    }
  };
  const revisionRef = useRef(d.revision);
  revisionRef.current = d.revision;

  const savedIds = (draft.savedModels ?? []).map((m) => m.model);
  const testIds = savedIds.length ? savedIds : [model];
  const configFor = (id: string): LlmConfig => ({ ...config, model: id });
  const set = (patch: Partial<ProviderConfig>) => d.update(patch);
  const cli = p === 'claude-code' || p === 'codex-cli' || p === 'cursor-cli';

  return (
    <fieldset className="kv-model-card-body" disabled={d.saving}>
      {p === 'custom' && (
        <div className="kv-settings-field">
          <span className="kv-settings-label">API 模式</span>
          <div className="kv-segmented" role="group" aria-label="API 模式">
            {API_MODES.map(([mode, label]) => (
              <button key={mode} type="button" aria-pressed={apiMode === mode} onClick={() => set({ apiMode: mode, ...(preset.baseUrlByMode?.[mode as keyof typeof preset.baseUrlByMode] ? { baseUrl: preset.baseUrlByMode[mode as keyof typeof preset.baseUrlByMode] } : {}) })}>
                {label}
              </button>
            ))}
          </div>
        </div>
      )}
      {(p === 'custom' || p === 'ollama' || p === 'azure') && (
        <EndpointField value={draft.baseUrl ?? preset.baseUrl ?? ''} mode={p === 'azure' ? 'azure' : apiMode} placeholder={preset.baseUrl || 'https://api.example.com/v1'} onChange={(v) => set({ baseUrl: v })} />
      )}
      {p === 'azure' && (
        <>
          <label className="kv-settings-field">
            <span className="kv-settings-label">Azure API 版本</span>
            <input className="kv-input" placeholder="2024-10-21" value={draft.azureApiVersion ?? preset.azureApiVersion ?? '2024-10-21'} onChange={(e) => set({ azureApiVersion: e.target.value })} />
            <span className="kv-settings-hint">不同 Azure 资源可能需要不同的 api-version，请按 Azure 控制台填写。</span>
          </label>
          <div className="kv-settings-field">
            <span className="kv-settings-label">Azure 模型类型</span>
            <div className="kv-segmented" role="group" aria-label="Azure 模型类型">
              {[['auto', '自动'], ['gpt5', 'GPT-5 / o 系列']].map(([v, label]) => (
                <button key={v} type="button" aria-pressed={(draft.azureModelFamily ?? 'auto') === v} onClick={() => set({ azureModelFamily: v })}>
                  {label}
                </button>
              ))}
            </div>
            <span className="kv-settings-hint">Azure 部署名可自定义，必要时手动声明 GPT-5 或 o 系列行为。</span>
          </div>
        </>
      )}
      {p === 'claude-code' && (
        <>
          <ClaudeCliStatus />
          <div className="kv-settings-field kv-settings-switch-row">
            <span className="kv-settings-label">隔离本地 CLI 配置</span>
            <Switch checked={draft.localCliIsolation === true} label="隔离本地 CLI 配置" onChange={(v) => set({ localCliIsolation: v })} />
            <span className="kv-settings-state">{draft.localCliIsolation === true ? '已隔离，不会使用全局 CLI 配置。' : '未隔离，将继承本机 CLI 登录状态。'}</span>
            <p className="kv-settings-hint">为 Claude CLI 使用隔离配置目录，避免读写用户全局 CLI 配置。</p>
          </div>
        </>
      )}
      {p === 'codex-cli' && (
        <>
          <CodexCliStatus />
          <div className="kv-settings-field kv-settings-switch-row">
            <span className="kv-settings-label">Codex 速度</span>
            <Switch checked={normalizeCodexSpeed(draft.codexSpeedMode) === 'fast'} label="Codex 速度" onChange={(v) => set({ codexSpeedMode: v ? 'fast' : 'standard' })} />
            <span className="kv-settings-state">{normalizeCodexSpeed(draft.codexSpeedMode) === 'fast' ? '快速：1.5 倍速度，用量更多' : '标准：默认速度'}</span>
            <p className="kv-settings-hint">仅在当前 Codex 模型支持 Fast 档位时生效。</p>
          </div>
          <label className="kv-settings-field">
            <span className="kv-settings-label">Codex CLI 超时（分钟）</span>
            <input
              className="kv-input"
              type="number"
              min={1}
              max={240}
              value={clampCodexMinutes(draft.codexCliTimeoutMinutes)}
              onChange={(e) => {
                const n = Number(e.target.value);
                if (e.target.value.trim() !== '' && Number.isFinite(n)) set({ codexCliTimeoutMinutes: Math.min(240, Math.max(1, Math.floor(n))) });
                else set({ codexCliTimeoutMinutes: undefined });
              }}
            />
            <span className="kv-settings-hint">长文本生成的 app-server 总超时时间，默认 40 分钟，可设置 1-240 分钟。</span>
          </label>
        </>
      )}
      {p === 'cursor-cli' && <CursorStatusPanel apiKey={key} />}
      {p === 'cursor-cli' && (
        <div className="kv-settings-field">
          <span className="kv-settings-label">Proxy API Key（可选）</span>
          <ModelSecretInput value={key} onChange={(v) => set({ apiKey: v })} label="Proxy API Key（可选）" placeholder="仅当 proxy 设置了 CURSOR_BRIDGE_API_KEY 时填写" />
          <p className="kv-settings-hint">默认无需填写。若手动启动 proxy 时设置了 CURSOR_BRIDGE_API_KEY，在此填入相同值。</p>
        </div>
      )}
      {p !== 'ollama' && !cli && (
        <div className="kv-settings-field">
          <span className="kv-settings-label">API 密钥</span>
          <ModelSecretInput value={key} onChange={(v) => set({ apiKey: v })} />
        </div>
      )}
      <SavedModelsField model={model} savedModels={draft.savedModels ?? []} fetched={fetched} failed={batch.modelTestState.failedModels ?? []} onChange={set} />
      <div className="kv-settings-actions">
        <button type="button" className="kv-button kv-button--outline kv-button-size--sm" disabled={fetching || testing} onClick={() => void fetchModels()}>
          {fetching ? '拉取中...' : '拉取模型'}
        </button>
        <button type="button" className="kv-button kv-button--outline kv-button-size--sm" disabled={fetching || testing} onClick={() => void batch.runBatchTest(testIds, configFor)}>
          {testing ? '测试中...' : '测试模型'}
        </button>
      </div>
      {fetchLine && (
        <p className="kv-settings-feedback" role={fetchLine.error ? 'alert' : 'status'} data-error={fetchLine.error ? 'true' : undefined}>
          {fetchLine.text}
        </p>
      )}
      {batch.modelTestState.message && (
        <p className="kv-settings-feedback" role={batch.modelTestState.success ? 'status' : 'alert'} data-error={!batch.modelTestState.loading && !batch.modelTestState.success ? 'true' : undefined}>
          {redactSecrets(batch.modelTestState.message, [key])}
        </p>
      )}
      {(batch.modelTestState.failedModels?.length ?? 0) > 0 && (
        <div className="kv-settings-inline">
          <span>失败模型：</span>
          {batch.modelTestState.failedModels!.map((m) => (
            <span key={m} className="kv-tag" data-failed="true">
              {m}
            </span>
          ))}
          <button type="button" className="kv-button kv-button--ghost kv-button-size--xs" disabled={testing} onClick={() => void batch.retryFailed(configFor)}>
            重试失败模型
          </button>
        </div>
      )}
      <ContextWindowSlider value={draft.maxContextSize ?? preset.suggestedContextSize ?? 204800} onChange={(v) => set({ maxContextSize: v })} />
      <MaxOutputSlider value={normalizeMaxOutputTokens(draft.maxOutputTokens ?? preset.suggestedMaxOutputTokens ?? 131072)} contextWindow={normalizeContextSize(draft.maxContextSize)} onChange={(v) => set({ maxOutputTokens: v })} />
      {p !== 'cursor-cli' && <ReasoningSelector value={draft.reasoning} onChange={(r) => set(applyReasoningChange(r, draft.maxOutputTokens))} />}
      <FunctionCallingToggle enabled={draft.functionCallingEnabled !== false} onChange={(v) => set({ functionCallingEnabled: v })} />
    </fieldset>
  );
}
