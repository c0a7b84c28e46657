// The "向量模型" tab: the global embedding service and the open novel's vector index (size, rebuild
// with the saved model, removal of the legacy per-page table).
import { useCallback, useEffect, useRef, useState } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { saveEmbeddingConfig } from '../project/project-store';
import { useWikiStore } from '../project/wiki-store';
import { workspaceServices, type EmbeddingSettings } from '../project/workspace-services';
import { redactSecrets, validateEndpointUrl } from './error-text';
import { confirmModelConfigAction, useModelConfigDirtyGuard } from './model-config-guard';
import { ModelSecretInput } from './ModelSecretInput';
import { saveWithRollback } from './provider-commit';
import { listEmbeddingModels, testEmbeddingModel, validateEmbeddingConfig } from './retrieval-config';
import { ModelIdPicker, RetrievalSaveFooter, useRetrievalConfigDraft } from './retrieval-draft';

interface Action {
  /** A test of an unsaved draft says so only while the draft stays unsaved: a save makes it stale. */
  unsaved?: boolean;
  running: boolean;
  error: boolean;
  text: string;
}

const IDLE: Action = { running: false, error: false, text: '' };
const secretsOf = (c: EmbeddingSettings) => [c.apiKey];

/** A number field's value: empty removes the field from the configuration. */
function numberPatch<K extends keyof EmbeddingSettings>(field: K, raw: string): Partial<EmbeddingSettings> {
  return { [field]: raw.trim() === '' ? undefined : Number(raw) } as Partial<EmbeddingSettings>;
}

function withoutUndefined(c: EmbeddingSettings): EmbeddingSettings {
  return Object.fromEntries(Object.entries(c).filter(([, v]) => v !== undefined)) as EmbeddingSettings;
}

