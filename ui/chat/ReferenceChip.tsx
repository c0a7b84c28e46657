// One attached reference: "@" and its short title, coloured by kind, removable unless read-only.
import type { ReferenceToken } from './chat-types';

export function ReferenceChip({ token, readOnly = false, onRemove }: { token: ReferenceToken; readOnly?: boolean; onRemove?: () => void }) {
  return (
    <span className="kv-chat-ref-chip" data-ui-reference="" data-reference-id={token.id} data-reference-category={token.category} title={token.path ?? token.title}>
      @{token.displayTitle}
      {!readOnly && onRemove && (
        <button type="button" aria-label={`移除引用 ${token.title}`} onClick={onRemove}>
          ×
        </button>
      )}
    </span>
  );
}
