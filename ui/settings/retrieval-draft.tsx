// The editing machinery the embedding and rerank tabs share: a draft over the stored configuration
// that refuses to overwrite a record changed elsewhere, the model-id field and the save footer.
import { useCallback, useEffect, useRef, useState } from 'react';
import { redactSecrets } from './error-text';
import { confirmModelConfigAction, useModelConfigDirtyGuard } from './model-config-guard';
import { modelIdPickerOptions } from './retrieval-config';

export interface Status {
  text: string;
  error: boolean;
}

export const CONFLICT_TEXT = '此配置已在其他位置修改。请重新载入后再保存，当前输入仍保留。';
const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

export function useRetrievalConfigDraft<T extends object>(guardKey: string, stored: T, secretsOf: (config: T) => Array<string | undefined>) {
  const [draft, setDraftState] = useState<T>(stored);
  const [baseline, setBaseline] = useState<T>(stored);
  const [saving, setSaving] = useState(false);
  const [status, setStatus] = useState<Status | null>(null);
  const [revision, setRevision] = useState(0);
  const savingRef = useRef(false);
  const alive = useRef(true);
  const dirty = !same(draft, baseline);
  const dirtyRef = useRef(dirty);
  dirtyRef.current = dirty;
  const storedRef = useRef(stored);
  storedRef.current = stored;
  const baselineRef = useRef(baseline);
  baselineRef.current = baseline;
  const draftRef = useRef(draft);
  draftRef.current = draft;

  useModelConfigDirtyGuard(guardKey, dirty, saving);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // A clean draft follows the stored value; a dirty one is the writer's and stays.
  useEffect(() => {
    if (dirtyRef.current) return;
    setDraftState(stored);
    setBaseline(stored);
  }, [stored]);

  const update = useCallback((patch: Partial<T>) => {
    setRevision((r) => r + 1);
    setStatus(null);
    setDraftState((d) => ({ ...d, ...patch }));
  }, []);

  const reset = useCallback(() => {
    setRevision((r) => r + 1);
    setDraftState(storedRef.current);
    setBaseline(storedRef.current);
    setStatus(null);
  }, []);

  const save = useCallback(
    async (validation: string | null, persist: (copy: T) => Promise<void>) => {
      if (savingRef.current) return;
      if (validation) {
        setStatus({ text: validation, error: true });
        return;
      }
      if (!same(storedRef.current, baselineRef.current)) {
        setStatus({ text: CONFLICT_TEXT, error: true });
        return;
      }
      const copy = structuredClone(draftRef.current);
      savingRef.current = true;
      setSaving(true);
      try {
        await persist(copy);
        if (!alive.current) return;
        setBaseline(copy);
        setStatus({ text: '配置已保存，将用于下一次检索。', error: false });
      } catch (err) {
        if (alive.current) setStatus({ text: `保存失败：${redactSecrets(err, secretsOf(copy))}；当前输入已保留。`, error: true });
      } finally {
        savingRef.current = false;
        if (alive.current) setSaving(false);
      }
    },
    [secretsOf],
  );

  return { draft, dirty, saving, status, update, reset, save, revision, alive, setStatus };
}

export interface ModelIdPickerProps {
  value: string;
  options: readonly string[];
  selectPlaceholder: string;
  inputPlaceholder: string;
  onChange: (value: string) => void;
  label: string;
  disabled?: boolean;
}

export const EMPTY_CHOICE = '__empty__';

export function ModelIdPicker({ value, options, selectPlaceholder, inputPlaceholder, onChange, label, disabled }: ModelIdPickerProps) {
  const list = modelIdPickerOptions(value, options);
  const v = value.trim();
  const fetched = options.some((o) => o.trim() !== '');
  return (
    <span className="model-id-picker">
      <input className="kv-input" aria-label={label} placeholder={inputPlaceholder} value={value} disabled={disabled} spellCheck={false} onChange={(e) => onChange(e.target.value)} />
      {fetched && (
        <select
          className="kv-input"
          aria-label={selectPlaceholder}
          value={v || EMPTY_CHOICE}
          disabled={disabled}
          onChange={(e) => {
            if (e.target.value !== EMPTY_CHOICE) onChange(e.target.value);
          }}
        >
          {!v && <option value={EMPTY_CHOICE}>{selectPlaceholder}</option>}
          {list.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      )}
    </span>
  );
}

export interface RetrievalSaveFooterProps {
  dirty: boolean;
  saving: boolean;
  status: Status | null;
  onSave: () => void;
  onReset: () => void;
  /** False while nothing has been set up yet: there is then no saved configuration to speak of. */
  configured?: boolean;
}

export function RetrievalSaveFooter({ dirty, saving, status, onSave, onReset, configured = true }: RetrievalSaveFooterProps) {
  const text = status?.text ?? (dirty ? '有未保存修改，保存后生效。' : configured ? '配置已保存。测试不等于保存。' : '尚未配置，填写后保存才会生效。');
  return (
    <div className="model-save-footer" data-ui="retrieval-save-footer">
      <span role="status" aria-live="polite" className={status?.error ? 'model-status model-status--error' : 'model-status'}>
        {text}
      </span>
      {dirty && (
        <button
          type="button"
          className="kv-button kv-button--ghost kv-button-size--sm"
          disabled={saving}
          onClick={() => {
            void confirmModelConfigAction('放弃本页未保存的修改？').then((yes) => {
              if (yes) onReset();
            });
          }}
        >
          放弃修改
        </button>
      )}
      <button type="button" className="kv-button kv-button--default kv-button-size--sm" disabled={!dirty || saving} onClick={onSave}>
        {saving ? '正在保存…' : '保存配置'}
      </button>
    </div>
  );
}
