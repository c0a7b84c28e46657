// The "界面" page: the three skins, applied and stored at once, and the interface font and size,
// which wait in the page draft for the page's save.
import { useEffect, useState } from 'react';
import { isSkinId, loadSkin, setUiTestSkin, SKIN_CHANGE_EVENT, SKINS, type SkinId } from '../lib/ui-skins';
import { UI_FONT_OPTIONS, type UiFontFamily } from '../project/workspace-settings';
import type { DraftSectionProps } from './settings-sections';

export const UI_FONT_SIZE_PRESETS = [
  { label: '小', value: 0.9 },
  { label: '默认', value: 1 },
  { label: '大', value: 1.15 },
  { label: '特大', value: 1.3 },
];

export const SKIN_SAVE_FAILED = '无法保存测试版外观，请重试。当前皮肤保持不变。';
const CUSTOM = 'custom';

export const percentOf = (factor: number) => Math.round(factor * 100);

/** The preset a factor stands on, or null for a value between presets. */
export function presetFor(factor: number): number | null {
  return UI_FONT_SIZE_PRESETS.find((p) => Math.abs(p.value - factor) < 0.001)?.value ?? null;
}

export function InterfaceSection({ draft, setDraft }: DraftSectionProps) {
  const [skin, setSkin] = useState<SkinId>(() => {
    const shown = document.documentElement.getAttribute('data-ui-test-skin');
    return isSkinId(shown) ? shown : loadSkin();
  });
  const [error, setError] = useState<string | null>(null);

  // Another view switching skins moves the selection here.
  useEffect(() => {
    const root = document.documentElement;
    const observer = new MutationObserver(() => {
      const value = root.getAttribute('data-ui-test-skin');
      if (isSkinId(value)) setSkin(value);
    });
    observer.observe(root, { attributes: true, attributeFilter: ['data-ui-test-skin'] });
    return () => observer.disconnect();
  }, []);

  const choose = (id: SkinId) => {
    try {
      setUiTestSkin(id);
    } catch {
      setError(SKIN_SAVE_FAILED);
      return;
    }
    setSkin(id);
    setError(null);
    window.dispatchEvent(new CustomEvent(SKIN_CHANGE_EVENT, { detail: id }));
  };

  const factor = draft.uiFontSizeScale;
  const p = percentOf(factor);
  const preset = presetFor(factor);

  return (
    <div className="interface-settings" data-ui="interface-settings">
      <h2>外观与界面</h2>
      <section className="interface-block" aria-label="推荐外观">
        <h3>推荐外观</h3>
        <div className="interface-skins" role="group" aria-label="测试版皮肤" data-ui="interface-skins">
          {SKINS.map((s) => (
            <button key={s.id} type="button" className={s.id === skin ? 'interface-skin is-current' : 'interface-skin'} data-ui-skin-choice={s.id} aria-label={`${s.name}皮肤`} aria-pressed={s.id === skin} onClick={() => choose(s.id)}>
              <span className={`ui-test-interface-swatch ui-test-skin-dot-${s.id}`} aria-hidden="true" />
              <span>{s.name}</span>
              {s.id === skin && (
                <span className="interface-skin-check">
                  <span aria-hidden="true">✓</span> 已选择
                </span>
              )}
            </button>
          ))}
        </div>
        <p className="settings-help">三款皮肤立即应用，仅保存到独立测试版外观偏好，不改变书稿或模型配置。</p>
        {error && (
          <p role="alert" className="settings-error">
            {error}
          </p>
        )}
      </section>
      <div className="interface-fields" data-ui="interface-fields">
        <label className="settings-field">
          <span>界面字体</span>
          <span className="settings-help">沿用本机已安装字体与系统回退；保存后生效。</span>
          <select className="kv-input" aria-label="界面字体" value={draft.uiFontFamily} onChange={(e) => setDraft('uiFontFamily', e.target.value as UiFontFamily)}>
            {UI_FONT_OPTIONS.map((f) => (
              <option key={f.value} value={f.value}>
                {f.label}
              </option>
            ))}
          </select>
        </label>
        <div className="settings-field">
          <span>界面字号</span>
          <span className="settings-help">当前 {p}%；保留字号预设和细调，保存后生效。</span>
          <select className="kv-input" aria-label="字号预设" value={preset === null ? CUSTOM : String(preset)} onChange={(e) => setDraft('uiFontSizeScale', Number(e.target.value))}>
            {preset === null && (
              <option value={CUSTOM} disabled>
                自定义 · {p}%
              </option>
            )}
            {UI_FONT_SIZE_PRESETS.map((o) => (
              <option key={o.value} value={String(o.value)}>
                {o.label} · {percentOf(o.value)}%
              </option>
            ))}
          </select>
          <input type="range" aria-label="界面字号" min={85} max={130} step={5} value={p} onChange={(e) => setDraft('uiFontSizeScale', Number(e.target.value) / 100)} />
        </div>
      </div>
    </div>
  );
}

export default InterfaceSection;
