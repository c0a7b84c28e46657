// The masked key field of every model and service editor.
import { useState } from 'react';

export interface ModelSecretInputProps {
  value: string;
  onChange: (value: string) => void;
  label?: string;
  id?: string;
  disabled?: boolean;
  placeholder?: string;
}

export function ModelSecretInput({ value, onChange, label = 'API 密钥', id, disabled, placeholder = '请输入 API 密钥' }: ModelSecretInputProps) {
  const [shown, setShown] = useState(false);
  return (
    <span className="kv-secret-input">
      <input
        id={id}
        className="kv-input"
        type={shown ? 'text' : 'password'}
        aria-label={label}
        placeholder={placeholder}
        autoComplete="off"
        spellCheck={false}
        value={value}
        disabled={disabled}
        onChange={(e) => onChange(e.target.value)}
      />
      <button type="button" className="kv-button kv-button--ghost kv-button-size--xs" onClick={() => setShown((s) => !s)} disabled={disabled}>
        {shown ? '隐藏密钥' : '显示密钥'}
      </button>
    </span>
  );
}