export function EmbeddingSection() {
  const stored = useWikiStore((s) => s.embeddingConfig) as EmbeddingSettings;
  const project = useWikiStore(useShallow((s) => (s.project ? { id: s.project.id, name: s.project.name, path: s.project.path } : null)));
  const d = useRetrievalConfigDraft<EmbeddingSettings>('embedding-model', stored, secretsOf);
  const [fetched, setFetched] = useState<string[]>([]);
  const [action, setAction] = useState<Action>(IDLE);
  const actionCounter = useRef(0);
  const [counts, setCounts] = useState<{ count: number | null; legacy: number }>({ count: null, legacy: 0 });
  const [job, setJob] = useState<Action>(IDLE);
  const jobRunning = useRef(false);
  const [modelChanged, setModelChanged] = useState(false);
  const path = project?.path ?? null;
  const pathRef = useRef(path);
  pathRef.current = path;

  useModelConfigDirtyGuard('embedding-index', false, job.running);

  const readCounts = useCallback(async () => {
    const at = pathRef.current;
    if (!at) return;
    const s = workspaceServices();
    try {
      const [count, legacy] = await Promise.all([s.getEmbeddingCount?.(at) ?? Promise.resolve(null), s.legacyVectorRowCount?.(at) ?? Promise.resolve(0)]);
      if (d.alive.current && pathRef.current === at) setCounts({ count: typeof count === 'number' ? count : null, legacy: legacy ?? 0 });
    } catch {
      if (d.alive.current && pathRef.current === at) setCounts({ count: null, legacy: 0 });
    }
  }, [d.alive]);

  useEffect(() => {
    setCounts({ count: null, legacy: 0 });
    void readCounts();
  }, [path, readCounts]);

  const update = (patch: Partial<EmbeddingSettings>) => {
    if ('endpoint' in patch || 'apiKey' in patch) setFetched([]);
    setAction(IDLE);
    d.update(patch);
  };

  const runAction = async (kind: 'fetch' | 'test') => {
    const draft = { ...d.draft, enabled: true };
    const message = validateEndpointUrl(draft.endpoint) ?? (kind === 'test' ? validateEmbeddingConfig(draft) : null);
    if (message) {
      setAction({ running: false, error: true, text: message });
      return;
    }
    const revision = d.revision;
    const mine = ++actionCounter.current;
    const current = () => d.alive.current && actionCounter.current === mine && revisionRef.current === revision;
    setAction({ running: true, error: false, text: kind === 'fetch' ? '正在拉取模型…' : '正在测试向量模型…' });
    try {
      if (kind === 'fetch') {
        const { models } = await listEmbeddingModels(draft);
        if (!current()) return;
        setFetched(models);
        setAction({ running: false, error: false, text: `已拉取 ${models.length} 个模型。选择后请保存。` });
      } else {
        const r = await testEmbeddingModel(draft);
        if (!current()) return;
        setAction({ running: false, error: false, text: `向量测试通过：${r.model}，返回 ${r.dimensions} 维。${dirtyRef.current ? '' : '没有重建索引。'}`, unsaved: dirtyRef.current });
      }
    } catch (err) {
      if (current()) setAction({ running: false, error: true, text: redactSecrets(err, [draft.apiKey]) });
    }
  };
  const revisionRef = useRef(d.revision);
  revisionRef.current = d.revision;
  const dirtyRef = useRef(d.dirty);
  dirtyRef.current = d.dirty;

  const save = () =>
    void d.save(validateEmbeddingConfig(d.draft), async (copy) => {
      const previous = useWikiStore.getState().embeddingConfig;
      const record = withoutUndefined(copy);
      await saveWithRollback(
        () => saveEmbeddingConfig(record as Record<string, unknown>),
        () => saveEmbeddingConfig(previous),
      );
      useWikiStore.getState().setEmbeddingConfig(record as Record<string, unknown>);
      setModelChanged(true);
    });

  const maintain = async (kind: 'rebuild' | 'legacy') => {
    if (!project || jobRunning.current || d.dirty || d.saving) return;
    const question =
      kind === 'rebuild'
        ? `将为“${project.name}”重建向量索引，调用已保存的向量模型并可能产生费用；不会删除正文。是否继续？`
        : `将删除“${project.name}”的旧版向量索引，不删除正文或新索引。是否继续？`;
    if (!(await confirmModelConfigAction(question))) return;
    const at = project.path;
    const saved = useWikiStore.getState().embeddingConfig as EmbeddingSettings;
    const mine = () => d.alive.current && pathRef.current === at;
    jobRunning.current = true;
    setJob({ running: true, error: false, text: '正在处理索引…' });
    const s = workspaceServices();
    try {
      if (kind === 'legacy') {
        if (!s.dropLegacyVectorTable) throw new Error('向量服务尚未就绪，请稍后再试。');
        await s.dropLegacyVectorTable(at);
        if (mine()) setJob({ running: false, error: false, text: '旧版索引已删除，正文未改变。' });
      } else {
        if (!s.embedAllPages) throw new Error('向量服务尚未就绪，请稍后再试。');
        const pages = await s.embedAllPages(at, saved, (done, total) => {
          if (mine()) setJob({ running: true, error: false, text: `索引进度：${done}/${total}` });
        });
        const failure = s.getLastEmbeddingError?.() ?? null;
        if (mine()) {
          if (failure) setJob({ running: false, error: true, text: redactSecrets(failure, [saved.apiKey]) });
          else {
            setJob({ running: false, error: false, text: `索引重建完成：处理了 ${pages} 个知识页面。` });
            setModelChanged(false);
          }
        }
      }
      if (mine()) await readCounts();
    } catch (err) {
      if (mine()) setJob({ running: false, error: true, text: redactSecrets(err, [saved.apiKey]) });
    } finally {
      jobRunning.current = false;
      if (d.alive.current) setJob((j) => ({ ...j, running: false }));
    }
  };

  const draft = d.draft;
  const locked = d.saving || job.running;
  const canMaintain = !!project && !job.running && !d.dirty && !d.saving;
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? String(v) : '');

  return (
    <section className="model-embedding" aria-label="向量模型设置" data-ui="embedding-settings">
      <header className="model-section-head">
        <div>
          <h3>启用向量检索</h3>
          <p className="model-note">全局模型配置 · 关闭后仍可使用关键词搜索，不会删除小说或索引。</p>
        </div>
        <label className="kv-switch">
          <input type="checkbox" role="switch" aria-label="启用向量检索" checked={draft.enabled === true} disabled={locked} onChange={(e) => update({ enabled: e.target.checked })} />
        </label>
      </header>
      <fieldset className="model-form" disabled={locked}>
        <label className="model-field">
          <span>接口地址</span>
          <input className="kv-input" aria-label="接口地址" placeholder="https://api.example.com/v1/embeddings" value={draft.endpoint ?? ''} onChange={(e) => update({ endpoint: e.target.value })} />
        </label>
        <div className="model-field">
          <span>API 密钥（本地服务可选）</span>
          <ModelSecretInput label="向量 API 密钥" value={draft.apiKey ?? ''} onChange={(v) => update({ apiKey: v })} />
        </div>
        <div className="model-field">
          <span>模型 ID</span>
          <ModelIdPicker label="向量模型 ID" value={draft.model ?? ''} options={fetched} inputPlaceholder="输入向量模型 ID" selectPlaceholder="选择已拉取的向量模型" onChange={(v) => update({ model: v })} />
        </div>
        <div className="model-field-grid">
          <label className="model-field">
            <span>输出维度（仅 Gemini）</span>
            <input className="kv-input" type="number" min={1} placeholder="留空使用模型默认值" value={num(draft.outputDimensionality)} onChange={(e) => update(numberPatch('outputDimensionality', e.target.value))} />
          </label>
          <label className="model-field">
            <span>每块字符数</span>
            <input className="kv-input" type="number" min={200} placeholder="默认 1000" value={num(draft.maxChunkChars)} onChange={(e) => update(numberPatch('maxChunkChars', e.target.value))} />
          </label>
          <label className="model-field">
            <span>重叠字符数</span>
            <input className="kv-input" type="number" min={0} placeholder="默认 200" value={num(draft.overlapChunkChars)} onChange={(e) => update(numberPatch('overlapChunkChars', e.target.value))} />
          </label>
        </div>
        <p className="model-note">分块单位是字符，不是 tokens；重叠须小于每块字符数。输出维度仅在支持此参数的 Gemini 原生接口生效。</p>
      </fieldset>
      <div className="model-actions">
        <button type="button" className="kv-button kv-button--ghost kv-button-size--sm" disabled={action.running} onClick={() => void runAction('fetch')}>
          拉取模型
        </button>
        <button type="button" className="kv-button kv-button--ghost kv-button-size--sm" disabled={action.running} onClick={() => void runAction('test')}>
          测试向量模型
        </button>
        {action.text && (
          <span className={action.error ? 'model-status model-status--error' : 'model-status'} data-ui="embedding-action-status">
            {action.text}
            {action.unsaved && d.dirty ? '当前配置尚未保存。' : ''}
          </span>
        )}
      </div>
      <div className="model-index" data-ui="embedding-index">
        <h4>当前小说索引</h4>
        <p data-ui="embedding-index-counts">
          {project ? `${project.name} · ${counts.count === null ? '尚未读取索引数量' : `${counts.count} 个文本块`} · 旧版索引 ${counts.legacy} 条` : '请先打开小说，再查看或重建索引。'}
        </p>
        <p className="model-note">{modelChanged ? '模型配置已改变，请重建索引后再使用新向量。' : '索引数量不代表与当前模型兼容；更改模型、维度或分块后请重建。'}</p>
        <div className="model-actions">
          <button type="button" className="kv-button kv-button--ghost kv-button-size--sm" disabled={!project || job.running} onClick={() => void readCounts()}>
            刷新状态
          </button>
          <button type="button" className="kv-button kv-button--ghost kv-button-size--sm" disabled={!canMaintain || stored.enabled !== true} onClick={() => void maintain('rebuild')}>
            重建索引
          </button>
          {counts.legacy > 0 && (
            <button type="button" className="kv-button kv-button--ghost kv-button-size--sm" disabled={!canMaintain} onClick={() => void maintain('legacy')}>
              删除旧版索引
            </button>
          )}
        </div>
        {d.dirty && <p className="model-note">先保存配置，再执行索引维护。</p>}
        {job.text && (
          <p className={job.error ? 'model-status model-status--error' : 'model-status'} data-ui="embedding-job-status">
            {job.text}
          </p>
        )}
      </div>
      <RetrievalSaveFooter dirty={d.dirty} saving={d.saving} status={d.status} onSave={save} onReset={d.reset} configured={Boolean(stored.model?.trim() || stored.endpoint?.trim())} />
    </section>
  );
}

export default EmbeddingSection;
