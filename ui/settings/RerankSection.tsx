// The "重排模型" tab: reuse the main chat model or configure a dedicated rerank model (a chat model
// answering JSON or a direct rerank endpoint), saved for the open novel and as the global default.
import { useEffect, useMemo, useRef, useState } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { resolveDefaultModel } from '../llm/model-resolver';
import type { LlmConfig } from '../llm/types';
import { saveRerankConfig } from '../project/project-store';
import { useWikiStore } from '../project/wiki-store';
import type { RerankConfig } from '../project/workspace-settings';
import { redactSecrets, validateEndpointUrl } from './error-text';
import { ModelSecretInput } from './ModelSecretInput';
import { saveWithRollback } from './provider-commit';
import { LOCAL_CLI_RERANK, listRerankModels, RERANK_PROVIDER_OPTIONS, testRerankModel, validateRerankConfig } from './retrieval-config';
import { ModelIdPicker, RetrievalSaveFooter, useRetrievalConfigDraft } from './retrieval-draft';

const secretsOf = (c: RerankConfig) => [c.apiKey];
const API_MODES = [
  { value: 'chat_completions', label: 'OpenAI 兼容' },
  { value: 'responses', label: 'Responses API' },
  { value: 'anthropic_messages', label: 'Anthropic 兼容' },
];
const CLEARS_FETCHED = ['provider', 'apiKey', 'customEndpoint', 'ollamaUrl', 'apiMode', 'useMainLlm'];

function projectKeyOf(p: { id: string } | null): string {
  return p?.id ?? 'global';
}

