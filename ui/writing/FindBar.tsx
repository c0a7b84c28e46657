// The find bar of the editors: query, optional replacement, position and stepping.
import { forwardRef, type KeyboardEvent } from 'react';
import { buttonClassName } from '../lib/ui/button';

export interface FindBarProps {
  query: string;
  replacement: string;
  replaceMode: boolean;
  position: string;
  /** The WYSIWYG editor counts matches but does not step between them. */
  canStep?: boolean;
  onQuery: (q: string) => void;
  onReplacement: (r: string) => void;
  onNext: () => void;
  onPrevious: () => void;
  onReplace: () => void;
  onReplaceAll: () => void;
  onClose: () => void;
}

export const FindBar = forwardRef<HTMLInputElement, FindBarProps>(function FindBar(p, ref) {
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.nativeEvent.isComposing || e.keyCode === 229) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      p.onClose();
    } else if (e.key === 'Enter' && p.canStep !== false) {
      e.preventDefault();
      if (e.shiftKey) p.onPrevious();
      else p.onNext();
    }
  };
  return (
    <div className="kv-find-bar" role="search" data-find-bar="true">
      <input ref={ref} className="kv-input" placeholder="查找" aria-label="查找正文" value={p.query} onChange={(e) => p.onQuery(e.target.value)} onKeyDown={onKey} />
      {p.replaceMode && (
        <>
          <input className="kv-input" placeholder="替换为" aria-label="替换为" value={p.replacement} onChange={(e) => p.onReplacement(e.target.value)} onKeyDown={onKey} />
          <button type="button" className={buttonClassName('ghost', 'sm')} onClick={p.onReplace}>
            替换
          </button>
          <button type="button" className={buttonClassName('ghost', 'sm')} onClick={p.onReplaceAll}>
            全部
          </button>
        </>
      )}
      <span className="kv-find-position" aria-live="polite">
        {p.position}
      </span>
      {p.canStep !== false && (
        <>
          <button type="button" className={buttonClassName('ghost', 'sm')} onClick={p.onPrevious}>
            上一条
          </button>
          <button type="button" className={buttonClassName('ghost', 'sm')} onClick={p.onNext}>
            下一条
          </button>
        </>
      )}
      <button type="button" className={buttonClassName('ghost', 'sm')} aria-label="关闭查找" onClick={p.onClose}>
        ×
      </button>
    </div>
  );
});
