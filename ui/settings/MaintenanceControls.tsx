// Controls the maintenance tools' blocks share: a model picker that keeps an id no longer in the
// list visible, and a folding log box.
export function LogBox({ title, lines }: { title: string; lines: readonly string[] }) {
  if (!lines.length) return null;
  return (
    <details className="kv-fs-log" open>
      <summary>{title}</summary>
      <pre aria-label={title}>{lines.join('\n')}</pre>
    </details>
  );
}

export function ModelPicker({ label, hint, value, onChange, choices, disabled }: { label: string; hint?: string; value: string; onChange: (v: string) => void; choices: Array<{ value: string; label: string }>; disabled: boolean }) {
  return (
    <label className="kv-settings-field">
      <span>{label}</span>
      <select aria-label={label} value={value} disabled={disabled} onChange={(e) => onChange(e.target.value)}>
        {!choices.some((c) => c.value === value) && <option value={value}>{value || '—'}</option>}
        {choices.map((c) => (
          <option key={c.value} value={c.value}>
            {c.label}
          </option>
        ))}
      </select>
      {hint && <small className="kv-settings-hint">{hint}</small>}
    </label>
  );
}