export function RerankSection() {
  const { stored, llmConfig, project, novelConfig, defaultLlmModel, aiChatModel, providerConfigs } = useWikiStore(
    useShallow((s) => ({
      stored: s.rerankConfig,
      llmConfig: s.llmConfig,
      project: s.project,
      novelConfig: s.novelConfig,
      defaultLlmModel: s.defaultLlmModel,
      aiChatModel: s.aiChatModel,
      providerConfigs: s.providerConfigs,
    })),
  );
  // The main model is the one a rerank would call: the default model of the library, as the
  // search resolves it, not the bare model field of the older single configuration.
  const main = useMemo(
    () => {
      const base = llmConfig as unknown as LlmConfig;
      const resolved = resolveDefaultModel(base);
      return String(resolved.model ?? '').trim() ? resolved : base;
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [llmConfig, novelConfig, defaultLlmModel, aiChatModel, providerConfigs],
  );
  const d = useRetrievalConfigDraft<RerankConfig>('rerank-model', stored, secretsOf);
  const [fetched, setFetched] = useState<string[]>([]);
  // `unsaved`: a test of an unsaved draft says so only while the draft stays unsaved.
  const [action, setAction] = useState<{ running: boolean; error: boolean; text: string; unsaved?: boolean }>({ running: false, error: false, text: '' });
  const counter = useRef(0);
  const revisionRef = useRef(d.revision);
  revisionRef.current = d.revision;
  const dirtyRef = useRef(d.dirty);
  dirtyRef.current = d.dirty;
  const draft = d.draft;
  const mainModel = String(main.model ?? '').trim();

  // A new main model makes an earlier result about it stale.
  useEffect(() => {
    if (draft.useMainLlm) setAction({ running: false, error: false, text: '' });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [llmConfig]);

  const update = (patch: Partial<RerankConfig>) => {
    if (Object.keys(patch).some((k) => CLEARS_FETCHED.includes(k))) setFetched([]);
    setAction({ running: false, error: false, text: '' });
    d.update(patch);
  };

  const runAction = async (kind: 'fetch' | 'test') => {
    const probe = { ...draft, enabled: true } as RerankConfig;
    const message =
      kind === 'test' ? validateRerankConfig(probe, mainModel) : !probe.useMainLlm && probe.provider === 'custom' ? validateEndpointUrl(String(probe.customEndpoint ?? '')) : null;
    if (message) {
      setAction({ running: false, error: true, text: message });
      return;
    }
    const revision = d.revision;
    const mine = ++counter.current;
    const current = () => d.alive.current && counter.current === mine && revisionRef.current === revision;
    setAction({ running: true, error: false, text: kind === 'fetch' ? '正在拉取模型…' : '正在测试重排模型…' });
    try {
      if (kind === 'fetch') {
        const { models } = await listRerankModels(main, probe);
        if (!current()) return;
        setFetched(models);
        setAction({ running: false, error: false, text: `已拉取 ${models.length} 个模型。` });
      } else {
        const r = await testRerankModel(main, probe);
        if (!current()) return;
        setAction({ running: false, error: false, text: `重排测试通过：${r.model}。${dirtyRef.current ? '' : '测试没有更改配置。'}`, unsaved: dirtyRef.current });
      }
    } catch (err) {
      if (current()) setAction({ running: false, error: true, text: redactSecrets(err, [probe.apiKey, main.apiKey]) });
    }
  };

  const save = () =>
    void d.save(validateRerankConfig(draft, mainModel), async (copy) => {
      const target = project ? { id: project.id, path: project.path } : null;
      const key = projectKeyOf(project);
      const previous = useWikiStore.getState().rerankConfig;
      await saveWithRollback(
        () => saveRerankConfig(copy, target?.id, target?.path),
        () => saveRerankConfig(previous, target?.id, target?.path),
      );
      if (projectKeyOf(useWikiStore.getState().project) === key) useWikiStore.getState().setRerankConfig(copy);
    });

  const provider = String(draft.provider ?? 'custom');
  const known = RERANK_PROVIDER_OPTIONS.some((o) => o.value === provider);
  const showEndpoint = ['custom', 'ollama', 'cursor-cli', 'azure'].includes(provider);
  const showKey = !['ollama', 'claude-code', 'codex-cli'].includes(provider);
  const topn = (
    <label className="model-field">
      <span>候选 TOPN</span>
      <input
        className="kv-input"
        type="number"
        min={3}
        max={30}
        step={1}
        aria-label="候选 TOPN"
        value={Number.isFinite(draft.maxCandidates) ? String(draft.maxCandidates) : ''}
        onChange={(e) => update({ maxCandidates: e.target.value.trim() === '' ? Number.NaN : Number(e.target.value) })}
      />
    </label>
  );

  return (
    <section className="model-rerank" aria-label="重排模型设置" data-ui="rerank-settings">
      <header className="model-section-head">
        <div>
          <h3>启用检索重排</h3>
          <p className="model-note">{(project ? `当前小说：${project.name}，同时更新全局默认配置。` : '全局重排配置。') + ' 关闭后保留基础检索。'}</p>
        </div>
        <label className="kv-switch">
          <input type="checkbox" role="switch" aria-label="启用检索重排" checked={draft.enabled === true} disabled={d.saving} onChange={(e) => update({ enabled: e.target.checked })} />
        </label>
      </header>
      <fieldset className="model-form" disabled={d.saving}>
        <div className="model-section-head">
          <div>
            <h4>复用主模型</h4>
            <p className="model-note">关闭后可单独配置重排模型，不改变聊天框的模型选择。</p>
          </div>
          <label className="kv-switch">
            <input type="checkbox" role="switch" aria-label="复用主模型" checked={draft.useMainLlm === true} onChange={(e) => update({ useMainLlm: e.target.checked })} />
          </label>
        </div>
        {draft.useMainLlm ? (
          <>
            <p className="model-note">当前主模型：{mainModel || '尚未配置'}。只用于重排，不改变聊天模型选择。</p>
            {topn}
          </>
        ) : (
          <>
            <label className="model-field">
              <span>提供方</span>
              <select className="kv-input" aria-label="重排提供方" value={provider} onChange={(e) => update({ provider: e.target.value })}>
                {!known && <option value={provider}>{provider}（原配置）</option>}
                {RERANK_PROVIDER_OPTIONS.map((o) => (
                  <option key={o.value} value={o.value}>
                    {o.label}
                  </option>
                ))}
              </select>
            </label>
            {provider === 'custom' && (
              <label className="model-field">
                <span>API 模式</span>
                <select className="kv-input" aria-label="API 模式" value={String(draft.apiMode || 'chat_completions')} onChange={(e) => update({ apiMode: e.target.value })}>
                  {API_MODES.map((m) => (
                    <option key={m.value} value={m.value}>
                      {m.label}
                    </option>
                  ))}
                </select>
              </label>
            )}
            {showEndpoint && (
              <label className="model-field">
                <span>接口地址</span>
                <input
                  className="kv-input"
                  aria-label="重排接口地址"
                  placeholder="https://api.example.com/v1/rerank"
                  value={String((provider === 'ollama' ? draft.ollamaUrl : draft.customEndpoint) ?? '')}
                  onChange={(e) => update(provider === 'ollama' ? { ollamaUrl: e.target.value } : { customEndpoint: e.target.value })}
                />
              </label>
            )}
            {showKey && (
              <div className="model-field">
                <span>API 密钥</span>
                <ModelSecretInput label="重排 API 密钥" value={String(draft.apiKey ?? '')} onChange={(v) => update({ apiKey: v })} />
              </div>
            )}
            <div className="model-field">
              <span>模型 ID</span>
              <ModelIdPicker label="重排模型 ID" value={String(draft.model ?? '')} options={fetched} inputPlaceholder="输入重排模型 ID" selectPlaceholder="选择已拉取的重排模型" onChange={(v) => update({ model: v })} />
            </div>
            {topn}
            {LOCAL_CLI_RERANK.has(provider) && <p className="model-note">本地 CLI 需先在“大语言模型”的提供方模型中完成检测与登录；此处不会自动安装或登录。</p>}
          </>
        )}
      </fieldset>
      <p className="model-note">TOPN 不是 TOPK：这里只控制送入重排的候选数量（3–30），不是最终返回数量。重排不可用时沿用原有检索降级。</p>
      <div className="model-actions">
        {!draft.useMainLlm && (
          <button type="button" className="kv-button kv-button--ghost kv-button-size--sm" disabled={action.running} onClick={() => void runAction('fetch')}>
            拉取模型
          </button>
        )}
        <button type="button" className="kv-button kv-button--ghost kv-button-size--sm" disabled={action.running} onClick={() => void runAction('test')}>
          测试重排模型
        </button>
        {action.text && (
          <span className={action.error ? 'model-status model-status--error' : 'model-status'} data-ui="rerank-action-status">
            {action.text}
            {action.unsaved && d.dirty ? '当前配置尚未保存。' : ''}
          </span>
        )}
      </div>
      <RetrievalSaveFooter dirty={d.dirty} saving={d.saving} status={d.status} onSave={save} onReset={d.reset} />
    </section>
  );
}

export default RerankSection;
