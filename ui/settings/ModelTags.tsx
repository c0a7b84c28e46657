// The model list of a configuration card: saved models as tags, a box to type more ids, and the
// catalogue fetched from the provider to pick from.
import type { SavedModel } from '../llm/types';

export interface ModelTagsProps {
  savedModels: SavedModel[];
  failed: readonly string[];
  fetched: readonly string[] | null;
  compose: string;
  onCompose: (text: string) => void;
  onAdd: () => void;
  onRemove: (model: string) => void;
  onSelectAll: () => void;
  onClear: () => void;
  onToggle: (model: string) => void;
  disabled?: boolean;
}

export function ModelTags({ savedModels, failed, fetched, compose, onCompose, onAdd, onRemove, onSelectAll, onClear, onToggle, disabled }: ModelTagsProps) {
  const listed = new Set(savedModels.map((m) => m.model));
  return (
    <div className="kv-settings-field kv-model-tags" data-ui="model-tags">
      <span className="kv-settings-label">模型</span>
      {savedModels.length > 0 && (
        <ul className="kv-tag-list" aria-label="已选模型">
          {savedModels.map((m) => (
            <li key={m.model} className="kv-tag" data-failed={failed.includes(m.model) ? 'true' : undefined}>
              <span>{m.model}</span>
              <button type="button" aria-label={`移除模型${m.model}`} disabled={disabled} onClick={() => onRemove(m.model)}>
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="kv-settings-inline">
        {/* One row, but a textarea: a pasted list keeps its line breaks, which a text input would drop. */}
        <textarea
          className="kv-input kv-model-compose"
          rows={1}
          aria-label="添加模型"
          placeholder={savedModels.length ? '输入模型名称，按回车添加' : '输入模型名称或拉取后选择'}
          value={compose}
          disabled={disabled}
          onChange={(e) => onCompose(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== 'Enter' || e.nativeEvent.isComposing) return;
            e.preventDefault();
            onAdd();
          }}
        />
        <button type="button" className="kv-button kv-button--outline kv-button-size--sm" disabled={disabled || !compose.trim()} onClick={onAdd}>
          添加
        </button>
      </div>
      {fetched && (
        <div className="kv-model-catalogue" data-ui="model-catalogue">
          <div className="kv-settings-inline">
            <span>
              已拉取 {fetched.length} 个模型 · 已选择 {savedModels.length} 个
            </span>
            <button type="button" className="kv-button kv-button--ghost kv-button-size--xs" disabled={disabled} onClick={onSelectAll}>
              全选
            </button>
            <button type="button" className="kv-button kv-button--ghost kv-button-size--xs" disabled={disabled} onClick={onClear}>
              清空
            </button>
          </div>
          <p className="kv-settings-hint">点击模型加入上方输入框，再次点击可取消。</p>
          <div className="kv-catalogue-grid">
            {fetched.map((id) => (
              <button key={id} type="button" aria-pressed={listed.has(id)} data-failed={failed.includes(id) ? 'true' : undefined} disabled={disabled} onClick={() => onToggle(id)}>
                {id}
              </button>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}
