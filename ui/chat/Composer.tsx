// The chat's input: a resizable text area with the attached references above it, "@" opening the
// reference picker, Enter sending (never while an input method is composing), and send or stop.
import { useRef, useState, type KeyboardEvent, type MouseEvent as ReactMouseEvent, type ReactNode } from 'react';
import type { ReferenceToken } from './chat-types';
import { clampComposerHeight, COMPOSER_DEFAULT_HEIGHT, loadComposerHeight, storeComposerHeight } from './panel-model';
import { ReferenceChip } from './ReferenceChip';
import './chat-controls.css';

export interface ComposerProps {
  value: string;
  tokens: ReferenceToken[];
  placeholder?: string;
  disabled?: boolean;
  blockedReason?: string | null;
  streaming?: boolean;
  footerLeft?: ReactNode;
  footerRight?: ReactNode;
  onChange: (value: string) => void;
  onTokensChange: (tokens: ReferenceToken[]) => void;
  onSubmit: (text: string, tokens: ReferenceToken[]) => void;
  onStop?: () => void;
  onAtTrigger: () => void;
}

export function Composer({ value, tokens, placeholder = '输入提示词，或 @ 引用内容...', disabled = false, blockedReason = null, streaming = false, footerLeft, footerRight, onChange, onTokensChange, onSubmit, onStop, onAtTrigger }: ComposerProps) {
  const [height, setHeight] = useState(loadComposerHeight);
  const area = useRef<HTMLTextAreaElement>(null);
  const canSubmit = !!value.trim() && !disabled && !streaming && !blockedReason;

  const submit = () => {
    if (canSubmit) onSubmit(value.trim(), tokens);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.nativeEvent.isComposing || e.keyCode === 229) return;
    if (e.key === '@' && !e.ctrlKey && !e.metaKey) {
      e.preventDefault();
      onAtTrigger();
      return;
    }
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      submit();
    }
  };

  const startDrag = (e: ReactMouseEvent) => {
    e.preventDefault();
    const startY = e.clientY;
    const start = height;
    let last = start;
    const move = (ev: MouseEvent) => {
      last = clampComposerHeight(start + (startY - ev.clientY));
      setHeight(last);
    };
    const up = () => {
      storeComposerHeight(last);
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  };

  return (
    <div className="kv-chat-composer" data-reference-input-footer="">
      <div
        className="kv-chat-composer-drag"
        role="separator"
        aria-label="拖动调整输入框高度"
        title="拖动调整输入框高度，双击恢复默认高度"
        onMouseDown={startDrag}
        onDoubleClick={() => {
          setHeight(COMPOSER_DEFAULT_HEIGHT);
          storeComposerHeight(COMPOSER_DEFAULT_HEIGHT);
        }}
      />
      {tokens.length > 0 && (
        <div className="kv-chat-composer-chips">
          {tokens.map((t) => (
            <ReferenceChip key={t.id} token={t} onRemove={() => onTokensChange(tokens.filter((x) => x.id !== t.id))} />
          ))}
        </div>
      )}
      <textarea ref={area} aria-label="引用输入框" style={{ height }} value={value} placeholder={placeholder} disabled={disabled} onChange={(e) => onChange(e.target.value)} onKeyDown={onKeyDown} />
      <div className="kv-chat-composer-foot">
        {footerLeft}
        <button type="button" className="kv-chat-composer-ref" onClick={onAtTrigger}>
          引用内容
        </button>
        <span className="kv-chat-composer-spacer" />
        {footerRight}
        {streaming ? (
          <button type="button" className="kv-chat-stop" disabled={!onStop} onClick={onStop}>
            停止生成
          </button>
        ) : (
          <button type="button" className="kv-button-primary kv-chat-send" disabled={!canSubmit} title={blockedReason ? blockedReason || '暂时无法发送' : undefined} onClick={submit}>
            发送消息
          </button>
        )}
      </div>
    </div>
  );
}

export function focusComposer(root: HTMLElement | null): void {
  root?.querySelector<HTMLTextAreaElement>('textarea[aria-label="引用输入框"]')?.focus();
}
