// The "大语言模型" tab: every stored chat-model configuration as a card, new custom cards, and the
// picker of provider presets.
import { useState } from 'react';
import { getProviderPreset, PROVIDER_PRESETS, type ProviderPreset } from '../llm/presets';
import { useWikiStore } from '../project/wiki-store';
import { CustomModelConfigCard } from './CustomModelConfigCard';
import { hasCursorModelService } from './model-list';
import { BrandIcon, presetHint, ProviderPresetCard } from './ProviderPresetCard';

/** The presets offered in the picker; the Cursor agent only once its bridge is there. */
export function pickerPresets(cursorAvailable = hasCursorModelService()): ProviderPreset[] {
  return PROVIDER_PRESETS.filter((p) => p.id !== 'custom' && (p.id !== 'cursor-cli' || cursorAvailable));
}

export function ModelConfigLibrary() {
  const providerConfigs = useWikiStore((s) => s.providerConfigs);
  const [unsaved, setUnsaved] = useState<string[]>([]);
  const [expanded, setExpanded] = useState<string | null>(null);
  const [pickerOpen, setPickerOpen] = useState(false);
  const presets = pickerPresets();
  const [selected, setSelected] = useState<string>(presets[0]?.id ?? '');

  const storedIds = Object.keys(providerConfigs);
  const ids = [...storedIds, ...unsaved.filter((id) => !storedIds.includes(id))];
  const toggle = (id: string) => setExpanded((cur) => (cur === id ? null : id));
  const selectedPreset = getProviderPreset(selected);

  const addCustom = () => {
    const id = `custom-${crypto.randomUUID()}`;
    setUnsaved((list) => [...list, id]);
    setExpanded(id);
    setPickerOpen(false);
  };

  return (
    <section className="kv-llm-library" data-ui="llm-library" aria-label="我的模型配置">
      <header className="kv-llm-library-header">
        <h3>
          我的模型配置 <span className="kv-settings-count">{ids.length} 个配置</span>
        </h3>
        <div className="kv-settings-actions">
          <button type="button" className="kv-button kv-button--outline kv-button-size--sm" aria-expanded={pickerOpen} onClick={() => setPickerOpen((o) => !o)}>
            ＋ 添加提供方
          </button>
          <button type="button" className="kv-button kv-button--default kv-button-size--sm" onClick={addCustom}>
            ＋ 添加自定义模型
          </button>
        </div>
      </header>
      {pickerOpen && (
        <div className="kv-preset-picker" data-ui="preset-picker">
          <div className="kv-preset-grid" role="group" aria-label="提供方">
            {presets.map((p) => (
              <button
                key={p.id}
                type="button"
                aria-pressed={selected === p.id}
                onClick={() => {
                  setSelected(p.id);
                  setExpanded(p.id);
                }}
              >
                <BrandIcon presetId={p.id} />
                <span className="kv-preset-label">{p.label}</span>
                <span className="kv-model-card-hint">{presetHint(p)}</span>
              </button>
            ))}
          </div>
          {selectedPreset && <ProviderPresetCard key={`picker-${selectedPreset.id}`} preset={selectedPreset} expanded onToggle={() => undefined} />}
        </div>
      )}
      {ids.length === 0 && <p className="kv-settings-empty">还没有模型配置。</p>}
      <div className="kv-model-card-list">
        {ids.map((id) => {
          if (id.startsWith('custom-')) {
            return (
              <CustomModelConfigCard
                key={id}
                id={id}
                expanded={expanded === id}
                isNew={!storedIds.includes(id)}
                onToggle={() => toggle(id)}
                onRemoved={() => {
                  setUnsaved((list) => list.filter((x) => x !== id));
                  setExpanded((cur) => (cur === id ? null : cur));
                }}
              />
            );
          }
          const preset = getProviderPreset(id);
          if (preset) return <ProviderPresetCard key={id} preset={preset} expanded={expanded === id} onToggle={() => toggle(id)} />;
          const entry = providerConfigs[id] as { label?: string; model?: string };
          return (
            <div key={id} className="kv-model-card kv-model-card--readonly" data-model-provider={id}>
              <span>{entry?.label || '自定义模型'}</span>
              <span className="kv-model-card-hint">{entry?.model || '未选择模型'}</span>
            </div>
          );
        })}
      </div>
    </section>
  );
}
