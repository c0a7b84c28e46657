// One provider preset's configuration: a header with the brand and the effective enabled state, the
// preset's form when expanded, and its own save.
import { useMemo } from 'react';
import { isProviderConfigEnabled } from '../llm/model-resolver';
import type { ProviderPreset } from '../llm/presets';
import { PRESET_HINTS_ZH, PROVIDER_BRAND_ICONS } from './brand-icons';
import { Switch } from './model-fields';
import { confirmModelConfigAction } from './model-config-guard';
import { ProviderPresetForm } from './ProviderPresetForm';
import { isCommandLinePreset, presetDefaults, validateProviderConfig } from './provider-records';
import { useProviderConfigDraft } from './use-provider-config-draft';

export function BrandIcon({ presetId }: { presetId: string }) {
  const icon = PROVIDER_BRAND_ICONS[presetId];
  if (!icon) return <span className="kv-brand-icon kv-brand-icon--custom" aria-hidden="true">⊞</span>;
  return (
    <img
      className={`kv-brand-icon${icon.mono ? ' is-mono' : ''}`}
      src={icon.src}
      alt=""
      aria-hidden="true"
      onError={(e) => {
        e.currentTarget.style.visibility = 'hidden';
      }}
    />
  );
}

export function presetHint(preset: ProviderPreset): string {
  return PRESET_HINTS_ZH[preset.id] ?? preset.hint;
}

export function ProviderPresetCard({ preset, expanded, onToggle }: { preset: ProviderPreset; expanded: boolean; onToggle: () => void }) {
  const defaults = useMemo(() => presetDefaults(preset), [preset]);
  const d = useProviderConfigDraft(preset.id, defaults);
  const enabled = isProviderConfigEnabled(preset.id, d.draft);
  const cli = isCommandLinePreset(preset);
  const stored = !!d.saved;

  const save = () => {
    const endpointRequired = !cli && (preset.provider === 'custom' || preset.provider === 'azure' || preset.provider === 'ollama');
    void d.save(validateProviderConfig(d.draft, { endpointRequired, modelRequired: !cli }));
  };
  const discard = async () => {
    if (await confirmModelConfigAction('放弃本项未保存修改？')) d.reset();
  };
  const footer = d.status?.text ?? (d.dirty ? '有未保存修改，启用状态也将在保存后生效。' : stored ? '当前配置已保存。' : '提供方模型，尚未启用。');

  return (
    <article className="model-preset-card kv-model-card" data-model-provider={preset.id} data-expanded={expanded ? 'true' : undefined}>
      <header className="kv-model-card-header">
        <BrandIcon presetId={preset.id} />
        <button type="button" className="kv-model-card-title" aria-expanded={expanded} title={expanded ? '收起配置' : '展开配置'} onClick={onToggle}>
          <span>{preset.label}</span>
          <span className="kv-model-card-hint">{presetHint(preset)}</span>
        </button>
        <span className="kv-model-card-badge">{enabled ? '启用' : '停用'}</span>
        <Switch checked={enabled} label={preset.label} title={enabled ? '停用此模型' : '启用此模型'} disabled={d.saving} onChange={() => d.update({ enabled: !enabled })} />
      </header>
      {expanded && <ProviderPresetForm preset={preset} d={d} />}
      {(expanded || d.dirty) && (
        <footer className="kv-model-card-footer">
          <p className="kv-settings-feedback" role={d.status?.error ? 'alert' : 'status'} data-error={d.status?.error ? 'true' : undefined}>
            {footer}
          </p>
          <p className="kv-settings-hint">测试不会自动保存。</p>
          <div className="kv-settings-actions">
            {d.dirty && (
              <button type="button" className="kv-button kv-button--outline kv-button-size--sm" disabled={d.saving} onClick={() => void discard()}>
                放弃修改
              </button>
            )}
            <button type="button" className="kv-button kv-button--default kv-button-size--sm" disabled={!d.dirty || d.saving} onClick={save}>
              {d.saving ? '正在保存…' : '保存配置'}
            </button>
          </div>
        </footer>
      )}
    </article>
  );
}
