// The small fields of a model configuration card: switches, reasoning, tools, endpoint and sizes.
import { useState } from 'react';
import { normalizeContextSize, normalizeMaxOutputTokens } from '../llm/context-size';
import { normalizeEndpointInput } from '../llm/providers';
import type { ReasoningConfig, ReasoningMode } from '../llm/types';
import { t } from '../lib/i18n';
import { CONTEXT_WINDOW_STEPS, formatContextTokens, formatOutputTokens, MAX_OUTPUT_STEPS, nearestStepIndex, type SliderStep } from './provider-records';

export function Switch({ checked, label, onChange, disabled, title }: { checked: boolean; label: string; onChange: (v: boolean) => void; disabled?: boolean; title?: string }) {
  return (
    <button type="button" role="switch" aria-checked={checked} aria-label={label} title={title} className="kv-switch" disabled={disabled} onClick={() => onChange(!checked)}>
      <span className="kv-switch-knob" aria-hidden="true" />
    </button>
  );
}

const REASONING_BUTTONS: Array<[ReasoningMode, string]> = [
  ['auto', '自动'],
  ['off', '关闭'],
  ['low', '低'],
  ['medium', '中'],
  ['high', '高'],
  ['max', '最大'],
  ['custom', '自定义'],
];

export function ReasoningSelector({ value, onChange, disabled }: { value: ReasoningConfig | undefined; onChange: (r: ReasoningConfig) => void; disabled?: boolean }) {
  const current = value ?? { mode: 'auto' as const };
  return (
    <fieldset className="kv-settings-field" disabled={disabled}>
      <legend>推理 / thinking</legend>
      <div className="kv-segmented" role="group" aria-label="推理 / thinking">
        {REASONING_BUTTONS.map(([mode, label]) => (
          <button key={mode} type="button" aria-pressed={current.mode === mode} onClick={() => onChange({ ...(mode === 'custom' ? current : {}), mode })}>
            {label}
          </button>
        ))}
      </div>
      {current.mode === 'custom' && (
        <label className="kv-settings-inline">
          thinking token 预算
          <input
            className="kv-input"
            type="number"
            min={0}
            placeholder="1024"
            value={current.budgetTokens ?? ''}
            onChange={(e) => {
              const n = Number(e.target.value);
              const { budgetTokens: _dropped, ...rest } = current;
              onChange(e.target.value.trim() === '' || !Number.isFinite(n) ? rest : { ...rest, budgetTokens: Math.max(0, n) });
            }}
          />
        </label>
      )}
      <p className="kv-settings-hint">不同服务商对 reasoning 参数支持不同；不支持时会自动降级为普通请求。</p>
    </fieldset>
  );
}

export function FunctionCallingToggle({ enabled, onChange, disabled }: { enabled: boolean; onChange: (v: boolean) => void; disabled?: boolean }) {
  return (
    <div className="kv-settings-field kv-settings-switch-row">
      <span className="kv-settings-label">启用 Function Calling</span>
      <Switch checked={enabled} label="启用 Function Calling" onChange={onChange} disabled={disabled} />
      <span className="kv-settings-state">{enabled ? 'ON' : 'OFF'}</span>
      <p className="kv-settings-hint">关闭后，使用该供应商时请求不携带 tools/tool_choice（含内置工具），用于兼容不支持工具调用的中转或本地模型。</p>
    </div>
  );
}

export function EndpointField({ value, mode, placeholder, onChange, disabled, id }: { value: string; mode: string; placeholder: string; onChange: (v: string) => void; disabled?: boolean; id?: string }) {
  const [touched, setTouched] = useState(false);
  const check = normalizeEndpointInput(value, mode);
  const showNote = value.trim() !== '' && (check.changed || !!check.warning);
  return (
    <div className="kv-settings-field">
      <span className="kv-settings-label" aria-hidden="true">
        接口地址
      </span>
      <input
        id={id}
        className="kv-input"
        aria-label="接口地址"
        value={value}
        placeholder={placeholder}
        disabled={disabled}
        spellCheck={false}
        onChange={(e) => {
          setTouched(true);
          onChange(e.target.value);
        }}
        onBlur={() => {
          if (touched && check.normalized !== value.trim()) onChange(check.normalized);
        }}
      />
      {showNote && (
        <span className="kv-settings-hint" data-endpoint-note="">
          {check.changed && `将使用${check.normalized || '(empty)'}，失焦后自动应用`}
          {check.warning && ` ${check.warning}`}
        </span>
      )}
    </div>
  );
}

function StepSlider({ label, steps, value, onChange, shown, hint, warning, disabled }: { label: string; steps: readonly SliderStep[]; value: number; onChange: (v: number) => void; shown: string; hint: string; warning?: string; disabled?: boolean }) {
  const index = nearestStepIndex(steps, value);
  return (
    <div className="kv-settings-field">
      <span className="kv-settings-label">
        {label} <output>{shown}</output>
      </span>
      <input type="range" aria-label={label} min={0} max={steps.length - 1} step={1} value={index} disabled={disabled} onChange={(e) => onChange(steps[Number(e.target.value)].value)} />
      <div className="kv-slider-steps">
        {steps.map((s) => (
          <button key={s.value} type="button" disabled={disabled} aria-pressed={steps[index].value === s.value} onClick={() => onChange(s.value)}>
            {s.label}
          </button>
        ))}
      </div>
      {warning && <p className="kv-settings-warning">{warning}</p>}
      <p className="kv-settings-hint">{hint}</p>
    </div>
  );
}

export function ContextWindowSlider({ value, onChange, disabled }: { value: unknown; onChange: (v: number) => void; disabled?: boolean }) {
  const v = normalizeContextSize(value);
  return <StepSlider label="上下文窗口" steps={CONTEXT_WINDOW_STEPS} value={v} onChange={onChange} shown={formatContextTokens(v)} hint={t('settings.sections.llm.contextWindowHint')} disabled={disabled} />;
}

export function MaxOutputSlider({ value, contextWindow, onChange, disabled }: { value: unknown; contextWindow: unknown; onChange: (v: number) => void; disabled?: boolean }) {
  const v = normalizeMaxOutputTokens(value);
  const over = v > normalizeContextSize(contextWindow);
  return (
    <StepSlider
      label="输出上限"
      steps={MAX_OUTPUT_STEPS}
      value={v}
      onChange={onChange}
      shown={formatOutputTokens(v)}
      hint={t('settings.sections.llm.maxOutputTokensHint')}
      warning={over ? '超出上下文窗口，实际会被压回窗口可容纳的范围' : undefined}
      disabled={disabled}
    />
  );
}
